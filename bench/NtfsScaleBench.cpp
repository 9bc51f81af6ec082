// Lists and deep-scans generated NTFS volumes in which one count grows, at
// three sizes each, and prints the time per entry beside the smallest
// size's (a ratio near 1 is linear growth):
//   log-only     files that only the $LogFile still names, all in one folder
//   journal      deleted files whose parent record holds nothing, with as
//                many change-journal deletions of that parent record
//   frag-mft     a $MFT in one-cluster runs (its run list in extension
//                records named by its attribute list), full of small files
//   ext-records  one file whose run list fills that many extension records
//   lost-folders a volume formatted over (boot sectors and first records
//                gone) whose files lie in 4 folders of many index blocks,
//                every 16th file's runs in extension records: the scan
//                rebuilds it from its records (not listed)
//   lost-small-folders  the same with folders of 25 files
// The volumes are written from bytes (tests/support/NtfsVolumeWriter), the
// log and the journal by the test generator, as no tool writes them.
//
// Each size runs in a process of its own.
//
// bench_ntfs_scale [--case NAME] [--scale F] [--folder DIR] [--no-scan] [--keep]
//   --scale multiplies every size (default 1); images go to DIR (default
//   /dev/shm, else /tmp) and are removed afterwards unless --keep.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BenchArgs.h"
#include "BenchScan.h"
#include "ParseFileSystem/BootSector.h"
#include "config/EngineOptions.h"
#include "device/DevEnum.h"
#include "ParseFileSystem/ParseNtfs/NtfsLog.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "engine/EngineSetup.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "support/NtfsLogWriter.h"
#include "support/NtfsVolumeWriter.h"

using Clock = std::chrono::steady_clock;
namespace nv = kvtest::ntfsvol;
namespace nl = kvtest::ntfslog;

namespace {

constexpr uint64_t kTime = 0x01DA100000000000ull;

std::u16string Name(const char* format, uint32_t i)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, i);
    return std::u16string(buf, buf + std::strlen(buf));
}

uint64_t Ref(uint32_t record, uint16_t seq = 1) { return record | (uint64_t(seq) << 48); }

std::vector<uint8_t> LogOnly(uint32_t n)
{
    nv::VolumeWriter v(160 + n, false);
    const uint32_t folder = v.Add(nv::Folder(u"inbox"));
    const uint32_t first = v.RecordCapacity() - n; // records no file holds
    nl::LogWriter w;
    for (uint32_t i = 0; i < n; ++i) {
        nl::ClientRecord c;
        c.lsn = 0x10000 + uint64_t(i) * 0x40;
        c.redoOp = 0x0C; // add an index entry
        c.redo = nl::IndexEntry(Ref(first + i), Ref(folder), Name("mail%07u.eml", i), 5000, false, kTime, kTime);
        w.Add(c);
    }
    const size_t bytes = (w.CurrentPage() + 2) * 4096;
    v.SetLogFile(w.Finish(bytes));
    return v.Finish();
}

std::vector<uint8_t> Journal(uint32_t n)
{
    nv::VolumeWriter v(160 + n, false);
    const uint32_t parent = v.RecordCapacity() - 1; // a record that holds nothing
    for (uint32_t i = 0; i < n; ++i)
        v.Add(nv::Deleted(nv::File(Name("doc%07u.txt", i), parent, 100)));
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < n; ++i)
        records.push_back(nl::UsnRecord(Ref(parent), Ref(5, 5), 0x1000 + uint64_t(i) * 0x60, 0x80000200,
                                        Name("temp%07u", i)));
    v.SetJournal(nl::JournalPages(records));
    return v.Finish();
}

std::vector<uint8_t> FragmentedMft(uint32_t n)
{
    nv::VolumeWriter v(n, true);
    std::vector<uint32_t> folders;
    for (uint32_t f = 0; f < 16; ++f)
        folders.push_back(v.Add(nv::Folder(Name("folder%02u", f))));
    try {
        for (uint32_t i = 0;; ++i)
            v.Add(nv::File(Name("f%07u.txt", i), folders[i % folders.size()], 100));
    } catch (const std::length_error&) {
        // the table is full
    }
    return v.Finish();
}

