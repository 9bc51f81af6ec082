// kvprobe scan on NTFS volumes made by mkntfs and filled through ntfs-3g,
// then quick-formatted again by mkntfs with the same options: the old volume
// is rebuilt from its records and every old file comes back under its path
// with its bytes, also when no folder is small enough to fit one index
// buffer, and when compressed files at 512-byte clusters keep their runs in
// extension records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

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
