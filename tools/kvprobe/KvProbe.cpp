// kvprobe: drives the engine without the interface, for integration tests
// and benchmarks.
//
//   kvprobe list IMAGE
//       JSON Lines: one object per volume, then one per file or folder.
//   kvprobe recover IMAGE OUTDIR [--deleted-only] [--read-errors empty|keep|all]
//       Writes every listed file (or only the deleted ones) into
//       OUTDIR/<volume index>/<path> by its extents; a line per file says
//       where it went and how: recovered, partial, not-whole (known not to
//       be wholly its own data), failed, or damaged (it failed and the output
//       volume would not let it be removed), with the reason when not
//       recovered; "renamed" says its name there is not its own (cleaned,
//       numbered, cut or refused by the output volume). A folder saved
//       under a name other than its own gets a "renamed-folder" line (its
//       path and where it went) before the files below it. --read-errors is the
//       copy-out's policy for unreadable sectors: empty the file, keep what
//       was read before the first one, or write all with zeros for them (the
//       default).
//   kvprobe scan IMAGE OUTDIR [--list|--count] [--video mov|mov-runs|mts] [--save] [--resume]
//       The deep scan; see ProbeScan.cpp. --save takes the offer to save the
//       scan at its end, --resume the offer of a saved scan of the image.
//   kvprobe clone IMAGE OUTFILE [--resume]
//       The clone edition's run: IMAGE copied into the image file OUTFILE;
//       see ProbeClone.cpp. --resume answers Yes to any question.
//
// Ctrl-C (SIGINT, or SIGTERM) during a scan's or a clone's run stops it as
// the window's Stop does; what follows (the summary, the files found) goes on.
//
// Saved scans live in the saved-scan folder of the data folder, which
// KV_DATA_DIR chooses.
//
// Exit status: 0 done, 1 some file or sector could not be read (a read of
// the device failed, or nothing could be read; the device went away, fell
// silent or was given up for failing every read, which a line on standard
// error names) or a file not written, 2 bad arguments or an image that
// cannot be opened.
//
// Names come from the scanned disk and are hostile: output goes through the
// program's own output layer (content/SafeOutput), which cleans every
// component and creates every folder and file relative to an open folder
// without following links, so nothing lands outside OUTDIR.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/PartTable.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "config/ResourcePackage.h"
#include "content/CopyOut.h"
#include "device/DevEnum.h"
#include "engine/EngineSetup.h"
#include "KvProbe.h"

