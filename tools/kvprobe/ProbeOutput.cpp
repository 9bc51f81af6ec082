// kvprobe's output folder: opened, refused on the source, and filled as the
// program's copy-out fills it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "content/CopyOut.h"
#include "content/OutputGuard.h"
#include "device/DeviceRetry.h"
#include "KvProbe.h"

namespace kvprobe {

bool OpenOutputRoot(const char* outDir, const PartInfo& source, kv::OutputFolder& root)
{
    const auto onSource = [&](const std::string& folder) {
        std::fprintf(stderr, "kvprobe: the output folder %s lies on the source being recovered\n",
                     TerminalText(folder).c_str());
        return false;
    };
    // A missing folder would be made on the storage of its parent.
    struct stat st;
    if (::stat(outDir, &st) != 0) {
        const std::string parent = std::filesystem::path(outDir).parent_path().string();
        if (kv::CheckOutputFolder(parent.empty() ? "." : parent, source) == kv::OUTPUT_FOLDER_ON_SOURCE)
            return onSource(outDir);
        ::mkdir(outDir, 0755);
    }
    // The mkdir result is not checked, so a folder that could not be made is reported here, with
    // errno as the failed open left it.
    if (!root.OpenRoot(outDir)) {
        std::fprintf(stderr, "kvprobe: cannot open the output folder %s: %s\n", TerminalText(outDir).c_str(),
                     std::strerror(errno));
        return false;
    }
    // Writing to the source would destroy what is being recovered. The
    // folder's storage that cannot be followed counts only for a disk, as in
    // the program.
    switch (kv::CheckOutputFolder(root.Fd(), source)) {
    // A folder off the source must also grant write and search access, tested against the
    // effective ids.
    case kv::OUTPUT_FOLDER_OK:
        // A volume that is read-only before the run is refused; one that
        // turns read-only during it has lost writes.
        if (::faccessat(root.Fd(), ".", W_OK | X_OK, AT_EACCESS) == 0)
            return true;
        std::fprintf(stderr, "kvprobe: the output folder %s cannot be written to: %s\n", TerminalText(outDir).c_str(),
                     std::strerror(errno));
        return false;
    case kv::OUTPUT_FOLDER_ON_SOURCE: return onSource(outDir);
    case kv::OUTPUT_FOLDER_UNKNOWN:
        std::fprintf(stderr, "kvprobe: the disk that holds the output folder %s cannot be determined\n",
                     TerminalText(outDir).c_str());
        return false;
    // MISSING and any value without a case fall through to the general "cannot examine" message
    // below.
    case kv::OUTPUT_FOLDER_MISSING: break;
    }
    std::fprintf(stderr, "kvprobe: cannot examine the output folder %s\n", TerminalText(outDir).c_str());
    return false;
}

bool OpenOutputChild(const kv::OutputFolder& root, const std::string& name, kv::OutputFolder& out)
{
    if (root.OpenChild(name, out))
        return true;
    std::fprintf(stderr, "kvprobe: cannot make %s/%s: %s\n", TerminalText(root.Path()).c_str(),
                 TerminalText(name).c_str(), std::strerror(errno));
    return false;
}

// The results are sized to ids, so index i always exists. An id the copy-out never reports keeps
// the default Result: not ok, status "failed", empty outPath. Renamed folders are cleared so they
// describe only this run.
std::vector<Recoverer::Result> Recoverer::RecoverAll(const std::vector<uint32_t>& ids)
{
    std::vector<Result> results(ids.size());
    m_renamedFolders.clear();
    NodeTable* t = m_part.tree.get();
    if (!t)
        return results;
    // The check marks the window would set: the files, and partly every
    // folder above them; nothing else.
    for (uint32_t id = 0; id < t->nodeCount; ++id)
        if (FileNode* n = t->GetNode(id, 0))
            n->flags &= uint16_t(~(NODE_CHECKED | NODE_PART_CHECKED));
    bool anyData = false;
    for (uint32_t id : ids) {
        FileNode* n = t->GetNode(id, 0);
        if (!n)
            continue;
        n->flags |= NODE_CHECKED;
        anyData = anyData || n->size != 0;
        uint32_t cur = n->parentId;
        // Climbs from the file's parent toward the root. It stops at a missing node, at a node
        // that is its own parent, or at a folder already partly checked (a sibling marked its
        // ancestors). The step bound ends any loop of parent ids.
        for (uint32_t steps = 0; cur != NODE_ID_ROOT && steps <= t->nodeCount; ++steps) {
            FileNode* p = t->GetNode(cur, 0);
            if (!p || p->parentId == cur || (p->flags & NODE_PART_CHECKED))
                break;
            p->flags |= NODE_PART_CHECKED;
            cur = p->parentId;
        }
    }
    // The device is opened only when a chosen file has data. A request for two zero-byte files is
    // written without opening it.
    if (anyData && !m_dev.IsOpen() && !m_part.OpenDevice(m_dev))
        return results;
    std::vector<Result> byId(t->nodeCount);
    const std::string prefix = m_root.Path() + "/";
    // Strips "<root>/" from a reported path. With root "/o/0", "/o/0/a/b.txt" becomes "a/b.txt"; a
    // path outside the root is kept whole.
    const auto below = [&](const std::string& path) {
        return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
    };
    CopyOutcome outcome;
    CopyChildrenToFolder(m_source, m_dev, 0, NODE_ID_ROOT, m_root, m_policy, true, outcome,
                         [&](const CopiedFile& f) {
                             // byId is indexed by node id, so a reported id at or above nodeCount
                             // has no slot and is dropped.
                             if (f.id >= byId.size())
                                 return;
                             Result& r = byId[f.id];
                             r.ok = f.complete;
                             // The first true flag wins: a complete file is "recovered" even if
                             // other flags are set.
                             r.status = f.complete   ? "recovered"
                                        : f.notWhole ? "not-whole"
                                        : f.partial  ? "partial"
                                        : f.damaged ? "damaged"
                                                    : "failed";
                             r.reason = f.reason;
                             r.renamed = f.renamed;
                             r.outPath = below(f.path);
                         },
                         [&](const RenamedFolder& f) { m_renamedFolders[f.id] = below(f.path); });
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] < byId.size())
            results[i] = std::move(byId[ids[i]]);
    return results;
}

bool ReportDeviceStop(const char* path, uint32_t error)
{
    // Zero means the device did not end the run, so nothing is printed.
    if (error == 0)
        return false;
    std::fprintf(stderr, "kvprobe: %s: %s; what it did not read is missing\n", TerminalText(path).c_str(),
                 TerminalText(DeviceStopCause(kv::W(path), error)).c_str());
    return true;
}

bool ReportReadFailures()
{
    // Both counters are added for the message; either one alone makes the run report a failure.
    const uint32_t failures = g_OtherReadFailures.load() + g_BlockReadFailures.load();
    if (failures == 0)
        return false;
    std::fprintf(stderr, "kvprobe: %u reads of the device failed; what could not be read is missing\n", failures);
    return true;
}

} // namespace kvprobe
