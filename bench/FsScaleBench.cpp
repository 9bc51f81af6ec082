// Volumes that drive one count high, at three sizes each, listed and scanned
// as `kvprobe list IMAGE` and `kvprobe scan IMAGE OUT --list` do (the
// harness beside this program is run and timed): a folder of entries every
// other one deleted (exFAT and NTFS), FAT32 folders made first and filled
// later, deleted exFAT folders that all start at one cluster, exFAT folders
// whose clusters run into each other, lost FAT folders that all name
// one folder, a full recycle bin; and the rebuild of exFAT volumes from many
// key groups, timed in this process. The bases come from mkfs.exfat and
// mkfs.fat; the entries are written here as a driver would. Prints seconds
// and microseconds per entry, and each size's time per entry against the
// smallest size's.
//
// bench_fs_scale [--folder DIR] [--case NAME] [--scale F] [--probe PATH]
//   images go to DIR (default /dev/shm); --case runs one case; --scale
//   multiplies every size (default 1); --probe times another build's kvprobe.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "BenchArgs.h"
#include "Base/WorkCount.h"
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"
#include "ParseFileSystem/SectorSource.h"
#include "engine/EngineSetup.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/ExfatKeyGeometry.h"
#include "support/Bytes.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<uint8_t>;

void Le(uint8_t* p, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* p, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// An image of the tool's default layout, read back for the writers below.
bool Format(const std::string& path, uint64_t mib, const std::string& tool, Bytes& out)
{
    fs::remove(path);
    if (!Run("truncate -s " + std::to_string(mib) + "M '" + path + "' && " + tool + " '" + path + "' >/dev/null 2>&1"))
        return false;
    out = ReadFile(path);
    return !out.empty();
}

std::u16string Numbered(const char* prefix, uint32_t i, const char* suffix = "")
{
    char text[48];
    std::snprintf(text, sizeof text, "%s%06u%s", prefix, i, suffix);
    return std::u16string(text, text + std::strlen(text));
}

// ---- exFAT: a folder "big" in the root, contiguous, with the sets given

struct ExfatSet {
    std::u16string name;
    bool folder = false, deleted = false;
    uint32_t first = 0;
    uint64_t size = 0;
    uint16_t time = 0;
};

void WriteExfatSet(uint8_t* e, const ExfatSet& s)
{
    const uint8_t inUse = s.deleted ? 0 : 0x80;
    const uint32_t names = uint32_t((s.name.size() + 14) / 15);
    std::memset(e, 0, 32 * (2 + names));
    e[0] = 0x05 | inUse;
    e[1] = uint8_t(1 + names);
    e[4] = s.folder ? 0x10 : 0x20;
    Le(e + 8, s.time, 2);
    Le(e + 10, 0x5A21, 2);
    Le(e + 12, s.time, 2);
    Le(e + 14, 0x5A21, 2);
    uint8_t* st = e + 32;
    st[0] = 0x40 | inUse;
    st[1] = 3; // contiguous
    st[3] = uint8_t(s.name.size());
    Le(st + 8, s.size, 8);
    Le(st + 20, s.first, 4);
    Le(st + 24, s.size, 8);
    for (uint32_t k = 0; k < names; ++k) {
        uint8_t* n = e + 64 + 32 * k;
        n[0] = 0x41 | inUse;
        for (size_t c = 0; c < 15 && 15 * k + c < s.name.size(); ++c)
            Le(n + 2 + 2 * c, s.name[15 * k + c], 2);
    }
    Le(e + 2, ExfatSetChecksum(e, 1 + names), 2);
}

struct ExfatImage {
    Bytes bytes;
    uint64_t heap = 0;
    uint32_t clusterBytes = 0, clusters = 0, root = 0;
    uint8_t* Cluster(uint32_t c) { return bytes.data() + heap * 512 + uint64_t(c - 2) * clusterBytes; }
    // Appends a set to the root's first cluster (mkfs.exfat leaves room).
    bool AddToRoot(const ExfatSet& s)
    {
        uint8_t* r = Cluster(root);
        for (uint32_t off = 0; off + 96 <= clusterBytes; off += 32)
            if (r[off] == 0) {
                WriteExfatSet(r + off, s);
                return true;
            }
        return false;
    }
};

bool MakeExfat(const std::string& path, uint64_t mib, ExfatImage& x, uint32_t clusterBytes = 4096)
{
    if (!Format(path, mib, "mkfs.exfat -c " + std::to_string(clusterBytes), x.bytes))
        return false;
    const uint8_t* b = x.bytes.data();
    x.heap = GetLe(b + 0x58, 4);
    x.clusters = uint32_t(GetLe(b + 0x5C, 4));
    x.root = uint32_t(GetLe(b + 0x60, 4));
    x.clusterBytes = 512u << b[0x6D];
    return b[0x6C] == 9;
}

// A volume whose root holds folder "big" of n three-entry sets from its
// first cluster on (half way into the heap); the cluster after it is free.
bool MakeBigFolder(const std::string& path, uint32_t n, ExfatImage& x, uint32_t& first, uint32_t& after,
                   uint64_t minMib = 64, uint32_t clusterBytes = 4096)
{
    const uint64_t dirBytes = uint64_t(n) * 96;
    if (!MakeExfat(path, std::max<uint64_t>(minMib, 2 * dirBytes / (1 << 20) + 64), x, clusterBytes))
        return false;
    first = x.clusters / 2;
    const uint64_t size = (dirBytes + x.clusterBytes - 1) / x.clusterBytes * x.clusterBytes;
    after = first + uint32_t(size / x.clusterBytes);
    return after + 1 < x.clusters + 2 && x.AddToRoot({u"big", true, false, first, size});
}

// A folder of n files, every other one deleted.
bool ExfatHalfDeleted(const std::string& path, uint32_t n)
{
    ExfatImage x;
    uint32_t first = 0, after = 0;
    if (!MakeBigFolder(path, n, x, first, after))
        return false;
    for (uint32_t i = 0; i < n; ++i)
        WriteExfatSet(x.Cluster(first) + uint64_t(i) * 96, {Numbered("file", i, ".txt"), false, i % 2 == 1});
    return WriteFile(path, x.bytes);
}

// n deleted folders, each newer than the one before, all starting at one
// cluster that holds two files.
bool ExfatSameStart(const std::string& path, uint32_t n)
{
    ExfatImage x;
    uint32_t first = 0, shared = 0;
    if (!MakeBigFolder(path, n, x, first, shared))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t time = uint16_t((i / 1800 % 24) << 11 | ((i / 30) % 60) << 5 | (i % 30));
        WriteExfatSet(x.Cluster(first) + uint64_t(i) * 96,
                      {Numbered("d", i), true, true, shared, x.clusterBytes, time});
    }
    WriteExfatSet(x.Cluster(shared), {u"x.txt", false, true});
    WriteExfatSet(x.Cluster(shared) + 96, {u"y.txt", false, true});
    return WriteFile(path, x.bytes);
}