namespace kvprobe {

// ---------------------------------------------------------------- set-up

void SetUpEngine()
{
    // The program's base settings and language texts, from the files beside
    // kvprobe as beside the program: the carved files' type and group folders
    // are named by them. The brand's own settings are not kvprobe's, but for
    // the program's name, which texts give the user as the window does (the
    // clone's advice).
    kv::SetBaseDatRetryDelay(0);
    WString error;
    if (!ReadBaseCfg(error) || !GetSoftCfgFromFile(error))
        std::fprintf(stderr, "kvprobe: no language texts (%s): folders of carved files are named by number\n",
                     TerminalText(error).c_str());
    g_SoftCfgLoaded = 1;
    const WString programName = GetSoftCfg(u"ProName");
    g_SoftCfgTable.Clear();
    g_SoftCfgTable.Set(u"Default-ProName:", programName);
    // Parse file systems and keep every file type, as the full product does.
    kv::EngineOptions options = kv::ReadEngineOptions();
    options.parseFileSys = options.showAllFile = true;
    kv::SetEngineOptions(options);
    InstallEngine();
}

// The volumes of a disk, partition or image: the partitions of its table,
// or the whole source as one volume when it has none.
int CollectVolumes(const std::string& path, PartInfo& image, PartInfoList& volumes)
{
    if (!MakeImageFilePartInfo(kv::W(path), image))
        return 0;
    PartInfoList parts;
    if (ReadImagePartitions(image, false, parts)) {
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

namespace {

// The length of the well-formed UTF-8 character at text[i] and its code
// point; 0 when the byte starts none.
size_t Utf8At(std::string_view text, size_t i, char32_t& cp)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
    const uint8_t lead = byte(0);
    size_t n;
    char32_t least;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < n)
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    return cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : n;
}

// What a terminal acts on instead of showing: C0 and C1 controls (escape
// sequences start with ESC or CSI), DEL, and the marks and overrides that
// reorder the text around them.
bool ActsOnTerminal(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void AppendEscaped(std::string& out, std::string_view text, bool json)
{
    char buf[16];
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t n = Utf8At(text, i, cp);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, json ? "\\ufffd" : "\\x%02x", static_cast<uint8_t>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        if (cp == '\\' || (json && cp == '"')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (ActsOnTerminal(cp)) {
            std::snprintf(buf, sizeof buf, json || cp >= 0x80 ? "\\u%04x" : "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
}

} // namespace

std::string Json(WStringView text)
{
    std::string out = "\"";
    AppendEscaped(out, kv::U8(text), true);
    return out + "\"";
}

std::string TerminalText(std::string_view utf8)
{
    std::string out;
    AppendEscaped(out, utf8, false);
    return out;
}

std::string TerminalText(WStringView text) { return TerminalText(kv::U8(text)); }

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

int Usage()
{
    std::fprintf(stderr, "usage: kvprobe list IMAGE\n"
                         "       kvprobe recover IMAGE OUTDIR [--deleted-only] [--read-errors empty|keep|all]\n"
                         "       kvprobe scan IMAGE OUTDIR [--list|--count] [--video mov|mov-runs|mts] [--save] [--resume]\n"
                         "       kvprobe clone IMAGE OUTFILE [--resume]\n"
                         "(saved scans: the folder ScanSave in $KV_DATA_DIR)\n");
    return 2;
}

} // namespace kvprobe

using namespace kvprobe;

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string cmd = argv[1];
    // A missing OUTDIR must not turn the option after it into a folder.
    if (argc >= 4 && argv[3][0] == '-')
        return Usage();
    if (cmd == "scan" || cmd == "clone")
        StopRunsOnInterrupt();
    if (cmd == "scan") {
        if (argc < 4)
            return Usage();
        ScanOptions options;
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "--list") == 0)
                options.listOnly = true;
            else if (std::strcmp(argv[i], "--count") == 0)
                options.countOnly = true;
            else if (std::strcmp(argv[i], "--video") == 0 && i + 1 < argc)
                options.video = argv[++i];
            else if (std::strcmp(argv[i], "--save") == 0)
                options.save = true;
            else if (std::strcmp(argv[i], "--resume") == 0)
                options.resume = true;
            else
                return Usage();
        }
        const std::string& video = options.video;
        if (!video.empty() && video != "mov" && video != "mov-runs" && video != "mts")
            return Usage();
        return RunScan(argv[2], argv[3], options);
    }
    if (cmd == "clone") {
        if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--resume") != 0))
            return Usage();
        return RunClone(argv[2], argv[3], argc == 5);
    }
    const bool list = cmd == "list";
    if (!list && cmd != "recover")
        return Usage();
    if (list && argc != 3)
        return Usage();
    bool deletedOnly = false;
    int32_t readErrors = READ_ERROR_READ_ALL;
    if (!list) {
        if (argc < 4)
            return Usage();
        for (int i = 4; i < argc; ++i) {
            if (std::strcmp(argv[i], "--deleted-only") == 0) {
                deletedOnly = true;
            } else if (std::strcmp(argv[i], "--read-errors") == 0 && i + 1 < argc) {
                const std::string p = argv[++i];
                if (p == "empty")
                    readErrors = READ_ERROR_EMPTY_FILE;
                else if (p == "keep")
                    readErrors = READ_ERROR_KEEP_PART;
                else if (p == "all")
                    readErrors = READ_ERROR_READ_ALL;
                else
                    return Usage();
            } else {
                return Usage();
            }
        }
    }

