// kvprobe scan on NTFS volumes made by mkntfs and filled through ntfs-3g,
// then quick-formatted again by mkntfs with the same options: the old volume
// is rebuilt from its records and every old file comes back under its path
// with its bytes, also when no folder is small enough to fit one index
// buffer, when compressed files at 512-byte clusters keep their runs in
// extension records, when another partition's folders bear the same record
// numbers, when an earlier format had another cluster size, when one folder
// holds thousands of files and when a full volume grew its table in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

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
// bytes), other (a copy holds other bytes), missing.
struct Tally {
    size_t right = 0, other = 0, missing = 0;
    std::string wrong; // the first few
};

Tally Count(const std::multimap<std::string, fs::path>& found, const Files& files)
{
    Tally t;
    for (const auto& file : files) {
        auto [lo, hi] = found.equal_range(file.first);
        const bool any = lo != hi;
        const bool exact = std::all_of(lo, hi, [&](const auto& f) { return ReadAll(f.second) == file.second; });
        (any ? (exact ? t.right : t.other) : t.missing) += 1;
        if ((!any || !exact) && std::count(t.wrong.begin(), t.wrong.end(), '\n') < 5)
            t.wrong += file.first + (any ? ": other bytes\n" : ": not found\n");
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
    std::multimap<std::string, const std::vector<uint8_t>*> byName;
    for (const Files* g : {&older, &newer})
        for (const auto& [path, bytes] : *g)
            byName.emplace(fs::path(path).filename().string(), &bytes);
    std::set<const std::vector<uint8_t>*> back;
    size_t other = 0;
    for (const auto& [path, file] : found) {
        auto [lo, hi] = byName.equal_range(fs::path(path).filename().string());
        if (lo == hi)
            continue;
        const std::vector<uint8_t> bytes = ReadAll(file);
        auto it = std::find_if(lo, hi, [&](const auto& n) { return *n.second == bytes; });
        if (it == hi)
            ++other;
        else
            back.insert(it->second);
    }
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(std::count_if(surviving.begin(), surviving.end(),
                            [&](const auto& f) { return back.count(&older.at(f.first)) != 0; }),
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
