// kvprobe scan on NTFS volumes made by mkntfs and filled through ntfs-3g,
// then quick-formatted again by mkntfs with the same options: the old volume
// is rebuilt from its records and every old file comes back under its path
// with its bytes, also when no folder is small enough to fit one index
// buffer, when compressed files at 512-byte clusters keep their runs in
// extension records, when another partition's folders bear the same record
// numbers, when an earlier format had another cluster size, when one folder
// holds thousands of files, when a full volume grew its table in pieces and
// when the disk was partitioned anew, and under a new file given space
// ahead of its writing; deleted records of an earlier format are never
// read through a later one's cluster size. Old files that newer data took
// (a newer volume's files, in use or deleted again, an exFAT partition's
// under MBR or GPT) are named not whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "Base/ByteOrder.h"
#include "Base/SectorRange.h"
#include "support/CompressibleData.h"
#include "support/Images.h"
#include "support/Oracle.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>; // by path below the volume's root

// mkntfs with `options`, filled by fill(root, files) through ntfs-3g.
Made MakeFilled(const fs::path& image, uint64_t mib, const std::string& options,
                const std::function<Made(const fs::path&, Files&)>& fill, Files& files)
{
    if (Made made = MakeNtfsImage(image, mib, options); !made.ok())
        return made;
    VolumeMount m(image, MountFs::Ntfs);
    if (!m.made().ok())
        return m.made();
    return fill(m.dir(), files);
}

void Write(const fs::path& root, Files& files, const std::string& path, std::vector<uint8_t> bytes)
{
    WriteAll(root / path, bytes);
    files[path] = std::move(bytes);
}

// Fills `folders` by turns with `count` files named stem and a number from
// 1000, text or random bytes of `least` bytes and up to `spread` more.
std::function<Made(const fs::path&, Files&)> Series(std::vector<std::string> folders, std::string stem, int count,
                                                    uint64_t seed, size_t least, size_t spread)
{
    return [=](const fs::path& root, Files& out) -> Made {
        for (const std::string& f : folders)
            fs::create_directories(root / f);
        for (int i = 0; i < count; ++i)
            Write(root, out, folders[size_t(i) % folders.size()] + "/" + stem + std::to_string(1000 + i) + ".bin",
                  DataOfKind(i % 2 ? DataKind::Text : DataKind::Random, least + size_t(i) * 7919 % spread,
                             seed + uint64_t(i)));
        return {};
    };
}

// The files `kvprobe scan` writes for the file-system volumes it finds, by
// path below their volume's folder; a path may come from several volumes.
std::multimap<std::string, fs::path> ScannedFiles(const fs::path& out)
{
    std::multimap<std::string, fs::path> found;
    if (!fs::exists(out))
        return found;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const fs::path rel = fs::relative(e.path(), out);
        if (!e.is_regular_file() || rel.begin()->string() == "carved")
            continue;
        found.emplace(fs::relative(rel, *rel.begin()).generic_string(), e.path());
    }
    return found;
}

// Every file back under its path with its bytes.
void ExpectEveryFileBack(const fs::path& image, const fs::path& out, const Files& files)
{
    const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(image.string()) + " " + Quote(out.string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto found = ScannedFiles(out);
    size_t named = 0, exact = 0;
    std::string wrong; // the first few files not back whole
    for (const auto& file : files) {
        auto [lo, hi] = found.equal_range(file.first);
        named += lo != hi;
        if (std::any_of(lo, hi, [&](const auto& f) { return ReadAll(f.second) == file.second; }))
            ++exact;
        else if (std::count(wrong.begin(), wrong.end(), '\n') < 5)
            wrong += file.first + (lo == hi ? ": not found\n" : ": other bytes\n");
    }
    EXPECT_EQ(named, files.size()) << wrong;
    EXPECT_EQ(exact, files.size()) << wrong;
}

// How the files came back: right (every copy under its path holds its
// bytes, and none is named not whole), other (a copy holds other bytes, or
// is named not whole), missing.
struct Tally {
    size_t right = 0, other = 0, missing = 0;
    std::string wrong; // the first few
};

Tally Count(const std::multimap<std::string, fs::path>& found, const Files& files,
            const std::set<std::string>& notWhole = {})
{
    Tally t;
    for (const auto& file : files) {
        auto [lo, hi] = found.equal_range(file.first);
        const bool any = lo != hi;
        const bool exact = std::all_of(lo, hi, [&](const auto& f) { return ReadAll(f.second) == file.second; });
        const bool named = notWhole.count(file.first) != 0;
        (any ? (exact && !named ? t.right : t.other) : t.missing) += 1;
        if ((!any || !exact || named) && std::count(t.wrong.begin(), t.wrong.end(), '\n') < 5)
            t.wrong += file.first + (!any ? ": not found\n" : exact ? ": named not whole\n" : ": other bytes\n");
    }
    return t;
}

// Every file right: none with other bytes, none missing.
void ExpectAllRight(const Tally& t, const Files& files)
{
    EXPECT_EQ(t.right, files.size()) << t.wrong;
    EXPECT_EQ(t.other, 0u) << t.wrong;
}

std::multimap<std::string, fs::path> Scan(const fs::path& image, const fs::path& out)
{
    const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(image.string()) + " " + Quote(out.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return ScannedFiles(out);
}

// What kvprobe scan wrote, and the files it named as not recovered whole
// (by path below their volume's folder): it exits 1 for those and nothing
// else.
struct Scanned {
    std::multimap<std::string, fs::path> files;
    std::set<std::string> notWhole;
};

Scanned ScanNamingNotWhole(const fs::path& image, const fs::path& out)
{
    const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(image.string()) + " " + Quote(out.string()));
    Scanned s;
    std::istringstream lines(r.output);
    const std::string named = "kvprobe: could not write ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(named, 0) == 0)
            s.notWhole.insert(line.substr(line.find('/', named.size()) + 1));
        else
            EXPECT_NE(line.rfind("kvprobe:", 0), 0u) << line;
    }
    EXPECT_EQ(r.exitCode, s.notWhole.empty() ? 0 : 1) << r.output;
    s.files = ScannedFiles(out);
    return s;
}

