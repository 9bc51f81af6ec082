// kvprobe's output folder: opened, refused on the source, and filled as the
// program's copy-out fills it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "content/CopyOut.h"
#include "content/OutputGuard.h"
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
    if (!root.OpenRoot(outDir)) {
        std::fprintf(stderr, "kvprobe: cannot open the output folder %s: %s\n", TerminalText(outDir).c_str(),
                     std::strerror(errno));
        return false;
    }
    // Writing to the source would destroy what is being recovered. The
    // folder's storage that cannot be followed counts only for a disk, as in
    // the program.
    switch (kv::CheckOutputFolder(root.Fd(), source)) {
    case kv::OUTPUT_FOLDER_OK: return true;
    case kv::OUTPUT_FOLDER_ON_SOURCE: return onSource(outDir);
    case kv::OUTPUT_FOLDER_UNKNOWN:
        std::fprintf(stderr, "kvprobe: the disk that holds the output folder %s cannot be determined\n",
                     TerminalText(outDir).c_str());
        return false;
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

int Recoverer::Recover(uint32_t id, std::string& outPath)
{
    const NodeTable* t = m_part.TreeIfAny();
    const FileNode* n = t ? t->GetNode(id, 0) : nullptr;
    if (!n)
        return 0;
    // The folders from the root down.
    std::vector<uint32_t> chain;
    uint32_t cur = n->parentId;
    for (uint32_t steps = 0; cur != NODE_ID_ROOT && steps <= t->nodeCount; ++steps) {
        const FileNode* p = t->GetNode(cur, 0);
        if (!p || p->parentId == cur)
            break;
        chain.push_back(cur);
        cur = p->parentId;
    }
    // Each folder as the copy-out engine opens it: its cleaned name, made
    // when missing, refused when something else holds the name.
    kv::OutputFolder dir;
    const kv::OutputFolder* at = &m_root;
    std::string rel;
    for (size_t i = chain.size(); i-- > 0;) {
        const std::string name = kv::SanitizeComponent(t->GetNode(chain[i], 0)->Name());
        kv::OutputFolder child;
        if (!at->OpenChild(name, child))
            return 0;
        dir = std::move(child);
        at = &dir;
        rel += name + "/";
    }
    // The file itself through the copy-out engine: unique name, O_EXCL
    // creation, reads of up to 8192 sectors, the file's time.
    m_status = "failed";
    if (n->size != 0 && !m_dev.IsOpen() && !m_part.OpenDevice(m_dev))
        return 0;
    std::string chosen;
    CopyOutcome outcome;
    const int ok = CopyFileToFolder(m_source, m_dev, 0, id, *at, m_policy, chosen, outcome);
    m_status = ok ? "recovered" : outcome.filesPartial ? "partial" : "failed";
    outPath = rel + chosen;
    return ok;
}

bool ReportReadFailures()
{
    const uint32_t failures = g_OtherReadFailures.load() + g_BlockReadFailures.load();
    if (failures == 0)
        return false;
    std::fprintf(stderr, "kvprobe: %u reads of the device failed; what could not be read is missing\n", failures);
    return true;
}

} // namespace kvprobe
