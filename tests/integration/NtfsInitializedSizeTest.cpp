// kvprobe scan and recover on NTFS files whose initialized size is below
// their size and ends inside a sector: a file written longer, cut back and
// extended again (ntfs-3g leaves the extension sparse; ntfsfallocate
// allocates it ahead), one whose data lies in an extension record, one whose
// runs fill several records. The cut-off bytes stay on the disk after the
// initialized size; NTFS reads zeros there, and so must every copy, live,
// deleted and rebuilt after a format. And deleted files under the clusters
// a live file allocated ahead and never wrote: their bytes are still there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/xattr.h>

#include "support/CompressibleData.h"
#include "support/Images.h"
#include "support/Oracle.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// A file as written: the bytes up to its initialized size, and its size.
struct Written {
    std::vector<uint8_t> head;
    uint64_t size = 0;
    std::vector<uint8_t> Expected() const
    {
        std::vector<uint8_t> all = head;
        all.resize(size, 0);
        return all;
    }
};
using Files = std::map<std::string, Written>; // by name, in the root folder

// Writes the file's bytes from `at` to `init` and more, then cuts it back
// to `init`: the sector that holds its end keeps the cut-off bytes.
void WriteCut(const fs::path& path, uint64_t at, uint64_t init, uint64_t seed, Written& w)
{
    const std::vector<uint8_t> bytes = DataOfKind(DataKind::Random, size_t(init - at) + 9000, seed);
    if (!fs::exists(path))
        WriteAll(path, {});
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::resize_file(path, init);
    w.head.resize(at, 0);
    w.head.insert(w.head.end(), bytes.begin(), bytes.begin() + ptrdiff_t(init - at));
}

// The lines istat gives for a file of the root folder.
std::string Istat(const fs::path& image, const std::string& name)
{
    for (const FlsEntry& e : FlsListing(image))
        if (e.path == name && e.stream.empty())
            return Run("istat " + Quote(image.string()) + " " + std::to_string(e.inode)).output;
    return {};
}

// The files' names (and the names kvprobe gave as not whole) found under out.
struct Copies {
    std::multimap<std::string, fs::path> byName;
    std::set<std::string> notWhole;
    int exitCode = -1;
    std::string output;
};

Copies RunProbe(const std::string& command, const fs::path& image, const fs::path& out)
{
    const CmdResult r = Run(Quote(ProbeBin()) + " " + command + " " + Quote(image.string()) + " " + Quote(out.string()));
    Copies c;
    c.exitCode = r.exitCode;
    c.output = r.output;
    std::istringstream lines(r.output);
    const std::string named = "kvprobe: could not write ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(named, 0) == 0)
            c.notWhole.insert(fs::path(line.substr(named.size())).filename().string());
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file() && e.path().string().find("/carved/") == std::string::npos)
                c.byName.emplace(e.path().filename().string(), e.path());
    return c;
}

// Every file comes back under its name with its written bytes and zeros
// past them, and none is named not whole.
void ExpectZerosPastWhatWasWritten(const Copies& c, const Files& files)
{
    for (const auto& [name, w] : files) {
        SCOPED_TRACE(name);
        const auto [lo, hi] = c.byName.equal_range(name);
        ASSERT_NE(lo, hi) << c.output;
        const std::vector<uint8_t> want = w.Expected();
        for (auto it = lo; it != hi; ++it) {
            const std::vector<uint8_t> got = ReadAll(it->second);
            ASSERT_EQ(got.size(), want.size());
            const auto wrong = std::mismatch(got.begin(), got.end(), want.begin());
            EXPECT_TRUE(wrong.first == got.end())
                << it->second << ": byte " << (wrong.first - got.begin()) << " of " << w.head.size() << " written";
        }
        EXPECT_FALSE(c.notWhole.count(name)) << "named not whole";
    }
}

} // namespace