// The volumes rebuilt from records that kvprobe scan lists (their sector
// count is left open).
size_t RebuiltVolumes(const fs::path& image, const fs::path& out)
{
    const CmdResult r =
        kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(image.string()) + " " + Quote(out.string()) + " --list");
    EXPECT_EQ(r.exitCode, 0);
    size_t n = 0;
    for (size_t at = 0; (at = r.output.find("\"sectors\":281474976710656,", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// File i of a folder: most of a few KB, every seventh small enough to live
// in its record.
std::vector<uint8_t> SmallFile(int i)
{
    const size_t size = i % 7 == 3 ? 90 + size_t(i) * 13 % 500 : 2000 + size_t(i) * 7919 % 14000;
    return DataOfKind(i % 2 ? DataKind::Text : DataKind::Random, size, uint64_t(i));
}

// An NTFS volume at a sector of an image, as it was: its records (the table
// in one piece) and clusters.
struct OldVolume {
    fs::path image;
    uint64_t at = 0, clusterBytes = 0, mftByte = 0;
    OldVolume(const fs::path& img, uint64_t first) : image(img), at(first * 512)
    {
        const std::vector<uint8_t> boot = ReadAt(image, at, 512);
        clusterBytes = uint64_t(kv::ReadU8(boot, 0x0D)) * 512;
        mftByte = at + kv::ReadLe64(boot, 0x30) * clusterBytes;
    }
    uint64_t RecordByte(uint64_t n) const { return mftByte + n * 1024; }
    uint64_t ClusterByte(uint64_t c) const { return at + c * clusterBytes; }
    // The record with its update sequence undone.
    std::vector<uint8_t> Record(uint64_t n) const
    {
        std::vector<uint8_t> r = ReadAt(image, RecordByte(n), 1024);
        const uint16_t usa = kv::ReadLe16(r, 4), count = kv::ReadLe16(r, 6);
        for (uint16_t i = 1; i < count && i * 512u <= r.size() && usa + 2u * i + 1 < r.size(); ++i)
            std::memcpy(&r[i * 512u - 2], &r[usa + 2u * i], 2);
        return r;
    }
};

// The runs (first cluster, clusters) of the first attribute of a type in a
// record; none when it is resident or absent.
std::vector<std::pair<uint64_t, uint64_t>> AttrRuns(const std::vector<uint8_t>& rec, uint32_t type)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (size_t a = kv::ReadLe16(rec, 0x14); a + 16 <= rec.size();) {
        const uint32_t t = kv::ReadLe32(rec, a), length = kv::ReadLe32(rec, a + 4);
        if (t == 0xFFFFFFFF || length < 16 || a + length > rec.size())
            break;
        if (t != type) {
            a += length;
            continue;
        }
        if (rec[a + 8] == 0)
            break;
        int64_t lcn = 0;
        for (size_t p = a + kv::ReadLe16(rec, a + 0x20); p < a + length && rec[p] != 0;) {
            const size_t countBytes = rec[p] & 15, offsetBytes = rec[p] >> 4;
            const uint64_t count = kv::ReadLeN(rec, p + 1, unsigned(countBytes));
            int64_t delta = int64_t(kv::ReadLeN(rec, p + 1 + countBytes, unsigned(offsetBytes)));
            if (offsetBytes != 0 && (rec[p + countBytes + offsetBytes] & 0x80))
                delta -= int64_t(1) << (8 * offsetBytes);
            lcn += delta;
            runs.push_back({uint64_t(lcn), count});
            p += 1 + countBytes + offsetBytes;
        }
        break;
    }
    return runs;
}

// Whether two images hold the same bytes at [offset, offset + n), all of
// it inside both.
bool SameBytes(const fs::path& a, const fs::path& b, uint64_t offset, uint64_t n)
{
    const uint64_t size = std::min(fs::file_size(a), fs::file_size(b));
    return n != 0 && offset <= size && n <= size - offset && ReadAt(a, offset, n) == ReadAt(b, offset, n);
}

// The files of the volume at sector `first` of `before` (its table in one
// piece) whose record and data `after` still holds as they were.
Files StillThere(const fs::path& before, const fs::path& after, uint64_t first, const Files& files)
{
    const OldVolume old(before, first);
    Files out;
    for (const FlsEntry& e : FlsListing(before, first)) {
        if (!files.count(e.path) || !e.stream.empty() || !SameBytes(before, after, old.RecordByte(e.inode), 1024))
            continue;
        bool same = true;
        for (const auto& [lcn, count] : AttrRuns(old.Record(e.inode), 0x80))
            same = same && SameBytes(before, after, old.ClusterByte(lcn), count * old.clusterBytes);
        if (same)
            out[e.path] = files.at(e.path);
    }
    return out;
}

// Runs `change` on a copy of the partition of a disk image at `first` of
// `sectors`, then puts the copy back.
Made ChangePartition(const fs::path& disk, uint64_t first, uint64_t sectors,
                     const std::function<Made(const fs::path&)>& change)
{
    const fs::path part = disk.string() + ".part";
    const std::string at = " bs=512 status=none ";
    Made m = Sh("dd if=" + Quote(disk.string()) + " of=" + Quote(part.string()) + at + "skip=" + std::to_string(first) +
                " count=" + std::to_string(sectors));
    if (m.ok())
        m = change(part);
    if (m.ok())
        m = Sh("dd if=" + Quote(part.string()) + " of=" + Quote(disk.string()) + at + "conv=notrunc seek=" +
               std::to_string(first));
    fs::remove(part);
    return m;
}

// Formats the partition as mkntfs does it there (its start as hidden
// sectors): what it does not write stays.
Made FormatNtfsIn(const fs::path& disk, uint64_t first, uint64_t sectors, const std::string& options = "")
{
    return ChangePartition(disk, first, sectors, [&](const fs::path& part) {
        return FormatNtfs(part, "-p " + std::to_string(first) + " " + options);
    });
}

// Fills the NTFS volume of the partition through ntfs-3g.
Made FillNtfsIn(const fs::path& disk, uint64_t first, uint64_t sectors,
                const std::function<Made(const fs::path&, Files&)>& fill, Files& files)
{
    return ChangePartition(disk, first, sectors, [&](const fs::path& part) {
        VolumeMount m(part, MountFs::Ntfs);
        return m.made().ok() ? fill(m.dir(), files) : m.made();
    });
}

// The files written whose name is one of `groups`' files': those back with
// the bytes of a file of that name, the number with other bytes, and of
// those the number not named as not recovered whole.
struct ByName {
    std::set<const std::vector<uint8_t>*> back;
    size_t other = 0, otherRecovered = 0;
};

ByName MatchByName(const std::multimap<std::string, fs::path>& found, std::initializer_list<const Files*> groups,
                   const std::set<std::string>& notWhole = {})
{
    std::multimap<std::string, const std::vector<uint8_t>*> byName;
    for (const Files* g : groups)
        for (const auto& [path, bytes] : *g)
            byName.emplace(fs::path(path).filename().string(), &bytes);
    ByName out;
    for (const auto& [path, file] : found) {
        auto [lo, hi] = byName.equal_range(fs::path(path).filename().string());
        if (lo == hi)
            continue;
        const std::vector<uint8_t> bytes = ReadAll(file);
        auto it = std::find_if(lo, hi, [&](const auto& n) { return *n.second == bytes; });
        if (it == hi) {
            ++out.other;
            out.otherRecovered += notWhole.count(path) == 0;
        } else if (notWhole.count(path) == 0) { // else a false alarm: not back
            out.back.insert(it->second);
        }
    }
    return out;
}

// The old files whose record and data survive are back with their bytes,
// none named not whole; of the others, where newer data wrote, none with
// other bytes is called recovered.
void ExpectSurvivorsBackAndNoOtherBytesRecovered(const Scanned& s, const Files& files, const Files& surviving)
{
    ExpectAllRight(Count(s.files, surviving, s.notWhole), surviving);
    EXPECT_EQ(MatchByName(s.files, {&files}, s.notWhole).otherRecovered, 0u);
}

// Waits for the next whole second: what is written from now on is later,
// by the volumes' clocks, than what was written before.
void NextSecond()
{
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    while (std::chrono::system_clock::now() < now + std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// How each file came back, matched by its path, else by its name (unique
// among `files` then): whole (its copies hold its bytes, none named not
// whole), whole yet named, other bytes named, other bytes called recovered
// (the fault), missing.
struct Judged {
    size_t whole = 0, namedWhole = 0, otherNamed = 0, otherRecovered = 0, missing = 0;
    std::string wrong; // the first few of those named whole or with other bytes recovered
};

Judged Judge(const Scanned& s, const Files& files)
{
    std::multimap<std::string, std::pair<std::string, fs::path>> byPath, byName;
    for (const auto& [path, file] : s.files) {
        byPath.emplace(path, std::make_pair(path, file));
        byName.emplace(fs::path(path).filename().string(), std::make_pair(path, file));
    }
    Judged j;
    for (const auto& [path, bytes] : files) {
        auto [lo, hi] = byPath.equal_range(path);
        if (lo == hi)
            std::tie(lo, hi) = byName.equal_range(fs::path(path).filename().string());
        bool exact = lo != hi, named = false, recovered = false;
        for (auto it = lo; it != hi; ++it) {
            const bool same = ReadAll(it->second.second) == bytes, isNamed = s.notWhole.count(it->second.first) != 0;
            exact = exact && same;
            named = named || isNamed;
            recovered = recovered || (!same && !isNamed);
        }
        const bool bad = recovered || (exact && named);
        (lo == hi ? j.missing : recovered ? j.otherRecovered : exact ? (named ? j.namedWhole : j.whole) : j.otherNamed) += 1;
        if (bad && std::count(j.wrong.begin(), j.wrong.end(), '\n') < 5)
            j.wrong += path + (recovered ? ": other bytes, called recovered\n" : ": whole, named not whole\n");
    }
    return j;
}

// The runs (first cluster, clusters) of the file at `path` of the NTFS
// volume at sector `first` of the image, deleted or not.
std::vector<std::pair<uint64_t, uint64_t>> RunsOf(const fs::path& image, const std::string& path, uint64_t first = 0)
{
    const OldVolume v(image, first);
    for (const FlsEntry& e : FlsListing(image, first))
        if (e.path == path && e.stream.empty())
            return AttrRuns(v.Record(e.inode), 0x80);
    return {};
}

} // namespace

// Folders of 40 and more: each one's index fills several buffers, and none
// holds 3 to 30 children that one buffer could list whole. A volume of 40
// files has fewer records than a table the rebuild takes unplaced.
TEST(NtfsRebuilt, FilesOfFoldersTooLargeForOneIndexBufferComeBackWithTheirNames)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    KV_REQUIRE_ROOT();
    const struct {
        const char* what;
        std::string options;
        std::vector<std::string> folders; // the files go round them
        int files;
        bool compressed;
        size_t bytes = 0; // 0: a few KB, some resident
    } rows[] = {
        {"one folder of 300", "", {"photos"}, 300, false},
        {"three compressed folders of 100 at 512-byte clusters", "-c 512", {"a", "b", "c"}, 300, true},
        {"a folder of 150 inside one of 150 at 1024-byte clusters", "-c 1024", {"outer", "outer/inner"}, 300,
         false},
        {"40 compressed files of 200 KB at 1024-byte clusters", "-c 1024", {"docs"}, 40, true, 200000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("bigfolders");
        const fs::path image = dir / "vol.img";
        Files files;
        KV_ASSERT_MADE(MakeFilled(
            image, 24, row.options,
            [&](const fs::path& root, Files& out) -> Made {
                for (const std::string& f : row.folders) {
                    fs::create_directories(root / f);
                    if (row.compressed && !MarkFolderCompressed(root / f))
                        return {"", "the compressed attribute was refused"};
                }
                for (int i = 0; i < row.files; ++i) {
                    const std::string& folder = row.folders[size_t(i) % row.folders.size()];
                    char name[48];
                    std::snprintf(name, sizeof name, "/holiday picture %04d.bin", i);
                    Write(root, out, folder + name,
                          row.bytes ? DataOfKind(i % 2 ? DataKind::Text : DataKind::Mixed, row.bytes, uint64_t(i))
                                    : SmallFile(i));
                }
                return {};
            },
            files));
        KV_ASSERT_MADE(FormatNtfs(image, row.options));
        ExpectEveryFileBack(image, dir / "out", files);
    }
}

// 512-byte clusters: a compressed file of a few hundred KB has more runs
// than its record holds, and they go on in extension records (its name too,
// at times). Some and all folders compressed; plain and sparse files beside.
TEST(NtfsRebuilt, CompressedFilesWhoseRunsFillExtensionRecordsComeBackWhole)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls", "istat");
    KV_REQUIRE_ROOT();
    constexpr int kFolders = 6;
    for (int compressedFolders : {2, kFolders}) {
        SCOPED_TRACE(std::to_string(compressedFolders) + " of 6 folders compressed");
        TempDir dir("attrlists");
        const fs::path image = dir / "vol.img";
        Files files;
        size_t withLists = 0;
        const auto fill = [&](const fs::path& root, Files& out) -> Made {
            for (int f = 0; f < kFolders; ++f) {
                const fs::path folder = root / ("dir" + std::to_string(f));
                fs::create_directories(folder);
                if (f < compressedFolders && !MarkFolderCompressed(folder))
                    return {"", "the compressed attribute was refused"};
            }
            // Enough records for a rebuild; folders of 3 to 30 children.
            for (int i = 0; i < 120; ++i)
                Write(root, out, "dir" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".bin",
                      SmallFile(i));
            // About 7 bytes of runs per compression unit of 8 KiB: from about
            // 900 KB on, they do not fit the record.
            const DataKind big[] = {DataKind::Text, DataKind::Mixed, DataKind::ZeroRuns};
            for (int i = 0; i < 2 * kFolders; ++i)
                Write(root, out, "dir" + std::to_string(i % kFolders) + "/big" + std::to_string(i) + ".bin",
                      DataOfKind(big[i % 3], 1000000 + size_t(i) * 37000, uint64_t(1000 + i)));
            // Sparse: pieces written at a few places of a 2 MiB file.
            for (int i = 0; i < 2; ++i) {
                const std::string path = "dir" + std::to_string(i) + "/sparse" + std::to_string(i) + ".bin";
                std::vector<uint8_t> bytes(2u << 20, 0);
                std::ofstream(root / path).close();
                fs::resize_file(root / path, bytes.size());
                std::fstream f(root / path, std::ios::in | std::ios::out | std::ios::binary);
                for (size_t at : {size_t(70000), size_t(900000), size_t(1900000)}) {
                    const std::vector<uint8_t> piece = DataOfKind(DataKind::Random, 30000, at + size_t(i));
                    std::copy(piece.begin(), piece.end(), bytes.begin() + ptrdiff_t(at));
                    f.seekp(std::streamoff(at));
                    f.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
                }
                out[path] = std::move(bytes);
            }
            return {};
        };
        KV_ASSERT_MADE(MakeFilled(image, 48, "-c 512", fill, files));
        // The fixture holds what the test is about.
        for (const FlsEntry& e : FlsListing(image))
            if (files.count(e.path) && e.path.find("/big") != std::string::npos &&
                kvtest::Run("istat " + Quote(image.string()) + " " + std::to_string(e.inode)).output.find("$ATTRIBUTE_LIST") !=
                    std::string::npos)
                ++withLists;
        ASSERT_GE(withLists, size_t(compressedFolders)) << "too few files with an attribute list";
        KV_ASSERT_MADE(FormatNtfs(image, "-c 512"));
        ExpectEveryFileBack(image, dir / "out", files);
    }
}

// A GPT disk of two NTFS partitions whose folders bear the same record
// numbers (every volume numbers its first ones alike), the first formatted
// again: the second's index buffers must not place the first's lost volume.
TEST(NtfsRebuilt, APartitionFormattedBesideAnotherIsPlacedAtItsOwnStart)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sgdisk");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kStart = 2048, kSectors = 81920; // 40 MiB each
    TempDir dir("twoparts");
    const fs::path disk = dir / "disk.img";
    KV_ASSERT_MADE(MakeGptDisk(disk, kStart + 2 * kSectors + 2048,
                               {{kStart, kSectors}, {kStart + kSectors, kSectors}}));
    Files c, d;
    const auto fill = [](const std::vector<std::string>& folders) {
        return [folders](const fs::path& root, Files& out) -> Made {
            for (size_t f = 0; f < folders.size(); ++f) {
                fs::create_directories(root / folders[f]);
                for (int i = 0; i < 100; ++i)
                    Write(root, out, folders[f] + "/file " + std::to_string(i) + ".bin", SmallFile(int(f) * 100 + i));
            }
            return {};
        };
    };
    const std::string cAt = "-p " + std::to_string(kStart), dAt = "-p " + std::to_string(kStart + kSectors);
    KV_ASSERT_MADE(MakeFilled(dir / "c.img", 40, cAt, fill({"docs", "pictures", "music", "work"}), c));
    KV_ASSERT_MADE(MakeFilled(dir / "d.img", 40, dAt, fill({"games", "videos", "backup", "mail"}), d));
    KV_ASSERT_MADE(FormatNtfs(dir / "c.img", cAt));
    KV_ASSERT_MADE(PlaceVolume(disk, dir / "c.img", kStart));
    KV_ASSERT_MADE(PlaceVolume(disk, dir / "d.img", kStart + kSectors));
    const auto found = Scan(disk, dir / "out");
    ExpectAllRight(Count(found, c), c);
    ExpectAllRight(Count(found, d), d);
}

// 4 KiB clusters, files written; formatted with 1 KiB clusters, files
// written; formatted with 4 KiB clusters. The later table lies over the
// earlier one's first records, and both named their folders and files alike
// (a camera's series): the earlier format's index buffers list the same
// names at the same numbers. Each generation's records are read with its own
// cluster size, and no file is written with bytes read through the other's.
TEST(NtfsRebuilt, TwoFormatsOfOtherClusterSizesAtOnePlaceEachReadThroughItsOwn)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls");
    KV_REQUIRE_ROOT();
    TempDir dir("twosizes");
    const fs::path image = dir / "vol.img";
    const auto fill = [](int folders, int each, uint64_t seed) {
        return [=](const fs::path& root, Files& out) -> Made {
            for (int f = 0; f < folders; ++f) {
                const std::string folder = "DCIM" + std::to_string(100 + f);
                fs::create_directories(root / folder);
                for (int i = 0; i < each; ++i)
                    Write(root, out, folder + "/IMG_" + std::to_string(1000 + i) + ".bin",
                          DataOfKind(i % 2 ? DataKind::Text : DataKind::Random, 3000 + size_t(i) * 7919 % 17000,
                                     seed + uint64_t(f * 1000 + i)));
            }
            return {};
        };
    };
    Files older, newer;
    KV_ASSERT_MADE(MakeFilled(image, 64, "", fill(4, 200, 0), older));
    std::map<std::string, uint64_t> olderRecords;
    for (const FlsEntry& e : FlsListing(image))
        olderRecords[e.path] = e.inode;
    KV_ASSERT_MADE(FormatNtfs(image, "-c 1024"));
    {
        VolumeMount m(image, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        KV_ASSERT_MADE(fill(2, 250, 500000)(m.dir(), newer));
    }
    uint64_t newerLast = 0;
    for (const FlsEntry& e : FlsListing(image))
        newerLast = std::max(newerLast, e.inode);
    KV_ASSERT_MADE(FormatNtfs(image, ""));
    // The older files whose records lie past the newer table's.
    Files surviving;
    for (const auto& [path, bytes] : older)
        if (olderRecords.count(path) && olderRecords[path] > newerLast)
            surviving[path] = bytes;
    ASSERT_GE(surviving.size(), 100u) << "too few of the older records survive";

    const auto found = Scan(image, dir / "out");
    ExpectAllRight(Count(found, newer), newer);
    // Every file back holds the bytes of a file of that name; each older
    // file whose record survives is back, under its folder or the lost
    // files (its folder's record may be gone).
    const ByName byName = MatchByName(found, {&older, &newer});
    EXPECT_EQ(byName.other, 0u);
    EXPECT_EQ(std::count_if(surviving.begin(), surviving.end(),
                            [&](const auto& f) { return byName.back.count(&older.at(f.first)) != 0; }),
              ptrdiff_t(surviving.size()));
}

// One folder of thousands of files: its name and the later part of its
// index allocation go on in extension records.
TEST(NtfsRebuilt, OneFolderOfThousandsOfFilesComesBackWhole)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls", "istat");
    KV_REQUIRE_ROOT();
    TempDir dir("onefolder");
    const fs::path image = dir / "vol.img";
    Files files;
    KV_ASSERT_MADE(MakeFilled(
        image, 64, "",
        [](const fs::path& root, Files& out) -> Made {
            fs::create_directories(root / "photos");
            for (int i = 0; i < 3000; ++i)
                Write(root, out, "photos/IMG_" + std::to_string(10000 + i) + ".bin",
                      DataOfKind(DataKind::Random, 800 + size_t(i) * 7919 % 2200, uint64_t(i)));
            return {};
        },
        files));
    uint64_t folder = 0;
    for (const FlsEntry& e : FlsListing(image))
        if (e.path == "photos")
            folder = e.inode;
    ASSERT_NE(folder, 0u);
    ASSERT_NE(kvtest::Run("istat " + Quote(image.string()) + " " + std::to_string(folder)).output.find("$ATTRIBUTE_LIST"),
              std::string::npos)
        << "the folder's index fits its record";
    KV_ASSERT_MADE(FormatNtfs(image, ""));
    ExpectAllRight(Count(Scan(image, dir / "out"), files), files);
}