std::vector<uint8_t> ExtRecords(uint32_t k)
{
    // About 300 one-cluster runs fill an extension record; the runs go back
    // and forth over a few clusters, so the image stays small.
    const uint32_t runs = k * 300;
    nv::VolumeWriter v(160 + k + 16, false);
    const uint64_t at = v.Allocate(4);
    std::vector<nv::Run> list;
    for (uint32_t i = 0; i < runs; ++i)
        list.emplace_back(at + (i % 2) * 2, 1);
    v.Add(nv::File(u"fragmented.bin", 5, uint64_t(runs) * nv::kClusterBytes, list));
    return v.Finish();
}

// n files in `folders` indexed folders, formatted over.
std::vector<uint8_t> FormattedOver(uint32_t n, uint32_t folders)
{
    constexpr uint32_t kListEvery = 16, kListRuns = 300;
    nv::VolumeWriter v(160 + folders + n + n / kListEvery * 2, false);
    const uint64_t at = v.Allocate(4);
    for (uint32_t f = 0; f < folders; ++f) {
        std::vector<nv::Node> files;
        for (uint32_t i = f; i < n; i += folders) {
            std::vector<nv::Run> runs{{at, 1}};
            for (uint32_t k = 1; i % kListEvery == 0 && k < kListRuns; ++k)
                runs.emplace_back(at + (k % 2) * 2, 1);
            files.push_back(nv::File(Name("f%07u.txt", i), 5, runs.size() * nv::kClusterBytes, runs));
        }
        v.AddIndexedFolder(nv::Folder(Name("folder%u", f)), std::move(files));
    }
    std::vector<uint8_t> image = v.Finish();
    // Formatted over: both boot sectors and the table's first 16 records
    // (from cluster 4) are gone.
    std::fill(image.begin(), image.begin() + 512, 0);
    std::fill(image.end() - 512, image.end(), 0);
    std::fill_n(image.begin() + 4 * nv::kClusterBytes, 16 * nv::kRecordBytes, 0);
    return image;
}

std::vector<uint8_t> LostFolders(uint32_t n) { return FormattedOver(n, 4); }
std::vector<uint8_t> LostSmallFolders(uint32_t n) { return FormattedOver(n, std::max<uint32_t>(1, n / 25)); }

struct Case {
    const char* name;
    const char* entries;
    uint32_t sizes[3];
    std::vector<uint8_t> (*make)(uint32_t);
    bool listed = true; // a volume the listing finds
};

const Case kCases[] = {
    {"log-only", "files", {25000, 50000, 100000}, LogOnly},
    {"journal", "deleted files", {25000, 50000, 100000}, Journal},
    {"frag-mft", "records", {25000, 50000, 100000}, FragmentedMft},
    {"ext-records", "extension records", {256, 1024, 4096}, ExtRecords},
    {"lost-folders", "files", {10000, 30000, 100000}, LostFolders, false},
    {"lost-small-folders", "files", {10000, 30000, 100000}, LostSmallFolders, false},
};

struct BenchHost : ScanHost {
    void SendMainMessage(uint32_t, ScanRunState&) override {}
    int ShowMessage(const WString&, const WString&, const WString&) override { return 0; }
};

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

double List(const std::string& path, uint64_t bytes, uint64_t& listed)
{
    PartInfo part;
    part.devicePath = kv::W(path);
    part.kind = PART_KIND_VOLUME;
    std::vector<uint8_t> head(512, 0);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(head.data()), 512);
    std::copy(head.begin(), head.end(), part.bootSector);
    part.sectorCount = bytes / 512;
    part.fileSystem = BootSectorFileSys(head);
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return -1;
    kv::DevSectorSource src(dev);
    std::atomic<int> run{0};
    kv::ParseFinds finds;
    const auto start = Clock::now();
    const int ok = kv::ntfs::ParseNtfsVolume(&run, part, src, kv::ParseEnv::From(*kv::EngineOptionsNow(), &finds));
    const double s = Seconds(start);
    dev.Close();
    listed = 0;
    for (uint32_t id = 1; id < part.NodeCount(); ++id)
        listed += part.GetNode(id, 0) ? 1 : 0;
    return ok == 1 ? s : -1;
}