// n folders in folder "big", each one cluster before the one listed before
// it and each but the first saying it is contiguous up to the format's
// largest folder (or the heap's end): each one's clusters run into those read
// before it.
bool ExfatOverlap(const std::string& path, uint32_t n)
{
    ExfatImage x;
    uint32_t first = 0, after = 0;
    if (!MakeBigFolder(path, n, x, first, after, 256, 512))
        return false;
    const uint32_t base = x.clusters / 8;
    if (base + n >= first)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = base + (n - 1 - i);
        const uint64_t size =
            i == 0 ? x.clusterBytes : std::min<uint64_t>(256ull << 20, uint64_t(x.clusters + 2 - at) * x.clusterBytes);
        WriteExfatSet(x.Cluster(first) + uint64_t(i) * 96, {Numbered("d", i), true, false, at, size});
        uint8_t* dir = x.Cluster(at);
        WriteExfatSet(dir, {Numbered("f", i, ".txt"), false, false});
        // Stale name entries to the cluster's end: no end mark.
        for (uint32_t off = 96; off < x.clusterBytes; off += 32)
            dir[off] = 0x41;
    }
    return WriteFile(path, x.bytes);
}

// ---- FAT32 of mkfs.fat -F 32 -s 1

struct FatImage {
    Bytes bytes;
    uint32_t reserved = 0, fats = 0, fatSectors = 0, root = 0, spc = 0;
    uint64_t DataStart() const { return reserved + uint64_t(fats) * fatSectors; }
    uint8_t* Cluster(uint32_t c) { return bytes.data() + (DataStart() + uint64_t(c - 2) * spc) * 512; }
    void SetFat(uint32_t c, uint32_t v)
    {
        for (uint32_t k = 0; k < fats; ++k)
            Le(bytes.data() + (reserved + uint64_t(k) * fatSectors) * 512 + uint64_t(c) * 4, v, 4);
    }
};