// Written until the volume is full: the table of records grows in pieces
// of 16 records wherever there is room. Rebuilt after a format as one
// volume; scanned unformatted, nothing is added to the volume itself.
TEST(NtfsRebuilt, ATableGrownInPiecesOnAFullVolumeIsOneVolume)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "istat");
    KV_REQUIRE_ROOT();
    TempDir dir("fullvolume");
    const fs::path image = dir / "vol.img";
    Files files;
    KV_ASSERT_MADE(MakeFilled(
        image, 48, "",
        [](const fs::path& root, Files& out) -> Made {
            for (int f = 0; f < 100; ++f) {
                const std::string folder = "d" + std::to_string(10 + f);
                fs::create_directories(root / folder);
                for (int i = 0; i < 500; ++i) {
                    const std::string path = folder + "/file " + std::to_string(i) + ".bin";
                    const std::vector<uint8_t> bytes =
                        DataOfKind(DataKind::Random, 2000 + size_t(f * 500 + i) * 7919 % 10000, uint64_t(f * 500 + i));
                    std::ofstream o(root / path, std::ios::binary);
                    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                    o.close();
                    if (!o) { // full
                        std::error_code ec;
                        fs::remove(root / path, ec);
                        return {};
                    }
                    out[path] = bytes;
                }
            }
            return {"", "the volume did not fill"};
        },
        files));
    // The fixture holds what the test is about: $MFT's data in pieces.
    const std::string mft = kvtest::Run("istat " + Quote(image.string()) + " 0").output;
    ASSERT_NE(mft.find("$DATA"), std::string::npos);
    {
        std::istringstream clusters(mft.substr(mft.find("$DATA")));
        std::string line;
        std::getline(clusters, line);
        long prev = -2, pieces = 0, c = 0;
        while (clusters >> c) {
            pieces += c != prev + 1;
            prev = c;
        }
        ASSERT_GE(pieces, 4) << "the table grew in one piece";
    }
    ExpectAllRight(Count(Scan(image, dir / "before"), files), files);
    EXPECT_EQ(RebuiltVolumes(image, dir / "list-before"), 0u);

    KV_ASSERT_MADE(FormatNtfs(image, ""));
    ExpectAllRight(Count(Scan(image, dir / "out"), files), files);
    EXPECT_EQ(RebuiltVolumes(image, dir / "list"), 1u);
}