    SetUpEngine();
    // The reads of this run (the listing's and the recovery's) tell what
    // ended them here.
    kv::DeviceStopNote deviceStop;
    kv::ThreadNotesStops notes(&deviceStop);
    PartInfo image;
    PartInfoList volumes;
    if (!CollectVolumes(argv[2], image, volumes)) {
        std::fprintf(stderr, "kvprobe: cannot open %s\n", TerminalText(argv[2]).c_str());
        return 2;
    }
    std::atomic<int> runState{0};
    kv::ParseFinds finds;
    const kv::ParseEnv env = kv::ParseEnv::From(*kv::EngineOptionsNow(), &finds);
    for (PartInfo& v : volumes)
        if (v.fileSystem != FS_NONE)
            ParseFileSysByType(&runState, v, env);

    // A source whose file systems could not be found (their sectors may be
    // unreadable) is said to hold none, before what failed.
    const bool anyVolume = std::any_of(volumes.begin(), volumes.end(),
                                       [](const PartInfo& v) { return v.fileSystem != FS_NONE && v.TreeIfAny(); });
    const auto sayNoVolume = [&] {
        if (!anyVolume)
            std::fprintf(stderr, "kvprobe: no volume was found on %s\n", TerminalText(argv[2]).c_str());
    };
    if (list) {
        sayNoVolume();
        for (size_t i = 0; i < volumes.size(); ++i)
            PrintVolume(i, volumes[i]);
        for (size_t i = 0; i < volumes.size(); ++i) {
            const NodeTable* t = volumes[i].TreeIfAny();
            for (const Entry& e : WalkTree(volumes[i]))
                PrintFile(i, e, t->GetNode(e.id, 0));
        }
        const bool flushed = std::fflush(stdout) == 0;
        const bool readFailed = ReportReadFailures();
        const bool stopped = ReportDeviceStop(argv[2], deviceStop.Error());
        return flushed && !readFailed && !stopped ? 0 : 1;
    }

    kv::OutputFolder out;
    if (!OpenOutputRoot(argv[3], image, out))
        return 2;
    sayNoVolume();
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
        // One run over the volume, as the window copies its checked files.
        Recoverer rec(volDir, v, readErrors);
        const NodeTable* t = v.TreeIfAny();
        std::vector<const Entry*> chosen;
        std::vector<uint32_t> ids;
        for (const Entry& e : entries) {
            const FileNode* n = t->GetNode(e.id, 0);
            if (n->IsDir() || (deletedOnly && !IsDeleted(n)))
                continue;
            chosen.push_back(&e);
            ids.push_back(e.id);
        }
        const std::vector<Recoverer::Result> results = rec.RecoverAll(ids);
        // In the tree's order: a folder saved under another name before the
        // files below it, whose paths it explains.
        size_t k = 0;
        for (const Entry& e : entries) {
            if (const auto folder = rec.RenamedFolders().find(e.id); folder != rec.RenamedFolders().end())
                std::printf("{\"type\":\"renamed-folder\",\"volume\":%zu,\"path\":%s,\"out\":%s}\n", i,
                            Json(e.path).c_str(), Json(kv::W(volDir.Name() + "/" + folder->second)).c_str());
            if (k == chosen.size() || chosen[k] != &e)
                continue;
            const Recoverer::Result& r = results[k++];
            if (!r.ok)
                ++failed;
            std::printf("{\"type\":\"recovered\",\"volume\":%zu,\"path\":%s,\"out\":%s,\"renamed\":%s,"
                        "\"size\":%llu,\"ok\":%s,\"status\":\"%s\",\"reason\":%s}\n",
                        i, Json(e.path).c_str(), Json(kv::W(volDir.Name() + "/" + r.outPath)).c_str(),
                        r.renamed ? "true" : "false", static_cast<unsigned long long>(t->GetNode(e.id, 0)->size),
                        r.ok ? "true" : "false", r.status, Json(r.reason).c_str());
        }
    }
    std::fflush(stdout);
    const bool readFailed = ReportReadFailures();
    const bool stopped = ReportDeviceStop(argv[2], deviceStop.Error());
    return failed || readFailed || stopped ? 1 : 0;
}