bool MakeFat32(const std::string& path, uint64_t mib, FatImage& f)
{
    if (!Format(path, mib, "mkfs.fat -F 32 -s 1", f.bytes))
        return false;
    const uint8_t* b = f.bytes.data();
    f.spc = b[0x0D];
    f.reserved = uint32_t(GetLe(b + 0x0E, 2));
    f.fats = b[0x10];
    f.fatSectors = uint32_t(GetLe(b + 0x24, 4));
    f.root = uint32_t(GetLe(b + 0x2C, 4));
    return GetLe(b + 0x0B, 2) == 512 && f.spc == 1;
}

void FatEntry(uint8_t* e, const char* name11, uint8_t attr, uint32_t cluster, uint16_t created = 0x5A21,
              uint16_t modified = 0x5A21)
{
    std::memset(e, 0, 32);
    std::memcpy(e, name11, 11);
    e[11] = attr;
    Le(e + 16, created, 2);
    Le(e + 18, modified, 2);
    Le(e + 20, cluster >> 16, 2);
    Le(e + 24, modified, 2);
    Le(e + 26, cluster & 0xFFFF, 2);
}

constexpr uint32_t kEndOfChain = 0x0FFFFFFF;

// n folders made first, then a subfolder in each: the walk reads a folder,
// then its subfolder far after all the folders. The folders lie in group
// folders of 4,000 (a directory is read up to 256 clusters).
bool FatFolderPairs(const std::string& path, uint32_t n)
{
    constexpr uint32_t perGroup = 4000, groupClusters = (perGroup + 2) * 32 / 512 + 1;
    const uint32_t groups = (n + perGroup - 1) / perGroup;
    const uint64_t clusters = uint64_t(groups) * groupClusters + 2ull * n + 16;
    FatImage f;
    if (!MakeFat32(path, std::max<uint64_t>(96, clusters * 512 * 2 / (1 << 20) + 48), f) || f.root != 2)
        return false;
    std::memset(f.Cluster(2), 0, 512);
    f.SetFat(2, kEndOfChain);
    uint32_t next = 3;
    std::vector<uint32_t> groupAt;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t at = next;
        next += groupClusters;
        groupAt.push_back(at);
        std::memset(f.Cluster(at), 0, size_t(groupClusters) * 512);
        for (uint32_t c = 0; c < groupClusters; ++c)
            f.SetFat(at + c, c + 1 < groupClusters ? at + c + 1 : kEndOfChain);
        char name[16];
        std::snprintf(name, sizeof name, "G%07u   ", g % 10000000);
        FatEntry(f.Cluster(2) + uint64_t(g) * 32, name, 0x10, at);
        FatEntry(f.Cluster(at), ".          ", 0x10, at);
        FatEntry(f.Cluster(at) + 32, "..         ", 0x10, 0);
    }
    const uint32_t folders = next, subs = folders + n;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t group = groupAt[i / perGroup];
        char name[16];
        std::snprintf(name, sizeof name, "A%07u   ", i % 10000000);
        FatEntry(f.Cluster(group) + uint64_t(2 + i % perGroup) * 32, name, 0x10, folders + i);
        uint8_t* dir = f.Cluster(folders + i);
        std::memset(dir, 0, 512);
        FatEntry(dir, ".          ", 0x10, folders + i);
        FatEntry(dir + 32, "..         ", 0x10, group);
        FatEntry(dir + 64, "S          ", 0x10, subs + i);
        uint8_t* sub = f.Cluster(subs + i);
        std::memset(sub, 0, 512);
        FatEntry(sub, ".          ", 0x10, subs + i);
        FatEntry(sub + 32, "..         ", 0x10, folders + i);
        f.SetFat(folders + i, kEndOfChain);
        f.SetFat(subs + i, kEndOfChain);
    }
    return WriteFile(path, f.bytes);
}