// One NTFS partition over a disk, then two partitions in its place, each
// formatted: the old table lies in the first, most of the old folders'
// index buffers in the free space of the second (NTFS, or FAT with files of
// its own). The old volume is rebuilt at its own start: every old file
// whose record and data survive is back.
TEST(NtfsRebuilt, ADiskPartitionedAnewKeepsTheVolumeItHeld)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls", "mkfs.fat", "mcopy");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kDisk = 300 * 2048, kStart = 2048, kSplit = 64 * 2048;
    for (const bool fat : {false, true}) {
        SCOPED_TRACE(fat ? "the second partition FAT" : "both NTFS");
        TempDir dir("repartitioned");
        const fs::path disk = dir / "disk.img", before = dir / "before.img";
        KV_ASSERT_MADE(MakeMbrDisk(disk, kDisk, {{kStart, 0, 0x07}}));
        Files files;
        std::vector<std::string> folders;
        KV_ASSERT_MADE(MakeFilled(
            dir / "vol.img", (kDisk - kStart) / 2048, "-p " + std::to_string(kStart),
            [&](const fs::path& root, Files& out) -> Made {
                for (int f = 0; f < 6; ++f) {
                    folders.push_back("folder " + std::to_string(f));
                    fs::create_directories(root / folders.back());
                    for (int i = 0; i < 40; ++i)
                        Write(root, out, folders.back() + "/file " + std::to_string(i) + ".bin",
                              DataOfKind(i % 2 ? DataKind::Text : DataKind::Random,
                                         2000 + size_t(f * 40 + i) * 7919 % 60000, uint64_t(f * 40 + i)));
                }
                return {};
            },
            files));
        KV_ASSERT_MADE(PlaceVolume(disk, dir / "vol.img", kStart));
        fs::copy_file(disk, before);
        // The fixture holds what the test is about.
        const OldVolume old(before, kStart);
        size_t buffers = 0, inSecond = 0;
        for (const FlsEntry& e : FlsListing(before, kStart))
            if (std::find(folders.begin(), folders.end(), e.path) != folders.end())
                for (const auto& [lcn, count] : AttrRuns(old.Record(e.inode), 0xA0)) {
                    buffers += count;
                    inSecond += old.ClusterByte(lcn) >= kSplit * 512 ? count : 0;
                }
        ASSERT_GT(inSecond * 2, buffers) << "most old index buffers lie in the first new partition";

        KV_ASSERT_MADE(Sh("printf 'label: dos\\nstart=" + std::to_string(kStart) + ", size=" +
                          std::to_string(kSplit - kStart) + ", type=7\\nstart=" + std::to_string(kSplit) + ", type=" +
                          (fat ? "e" : "7") + "\\n' | sfdisk -q --no-reread " + Quote(disk.string())));
        KV_ASSERT_MADE(FormatNtfsIn(disk, kStart, kSplit - kStart));
        if (fat) {
            KV_ASSERT_MADE(MakeFatIn(disk, kSplit, kDisk - kSplit));
            const fs::path own = dir / "own.bin";
            WriteAll(own, DataOfKind(DataKind::Random, 3000000, 7));
            for (const char* name : {"::/a.bin", "::/b.bin", "::/c.bin"})
                KV_ASSERT_MADE(Mtools(disk, kSplit)("mcopy", Quote(own.string()) + " " + name));
        } else {
            KV_ASSERT_MADE(FormatNtfsIn(disk, kSplit, kDisk - kSplit));
        }
        const Files surviving = StillThere(before, disk, kStart, files);
        ASSERT_GE(surviving.size(), files.size() * 9 / 10) << "the formats overwrote too many old files";
        ExpectSurvivorsBackAndNoOtherBytesRecovered(ScanNamingNotWhole(disk, dir / "out"), files, surviving);
    }
}

// Filled to the brim with files of 4 KiB, every other one deleted, and
// formatted: the table of records grew in pieces of 16 records (fewer where
// little room was left), and the folders made as it filled lie in later
// pieces than many of their files. One volume comes back whole; a single
// folder of them all keeps the later part of its index in extension
// records.
TEST(NtfsRebuilt, ATableGrownInPiecesComesBackWithTheFoldersMadeAfterIt)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "istat");
    KV_REQUIRE_ROOT();
    const struct {
        const char* what;
        uint64_t mib;
        int perFolder;
    } rows[] = {
        {"folders of 500", 64, 500},
        {"one folder", 48, 1 << 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("piecesfolders");
        const fs::path image = dir / "vol.img";
        Files files;
        KV_ASSERT_MADE(MakeFilled(
            image, row.mib, "",
            [&](const fs::path& root, Files& out) -> Made {
                std::vector<std::string> order;
                for (int f = 0; order.size() % size_t(row.perFolder) == 0; ++f) {
                    const std::string folder = "d" + std::to_string(10 + f);
                    std::error_code ec;
                    if (!fs::create_directories(root / folder, ec))
                        break; // full
                    for (int i = 0; i < row.perFolder; ++i) {
                        const std::string path = folder + "/file " + std::to_string(i) + ".bin";
                        const std::vector<uint8_t> bytes = DataOfKind(DataKind::Random, 4096, order.size());
                        std::ofstream o(root / path, std::ios::binary);
                        o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                        o.close();
                        if (!o) {
                            fs::remove(root / path, ec);
                            break;
                        }
                        out[path] = bytes;
                        order.push_back(path);
                    }
                }
                for (size_t k = 1; k < order.size(); k += 2) {
                    fs::remove(root / order[k]);
                    out.erase(order[k]);
                }
                return {};
            },
            files));
        ASSERT_GT(files.size(), 4000u);
        // The fixture holds what the test is about: $MFT's data in many
        // pieces, and the single folder's index in extension records.
        ASSERT_GE(AttrRuns(OldVolume(image, 0).Record(0), 0x80).size(), 4u) << "the table grew in one piece";
        if (row.perFolder > 500) {
            // Its attribute list names index allocations in other records.
            std::istringstream list(kvtest::Run("istat " + Quote(image.string()) + " 64").output);
            size_t elsewhere = 0;
            for (std::string line; std::getline(list, line);)
                elsewhere += line.rfind("Type: 160-", 0) == 0 && line.find("MFT Entry: 64\t") == std::string::npos;
            ASSERT_GT(elsewhere, 0u) << "the folder's index fits its record";
        }
        KV_ASSERT_MADE(FormatNtfs(image, ""));
        ExpectAllRight(Count(Scan(image, dir / "out"), files), files);
        EXPECT_EQ(RebuiltVolumes(image, dir / "list"), 1u);
    }
}

// 400 files in one folder at 4 KiB clusters; formatted at 2 KiB, 60 files
// in a folder of the same name (the same record numbers: a camera's card);
// formatted at 4 KiB. The older folder's 20 index buffers do not keep the
// newer one from its own 3: the newer files are all back.
TEST(NtfsRebuilt, AFormatAfterAnOlderOneWithABigFolderIsPlacedByItsOwnBuffers)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls");
    KV_REQUIRE_ROOT();
    TempDir dir("bigolder");
    const fs::path image = dir / "vol.img", newerImage = dir / "newer.img";
    const auto fill = [](int files, uint64_t seed) {
        return [=](const fs::path& root, Files& out) -> Made {
            fs::create_directories(root / "DCIM");
            for (int i = 0; i < files; ++i)
                Write(root, out, "DCIM/IMG_" + std::to_string(1000 + i) + ".bin",
                      DataOfKind(DataKind::Random, 3000 + size_t(i) * 7919 % 17000, seed + uint64_t(i)));
            return {};
        };
    };
    Files older, newer;
    KV_ASSERT_MADE(MakeFilled(image, 64, "", fill(400, 0), older));
    KV_ASSERT_MADE(FormatNtfs(image, "-c 2048"));
    {
        VolumeMount m(image, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        KV_ASSERT_MADE(fill(60, 100000)(m.dir(), newer));
    }
    fs::copy_file(image, newerImage);
    KV_ASSERT_MADE(FormatNtfs(image, ""));
    const Files surviving = StillThere(newerImage, image, 0, newer);
    ASSERT_GE(surviving.size(), 55u) << "the last format overwrote the newer files";
    const auto found = Scan(image, dir / "out");
    ExpectAllRight(Count(found, surviving), surviving);
    EXPECT_EQ(MatchByName(found, {&older, &newer}).other, 0u);
}