double Scan(const std::string& path, uint64_t& files)
{
    // As the program scans an image the user picked in the deep mode.
    PartInfo device;
    if (!MakeImageFilePartInfo(kv::W(path), device))
        return -1;
    BenchHost host;
    const double s = RunImageScan(device, host);
    // The files the scan gives back (those of the volumes it listed).
    files = 0;
    for (uint32_t e = RESULT_ENTRY_FINDFILE; e < g_ResultSet.EntryCount(); ++e) {
        PartInfo tree;
        if (g_ResultSet.GetEntry(e, tree) && tree.fileSystem != FS_FOUND_FILES)
            for (uint32_t id = 1; id < tree.NodeCount(); ++id)
                files += tree.GetNode(id, 0) ? 1 : 0;
    }
    FreeSectorInfoStore();
    return s;
}

struct Figures {
    double imageMiB = 0, list = 0, scan = 0;
    uint64_t listed = 0, found = 0;
};

Figures Measure(const Case& c, uint32_t n, const std::string& folder, bool scan, bool keep)
{
    Figures f;
    const std::vector<uint8_t> image = c.make(n);
    f.imageMiB = image.size() / 1048576.0;
    const std::string path =
        folder + "/kv-ntfs-scale-" + std::to_string(::getpid()) + "-" + c.name + "-" + std::to_string(n) + ".img";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    if (c.listed)
        f.list = List(path, image.size(), f.listed);
    if (scan)
        f.scan = Scan(path, f.found);
    if (!keep)
        ::unlink(path.c_str());
    else
        std::fprintf(stderr, "image kept: %s\n", path.c_str());
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    // File systems parsed and every file kept, as the full product runs.
    kv::EngineOptions options = kv::ReadEngineOptions();
    options.parseFileSys = options.showAllFile = true;
    kv::SetEngineOptions(options);
    InstallEngine();
    const char* only = Arg(argc, argv, "--case");
    const double scale = Arg(argc, argv, "--scale") ? std::atof(Arg(argc, argv, "--scale")) : 1.0;
    std::string folder = Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder")
                         : ::access("/dev/shm", W_OK) == 0  ? "/dev/shm"
                                                            : "/tmp";
    const bool scan = !Flag(argc, argv, "--no-scan");
    const bool keep = Flag(argc, argv, "--keep");
    std::printf("| case | entries | image MiB | listed | list s | list us/entry | x smallest | scan found | scan s | "
                "scan us/entry | x smallest |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (const Case& c : kCases) {
        if (only && std::strcmp(only, c.name) != 0)
            continue;
        double listBase = 0, scanBase = 0;
        for (int i = 0; i < 3; ++i) {
            const uint32_t n = std::max<uint32_t>(1, uint32_t(c.sizes[i] * scale));
            // Each size in a process of its own, as the program would run:
            // no size reuses the memory an earlier one gave back.
            int pipeFds[2];
            if (::pipe(pipeFds) != 0)
                return 1;
            Figures f;
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(pipeFds[0]);
                f = Measure(c, n, folder, scan, keep);
                const ssize_t put = ::write(pipeFds[1], &f, sizeof f);
                ::_exit(put == sizeof f ? 0 : 1);
            }
            ::close(pipeFds[1]);
            const bool got = child > 0 && ::read(pipeFds[0], &f, sizeof f) == sizeof f;
            ::close(pipeFds[0]);
            int childStatus = 0;
            if (child > 0)
                ::waitpid(child, &childStatus, 0);
            if (!got || f.list < 0) {
                status = 1;
                continue;
            }
            const double lPer = f.list * 1e6 / n, sPer = f.scan * 1e6 / n;
            if (i == 0) {
                listBase = lPer;
                scanBase = sPer;
            }
            std::printf("| %s | %u %s | %.0f | %llu | %.3f | %.2f | %.2f | %llu | %.3f | %.2f | %.2f |\n", c.name, n,
                        c.entries, f.imageMiB, (unsigned long long)f.listed, f.list, lPer, listBase > 0 ? lPer / listBase : 0.0,
                        (unsigned long long)f.found, f.scan, sPer, scanBase > 0 ? sPer / scanBase : 0.0);
            std::fflush(stdout);
        }
    }
    return status;
}