// A live volume with one file, and in its free clusters n lost folders (no
// entry names them) that each hold an entry for one folder of n files.
bool FatLostShared(const std::string& path, uint32_t n)
{
    FatImage f;
    const uint32_t sharedSectors = (n + 2 + 15) / 16;
    if (!MakeFat32(path, 96, f) || f.root != 2)
        return false;
    // Created 1990, changed 2030: the volume's time window takes in the
    // lost folders'.
    FatEntry(f.Cluster(2), "KEEP    TXT", 0x20, 0, (10 << 9) | (1 << 5) | 1, (50 << 9) | (1 << 5) | 1);
    const uint32_t lost = 40000, shared = lost + n + 16;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* s = f.Cluster(lost + i);
        std::memset(s, 0, 512);
        FatEntry(s, ".          ", 0x10, lost + i);
        FatEntry(s + 32, "..         ", 0x10, 0);
        FatEntry(s + 64, "SHARED     ", 0x10, shared);
    }
    uint8_t* s = f.Cluster(shared);
    std::memset(s, 0, size_t(sharedSectors) * 512);
    FatEntry(s, ".          ", 0x10, shared);
    FatEntry(s + 32, "..         ", 0x10, lost);
    for (uint32_t i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07uTXT", i % 10000000);
        FatEntry(s + uint64_t(2 + i) * 32, name, 0x20, 0);
    }
    return WriteFile(path, f.bytes);
}

// ---- NTFS written record by record

constexpr uint32_t kNtfsSpc = 8, kMftCluster = 4, kFirstUser = 64;

Bytes NtfsRecord(uint32_t number, uint16_t flags, uint64_t parent, const std::u16string& name, const Bytes& data)
{
    kvtest::RecordBuilder r(number, flags);
    r.Attr(kvtest::RecordBuilder::Resident(0x10, kvtest::RecordBuilder::StdInfoValue(0x01DA000000000000ull + number,
                                                                                      0x01DA100000000000ull + number)));
    r.Attr(kvtest::RecordBuilder::Resident(0x30, kvtest::RecordBuilder::FileNameValue(parent, name, 1)));
    if (!(flags & 2))
        r.Attr(kvtest::RecordBuilder::Resident(0x80, data));
    return r.Finish();
}

// records[k] is record kFirstUser + k.
bool WriteNtfs(const std::string& path, const std::vector<Bytes>& user)
{
    const uint64_t records = kFirstUser + user.size();
    const uint64_t mftClusters = (records * 1024 + 4095) / 4096;
    const uint64_t clusters = kMftCluster + mftClusters + 64;
    Bytes image(clusters * 4096, 0);
    const Bytes boot = kvtest::NtfsBootSector(
        {.sectors = clusters * kNtfsSpc - 1, .sectorsPerCluster = kNtfsSpc, .mftCluster = kMftCluster,
         .mirrorCluster = 2});
    std::copy(boot.begin(), boot.end(), image.begin());
    uint8_t* mft = image.data() + kMftCluster * 4096;
    auto put = [&](uint64_t number, const Bytes& rec) { std::copy(rec.begin(), rec.end(), mft + number * 1024); };
    Bytes pairs = {0x14};
    for (int b = 0; b < 4; ++b)
        pairs.push_back(uint8_t(mftClusters >> (8 * b)));
    pairs.push_back(uint8_t(kMftCluster));
    kvtest::RecordBuilder m(0, 1);
    m.Attr(kvtest::RecordBuilder::Resident(0x10, kvtest::RecordBuilder::StdInfoValue(1, 1)));
    m.Attr(kvtest::RecordBuilder::Resident(0x30, kvtest::RecordBuilder::FileNameValue(5, u"$MFT", 3)));
    m.Attr(kvtest::RecordBuilder::NonResident(0x80, pairs, records * 1024, 0, mftClusters - 1));
    put(0, m.Finish());
    put(5, NtfsRecord(5, 3, 5, u".", {}));
    for (size_t k = 0; k < user.size(); ++k)
        put(kFirstUser + k, user[k]);
    return WriteFile(path, image);
}