// 150 files at one cluster size, 100 of them deleted; formatted at another,
// 60 files; formatted again: the deleted records of the first format lie
// past the second's table. The volume lies at the start of a disk that
// goes on after it. None of those records is read through the second
// format's geometry: no file comes back with other bytes unless it is
// named as not recovered whole.
TEST(NtfsRebuilt, DeletedRecordsOfAnOlderFormatAreReadThroughTheirOwnClusterSizeOrNotAtAll)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kStart = 2048, kSectors = 64 * 2048;
    const struct {
        const char* what;
        std::string older, newer;
    } rows[] = {
        {"1 KiB, then 4 KiB", "-c 1024", "-c 4096"},
        {"4 KiB, then 1 KiB", "-c 4096", "-c 1024"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("deletedolder");
        const fs::path volume = dir / "vol.img", disk = dir / "disk.img";
        const std::string at = "-p " + std::to_string(kStart) + " ";
        Files older, gone, newer;
        KV_ASSERT_MADE(MakeFilled(
            volume, kSectors / 2048, at + row.older,
            [&](const fs::path& root, Files& out) -> Made {
                const char* folders[] = {"docs", "pictures", "music"};
                for (const char* f : folders)
                    fs::create_directories(root / f);
                for (int i = 0; i < 150; ++i)
                    Write(root, out, std::string(folders[i % 3]) + "/file " + std::to_string(i) + ".bin",
                          DataOfKind(DataKind::Random, 1500 + size_t(i) * 7919 % 30000, uint64_t(i)));
                for (int i = 50; i < 150; ++i) {
                    const std::string path = std::string(folders[i % 3]) + "/file " + std::to_string(i) + ".bin";
                    fs::remove(root / path);
                    gone[path] = out[path];
                    out.erase(path);
                }
                return {};
            },
            older));
        KV_ASSERT_MADE(FormatNtfs(volume, at + row.newer));
        {
            VolumeMount m(volume, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            fs::create_directories(m.dir() / "new");
            for (int i = 0; i < 60; ++i)
                Write(m.dir(), newer, "new/file " + std::to_string(i) + ".bin",
                      DataOfKind(DataKind::Text, 1500 + size_t(i) * 7919 % 30000, uint64_t(1000 + i)));
        }
        KV_ASSERT_MADE(FormatNtfs(volume, at + row.newer));
        KV_ASSERT_MADE(MakeMbrDisk(disk, 5 * kSectors, {{kStart, kSectors, 0x07}}));
        KV_ASSERT_MADE(PlaceVolume(disk, volume, kStart));
        // Those whose data the later formats' files took are named as not
        // recovered whole.
        const Scanned s = ScanNamingNotWhole(disk, dir / "out");
        ExpectAllRight(Count(s.files, newer, s.notWhole), newer);
        EXPECT_EQ(MatchByName(s.files, {&older, &gone, &newer}, s.notWhole).otherRecovered, 0u);
    }
}

// One NTFS partition of files; the table replaced by one whose partition
// starts further on, formatted there (and files written on it, or written
// and deleted again). The old volume comes back (from its boot sector, or
// its records), but where the new volume now uses its clusters (its log,
// its tables, its files) or its deleted records name them, they hold the
// new volume's bytes: those old files are named as not recovered whole.
// Every old file whose record and data survive is back with its bytes and
// named nothing.
TEST(NtfsRebuilt, OldFilesTheNewVolumeWroteOverAreNotCalledRecovered)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kDisk = 160 * 2048, kStart = 2048;
    const struct {
        const char* what;
        uint64_t newStart;
        int newFiles;
        bool deletedAgain;
    } rows[] = {
        {"moved 1 MiB on, formatted", kStart + 2048, 0, false},
        {"moved 1 MiB on, files written after", kStart + 2048, 60, false},
        {"moved 32 MiB on, files written after", kStart + 32 * 2048, 60, false},
        // Before the deleted records counted, 59 old files came back with
        // the new files' bytes, named nothing.
        {"moved 1 MiB on, files written after and deleted again", kStart + 2048, 60, true},
    };
    const auto fill = [](const std::string& stem, int count, uint64_t seed) {
        return Series({stem + " 0", stem + " 1", stem + " 2", stem + " 3"}, stem + " ", count, seed, 2000, 60000);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("writtenover");
        const fs::path disk = dir / "disk.img", before = dir / "before.img";
        KV_ASSERT_MADE(MakeMbrDisk(disk, kDisk, {{kStart, 0, 0x07}}));
        Files files, newer;
        KV_ASSERT_MADE(MakeFilled(dir / "vol.img", (kDisk - kStart) / 2048, "-p " + std::to_string(kStart),
                                  fill("old", 300, 0), files));
        KV_ASSERT_MADE(PlaceVolume(disk, dir / "vol.img", kStart));
        fs::copy_file(disk, before);
        KV_ASSERT_MADE(Sh("printf 'label: dos\\nstart=" + std::to_string(row.newStart) +
                          ", type=7\\n' | sfdisk -q --no-reread " + Quote(disk.string())));
        const uint64_t sectors = kDisk - row.newStart;
        KV_ASSERT_MADE(FormatNtfsIn(disk, row.newStart, sectors));
        if (row.newFiles)
            KV_ASSERT_MADE(FillNtfsIn(
                disk, row.newStart, sectors,
                [&](const fs::path& root, Files& out) -> Made {
                    Made m = fill("new", row.newFiles, 100000)(root, out);
                    if (m.ok() && row.deletedAgain) {
                        m = Sh("sync");
                        for (const auto& file : out)
                            fs::remove(root / file.first);
                    }
                    return m;
                },
                newer));
        // The fixture holds what the test is about.
        const Files surviving = StillThere(before, disk, kStart, files);
        ASSERT_LT(surviving.size(), files.size()) << "the new volume wrote over no old file";
        ASSERT_GE(surviving.size(), files.size() / 2) << "the new volume wrote over most old files";

        const Scanned s = ScanNamingNotWhole(disk, dir / "out");
        ExpectSurvivorsBackAndNoOtherBytesRecovered(s, files, surviving);
        ExpectAllRight(Count(s.files, newer, s.notWhole), newer);
    }
}