// One volume over the bytes of deleted files: files cut back to 1000, 4097
// and 1 MiB + 3 bytes and extended (sparse), allocated ahead past 4097 and
// 1 MiB + 3 bytes, one with its data in an extension record (many named
// streams), one whose runs fill several records (written in scattered
// pieces). As listed, deleted, and rebuilt after a quick format; through
// scan and recover.
TEST(NtfsInitializedSize, BytesFromItToTheEndOfItsSectorAreZerosLiveDeletedAndRebuilt)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfsfallocate", "icat", "fls");
    KV_REQUIRE_ROOT();
    TempDir dir("shortinit");
    const fs::path live = dir / "live.img", deleted = dir / "deleted.img", formatted = dir / "formatted.img";
    Files files;
    KV_ASSERT_MADE(MakeNtfsImage(live, 64));
    {
        VolumeMount m(live, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        // Old data everywhere the files may go.
        for (int i = 0; i < 40; ++i)
            WriteAll(m.dir() / ("junk" + std::to_string(i)), DataOfKind(DataKind::Random, kMiB, 900 + uint64_t(i)));
        KV_ASSERT_MADE(Sh("sync"));
        for (int i = 0; i < 40; ++i)
            fs::remove(m.dir() / ("junk" + std::to_string(i)));
        uint64_t seed = 1;
        for (uint64_t init : {uint64_t{1000}, uint64_t{4097}, kMiB + 3}) {
            const std::string name = "cut" + std::to_string(init) + ".bin";
            WriteCut(m.dir() / name, 0, init, seed++, files[name]);
            files[name].size = init + 300000;
            fs::resize_file(m.dir() / name, files[name].size);
        }
        for (uint64_t init : {uint64_t{4097}, kMiB + 3}) {
            const std::string name = "ahead" + std::to_string(init) + ".bin";
            WriteCut(m.dir() / name, 0, init, seed++, files[name]);
            files[name].size = init + 300000;
        }
        // Its data goes to an extension record to make room for the streams.
        const fs::path streams = m.dir() / "streams.bin";
        WriteAll(streams, {});
        const std::string value(300, 'y');
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(setxattr(streams.c_str(), ("user.stream_with_a_long_name_" + std::to_string(i)).c_str(),
                               value.data(), value.size(), 0),
                      0);
        WriteCut(streams, 0, 4097, seed++, files["streams.bin"]);
        files["streams.bin"].size = 4097 + 300000;
        fs::resize_file(streams, files["streams.bin"].size);
        // 300 pieces of 4 KiB 16 KiB apart: data runs and holes fill
        // several records; then a piece cut back to 1000 bytes.
        const fs::path pieces = m.dir() / "pieces.bin";
        Written& p = files["pieces.bin"];
        {
            std::ofstream f(pieces, std::ios::binary);
            for (int i = 0; i < 300; ++i) {
                const std::vector<uint8_t> piece = DataOfKind(DataKind::Random, 4096, 500 + uint64_t(i));
                f.seekp(std::streamoff(i) * 16384);
                f.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
                p.head.resize(size_t(i) * 16384, 0);
                p.head.insert(p.head.end(), piece.begin(), piece.end());
            }
        }
        WriteCut(pieces, 300 * 16384, 300 * 16384 + 1000, seed++, p);
        p.size = 300 * 16384 + 1000 + 300000;
        fs::resize_file(pieces, p.size);
    }
    for (const char* name : {"ahead4097.bin", "ahead1048579.bin"}) {
        const uint64_t init = files[name].head.size();
        KV_ASSERT_MADE(Sh("ntfsfallocate -o " + std::to_string(init) + " -l 300000 " + Quote(live.string()) + " " +
                          name + " >/dev/null"));
    }
    // The fixture holds what the test is about: NTFS reads the files as
    // written and zeros, and the cut-off bytes are still on the disk.
    size_t listed = 0;
    for (const FlsEntry& e : FlsListing(live))
        if (files.count(e.path) && e.stream.empty()) {
            SCOPED_TRACE(e.path);
            ++listed;
            ASSERT_TRUE(IcatBytes(live, e.inode) == files[e.path].Expected());
        }
    ASSERT_EQ(listed, files.size());
    ASSERT_NE(Istat(live, "pieces.bin").find("$ATTRIBUTE_LIST"), std::string::npos);
    ASSERT_NE(Istat(live, "streams.bin").find("$ATTRIBUTE_LIST"), std::string::npos);

    fs::copy_file(live, deleted);
    {
        VolumeMount m(deleted, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        for (const auto& f : files)
            fs::remove(m.dir() / f.first);
    }
    fs::copy_file(live, formatted);
    KV_ASSERT_MADE(FormatNtfs(formatted));

    // Deleting a file of several records, ntfs-3g takes its name and the
    // later extents out of the list: nothing names it any more.
    Files oneRecord = files;
    oneRecord.erase("pieces.bin");
    oneRecord.erase("streams.bin");
    const struct {
        const char* what;
        const fs::path& image;
        const char* command;
        const Files& files;
    } rows[] = {
        {"live, scan", live, "scan", files},
        {"live, recover", live, "recover", files},
        {"deleted, scan", deleted, "scan", oneRecord},
        {"deleted, recover", deleted, "recover", oneRecord},
        {"formatted, scan", formatted, "scan", files},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectZerosPastWhatWasWritten(RunProbe(row.command, row.image, dir / ("out" + std::to_string(n++))),
                                      row.files);
    }
}

// Old files deleted, then a file given 20 MB ahead of its writing over
// their clusters (ntfsfallocate) and its first megabyte written. The deep
// scan lists the volume's deleted files apart from its live ones, yet they
// are judged by the whole volume: the old files under the part it never
// wrote come back byte for byte and none is named not whole; those its
// written head took are named.
TEST(NtfsInitializedSize, DeletedFilesUnderWhatALiveFileNeverWroteAreWholeInTheDeepScan)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "ntfsfallocate");
    KV_REQUIRE_ROOT();
    TempDir dir("underahead");
    const fs::path image = dir / "vol.img";
    std::map<std::string, std::vector<uint8_t>> old;
    KV_ASSERT_MADE(MakeNtfsImage(image, 64));
    {
        VolumeMount m(image, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        for (int i = 0; i < 30; ++i) {
            const std::string name = "old" + std::to_string(i) + ".bin";
            old[name] = DataOfKind(DataKind::Random, 300000, 700 + uint64_t(i));
            WriteAll(m.dir() / name, old[name]);
        }
        KV_ASSERT_MADE(Sh("sync"));
        for (const auto& f : old)
            fs::remove(m.dir() / f.first);
        WriteAll(m.dir() / "ahead.bin", {});
    }
    KV_ASSERT_MADE(Sh("ntfsfallocate -l 20000000 " + Quote(image.string()) + " ahead.bin >/dev/null"));
    const std::vector<uint8_t> head = DataOfKind(DataKind::Random, 1000000, 799);
    {
        VolumeMount m(image, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        std::fstream f(m.dir() / "ahead.bin", std::ios::binary | std::ios::in | std::ios::out);
        f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    }
    std::set<std::string> headSectors;
    for (size_t at = 0; at + 512 <= head.size(); at += 512)
        headSectors.emplace(reinterpret_cast<const char*>(head.data() + at), 512);

    const Copies c = RunProbe("scan", image, dir / "out");
    size_t whole = 0, takenByHead = 0;
    for (const auto& [name, bytes] : old) {
        SCOPED_TRACE(name);
        const auto it = c.byName.find(name);
        ASSERT_NE(it, c.byName.end()) << c.output;
        const std::vector<uint8_t> got = ReadAll(it->second);
        if (got == bytes) {
            ++whole;
            EXPECT_FALSE(c.notWhole.count(name)) << "named not whole, though intact";
            continue;
        }
        EXPECT_TRUE(c.notWhole.count(name)) << "written over, not named";
        for (size_t at = 0; at + 512 <= got.size(); at += 512)
            if (headSectors.count(std::string(reinterpret_cast<const char*>(got.data() + at), 512))) {
                ++takenByHead;
                break;
            }
    }
    // The fixture holds what the test is about.
    EXPECT_GE(whole, 20u);
    EXPECT_GE(takenByHead, 1u) << "the written head took no old file";
}