// A folder of n files, every other one's record no longer in use.
bool NtfsHalfDeleted(const std::string& path, uint32_t n)
{
    std::vector<Bytes> user{NtfsRecord(kFirstUser, 3, 5, u"big", {})};
    for (uint32_t i = 0; i < n; ++i)
        user.push_back(NtfsRecord(kFirstUser + 1 + i, i % 2 ? 0 : 1, kFirstUser, Numbered("file", i, ".txt"),
                                  Bytes(16, uint8_t(i))));
    return WriteNtfs(path, user);
}

// A recycle bin of n $R/$I pairs that all came from one folder.
bool NtfsRecycleBin(const std::string& path, uint32_t n)
{
    std::vector<Bytes> user{NtfsRecord(kFirstUser, 3, 5, u"$RECYCLE.BIN", {}),
                            NtfsRecord(kFirstUser + 1, 3, kFirstUser, u"S-1-5-21-1-1001", {})};
    for (uint32_t i = 0; i < n; ++i) {
        const std::u16string former = u"C:\\Users\\u\\Documents\\" + Numbered("file", i, ".txt");
        Bytes info(28 + 2 * (former.size() + 1), 0);
        Le(info.data(), 2, 8);
        Le(info.data() + 8, 100 + i, 8);
        Le(info.data() + 24, former.size() + 1, 4);
        for (size_t c = 0; c < former.size(); ++c)
            Le(info.data() + 28 + 2 * c, former[c], 2);
        const uint32_t r = kFirstUser + 2 + 2 * i;
        user.push_back(NtfsRecord(r, 1, kFirstUser + 1, Numbered("$R", i, ".txt"), Bytes(100 + i % 50, 7)));
        user.push_back(NtfsRecord(r + 1, 1, kFirstUser + 1, Numbered("$I", i, ".txt"), info));
    }
    return WriteNtfs(path, user);
}

// ---- the rebuild of exFAT volumes from key groups, in this process

double UserSeconds()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6;
}

double ExfatKeyGroups(uint32_t groups)
{
    constexpr uint32_t per = 4;
    const uint32_t keyCount = groups * per + 1;
    Bytes image(size_t(2000 + uint64_t(keyCount) * 8) * 512, 0);
    ExfatKeyList keys;
    for (uint32_t i = 0; i < keyCount; ++i) {
        ExfatPartKey k;
        k.kind = EXFAT_KEY_OTHER;
        k.sector = 2000 + uint64_t(i) * 8;
        k.sectors = 1;
        WriteExfatSet(image.data() + k.sector * 512, {Numbered("f", i, ".txt"), false, false});
        keys.push_back(k);
    }
    std::vector<ExfatGroup> list;
    for (uint32_t g = 0; g < groups; ++g)
        list.push_back({g * per, (g + 1) * per, 1, 1000});
    std::vector<uint64_t> known;
    for (uint32_t i = 0; i < 4 * keyCount; ++i)
        known.push_back(100'000'000 + i);
    g_ScanRun.finds.Clear();
    g_ScanRun.finds.SetExfatDirSectors(known);
    kv::MemorySectorSource src(image);
    PartInfoList parts;
    // User time of this thread: the kernel's page faults for each volume's
    // fresh node chunk are not the rebuild's work, and vary with the heap.
    const double start = UserSeconds();
    BuildExfatPartsFromGroups(nullptr, src, keys, list, parts);
    const double s = UserSeconds() - start;
    g_ScanRun.finds.Clear();
    return parts.size() == groups ? s : -1;
}

// ---- the table

struct Case {
    const char* name;
    const char* entries; // what one entry is
    std::vector<uint32_t> sizes;
    std::function<bool(const std::string&, uint32_t)> make; // null: timed in process
    bool list, scan;
};