// Formats in a row at one place. The oldest format's one folder is gone
// (the newer tables lie over its record); with files written after the
// last format, so are the middle one's folders, whose index buffers placed
// the oldest table while they lasted. Its records go on past the live
// volume's table as numbered there: it is placed at the live volume's
// start, with its own cluster size. The oldest files whose record and data
// survive come back under the lost files. Without files after the last
// format, every cluster the middle format's files and folders took is
// named by a record still: no oldest file with other bytes is called
// recovered. (With files after it, the middle files whose records the last
// one overwrote took clusters nothing names any more.)
TEST(NtfsRebuilt, AnOlderTableAtTheLiveVolumesPlaceComesBackWhateverFolderIsLeft)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls");
    KV_REQUIRE_ROOT();
    const struct {
        const char* what;
        std::string options[3];
        int middleFiles, filesAfter;
    } rows[] = {
        {"default clusters, files after the last format", {"", "", ""}, 50, 40},
        {"1 KiB, 4 KiB, then 2 KiB, files after the last format", {"-c 1024", "-c 4096", "-c 2048"}, 50, 40},
        {"default clusters", {"", "", ""}, 150, 0},
        {"1 KiB, 4 KiB, then 2 KiB", {"-c 1024", "-c 4096", "-c 2048"}, 150, 0},
    };
    // Each format's files of other sizes: the newer ones do not land
    // exactly on the older ones they overwrite.
    const auto fill = [](const std::string& stem, int count, uint64_t seed, size_t least) {
        return Series({"DCIM"}, stem, count, seed, least, 30000);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("olderplace");
        const fs::path image = dir / "vol.img", olderImage = dir / "older.img";
        Files older, middle, newest;
        KV_ASSERT_MADE(MakeFilled(image, 96, row.options[0], fill("IMG_", 500, 0, 2000), older));
        fs::copy_file(image, olderImage);
        KV_ASSERT_MADE(FormatNtfs(image, row.options[1]));
        {
            VolumeMount m(image, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            KV_ASSERT_MADE(fill("DSC_", row.middleFiles, 100000, 5000)(m.dir(), middle));
        }
        KV_ASSERT_MADE(FormatNtfs(image, row.options[2]));
        if (row.filesAfter) {
            VolumeMount m(image, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            KV_ASSERT_MADE(fill("PIC_", row.filesAfter, 200000, 3000)(m.dir(), newest));
        }
        const Files surviving = StillThere(olderImage, image, 0, older);
        ASSERT_GE(surviving.size(), 200u) << "the newer formats overwrote too many older files";
        ASSERT_LT(surviving.size(), older.size()) << "the newer formats overwrote no older file";

        const Scanned s = ScanNamingNotWhole(image, dir / "out");
        ExpectAllRight(Count(s.files, newest, s.notWhole), newest);
        const ByName byName = MatchByName(s.files, {&older, &middle, &newest}, s.notWhole);
        EXPECT_EQ(std::count_if(surviving.begin(), surviving.end(),
                                [&](const auto& f) { return byName.back.count(&older.at(f.first)) != 0; }),
                  ptrdiff_t(surviving.size()));
        if (!row.filesAfter) {
            EXPECT_EQ(byName.otherRecovered, 0u);
        }
    }
}

// A disk of one NTFS partition P over it all whose table was replaced by a
// smaller partition Q inside it, formatted (and files written on it), then
// P's entry written back. P is listed, Q found by its boot sector; every
// file of Q was made after P's last writing, so Q is the newer one: its
// files come back whole, named nothing; P's files whose clusters Q took
// are named not whole, the others are back. Then files written on P, then
// on Q again: each holds files older and newer than the other's, and where
// they meet the later file holds. (Before, the listed P was kept as the
// newer: 19 and 26 of P's files came back with Q's bytes, named nothing,
// and 19 and 26 of Q's intact ones were named.)
TEST(NtfsRebuilt, ATableWrittenBackOverANewerVolumeYieldsToIt)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kDisk = 160 * 2048, kStart = 2048, kInner = kStart + 32 * 2048, kInnerSectors = 64 * 2048;
    const auto fill = [](const std::string& stem, int count, uint64_t seed) {
        return Series({stem + " 0", stem + " 1", stem + " 2", stem + " 3"}, stem + " ", count, seed, 2000, 60000);
    };
    TempDir dir("tableback");
    const fs::path disk = dir / "disk.img", before = dir / "before.img";
    KV_ASSERT_MADE(MakeMbrDisk(disk, kDisk, {{kStart, 0, 0x07}}));
    Files files, newer;
    KV_ASSERT_MADE(MakeFilled(dir / "vol.img", (kDisk - kStart) / 2048, "-p " + std::to_string(kStart),
                              fill("old", 300, 0), files));
    KV_ASSERT_MADE(PlaceVolume(disk, dir / "vol.img", kStart));
    fs::copy_file(disk, before);
    // The newer volume's times (whole seconds) after the older one's.
    for (const auto written = fs::last_write_time(dir / "vol.img");
         std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) <=
         std::chrono::floor<std::chrono::seconds>(written);)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KV_ASSERT_MADE(Sh("printf 'label: dos\\nstart=" + std::to_string(kInner) + ", size=" +
                      std::to_string(kInnerSectors) + ", type=7\\n' | sfdisk -q --no-reread " +
                      Quote(disk.string())));
    KV_ASSERT_MADE(FormatNtfsIn(disk, kInner, kInnerSectors));
    KV_ASSERT_MADE(FillNtfsIn(disk, kInner, kInnerSectors, fill("new", 60, 100000), newer));
    KV_ASSERT_MADE(Sh("printf 'label: dos\\nstart=" + std::to_string(kStart) + ", type=7\\n' | sfdisk -q --no-reread " +
                      Quote(disk.string())));
    // The fixture holds what the test is about.
    const Files surviving = StillThere(before, disk, kStart, files);
    ASSERT_LT(surviving.size(), files.size()) << "the newer volume wrote over no older file";
    ASSERT_GE(surviving.size(), files.size() / 2) << "the newer volume wrote over most older files";

    const Scanned s = ScanNamingNotWhole(disk, dir / "out");
    ExpectSurvivorsBackAndNoOtherBytesRecovered(s, files, surviving);
    ExpectAllRight(Count(s.files, newer, s.notWhole), newer);

    // Written on in turn: files on P, then on Q again.
    Files onP, onQ;
    for (const bool onInner : {false, true}) {
        SCOPED_TRACE(onInner ? "then files written on Q" : "files written on P");
        NextSecond();
        if (onInner)
            KV_ASSERT_MADE(FillNtfsIn(disk, kInner, kInnerSectors, fill("q", 20, 300000), onQ));
        else
            KV_ASSERT_MADE(FillNtfsIn(disk, kStart, kDisk - kStart, fill("p", 40, 200000), onP));
        // No file with the other's bytes called recovered, no whole one
        // named; the latest files all whole.
        const Scanned t = ScanNamingNotWhole(disk, dir / (onInner ? "out q" : "out p"));
        for (const Files* group : {&files, &newer, &onP, &onQ}) {
            const Judged j = Judge(t, *group);
            EXPECT_EQ(j.otherRecovered, 0u) << j.wrong;
            EXPECT_EQ(j.namedWhole, 0u) << j.wrong;
        }
        if (!onInner) {
            EXPECT_EQ(Judge(t, files).whole, surviving.size());
        }
        ExpectAllRight(Count(t.files, onInner ? onQ : onP, t.notWhole), onInner ? onQ : onP);
    }
}

// A disk image (two NTFS partitions, the second formatted again with files
// after) copied onto a live NTFS volume whose free space lay in pieces, so
// the image file lies in several runs. The volumes inside it are read as if
// the image lay in one piece: their files that reach past the piece their
// table lies in read other files of the live volume, or other parts of the
// image. No such file is called recovered; those inside that piece are
// back whole, and so is every file of the live volume.
TEST(NtfsRebuilt, VolumesOfADiskImageKeptInPiecesReadOnlyTheirOwnSectors)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kImage = 96 * 2048, kSecond = 2048 + 44 * 2048, kDisk = 300 * 2048, kStart = 2048;
    TempDir dir("imageinpieces");
    const fs::path image = dir / "inner.img", disk = dir / "disk.img";
    KV_ASSERT_MADE(MakeMbrDisk(image, kImage, {{2048, kSecond - 2048, 0x07}, {kSecond, 0, 0x07}}));
    Files first, older, newer, live;
    KV_ASSERT_MADE(MakeNtfsIn(image, 2048, kSecond - 2048));
    KV_ASSERT_MADE(FillNtfsIn(image, 2048, kSecond - 2048, Series({"a 0", "a 1"}, "a ", 60, 0, 2000, 60000), first));
    KV_ASSERT_MADE(FormatNtfsIn(image, kSecond, kImage - kSecond));
    KV_ASSERT_MADE(
        FillNtfsIn(image, kSecond, kImage - kSecond, Series({"b 0", "b 1"}, "b ", 80, 1000, 2000, 60000), older));
    KV_ASSERT_MADE(FormatNtfsIn(image, kSecond, kImage - kSecond));
    KV_ASSERT_MADE(
        FillNtfsIn(image, kSecond, kImage - kSecond, Series({"c 0", "c 1"}, "c ", 40, 2000, 2000, 60000), newer));

    KV_ASSERT_MADE(MakeMbrDisk(disk, kDisk, {{kStart, 0, 0x07}}));
    const fs::path vol = dir / "vol.img";
    KV_ASSERT_MADE(MakeNtfsImage(vol, (kDisk - kStart) / 2048, "-p " + std::to_string(kStart)));
    // Fillers, every third one deleted: the free space lies in pieces.
    const auto filler = [](int i) { return "filler " + std::to_string(i) + ".bin"; };
    for (int pass = 0; pass < 3; ++pass) {
        VolumeMount m(vol, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        for (int i = 0; i < 12; ++i) {
            if (pass == 0)
                WriteAll(m.dir() / filler(i), DataOfKind(DataKind::Random, 8 << 20, uint64_t(i)));
            else if (pass == 1 && i % 3 == 1)
                fs::remove(m.dir() / filler(i));
        }
        if (pass == 2) {
            KV_ASSERT_MADE(Sh("cat " + Quote(image.string()) + " > " + Quote((m.dir() / "disk.img").string())));
            KV_ASSERT_MADE(Series({"x"}, "x ", 20, 3000, 2000, 60000)(m.dir(), live));
        }
    }
    KV_ASSERT_MADE(PlaceVolume(disk, vol, kStart));
    fs::remove(vol);
    // The fixture holds what the test is about.
    size_t pieces = 0;
    const OldVolume outer(disk, kStart);
    for (const FlsEntry& e : FlsListing(disk, kStart))
        if (e.path == "disk.img" && e.stream.empty())
            pieces = AttrRuns(outer.Record(e.inode), 0x80).size();
    ASSERT_GE(pieces, 3u) << "the disk image lies in one piece";

    const Scanned s = ScanNamingNotWhole(disk, dir / "out");
    ExpectAllRight(Count(s.files, live, s.notWhole), live);
    const auto copy = s.files.find("disk.img");
    ASSERT_NE(copy, s.files.end());
    EXPECT_TRUE(Sh("cmp -s " + Quote(copy->second.string()) + " " + Quote(image.string())).ok());
    const ByName byName = MatchByName(s.files, {&first, &older, &newer}, s.notWhole);
    EXPECT_EQ(byName.otherRecovered, 0u);
    EXPECT_GT(byName.back.size(), 0u);
}

