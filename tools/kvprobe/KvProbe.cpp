// kvprobe: drives the engine without the interface, for integration tests
// and benchmarks.
//
//   kvprobe list IMAGE
//       JSON Lines: one object per volume, then one per file or folder.
//   kvprobe recover IMAGE OUTDIR [--deleted-only]
//       Writes every listed file (or only the deleted ones) into
//       OUTDIR/<volume index>/<path> by its extents.
//   kvprobe scan IMAGE OUTDIR [--list] [--video mov|mov-runs|mts]
//       The deep scan; see ProbeScan.cpp.
//
// Exit status: 0 done, 1 some file could not be read or written, 2 bad
// arguments or an image that cannot be opened.
//
// Names come from the scanned disk and are hostile: output goes through the
// program's own output layer (content/SafeOutput), which cleans every
// component and creates every folder and file relative to an open folder
// without following links, so nothing lands outside OUTDIR.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/PartTable.h"
#include "config/CfgTable.h"
#include "content/CopyOut.h"
#include "device/DevEnum.h"
#include "ScanSave/EngineSetup.h"
#include "KvProbe.h"

namespace kvprobe {

// ---------------------------------------------------------------- set-up

void SetUpEngine()
{
    // Parse file systems and keep every file type, as the full product does.
    g_SoftCfgTable.Set(u"Default-ParseFileSys:", u"1");
    g_SoftCfgTable.Set(u"Default-ShowAllFile:", u"1");
    g_SoftCfgLoaded = 1;
    InstallEngine();
}

// The volumes of a disk, partition or image: the partitions of its table,
// or the whole source as one volume when it has none.
int CollectVolumes(const std::string& path, PartInfoList& volumes)
{
    PartInfo image;
    if (!MakeImageFilePartInfo(kv::W(path), image))
        return 0;
    PartInfoList parts;
    if (ReadImagePartitions(image, parts)) {
        for (PartInfo& p : parts) {
            // Leftover space between partitions is not a volume; a table
            // entry whose boot sector is not recognised is one without a
            // file system.
            if (p.kind == PART_KIND_PARTITION || (p.kind == PART_KIND_RAW_REGION && p.entryKind == 3))
                volumes.push_back(p);
        }
        return 1;
    }
    PartInfo vol = image;
    vol.firstSector = 0;
    DevHandle dev;
    if (vol.OpenDevice(dev)) {
        int fs = 0;
        if (DetectPartFileSys(dev, vol, fs) && fs) {
            vol.fileSystem = fs;
            vol.fsName = FileSysName(fs);
            ReadPartLabel(dev, vol);
            SetPartSerialNumber(vol);
        }
        dev.Close();
    }
    volumes.push_back(vol);
    return 1;
}

// ---------------------------------------------------------------- output

std::string Json(WStringView text)
{
    const std::string utf8 = kv::U8(text);
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The fields as stored (a damaged entry may hold month 13 and more); empty
// for no time.
std::string TimeText(uint32_t p)
{
    if (p == 0)
        return "\"\"";
    char buf[40];
    std::snprintf(buf, sizeof buf, "\"%04u-%02u-%02u %02u:%02u:%02u\"", 1980 + (p >> 26), (p >> 22) & 15,
                  (p >> 17) & 31, (p >> 12) & 31, (p >> 6) & 63, p & 63);
    return buf;
}

const char* FsText(int fs, bool& rebuilt)
{
    rebuilt = fs == FS_FAT32_REBUILT || fs == FS_EXFAT_REBUILT;
    switch (fs) {
    case FS_NTFS: return "NTFS";
    case FS_FAT16: return "FAT16";
    case FS_FAT32:
    case FS_FAT32_REBUILT: return "FAT32";
    case FS_EXFAT:
    case FS_EXFAT_REBUILT: return "exFAT";
    case FS_FOUND_FILES: return "signature";
    default: return "none";
    }
}

// Every visible file and folder below the root, parents before children, in
// child-list order. The empty lost-files folder is left out. Visits each id
// once, so a looping child list ends.
std::vector<Entry> WalkTree(const PartInfo& part)
{
    std::vector<Entry> out;
    const NodeTable* t = part.TreeIfAny();
    if (!t || !t->GetNode(NODE_ID_ROOT, 0))
        return out;
    std::vector<uint8_t> seen(t->nodeCount, 0);
    std::vector<Entry> stack{Entry{NODE_ID_ROOT, WString()}};
    seen[NODE_ID_ROOT] = 1;
    while (!stack.empty()) {
        Entry e = std::move(stack.back());
        stack.pop_back();
        const FileNode* n = t->GetNode(e.id, 0);
        if (!n)
            continue;
        if (e.id != NODE_ID_ROOT) {
            if (e.id == NODE_ID_LOST && n->childCount == 0)
                continue;
            out.push_back(e);
        }
        const uint32_t* list = n->children;
        for (uint32_t i = n->childCount; list && i-- > 0;) {
            const uint32_t c = list[i];
            if (c >= seen.size() || seen[c])
                continue;
            const FileNode* child = t->GetNode(c, 0);
            if (!child)
                continue;
            seen[c] = 1;
            stack.push_back(Entry{c, e.path + u"/" + WString(child->Name())});
        }
    }
    return out;
}

bool IsDeleted(const FileNode* n) { return (n->flags & NODE_IN_USE) == 0; }

void PrintVolume(size_t index, const PartInfo& v)
{
    bool rebuilt = false;
    const char* fs = FsText(v.fileSystem, rebuilt);
    std::printf("{\"type\":\"volume\",\"index\":%zu,\"fs\":\"%s\",\"first_sector\":%llu,\"sectors\":%llu,\"label\":%s%s}\n",
                index, fs, static_cast<unsigned long long>(v.firstSector),
                static_cast<unsigned long long>(v.sectorCount), Json(v.label).c_str(),
                rebuilt ? ",\"rebuilt\":true" : "");
}

void PrintFile(size_t volume, const Entry& e, const FileNode* n)
{
    // A place guessed from the NTFS log is no certain find.
    std::printf("{\"type\":\"file\",\"volume\":%zu,\"path\":%s,\"dir\":%s,\"deleted\":%s,\"size\":%llu,"
                "\"mtime\":%s,\"ctime\":%s%s}\n",
                volume, Json(e.path).c_str(), n->IsDir() ? "true" : "false", IsDeleted(n) ? "true" : "false",
                static_cast<unsigned long long>(n->size), TimeText(n->modifyTime).c_str(),
                TimeText(n->createTime).c_str(), (n->flags & NODE_LOG_GUESS) ? ",\"guessed\":true" : "");
}

// ---------------------------------------------------------------- output

bool OpenOutputRoot(const char* outDir, kv::OutputFolder& root)
{
    ::mkdir(outDir, 0755);
    if (root.OpenRoot(outDir))
        return true;
    std::fprintf(stderr, "kvprobe: cannot open the output folder %s: %s\n", outDir, std::strerror(errno));
    return false;
}

bool OpenOutputChild(const kv::OutputFolder& root, const std::string& name, kv::OutputFolder& out)
{
    if (root.OpenChild(name, out))
        return true;
    std::fprintf(stderr, "kvprobe: cannot make %s/%s: %s\n", root.Path().c_str(), name.c_str(), std::strerror(errno));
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
    if (n->size != 0 && !m_dev.IsOpen() && !m_part.OpenDevice(m_dev))
        return 0;
    std::string chosen;
    CopyOutcome outcome;
    const int ok = CopyFileToFolder(m_source, m_dev, 0, id, *at, READ_ERROR_READ_ALL, chosen, outcome);
    outPath = rel + chosen;
    return ok;
}

int Usage()
{
    std::fprintf(stderr, "usage: kvprobe list IMAGE\n       kvprobe recover IMAGE OUTDIR [--deleted-only]\n"
                         "       kvprobe scan IMAGE OUTDIR [--list] [--video mov|mov-runs|mts]\n");
    return 2;
}

} // namespace kvprobe

using namespace kvprobe;

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string cmd = argv[1];
    if (cmd == "scan") {
        if (argc < 4)
            return Usage();
        bool listOnly = false;
        std::string video;
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "--list") == 0)
                listOnly = true;
            else if (std::strcmp(argv[i], "--video") == 0 && i + 1 < argc)
                video = argv[++i];
            else
                return Usage();
        }
        if (!video.empty() && video != "mov" && video != "mov-runs" && video != "mts")
            return Usage();
        return RunScan(argv[2], argv[3], listOnly, video);
    }
    const bool list = cmd == "list";
    if (!list && cmd != "recover")
        return Usage();
    if (list && argc != 3)
        return Usage();
    bool deletedOnly = false;
    if (!list) {
        if (argc < 4 || argc > 5)
            return Usage();
        if (argc == 5) {
            if (std::strcmp(argv[4], "--deleted-only") != 0)
                return Usage();
            deletedOnly = true;
        }
    }

    SetUpEngine();
    PartInfoList volumes;
    if (!CollectVolumes(argv[2], volumes)) {
        std::fprintf(stderr, "kvprobe: cannot open %s\n", argv[2]);
        return 2;
    }
    std::atomic<int> runState{0};
    for (PartInfo& v : volumes)
        if (v.fileSystem != FS_NONE)
            ParseFileSysByType(&runState, v);

    if (list) {
        for (size_t i = 0; i < volumes.size(); ++i)
            PrintVolume(i, volumes[i]);
        for (size_t i = 0; i < volumes.size(); ++i) {
            const NodeTable* t = volumes[i].TreeIfAny();
            for (const Entry& e : WalkTree(volumes[i]))
                PrintFile(i, e, t->GetNode(e.id, 0));
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    kv::OutputFolder out;
    if (!OpenOutputRoot(argv[3], out))
        return 2;
    int failed = 0;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const PartInfo& v = volumes[i];
        const std::vector<Entry> entries = WalkTree(v);
        if (entries.empty())
            continue;
        const std::string dirName = std::to_string(i);
        kv::OutputFolder volDir;
        if (!OpenOutputChild(out, dirName, volDir))
            return 2;
        Recoverer rec(volDir, v);
        const NodeTable* t = v.TreeIfAny();
        for (const Entry& e : entries) {
            const FileNode* n = t->GetNode(e.id, 0);
            if (n->IsDir() || (deletedOnly && !IsDeleted(n)))
                continue;
            std::string rel;
            const int ok = rec.Recover(e.id, rel);
            if (!ok)
                ++failed;
            std::printf("{\"type\":\"recovered\",\"volume\":%zu,\"path\":%s,\"out\":%s,\"size\":%llu,\"ok\":%s}\n", i,
                        Json(e.path).c_str(), Json(kv::W(dirName + "/" + rel)).c_str(),
                        static_cast<unsigned long long>(n->size), ok ? "true" : "false");
        }
    }
    std::fflush(stdout);
    return failed ? 1 : 0;
}