double TimeCommand(const std::string& command)
{
    const auto start = Clock::now();
    if (!Run(command))
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    // Freed node chunks stay in the heap: the in-process case then times the
    // rebuild rather than the kernel handing out fresh pages.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    InstallEngine();
    const std::string folder = Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder") : "/dev/shm";
    const char* only = Arg(argc, argv, "--case");
    const double scale = Arg(argc, argv, "--scale") ? std::atof(Arg(argc, argv, "--scale")) : 1.0;
    const std::string probe = Arg(argc, argv, "--probe")
                                  ? Arg(argc, argv, "--probe")
                                  : (fs::read_symlink("/proc/self/exe").parent_path() / "kvprobe").string();
    const std::string image = folder + "/kv_fs_scale.img", out = folder + "/kv_fs_scale.out";

    const std::vector<Case> cases = {
        {"exfat-half-deleted", "entry", {65536, 131072, 262144}, ExfatHalfDeleted, true, true},
        {"ntfs-half-deleted", "file", {100000, 200000, 400000}, NtfsHalfDeleted, true, true},
        {"fat32-folder-pairs", "pair", {16384, 32768, 65536}, FatFolderPairs, true, true},
        {"exfat-same-start", "folder", {4096, 16384, 65536}, ExfatSameStart, true, true},
        {"exfat-overlap", "folder", {1024, 4096, 16384}, ExfatOverlap, true, true},
        {"fat32-lost-shared", "lost folder", {500, 1000, 2000}, FatLostShared, false, true},
        {"ntfs-recycle-bin", "pair", {12500, 25000, 50000}, NtfsRecycleBin, true, false},
        {"exfat-key-groups", "group", {1024, 2048, 4096}, nullptr, false, false},
    };
    std::printf("%-20s %9s %12s %10s %12s %7s %10s %12s %7s\n", "case", "size", "entry", "list s", "list us/ent",
                "x1st", "scan s", "scan us/ent", "x1st");
    int failed = 0;
    for (const Case& c : cases) {
        if (only && std::strcmp(only, c.name) != 0)
            continue;
        double firstList = 0, firstScan = 0;
        for (uint32_t size : c.sizes) {
            const uint32_t n = std::max<uint32_t>(1, uint32_t(size * scale));
            double list = -1, scan = -1;
            if (!c.make) {
                // Once untimed at the largest size (each rebuilt volume's first
                // node chunk comes from fresh pages until the heap has grown),
                // then the best of three.
                if (size == c.sizes.front())
                    ExfatKeyGroups(std::max<uint32_t>(1, uint32_t(c.sizes.back() * scale)));
                for (int k = 0; k < 3; ++k) {
                    const double s = ExfatKeyGroups(n);
                    scan = k == 0 || (s >= 0 && s < scan) ? s : scan;
                }
            } else {
                if (!c.make(image, n)) {
                    std::printf("%-20s %9u: the image could not be made\n", c.name, n);
                    ++failed;
                    continue;
                }
                if (c.list)
                    list = TimeCommand("'" + probe + "' list '" + image + "' >/dev/null");
                if (c.scan) {
                    fs::remove_all(out);
                    fs::create_directories(out);
                    scan = TimeCommand("'" + probe + "' scan '" + image + "' '" + out + "' --list >/dev/null");
                }
            }
            auto perEntry = [&](double s) { return s < 0 ? 0.0 : s * 1e6 / n; };
            if (firstList == 0)
                firstList = perEntry(list);
            if (firstScan == 0)
                firstScan = perEntry(scan);
            std::printf("%-20s %9u %12s %10.3f %12.2f %7.2f %10.3f %12.2f %7.2f\n", c.name, n, c.entries, list,
                        perEntry(list), firstList > 0 ? perEntry(list) / firstList : 0.0, scan, perEntry(scan),
                        firstScan > 0 ? perEntry(scan) / firstScan : 0.0);
            std::fflush(stdout);
            if ((c.list && list < 0) || ((c.scan || !c.make) && scan < 0))
                ++failed;
        }
    }
    fs::remove(image);
    fs::remove_all(out);
    return failed ? 1 : 0;
}