// A small volume of 120 files formatted again at its place, 40 files
// written after: the newer table and its records took the older table's
// first records and its folders, so a few dozen older records are left past
// the live table, fewer than any run the scan places by its folders. They
// come back all the same, at the live volume's start: nothing else would lie
// there numbered as its records.
TEST(NtfsRebuilt, AFewDozenRecordsOfAnOlderTableAtTheLiveVolumesPlaceComeBack)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls");
    KV_REQUIRE_ROOT();
    TempDir dir("fewolder");
    const fs::path image = dir / "vol.img", olderImage = dir / "older.img";
    Files older, newer;
    KV_ASSERT_MADE(MakeFilled(image, 64, "", Series({"docs", "pictures"}, "file ", 120, 0, 2000, 30000), older));
    fs::copy_file(image, olderImage);
    KV_ASSERT_MADE(FormatNtfs(image, ""));
    {
        VolumeMount m(image, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        KV_ASSERT_MADE(Series({"new"}, "new ", 40, 100000, 3000, 30000)(m.dir(), newer));
    }
    // The fixture holds what the test is about: some dozens of older
    // records left, not a hundred.
    const Files surviving = StillThere(olderImage, image, 0, older);
    ASSERT_GE(surviving.size(), 40u) << "the newer volume overwrote most older records";
    ASSERT_LT(surviving.size(), 100u) << "the newer volume left most older records";

    const Scanned s = ScanNamingNotWhole(image, dir / "out");
    ExpectAllRight(Count(s.files, newer, s.notWhole), newer);
    const ByName byName = MatchByName(s.files, {&older, &newer}, s.notWhole);
    EXPECT_EQ(std::count_if(surviving.begin(), surviving.end(),
                            [&](const auto& f) { return byName.back.count(&older.at(f.first)) != 0; }),
              ptrdiff_t(surviving.size()));
    EXPECT_EQ(byName.otherRecovered, 0u);
}

// An NTFS volume over a disk, the disk partitioned anew (MBR or GPT) into
// NTFS, exFAT and NTFS partitions, each formatted and filled, the exFAT one
// to the brim. A deep scan leaves GPT partitions under 800 MiB to the
// volumes found from their boot sectors; those the table names at their
// start are the device's own all the same, so the old files any of them
// wrote over are named not whole under either table, the exFAT one's too.
// (Before, under GPT 79 old files came back with the exFAT files' bytes,
// named nothing.)
TEST(NtfsRebuilt, OldFilesAnExfatPartitionWroteOverAreNamedUnderGptAsUnderMbr)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mkfs.exfat", "mount.exfat-fuse", "sfdisk", "sgdisk", "fls");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kMiB = 2048, kDisk = 300 * kMiB, kStart = 2048;
    const std::vector<DiskPart> parts = {
        {kStart, 100 * kMiB - kStart}, {100 * kMiB, 100 * kMiB}, {200 * kMiB, 99 * kMiB}};
    const auto fill = [](const std::string& stem, int count, uint64_t seed) {
        return Series({stem + " 0", stem + " 1", stem + " 2", stem + " 3"}, stem + " ", count, seed, 200000, 1000000);
    };
    for (const bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        TempDir dir("exfatover");
        const fs::path disk = dir / "disk.img", before = dir / "before.img";
        // The new table first: it writes nothing the old volume held.
        KV_ASSERT_MADE(gpt ? MakeGptDisk(disk, kDisk, parts) : MakeMbrDisk(disk, kDisk, parts));
        Files old, newer;
        KV_ASSERT_MADE(MakeFilled(dir / "vol.img", kDisk / kMiB - 2, "-p " + std::to_string(kStart),
                                  fill("old", 250, 0), old));
        KV_ASSERT_MADE(PlaceVolume(disk, dir / "vol.img", kStart));
        fs::copy_file(disk, before);
        for (const size_t p : {size_t{0}, size_t{2}}) {
            KV_ASSERT_MADE(FormatNtfsIn(disk, parts[p].start, parts[p].sectors));
            KV_ASSERT_MADE(FillNtfsIn(disk, parts[p].start, parts[p].sectors,
                                      fill("ntfs" + std::to_string(p), 40, 100000 * (p + 1)), newer));
        }
        KV_ASSERT_MADE(ChangePartition(disk, parts[1].start, parts[1].sectors, [&](const fs::path& part) -> Made {
            if (Made m = FormatExfat(part); !m.ok())
                return m;
            VolumeMount m(part, MountFs::Exfat);
            if (!m.made().ok())
                return m.made();
            fs::create_directories(m.dir() / "exfat");
            // Files until it is full; the last one, cut short, stays.
            for (int i = 0;; ++i) {
                const std::string path = "exfat/file " + std::to_string(i) + ".bin";
                const std::vector<uint8_t> bytes =
                    DataOfKind(DataKind::Random, 200000 + size_t(i) * 7919 % 1000000, 500000 + uint64_t(i));
                std::ofstream o(m.dir() / path, std::ios::binary);
                o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                o.close();
                if (!o)
                    return {};
                newer[path] = bytes;
            }
        }));
        // The fixture holds what the test is about: old files whose record
        // survives have data the exFAT files took.
        const Files surviving = StillThere(before, disk, kStart, old);
        const OldVolume oldVolume(before, kStart);
        const kv::SectorRange exfat{parts[1].start, parts[1].sectors};
        size_t takenByExfat = 0;
        for (const FlsEntry& e : FlsListing(before, kStart)) {
            if (!old.count(e.path) || surviving.count(e.path) || !e.stream.empty() ||
                !SameBytes(before, disk, oldVolume.RecordByte(e.inode), 1024))
                continue;
            const auto runs = AttrRuns(oldVolume.Record(e.inode), 0x80);
            takenByExfat += std::any_of(runs.begin(), runs.end(), [&](const auto& r) {
                return exfat.Overlaps({oldVolume.ClusterByte(r.first) / 512, r.second * oldVolume.clusterBytes / 512});
            });
        }
        ASSERT_GE(takenByExfat, 20u) << "the exFAT files took few old files' data";

        // The old folders are gone: the old files come back under the lost
        // files.
        const Scanned s = ScanNamingNotWhole(disk, dir / "out");
        ExpectAllRight(Count(s.files, newer, s.notWhole), newer);
        const ByName byName = MatchByName(s.files, {&old}, s.notWhole);
        EXPECT_EQ(std::count_if(surviving.begin(), surviving.end(),
                                [&](const auto& f) { return byName.back.count(&old.at(f.first)) != 0; }),
                  ptrdiff_t(surviving.size()));
        EXPECT_EQ(byName.otherRecovered, 0u);
    }
}

// The new volume gives a file space ahead of its writing (ntfsfallocate, as
// downloads, virtual disks and databases do): its clusters are in use in
// $Bitmap, but its initialized size says it wrote none of them past that
// size. The old files under them are intact and come back, none named not
// whole; the preallocated files read as zeros past their initialized size
// (one never written, one written in part first).
TEST(NtfsRebuilt, OldFilesUnderAPreallocatedFileAreWholeAndItReadsZerosPastWhatItWrote)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfsfallocate", "fls");
    KV_REQUIRE_ROOT();
    const struct {
        const char* what;
        std::string options;
    } rows[] = {{"default clusters", ""}, {"1 KiB clusters", "-c 1024"}};
    constexpr uint64_t kHead = 300000, kMiB = 1 << 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("prealloc");
        const fs::path image = dir / "vol.img", before = dir / "before.img";
        Files old, live;
        KV_ASSERT_MADE(MakeFilled(image, 64, row.options, Series({"docs"}, "old ", 120, 0, 20000, 200000), old));
        fs::copy_file(image, before);
        KV_ASSERT_MADE(FormatNtfs(image, row.options));
        {
            VolumeMount m(image, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            Write(m.dir(), live, "partial.bin", DataOfKind(DataKind::Random, kHead, 77));
            Write(m.dir(), live, "prealloc.bin", {});
        }
        KV_ASSERT_MADE(Sh("ntfsfallocate -l " + std::to_string(24 * kMiB) + " " + Quote(image.string()) +
                          " prealloc.bin >/dev/null"));
        KV_ASSERT_MADE(Sh("ntfsfallocate -o " + std::to_string(kHead) + " -l " + std::to_string(8 * kMiB) + " " +
                          Quote(image.string()) + " partial.bin >/dev/null"));
        live["prealloc.bin"].assign(24 * kMiB, 0);
        live["partial.bin"].resize(kHead + 8 * kMiB, 0);

        // The fixture holds what the test is about: intact old files in
        // the clusters the preallocated file holds.
        const Files surviving = StillThere(before, image, 0, old);
        const OldVolume now(image, 0);
        std::vector<std::pair<uint64_t, uint64_t>> held; // clusters [first, end) of prealloc.bin
        for (const FlsEntry& e : FlsListing(image))
            if (e.path == "prealloc.bin" && e.stream.empty())
                for (const auto& [lcn, count] : AttrRuns(now.Record(e.inode), 0x80))
                    held.push_back({lcn, lcn + count});
        // Old records inside the new volume's table are its own to list
        // (what it takes of them is not at issue here).
        const auto table = AttrRuns(now.Record(0), 0x80);
        const OldVolume was(before, 0);
        Files expected;
        size_t under = 0;
        for (const FlsEntry& e : FlsListing(before)) {
            if (!surviving.count(e.path) || !e.stream.empty() ||
                std::any_of(table.begin(), table.end(), [&](const auto& t) {
                    return was.RecordByte(e.inode) >= now.ClusterByte(t.first) &&
                           was.RecordByte(e.inode) < now.ClusterByte(t.first + t.second);
                }))
                continue;
            expected[e.path] = surviving.at(e.path);
            bool in = false;
            for (const auto& [lcn, count] : AttrRuns(was.Record(e.inode), 0x80))
                for (const auto& [first, end] : held)
                    in = in || (lcn < end && first < lcn + count);
            under += in;
        }
        ASSERT_GE(under, 10u) << "the preallocated file lies over few intact old files";

        const Scanned s = ScanNamingNotWhole(image, dir / "out");
        const ByName byName = MatchByName(s.files, {&old}, s.notWhole);
        std::string notBack; // the first few, and the names the scan gave as not whole
        size_t back = 0;
        for (const auto& f : expected)
            if (byName.back.count(&old.at(f.first)))
                ++back;
            else if (notBack.size() < 400)
                notBack += f.first + "\n";
        for (const std::string& n : s.notWhole)
            if (notBack.size() < 800)
                notBack += "not whole: " + n + "\n";
        EXPECT_EQ(back, expected.size()) << notBack;
        EXPECT_EQ(byName.otherRecovered, 0u);
        ExpectAllRight(Count(s.files, live, s.notWhole), live);
    }
}

// A live NTFS volume whose files were deleted, then a disk image (an NTFS
// volume filled before them) copied onto it, into their freed clusters:
// the deleted records are older than the image, which holds those clusters
// now, so none of them takes the image's files. In one run every file of
// the image's volume is back whole, named nothing; in pieces, those in the
// piece that holds its table are, and the others, read as that piece lays
// the image out, are named; the same once the image is deleted, its record
// kept. (Before, 4 and 16 of its 70 intact files were named not whole.)
TEST(NtfsRebuilt, ADiskImageCopiedIntoFreedClustersKeepsItsFilesWhole)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "fls");
    KV_REQUIRE_ROOT();
    const struct {
        const char* what;
        uint64_t innerMiB, outerMiB;
        int oldFiles, keepEvery; // of the old files every keepEvery-th stays (0: none)
    } rows[] = {
        {"a small image in one run", 15, 128, 40, 0},
        {"a larger image in pieces", 64, 200, 200, 25},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir("imagefreed");
        const fs::path inner = dir / "inner.img", outer = dir / "outer.img";
        Files files, old, live;
        KV_ASSERT_MADE(MakeFilled(inner, row.innerMiB, "", Series({"docs"}, "in ", 70, 1, 3000, 180000), files));
        NextSecond();
        KV_ASSERT_MADE(
            MakeFilled(outer, row.outerMiB, "", Series({"old"}, "old ", row.oldFiles, 500, 200000, 400000), old));
        {
            VolumeMount m(outer, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            int i = 0;
            for (const auto& f : old)
                if (row.keepEvery == 0 || i++ % row.keepEvery != 0)
                    fs::remove(m.dir() / f.first);
        }
        NextSecond();
        {
            VolumeMount m(outer, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            KV_ASSERT_MADE(Sh("cat " + Quote(inner.string()) + " > " + Quote((m.dir() / "disk.img").string())));
            KV_ASSERT_MADE(Series({"live"}, "live ", 10, 900, 3000, 50000)(m.dir(), live));
        }
        // The fixture holds what the test is about: the image in one run or
        // in pieces, over clusters deleted records name.
        const auto image = RunsOf(outer, "disk.img");
        ASSERT_EQ(image.size() == 1, row.keepEvery == 0) << image.size() << " runs";
        const OldVolume outerVolume(outer, 0);
        size_t under = 0;
        for (const FlsEntry& e : FlsListing(outer))
            if (e.deleted && e.stream.empty() && e.path.rfind("old/", 0) == 0)
                for (const auto& run : AttrRuns(outerVolume.Record(e.inode), 0x80))
                    under += std::any_of(image.begin(), image.end(), [&](const auto& r) {
                        return run.first < r.first + r.second && r.first < run.first + run.second;
                    });
        ASSERT_GE(under, 5u) << "few deleted records name the image's clusters";

        for (const bool deleted : {false, true}) {
            if (deleted && row.keepEvery == 0)
                continue;
            SCOPED_TRACE(deleted ? "the image deleted" : "the image kept");
            if (deleted) {
                VolumeMount m(outer, MountFs::Ntfs);
                KV_ASSERT_MADE(m.made());
                fs::remove(m.dir() / "disk.img");
            }
            const Scanned s = ScanNamingNotWhole(outer, dir / (deleted ? "out deleted" : "out"));
            ExpectAllRight(Count(s.files, live, s.notWhole), live);
            const Judged j = Judge(s, files);
            EXPECT_EQ(j.namedWhole, 0u) << j.wrong;
            EXPECT_EQ(j.otherRecovered, 0u) << j.wrong;
            EXPECT_GE(j.whole, row.keepEvery == 0 ? files.size() : files.size() / 2);
        }
    }
}

// A disk image of one NTFS partition (4 folders of 100 files, one after
// the other) kept in three pieces on a live volume (holes of 40, 16 and
// 12 MiB that its freed files left), the partition starting 128 KiB before
// the first piece's end: its table goes on in the second piece. Those
// records are a table of their own, read as the second piece lays the
// image out: the volume starts where that piece puts it (before it, in no
// piece of the image), and its files that lie further on, in the third
// piece, read other bytes and are named. With the pieces 64 KiB apart and
// the partition's boot sector lost, the first piece's records are placed
// with the second's, by the buffers that lie as its pieces lay the image
// out. (Before, 147 files with other bytes were called recovered in each.)
TEST(NtfsRebuilt, AVolumeInADiskImageInPiecesReadsItAsItsTablesPieceLaysItOut)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "sfdisk", "fls");
    KV_REQUIRE_ROOT();
    constexpr uint64_t kMiB = 2048, kImage = 64 * kMiB, kFirstPiece = 40 * kMiB, kStart = kFirstPiece - 256;
    const struct {
        const char* what;
        size_t gapKiB;
        bool wiped;
        size_t whole; // files back whole at least: those where the volume reads its own sectors
    } rows[] = {
        {"pieces 4 MiB apart", 4096, false, 200},
        {"pieces 64 KiB apart, the boot sector wiped", 64, true, 250},
    };
    TempDir dir("imagepieces");
    const fs::path inner = dir / "inner.img";
    Files files;
    KV_ASSERT_MADE(MakeMbrDisk(inner, kImage, {{kStart, 0, 0x07}}));
    KV_ASSERT_MADE(MakeNtfsIn(inner, kStart, kImage - kStart));
    KV_ASSERT_MADE(FillNtfsIn(
        inner, kStart, kImage - kStart,
        [](const fs::path& root, Files& out) -> Made {
            for (int f = 0; f < 4; ++f) {
                const std::string n = std::to_string(f);
                if (Made m = Series({"a " + n}, "a" + n + " ", 100, 1000 * uint64_t(f), 2000, 20000)(root, out); !m.ok())
                    return m;
            }
            return {};
        },
        files));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path image = dir / "image.img", outer = dir / "outer.img";
        fs::copy_file(inner, image, fs::copy_options::overwrite_existing);
        if (row.wiped)
            KV_ASSERT_MADE(Sh("dd if=/dev/zero of=" + Quote(image.string()) + " bs=512 count=1 conv=notrunc status=none seek=" +
                              std::to_string(kStart)));
        // The holes, each file written in a mount of its own, so that each
        // lies where the one before ended; the volume filled up, then the
        // holes freed.
        KV_ASSERT_MADE(MakeNtfsImage(outer, 112));
        const uint64_t holes[] = {40, 16, 12};
        for (size_t i = 0; i < std::size(holes); ++i)
            for (const bool hole : {true, false}) {
                VolumeMount m(outer, MountFs::Ntfs);
                KV_ASSERT_MADE(m.made());
                WriteAll(m.dir() / ((hole ? "hole " : "gap ") + std::to_string(i)),
                         hole ? std::vector<uint8_t>(holes[i] << 20) : DataOfKind(DataKind::Random, row.gapKiB << 10, i));
            }
        {
            VolumeMount m(outer, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            Sh("cat /dev/zero > " + Quote((m.dir() / "rest").string()) + " 2>/dev/null");
        }
        {
            VolumeMount m(outer, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            for (size_t i = 0; i < std::size(holes); ++i)
                fs::remove(m.dir() / ("hole " + std::to_string(i)));
        }
        NextSecond();
        Files live;
        {
            VolumeMount m(outer, MountFs::Ntfs);
            KV_ASSERT_MADE(m.made());
            KV_ASSERT_MADE(Sh("cat " + Quote(image.string()) + " > " + Quote((m.dir() / "disk.img").string())));
            KV_ASSERT_MADE(Series({"x"}, "x ", 20, 3000, 2000, 60000)(m.dir(), live));
        }
        // The fixture holds what the test is about: the image in the holes,
        // the first one 40 MiB.
        const auto runs = RunsOf(outer, "disk.img");
        ASSERT_EQ(runs.size(), 3u);
        ASSERT_EQ(runs[0].second * 4096, 40u << 20);

        const Scanned s = ScanNamingNotWhole(outer, dir / ("out " + std::to_string(row.gapKiB)));
        ExpectAllRight(Count(s.files, live, s.notWhole), live);
        const Judged j = Judge(s, files);
        EXPECT_EQ(j.otherRecovered, 0u) << j.wrong;
        EXPECT_EQ(j.namedWhole, 0u) << j.wrong;
        EXPECT_GE(j.whole, row.whole);
        fs::remove_all(dir / ("out " + std::to_string(row.gapKiB)));
    }
}
