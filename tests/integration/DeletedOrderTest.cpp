// Deleted FAT files written over the clusters of an older deleted file whose
// entry stays (in another folder, so mtools did not reuse its slot), then
// deleted themselves. Where the entries' times tell which came first, the
// newer file holds: it comes back byte for byte as recovered, and the older
// one is written over. Where the volume cannot tell (a newer run covering an
// older file's start: it went round that file, or over it) the newer file
// is not whole, and no file is called recovered with another's bytes where
// the volume shows it. Then sticks used the same way (support/FatStick.h).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sys/time.h>

#include "Base/ByteOrder.h"
#include "support/ChurnVolume.h"
#include "support/FatStick.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;

// A file copied by mcopy -m with the time given (seconds after the first
// copy, as the entry keeps it), or deleted by mdel.
struct Step {
    bool del;
    const char* path; // below the root
    uint32_t size = 0;
    int time = 0;
};

// What a deleted file must come back as: recovered byte for byte, or not
// whole (or failed) with a reason beginning so.
struct Want {
    const char* path;
    const char* reason = nullptr; // nullptr: recovered, exact
    bool failed = false;          // nothing written
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Want> want;
};

constexpr const char* kOverwritten = "overwritten in part by another file";
constexpr const char* kUnlocated = "its data after";
constexpr const char* kNotLocated = "its data could not be located";
// Where the volume leaves the choice open: anything but recovered with
// bytes that are not the file's own (exact, not whole, failed).
constexpr const char* kOwnOrNone = "(no bytes of another file)";
// Where the volume cannot tell which of two accounts holds: listed, any
// verdict.
constexpr const char* kAnyVerdict = "(any verdict)";

// FAT32 and FAT16 at their smallest clusters and a bigger size each, on
// volumes of the size mkfs.fat needs for them.
struct Geometry {
    const char* mkfs;
    uint64_t mib;
    uint32_t clusterBytes;
    bool fat16;
};
constexpr Geometry kGeometries[] = {
    {"-F 32 -s 1", 40, 512, false},
    {"-F 32 -s 8", 260, 4096, false},
    {"-F 16 -s 1", 16, 512, true},
    {"-F 16 -s 64", 136, 32768, true},
};

// A file of bytes in work, changed at the time given (seconds after the
// first copy), for mcopy -m to copy.
fs::path Source(const fs::path& work, const std::string& name, const std::vector<uint8_t>& bytes, int time)
{
    const fs::path src = work / name;
    kvtest::WriteAll(src, bytes.data(), bytes.size());
    const timeval times[2] = {{1700000000 + time, 0}, {1700000000 + time, 0}};
    utimes(src.c_str(), times);
    return src;
}

// Copies bytes to ::path by mcopy -m with the time given (seconds after the
// first copy), as the entry keeps it.
kvtest::Made CopyIn(const kvtest::Mtools& mt, const fs::path& work, const std::string& path,
                    const std::vector<uint8_t>& bytes, int time)
{
    const fs::path src = Source(work, fs::path(path).filename(), bytes, time);
    const kvtest::Made made = mt("mcopy", "-m " + Quote(src.string()) + " " + Quote("::" + path));
    fs::remove(src);
    return made;
}

// Files copied into ::/folder by one mcopy -m with options (one run of its
// allocator: on FAT16 mtools starts each run at the volume's start and goes
// on from the last cluster it took), their times as given.
struct Copied {
    std::string name;
    std::vector<uint8_t> bytes;
    int time;
};

kvtest::Made CopyInOneRun(const kvtest::Mtools& mt, const fs::path& work, const std::string& folder,
                          const std::vector<Copied>& files, const std::string& options = "")
{
    std::string sources;
    for (const Copied& f : files)
        sources += " " + Quote(Source(work, f.name, f.bytes, f.time).string());
    const kvtest::Made made = mt("mcopy", options + " -m" + sources + " " + Quote("::/" + folder + "/"));
    for (const Copied& f : files)
        fs::remove(work / f.name);
    return made;
}

// The free bytes mdir says the volume has; 0 when it does not say.
uint64_t FreeBytes(const fs::path& image)
{
    const kvtest::CmdResult r = kvtest::Run("MTOOLS_SKIP_CHECK=1 LC_ALL=C mdir -i " + Quote(image.string()) + " ::/");
    const size_t at = r.output.find(" bytes free");
    if (at == std::string::npos) {
        ADD_FAILURE() << r.output;
        return 0;
    }
    uint64_t free = 0;
    for (size_t k = r.output.rfind('\n', at) + 1; k < at; ++k)
        if (r.output[k] >= '0' && r.output[k] <= '9')
            free = free * 10 + uint64_t(r.output[k] - '0');
    return free;
}

// What kvprobe makes of the deleted files of image, by path below the root:
// "exact", "recovered with other bytes", or its status and reason.
std::map<std::string, std::string> Outcomes(const fs::path& image, const fs::path& out,
                                            const std::map<std::string, std::vector<uint8_t>>& bytes)
{
    const kvtest::CmdResult r = kvtest::Run(Quote(kvtest::ProbeBin()) + " recover " + Quote(image.string()) + " " +
                                            Quote(out.string()) + " --deleted-only 2>/dev/null");
    EXPECT_LE(r.exitCode, 1) << r.output;
    std::map<std::string, std::string> got;
    for (const std::string& line : kvtest::JsonLines(r.output)) {
        if (kvtest::JsonField(line, "type") != "recovered")
            continue;
        const std::string path = kvtest::JsonField(line, "path").substr(1);
        const std::string status = kvtest::JsonField(line, "status");
        const auto own = bytes.find(path);
        const bool exact = status == "recovered" && own != bytes.end() &&
                           kvtest::ReadAll(out / kvtest::JsonField(line, "out")) == own->second;
        got[path] = status == "recovered" ? (exact ? "exact" : "recovered with other bytes")
                                          : status + ": " + kvtest::JsonField(line, "reason");
    }
    fs::remove_all(out);
    return got;
}

// Each wanted outcome, and nothing else listed.
void ExpectOutcomes(const std::map<std::string, std::string>& got, const std::vector<Want>& want)
{
    for (const Want& w : want) {
        if (w.reason == kAnyVerdict) {
            EXPECT_TRUE(got.count(w.path) != 0) << w.path << ": not listed";
            continue;
        }
        if (w.reason == kOwnOrNone) {
            const auto it = got.find(w.path);
            EXPECT_TRUE(it != got.end() && it->second != "recovered with other bytes")
                << w.path << ": " << (it != got.end() ? it->second : "not listed");
            continue;
        }
        const std::string expected =
            w.reason ? std::string(w.failed ? "failed: " : "not-whole: ") + w.reason : "exact";
        const auto it = got.find(w.path);
        const std::string have = it != got.end() ? it->second : "not listed";
        EXPECT_EQ(have.substr(0, expected.size()), expected) << w.path << ": " << have;
    }
    std::string listed;
    for (const auto& [path, what] : got)
        listed += "\n  " + path + ": " + what;
    EXPECT_EQ(got.size(), want.size()) << listed;
}

TEST(DeletedOrder, AFileWrittenOverAnOlderDeletedFileComesBackRecoveredWhereTheTimesTell)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd"}));
    const Case cases[] = {
        {"a newer file at an older one's start, longer",
         {{false, "P/older one.bin", 40000, 0}, {true, "P/older one.bin"}, {false, "Q/newer one.bin", 61000, 2},
          {true, "Q/newer one.bin"}},
         {{"P/older one.bin", kOverwritten}, {"Q/newer one.bin"}}},
        {"a newer file at an older one's start, shorter",
         {{false, "P/older one.bin", 40000, 0}, {true, "P/older one.bin"}, {false, "Q/newer one.bin", 20000, 2},
          {true, "Q/newer one.bin"}},
         {{"P/older one.bin", kOverwritten}, {"Q/newer one.bin"}}},
        {"newer files starting inside an older one's run, after a short one at its start",
         {{false, "P/older one.bin", 40000, 0},
          {true, "P/older one.bin"},
          {false, "Q/short one.bin", 5000, 2},
          {false, "Q/kept one.bin", 3000, 4},
          {false, "Q/newer one.bin", 61000, 6},
          {true, "Q/short one.bin"},
          {true, "Q/newer one.bin"}},
         {{"P/older one.bin", kOverwritten}, {"Q/short one.bin"}, {"Q/newer one.bin"}}},
        // The next file starts where the newer one's run ends: it was
        // written in one piece, and holds the second older file's start.
        {"a newer file over an older one and the start of the next, followed by a file from its end",
         {{false, "P/older one.bin", 3000, 0},
          {false, "P/next older.bin", 8000, 0},
          {true, "P/older one.bin"},
          {true, "P/next older.bin"},
          {false, "Q/newer one.bin", 5000, 2},
          {false, "Q/living after.bin", 2000, 2},
          {true, "Q/newer one.bin"}},
         {{"P/older one.bin", kOverwritten}, {"P/next older.bin", kOverwritten}, {"Q/newer one.bin"}}},
        // Whether the first file was still there when the newer one was
        // written, only the content could say; here it was gone.
        {"a newer run over an older file's start",
         {{false, "P/first one.bin", 500, 0},
          {false, "P/second one.bin", 20100, 0},
          {true, "P/first one.bin"},
          {true, "P/second one.bin"},
          {false, "Q/newer one.bin", 61000, 2},
          {true, "Q/newer one.bin"}},
         {{"P/first one.bin", kOverwritten},
          {"P/second one.bin", kOverwritten},
          {"Q/newer one.bin", "its data after 512 bytes could not be located"}}},
        // mtools leaves the older file's bytes after the end of the one it
        // writes over them. A file written later went round a living file
        // before it and on past it: the few clusters it left cannot reach
        // its last cluster.
        {"older bytes after a file's end, and a later file that went on before it",
         {{false, "P/a hole.bin", 1000, 0},
          {false, "P/living one.bin", 500, 0},
          {false, "P/older one.bin", 40000, 0},
          {true, "P/older one.bin"},
          {false, "Q/over older.bin", 20100, 2},
          {true, "P/a hole.bin"},
          {false, "Q/later one.bin", 3000, 4},
          {true, "Q/later one.bin"},
          {true, "Q/over older.bin"}},
         {{"P/a hole.bin", kOverwritten},
          {"P/older one.bin", kOverwritten},
          {"Q/over older.bin"},
          {"Q/later one.bin", kUnlocated}}},
    };
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KV_ASSERT_MADE(kvtest::MakeFatImage(image, 16, "-s 1"));
        const kvtest::Mtools mt(image);
        KV_ASSERT_MADE(mt("mmd", "::P ::Q"));
        std::map<std::string, std::vector<uint8_t>> bytes;
        uint64_t seed = 1;
        for (const Step& s : c.steps) {
            if (s.del) {
                KV_ASSERT_MADE(mt("mdel", Quote(std::string("::") + s.path)));
                continue;
            }
            bytes[s.path] = fatstick::Bytes(s.size, seed++);
            KV_ASSERT_MADE(CopyIn(mt, work.path(), s.path, bytes[s.path], s.time));
        }
        ExpectOutcomes(Outcomes(image, work / "out", bytes), c.want);
    }
}

// FAT32 entries whose high words were cleared keep only the low word of
// their first cluster, which may point inside an older deleted file that is
// still intact. Laid out on one 40 MiB volume (mtools allocates forward, so
// fillers put each file where the case wants it): "over a" and "over b",
// written later, lie at 0x10000 clusters past a point inside "intact a" and
// "intact b", their own starts since taken by living files. "over a"
// follows a living neighbour: its start is known, and in use. "over b" is
// alone in its folder, and its run from the low word would cover the clean
// last sector of "intact b": the low word is not its start. Both get no
// data, and the intact files come back recovered. "whole sectors" (40,960
// bytes: where its end falls cannot tell a start) has its low word inside
// "first data", whose own start a living file took; its own start, right
// after its living neighbour, is free and holds it: it comes back exact, not
// with the other file's bytes.
TEST(DeletedOrder, ALowWordThatOnlyHoldsDataNeitherCutsAnIntactFileNorStandsForItsFilesStart)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mshowfat", "mdir", "minfo"}));
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 40, "-F 32"));
    const kvtest::Mtools mt(image);
    KV_ASSERT_MADE(mt("mmd", "::P ::Q ::R"));
    std::map<std::string, std::vector<uint8_t>> bytes;
    uint64_t seed = 1;
    // The clusters of path (a file or a folder), in file order.
    auto where = [&](const std::string& path) {
        std::string text;
        EXPECT_EQ(fatstick::Mtools(image, "mshowfat", Quote("::/" + path), &text), "");
        std::map<std::string, std::vector<uint32_t>> found;
        fatstick::ReadShowfat(text, found);
        EXPECT_FALSE(found[path].empty()) << path << " not found:\n" << text;
        return found[path].empty() ? std::vector<uint32_t>{0} : found[path];
    };
    // Copies a file of that size, which must start at cluster `at` (0: anywhere).
    auto copy = [&](const std::string& path, uint64_t size, int time, uint32_t at = 0) {
        bytes[path] = fatstick::Bytes(size, seed++);
        KV_ASSERT_MADE(CopyIn(mt, work.path(), path, bytes[path], time));
        if (at != 0) {
            ASSERT_EQ(where(path).front(), at) << path;
        }
    };
    // A living file from the cluster after the last one allocated (a
    // folder may have grown after the file before) up to `to`.
    auto filler = [&](const std::string& path, uint32_t to, int time) {
        const kvtest::CmdResult r = kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + Quote(image.string()));
        const size_t at = r.output.find("last allocated cluster=");
        ASSERT_NE(at, std::string::npos) << r.output;
        const uint32_t from = uint32_t(std::stoul(r.output.substr(at + 23))) + 1;
        ASSERT_LT(from, to);
        copy(path, uint64_t(to - from) * 512, time, from);
    };
    copy("P/intact a.bin", 20000, 0);
    copy("P/first data.bin", 100000, 0);
    copy("P/intact b.bin", 20000, 0);
    const uint32_t a = where("P/intact a.bin").front(), d = where("P/first data.bin").front(),
                   b = where("P/intact b.bin").front();
    ASSERT_EQ(where("P/intact a.bin").size(), 40u) << "clusters of 512 bytes";
    const uint32_t overA = 0x10000 + a + 10, wholeSectors = 0x10000 + d + 104, overB = 0x10000 + b + 18;
    filler("P/filler 1.bin", overA, 0);
    copy("P/over a.bin", 8000, 2, overA);
    filler("P/filler 2.bin", wholeSectors, 2);
    copy("P/whole sectors.bin", 40960, 2, wholeSectors);
    filler("P/filler 3.bin", overB, 2);
    copy("R/over b.bin", 30000, 2, overB);
    KV_STOP_IF_NOT_MADE();
    copy("Q/rest.bin", FreeBytes(image), 2);
    // The volume is full: living files take the starts of the deleted ones.
    KV_ASSERT_MADE(mt("mdel", Quote("::/P/over a.bin") + " " + Quote("::/R/over b.bin")));
    copy("Q/living 1.bin", 8000, 4, overA);
    copy("Q/living 2.bin", 30000, 4, overB);
    KV_ASSERT_MADE(mt("mdel", Quote("::/P/first data.bin")));
    copy("Q/living 3.bin", 20000, 6, d);
    KV_STOP_IF_NOT_MADE();
    KV_ASSERT_MADE(mt("mdel", Quote("::/P/whole sectors.bin") + " " + Quote("::/P/intact a.bin") + " " +
                                  Quote("::/P/intact b.bin")));
    fatstick::Stick folders;
    folders.dirClusters = where("P");
    folders.dirClusters.push_back(where("R").front());
    {
        uint8_t boot[512] = {};
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot), 512);
        uint32_t fatSectors = 0;
        std::memcpy(&fatSectors, boot + 36, 4);
        folders.spc = boot[13];
        folders.dataStart = (uint32_t(boot[14]) | uint32_t(boot[15]) << 8) + uint64_t(boot[16]) * fatSectors;
    }
    fatstick::ClearDeletedHighWords(image, folders);
    ExpectOutcomes(Outcomes(image, work / "out", bytes), {{"P/intact a.bin"},
                                                          {"P/intact b.bin"},
                                                          {"P/whole sectors.bin"},
                                                          {"P/over a.bin", kNotLocated, true},
                                                          {"R/over b.bin", kNotLocated, true},
                                                          {"P/first data.bin", kNotLocated, true}});
}

// A file written when the free space left was a gap at the volume's end
// and an older deleted file's hole at its start: mcopy fills the gap and
// goes on from the start, over the older file. Both deleted, the later
// one's run as its entry gives it runs off the end: it went on where a
// driver puts it, at the first free clusters from the start, so the older
// file is written over; nothing written after it shows that nothing there
// was still in the way, so the later one is not known whole.
TEST(DeletedOrder, AFileThatRanOffTheVolumesEndWentOnFromItsStart)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir"}));
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 40, "-F 32"));
    const kvtest::Mtools mt(image);
    KV_ASSERT_MADE(mt("mmd", "::P ::Q"));
    std::map<std::string, std::vector<uint8_t>> bytes;
    bytes["P/older one.bin"] = fatstick::Bytes(40000, 1);
    KV_ASSERT_MADE(CopyIn(mt, work.path(), "P/older one.bin", bytes["P/older one.bin"], 0));
    const uint64_t free = FreeBytes(image);
    constexpr uint64_t kGap = 20 * 512;
    ASSERT_GT(free, kGap);
    KV_ASSERT_MADE(CopyIn(mt, work.path(), "P/living.bin", fatstick::Bytes(free - kGap, 2), 0));
    KV_ASSERT_MADE(mt("mdel", Quote("::/P/older one.bin")));
    bytes["Q/later one.bin"] = fatstick::Bytes(kGap + 40400, 3); // over the older one's last sector
    KV_ASSERT_MADE(CopyIn(mt, work.path(), "Q/later one.bin", bytes["Q/later one.bin"], 2));
    KV_ASSERT_MADE(mt("mdel", Quote("::/Q/later one.bin")));
    ExpectOutcomes(Outcomes(image, work / "out", bytes),
                   {{"P/older one.bin", kOverwritten}, {"Q/later one.bin", "its data after 10 KB could not be located"}});
}

// The clusters of every file below the folders given ("::/P/*"), by path.
std::map<std::string, std::vector<uint32_t>> Where(const fs::path& image, const std::string& folders)
{
    std::string text;
    EXPECT_EQ(fatstick::Mtools(image, "mshowfat", folders, &text), "");
    std::map<std::string, std::vector<uint32_t>> found;
    fatstick::ReadShowfat(text, found);
    return found;
}

std::vector<uint32_t> Clusters(uint32_t first, uint32_t count)
{
    std::vector<uint32_t> out(count);
    for (uint32_t k = 0; k < count; ++k)
        out[k] = first + k;
    return out;
}

// A file written when the free space left was a gap at the volume's end
// and the holes of older deleted files at its start: mcopy fills the gap
// and goes on over the first free clusters from the start. There its
// wrapped part holds what it covers, as its first part does: the older file
// it wrote over in its first part only (its last sector still its own), and
// a neighbour whose start alone it covers, are written over, also where an
// older file's hole further on was free too; a file beside them and the
// file further on come back exact. The later one comes back exact, read
// from there, where the next file written starts right after its part (it
// went round nothing still there); else that part is not known to be its
// own.
TEST(DeletedOrder, ARunThatRanOffTheVolumesEndHoldsWhatItsWrappedPartCovers)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    struct Shape {
        const char* what;
        uint32_t neighbour; // bytes, 0: none
        uint32_t wrapped;   // bytes of the later file past the gap
        uint32_t further = 0; // bytes of an older file further on, deleted too
        bool next = false;    // a living file written right after it
    };
    const Shape shapes[] = {
        {"over an older file's first part", 0, 19400},
        {"over an older file whole and its neighbour's start", 100000, 50000},
        {"over an older file's first part, free clusters further on", 0, 10000, 30000},
        {"... and the next file written right after it", 0, 10000, 30000, true},
    };
    constexpr uint32_t kGap = 80; // clusters of 512 bytes
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        KV_ASSERT_MADE(kvtest::MakeFatImage(image, 40, "-F 32 -s 1"));
        const kvtest::Mtools mt(image);
        KV_ASSERT_MADE(mt("mmd", "::P ::Q"));
        std::map<std::string, std::vector<uint8_t>> bytes;
        auto copy = [&](const std::string& path, uint64_t size, int time) {
            bytes[path] = fatstick::Bytes(size, bytes.size() + 1);
            return CopyIn(mt, work.path(), path, bytes[path], time);
        };
        KV_ASSERT_MADE(copy("P/older one.bin", 20000, 0));
        if (shape.neighbour != 0)
            KV_ASSERT_MADE(copy("P/neighbour.bin", shape.neighbour, 0));
        KV_ASSERT_MADE(copy("P/a file beside.bin", 3000, 0));
        if (shape.further != 0)
            KV_ASSERT_MADE(copy("P/further on.bin", shape.further, 0));
        const uint64_t free = FreeBytes(image);
        ASSERT_GT(free, kGap * 512);
        KV_ASSERT_MADE(CopyIn(mt, work.path(), "Q/living.bin", fatstick::Bytes(free - kGap * 512, 99), 0));
        const uint32_t older = Where(image, "::/P/*")["P/older one.bin"].front();
        const uint32_t last = Where(image, "::/Q/*")["Q/living.bin"].back();
        KV_ASSERT_MADE(mt("mdel", Quote("::/P/older one.bin")));
        if (shape.neighbour != 0)
            KV_ASSERT_MADE(mt("mdel", Quote("::/P/neighbour.bin")));
        if (shape.further != 0)
            KV_ASSERT_MADE(mt("mdel", Quote("::/P/further on.bin")));
        KV_ASSERT_MADE(copy("Q/later one.bin", kGap * 512 + shape.wrapped, 2));
        {
            std::vector<uint32_t> want = Clusters(last + 1, kGap);
            for (uint32_t c : Clusters(older, (shape.wrapped + 511) / 512))
                want.push_back(c);
            ASSERT_EQ(Where(image, "::/Q/*")["Q/later one.bin"], want) << "the gap, then the older file's clusters";
        }
        if (shape.next)
            KV_ASSERT_MADE(CopyIn(mt, work.path(), "Q/next.bin", fatstick::Bytes(2000, 98), 2));
        KV_ASSERT_MADE(mt("mdel", Quote("::/Q/later one.bin") + " " + Quote("::/P/a file beside.bin")));
        std::vector<Want> want = {{"P/older one.bin", kOverwritten},
                                  {"P/a file beside.bin"},
                                  {"Q/later one.bin", shape.next ? nullptr : "its data after 40 KB could not be located"}};
        if (shape.neighbour != 0)
            want.push_back({"P/neighbour.bin", kOverwritten});
        if (shape.further != 0)
            want.push_back({"P/further on.bin"});
        ExpectOutcomes(Outcomes(image, work / "out", bytes), want);
    }
}

// Files written in turn into the holes of a fragmented volume, the free
// space used up so that mcopy goes on from the volume's start: the older one
// in the holes between living files, then, some of those deleted, a later
// one (and a third) in their places and on in the next free clusters, so
// that their runs interleave. Nothing shows the older one gone when the
// later ones were written: none is called recovered, since each run as its
// entry gives it holds another's pieces. A later file written at an older
// deleted file's first cluster, and a pair written apart, come back exact.
// The hole makers' deleted entries are taken by empty files, as a folder
// used since is.
TEST(DeletedOrder, FilesWrittenInTurnIntoTheHolesOfAFragmentedVolumeAreNotRecoveredWithEachOthersPieces)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    constexpr const char* kBeside = "its data may lie between the pieces of another deleted file";
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    for (const bool third : {false, true}) {
        SCOPED_TRACE(third ? "three files" : "two files");
        KV_ASSERT_MADE(kvtest::MakeFatImage(image, 40, "-F 32 -s 1"));
        const kvtest::Mtools mt(image);
        KV_ASSERT_MADE(mt("mmd", "::Q ::W ::H ::R"));
        std::map<std::string, std::vector<uint8_t>> bytes;
        auto copy = [&](const std::string& path, uint64_t size, int time) {
            bytes[path] = fatstick::Bytes(size, bytes.size() + 1);
            return CopyIn(mt, work.path(), path, bytes[path], time);
        };
        auto del = [&](std::initializer_list<const char*> paths) {
            std::string args;
            for (const char* p : paths)
                args += " " + Quote(std::string("::/") + p);
            return mt("mdel", args);
        };
        // Holes of 40 clusters (A) between living files of 10 (B).
        KV_ASSERT_MADE(copy("Q/d older.bin", 20000, 0));
        KV_ASSERT_MADE(copy("Q/x1 apart.bin", 10000, 0));
        for (const char* h : {"H/A1.BIN", "H/B1.BIN", "H/A2.BIN", "H/B2.BIN", "H/A3.BIN", "H/B3.BIN", "H/A4.BIN"})
            KV_ASSERT_MADE(copy(h, h[2] == 'A' ? 20000 : 5000, 0));
        KV_ASSERT_MADE(copy("H/Z.BIN", 10000, 0));
        KV_ASSERT_MADE(CopyIn(mt, work.path(), "R/living.bin", fatstick::Bytes(FreeBytes(image), 99), 0));
        auto at = Where(image, "::/Q/* ::/H/*");
        KV_ASSERT_MADE(del({"Q/d older.bin"}));
        KV_ASSERT_MADE(copy("W/n newer.bin", 19990, 2));
        KV_ASSERT_MADE(del({"H/A1.BIN", "H/A2.BIN", "H/A3.BIN"}));
        KV_ASSERT_MADE(copy("W/o older.bin", 61000, 4));
        KV_ASSERT_MADE(del({"H/Z.BIN"}));
        KV_ASSERT_MADE(copy("W/x2 apart.bin", 9900, 6));
        KV_ASSERT_MADE(del({"H/B1.BIN", "H/B2.BIN"}));
        KV_ASSERT_MADE(copy("W/l later.bin", 7500, 8));
        if (third) {
            KV_ASSERT_MADE(del({"H/B3.BIN"}));
            KV_ASSERT_MADE(copy("W/m latest.bin", 7400, 10));
        }
        {
            auto now = Where(image, "::/W/*");
            auto join = [](std::initializer_list<std::vector<uint32_t>> parts) {
                std::vector<uint32_t> out;
                for (const auto& p : parts)
                    out.insert(out.end(), p.begin(), p.end());
                return out;
            };
            const std::vector<uint32_t>& b2 = at["H/B2.BIN"];
            ASSERT_EQ(b2.size(), 10u);
            const std::pair<const char*, std::vector<uint32_t>> laid[] = {
                {"W/n newer.bin", at["Q/d older.bin"]},
                {"W/o older.bin", join({at["H/A1.BIN"], at["H/A2.BIN"], at["H/A3.BIN"]})},
                {"W/x2 apart.bin", at["H/Z.BIN"]},
                {"W/l later.bin", join({at["H/B1.BIN"], {b2.begin(), b2.begin() + 5}})},
                {"W/m latest.bin", third ? join({{b2.begin() + 5, b2.end()}, at["H/B3.BIN"]}) : std::vector<uint32_t>{}},
            };
            for (const auto& [path, clusters] : laid)
                ASSERT_EQ(now[path], clusters) << path << " does not lie as the case wants";
        }
        KV_ASSERT_MADE(del({"W/n newer.bin", "W/o older.bin", "W/l later.bin", "Q/x1 apart.bin", "W/x2 apart.bin"}));
        if (third)
            KV_ASSERT_MADE(del({"W/m latest.bin"}));
        for (int k = 0; k < (third ? 7 : 6); ++k)
            KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/Y" + std::to_string(k) + ".BIN", {}, 12));
        for (const char* h : {"H/A1.BIN", "H/B1.BIN", "H/A2.BIN", "H/B2.BIN", "H/A3.BIN", "H/B3.BIN", "H/A4.BIN", "H/Z.BIN"})
            bytes.erase(h);
        std::vector<Want> want = {{"Q/d older.bin", kOverwritten},
                                  {"W/n newer.bin"},
                                  {"Q/x1 apart.bin"},
                                  {"W/x2 apart.bin"},
                                  {"W/o older.bin", "its data after 20 KB could not be located"},
                                  {"W/l later.bin", kBeside}};
        if (third)
            want.push_back({"W/m latest.bin", kBeside});
        ExpectOutcomes(Outcomes(image, work / "out", bytes), want);
    }
}

// Files written side by side take turns in the free clusters, so their runs
// interleave. Made with mtools: the volume filled with chunks of filler
// files in turn and a living file, then the fillers of one file deleted and
// the file copied into their holes, one file after another, all with one
// time. mcopy starts from the volume's start on FAT16 and from its last
// cluster on FAT32 (so the fillers lie in the other order there), and each
// file but the first starts inside another's run as its entry gives it.
// The fillers' deleted entries are taken by empty files, as a folder used
// since is.
struct SideBySide {
    fs::path image;
    std::map<std::string, std::vector<uint8_t>> bytes;
    std::map<std::string, std::vector<uint32_t>> where; // of the side-by-side files, as written
};

// A side-by-side file: its name below W, the time it is copied at, the
// clusters it takes a turn, and the bytes its last cluster leaves unused.
struct SideFile {
    std::string name;
    int time;
    uint32_t chunk = 4;
    uint32_t slack = 0;
};

kvtest::Made WriteSideBySide(const fs::path& work, SideBySide& out, const std::string& mkfs, uint64_t mib,
                             uint32_t clusterBytes, bool fromStart, const std::vector<SideFile>& files)
{
    constexpr uint32_t kChunks = 6; // turns
    out.image = work / "side.img";
    out.bytes.clear();
    if (const kvtest::Made m = kvtest::MakeFatImage(out.image, mib, mkfs); !m.ok())
        return m;
    const kvtest::Mtools mt(out.image);
    if (const kvtest::Made m = mt("mmd", "::H ::W ::R"); !m.ok())
        return m;
    auto filler = [](size_t j, uint32_t i) { return "H/F" + std::to_string(j) + "_" + std::to_string(i) + ".BIN"; };
    for (uint32_t i = 0; i < kChunks; ++i)
        for (size_t k = 0; k < files.size(); ++k) {
            const size_t j = fromStart ? k : files.size() - 1 - k;
            if (const kvtest::Made m =
                    CopyIn(mt, work, filler(j, i), fatstick::Bytes(files[j].chunk * clusterBytes, 90 + k), 0);
                !m.ok())
                return m;
        }
    if (const kvtest::Made m = CopyIn(mt, work, "R/LIVING.BIN", fatstick::Bytes(FreeBytes(out.image), 99), 0); !m.ok())
        return m;
    for (size_t j = 0; j < files.size(); ++j) {
        std::string holes;
        for (uint32_t i = 0; i < kChunks; ++i)
            holes += " " + Quote("::/" + filler(j, i));
        if (const kvtest::Made m = mt("mdel", holes); !m.ok())
            return m;
        const std::string path = "W/" + files[j].name;
        out.bytes[path] = fatstick::Bytes(kChunks * files[j].chunk * clusterBytes - files[j].slack, j + 1);
        if (const kvtest::Made m = CopyIn(mt, work, path, out.bytes[path], files[j].time); !m.ok())
            return m;
    }
    out.where = Where(out.image, "::/W/*");
    return {};
}

// Moves the creation and modification times of the file entry whose first
// cluster's low word and size are given to `created` and `modified` seconds
// after the creation time it holds.
kvtest::Made SetEntryTimes(const fs::path& image, uint32_t first, uint64_t size, int created, int modified)
{
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<uint8_t> block(1 << 20);
    uint8_t e[32] = {};
    std::streamoff at = -1;
    for (std::streamoff from = 0; at < 0; from += std::streamoff(block.size())) {
        file.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
        const size_t got = size_t(file.gcount());
        if (got < 32)
            break;
        for (size_t k = 0; k + 32 <= got && at < 0; k += 32)
            if (block[k] != 0xE5 && block[k + 11] == 0x20 && kv::ReadLe16(block, k + 26) == (first & 0xFFFF) &&
                kv::ReadLe32(block, k + 28) == size) {
                std::memcpy(e, &block[k], 32);
                at = from + std::streamoff(k);
            }
    }
    if (at < 0)
        return {"", "no entry of first cluster " + std::to_string(first) + " and " + std::to_string(size) + " bytes"};
    const uint32_t time = kv::ReadLe16(e, 14), date = kv::ReadLe16(e, 16);
    tm base{};
    base.tm_year = int(date >> 9) + 80;
    base.tm_mon = int(date >> 5 & 15) - 1;
    base.tm_mday = int(date & 31);
    base.tm_hour = int(time >> 11);
    base.tm_min = int(time >> 5 & 63);
    base.tm_sec = int(time & 31) * 2;
    const time_t from = timegm(&base);
    auto put = [&](size_t at, int seconds) {
        const time_t t = from + seconds;
        tm f{};
        gmtime_r(&t, &f);
        kv::PutLe16(e, at, uint16_t(f.tm_hour << 11 | f.tm_min << 5 | f.tm_sec / 2));
        kv::PutLe16(e, at + 2, uint16_t((f.tm_year - 80) << 9 | (f.tm_mon + 1) << 5 | f.tm_mday));
    };
    put(14, created);
    put(22, modified);
    file.clear();
    file.seekp(at);
    if (!file.write(reinterpret_cast<const char*>(e), 32))
        return {"", "cannot write the entry at " + std::to_string(at) + " of " + image.string()};
    return {};
}

// Deletes files and lets empty files take the fillers' entries.
kvtest::Made DeleteSideBySide(const fs::path& work, const SideBySide& side, const std::vector<std::string>& files)
{
    const kvtest::Mtools mt(side.image);
    std::string paths;
    for (const std::string& path : files)
        paths += " " + Quote("::/" + path);
    if (const kvtest::Made m = mt("mdel", paths); !m.ok())
        return m;
    for (int k = 0; k < 6 * 3; ++k)
        if (const kvtest::Made m = CopyIn(mt, work, "H/Y" + std::to_string(k) + ".BIN", {}, 12); !m.ok())
            return m;
    return {};
}

TEST(DeletedOrder, FilesWrittenSideBySideAtOneTimeAreNotRecoveredWithEachOthersBytes)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    struct Row {
        const char* mkfs;
        uint64_t mib;
        uint32_t clusterBytes;
        bool fat16;
        int files;
    };
    const Row rows[] = {
        {"-F 32 -s 1", 80, 512, false, 2},   {"-F 32 -s 2", 80, 1024, false, 3}, {"-F 16 -s 4", 40, 2048, true, 2},
        {"-F 16 -s 16", 40, 8192, true, 3}, {"-F 16 -s 64", 136, 32768, true, 2},
    };
    const kvtest::TempDir work("order");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mkfs) + ", " + std::to_string(row.files) + " files");
        std::vector<SideFile> files;
        for (int j = 0; j < row.files; ++j)
            files.push_back({"side " + std::to_string(j) + ".bin", 2});
        SideBySide side;
        KV_ASSERT_MADE(WriteSideBySide(work.path(), side, row.mkfs, row.mib, row.clusterBytes, row.fat16, files));
        // Each file written after the first interleaves with one before it.
        for (size_t j = 1; j < files.size(); ++j) {
            const std::vector<uint32_t>& a = side.where["W/" + files[j - 1].name];
            const std::vector<uint32_t>& b = side.where["W/" + files[j].name];
            ASSERT_FALSE(a.empty() || b.empty());
            const uint32_t first = std::min(a.front(), b.front()), second = std::max(a.front(), b.front());
            ASSERT_LT(second, first + a.size()) << "the files do not interleave";
            ASSERT_GT(std::max(a.back(), b.back()), second + a.size()) << "the files do not interleave";
        }
        std::vector<std::string> written;
        for (const auto& [path, bytes] : side.bytes)
            written.push_back(path);
        KV_ASSERT_MADE(DeleteSideBySide(work.path(), side, written));
        const std::map<std::string, std::string> got = Outcomes(side.image, work / "out", side.bytes);
        for (const auto& [path, bytes] : side.bytes) {
            const auto it = got.find(path);
            ASSERT_NE(it, got.end()) << path << " not listed";
            EXPECT_EQ(it->second.substr(0, 10), "not-whole:") << path << ": " << it->second;
        }
        EXPECT_EQ(got.size(), side.bytes.size());
    }
}

// Two files written at once (two writers) take turns in the free clusters,
// and the one begun first may end last: created at t and changed at t + 6 s,
// while the other was written from t + 2 s to t + 4 s. Their writings
// overlap, so the times do not order them: neither is recovered with the
// other's bytes, at any cluster size, in whole sectors or not, and where the
// first is small beside a big one.
TEST(DeletedOrder, FilesWrittenAtOnceAreNotOrderedWhereTheOneBegunFirstEndedLast)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    constexpr const char* kBeside = "its data may lie between the pieces of another deleted file";
    struct Row {
        const char* mkfs;
        uint64_t mib;
        uint32_t clusterBytes;
        bool fat16;
        uint32_t firstChunk, otherChunk; // clusters a turn
        uint32_t slack;                  // bytes their last clusters leave unused
        int otherModified = 4; // below its creation: a copy that kept its source's time
        bool firstBehind = false; // the one begun first starts inside the other's run
    };
    const Row rows[] = {
        {"-F 32 -s 1", 80, 512, false, 4, 4, 0},    {"-F 32 -s 8", 260, 4096, false, 4, 4, 700},
        {"-F 16 -s 64", 136, 32768, true, 4, 4, 0}, {"-F 16 -s 4", 40, 2048, true, 4, 4, 1000},
        {"-F 32 -s 1", 80, 512, false, 1, 4, 100},  {"-F 16 -s 16", 40, 8192, true, 1, 4, 0},
        // Pieces of tens of clusters, as two programs writing at once lay
        // them down; the one begun first ahead of the other in each turn or
        // behind it (the other's run as its entry gives it meets its start).
        {"-F 32 -s 1", 80, 512, false, 16, 16, 0},
        {"-F 16 -s 1", 16, 512, true, 32, 8, 0},
        {"-F 32 -s 1", 80, 512, false, 16, 16, 0, 4, true},
        {"-F 32 -s 8", 260, 4096, false, 8, 32, 700, 4, true},
        {"-F 16 -s 1", 16, 512, true, 32, 8, 0, 4, true},
        {"-F 16 -s 64", 136, 32768, true, 16, 16, 0, 4, true},
        {"-F 32 -s 1", 80, 512, false, 8, 8, 0, -100, true},
    };
    const kvtest::TempDir work("order");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mkfs) + ", clusters a turn " + std::to_string(row.firstChunk) + "/" +
                     std::to_string(row.otherChunk) + ", slack " + std::to_string(row.slack) +
                     (row.otherModified < 0 ? ", the other changed before" : "") +
                     (row.firstBehind ? ", the one begun first behind" : ""));
        // mcopy takes the holes from the volume's start on FAT16, and on
        // from its last cluster on FAT32: the file whose chunk comes first
        // in each turn is the first of the list there, the last here.
        const SideFile first{"begun first.bin", 0, row.firstChunk, row.slack},
            other{"begun later.bin", 0, row.otherChunk, row.slack};
        SideBySide side;
        KV_ASSERT_MADE(WriteSideBySide(work.path(), side, row.mkfs, row.mib, row.clusterBytes, row.fat16,
                                       row.fat16 != row.firstBehind ? std::vector<SideFile>{first, other}
                                                                    : std::vector<SideFile>{other, first}));
        const std::vector<uint32_t>& a = side.where["W/begun first.bin"];
        const std::vector<uint32_t>& b = side.where["W/begun later.bin"];
        ASSERT_FALSE(a.empty() || b.empty());
        const std::vector<uint32_t>&ahead = row.firstBehind ? b : a, &behind = row.firstBehind ? a : b;
        ASSERT_LT(ahead.front(), behind.front());
        ASSERT_LT(behind.front(), ahead.front() + ahead.size()) << "one does not start inside the other's run";
        ASSERT_GT(behind.back(), behind.front() + behind.size() - 1) << "one has no piece inside the other's run";
        KV_ASSERT_MADE(SetEntryTimes(side.image, a.front(), side.bytes["W/begun first.bin"].size(), 0, 6));
        KV_ASSERT_MADE(
            SetEntryTimes(side.image, b.front(), side.bytes["W/begun later.bin"].size(), 2, row.otherModified));
        KV_ASSERT_MADE(DeleteSideBySide(work.path(), side, {"W/begun first.bin", "W/begun later.bin"}));
        // Of the one begun first only its first cluster is certain. With
        // long turns of its own ahead on FAT16 it is told overwritten in
        // part instead: not whole all the same, and no other file's bytes.
        const bool overRun = row.fat16 && !row.firstBehind && row.firstChunk > row.otherChunk;
        ExpectOutcomes(Outcomes(side.image, work / "out", side.bytes),
                       {{"W/begun first.bin", overRun ? kOwnOrNone : kUnlocated},
                        {"W/begun later.bin", row.firstBehind ? kOwnOrNone : kBeside}});
    }
}

// An older file in the holes between fillers, then a later file created in
// its turns; the older one deleted, a newer file at its first cluster, then
// the later file changed in place (its modification time set past the
// newer file's, as an edit in place or an append into its last cluster's
// slack sets it): its clusters were taken before the older one was gone,
// and it is not recovered with the older one's bytes.
TEST(DeletedOrder, AFileChangedAfterTheFileAtAnOlderOnesStartIsOrderedByItsCreation)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    constexpr const char* kBeside = "its data may lie between the pieces of another deleted file";
    const kvtest::TempDir work("order");
    {
        SideBySide side;
        KV_ASSERT_MADE(WriteSideBySide(work.path(), side, "-F 16 -s 4", 40, 2048, true,
                                       {{"older one.bin", 2}, {"later one.bin", 4}}));
        const kvtest::Mtools mt(side.image);
        KV_ASSERT_MADE(mt("mdel", Quote("::/W/older one.bin")));
        side.bytes["R/newer one.bin"] = fatstick::Bytes(2048, 7);
        KV_ASSERT_MADE(CopyIn(mt, work.path(), "R/newer one.bin", side.bytes["R/newer one.bin"], 6));
        ASSERT_EQ(Where(side.image, "::/R/*")["R/newer one.bin"].front(), side.where["W/older one.bin"].front());
        // The later file modified 6 s after its creation, past the newer file.
        KV_ASSERT_MADE(SetEntryTimes(side.image, side.where["W/later one.bin"].front(),
                                     side.bytes["W/later one.bin"].size(), 0, 6));
        KV_ASSERT_MADE(DeleteSideBySide(work.path(), side, {"W/later one.bin", "R/newer one.bin"}));
        ExpectOutcomes(Outcomes(side.image, work / "out", side.bytes),
                       {{"W/older one.bin", kOverwritten}, {"R/newer one.bin"}, {"W/later one.bin", kBeside}});
    }
}

// A file written when the free space left was a gap at the volume's end and
// the holes of two older deleted files at its start, a living file between
// them: the writer fills the gap and goes on over the first hole, past the
// living file, onto the second. That file, created before the later one and
// changed after it (an edited document, a long recording), held its
// clusters all the while: deleted since, it comes back exact, and the
// wrapped part lies past it, over the second hole's start. The later file
// comes back exact where the next file written starts right after it.
// Where that file lies in two pieces, round the second hole, its run as its
// entry gives it reaches into the second hole, where the wrapped part went:
// it holds only its first piece, and is not whole, also where the second
// hole's entry is gone (then only the next file's start shows where the
// part went). A run that did not wrap, written from the first hole's start,
// went round such a file the same way: the file comes back exact and the
// second hole's file is written over. Where it lay in three pieces, round a
// short second hole and a third one, a cut of its run as assumed inside its
// second piece lets the part end right before the next file as well as the
// part over the second hole does: the volume cannot tell which, so the later
// file is not whole and no file is recovered with another's bytes.
// mtools goes on from the last cluster it took on FAT32; on FAT16 it starts
// each run at the volume's start, so there two files take the holes and the
// run that writes the later file empties them first, after a small file at
// the gap's start.
TEST(DeletedOrder, AWrappedPartPassesOverAFileThatLivedThroughItsWriting)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    enum class Shape { kWhole, kInTwoPieces, kInTwoPiecesEntryGone, kNoWrap, kInThreePieces };
    constexpr uint32_t kHole = 30, kLived = 40, kOther = 60, kGap = 80, kWrapped = 50; // clusters
    constexpr uint32_t kPiece = kLived / 2; // the first piece of a file in two
    constexpr uint32_t kShort = 8, kPieces[] = {14, 13, 13}; // the second hole and pieces of a file in three
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    for (const Geometry& row : kGeometries)
        for (const Shape shape : {Shape::kWhole, Shape::kInTwoPieces, Shape::kInTwoPiecesEntryGone, Shape::kNoWrap,
                                  Shape::kInThreePieces})
            for (const bool next : {false, true}) {
                const bool wraps = shape != Shape::kNoWrap, entryGone = shape == Shape::kInTwoPiecesEntryGone;
                const bool twoPieces = shape == Shape::kInTwoPieces || entryGone;
                const bool three = shape == Shape::kInThreePieces, pieced = twoPieces || three;
                if (entryGone && !next)
                    continue; // nothing shows where the part went
                SCOPED_TRACE(std::string(row.mkfs) +
                             (three       ? ", the file it lived through in three pieces"
                              : twoPieces ? ", the file it lived through in two pieces"
                              : wraps     ? ""
                                          : ", a run round the file it lived through") +
                             (entryGone ? ", the second hole's entry gone" : "") +
                             (next ? ", the next file right after it" : ""));
                const uint32_t cluster = row.clusterBytes;
                const uint32_t small = row.fat16 && wraps ? 1 : 0; // the small file's clusters
                KV_ASSERT_MADE(kvtest::MakeFatImage(image, row.mib, row.mkfs));
                const kvtest::Mtools mt(image);
                KV_ASSERT_MADE(mt("mmd", "::P ::R ::H"));
                std::map<std::string, std::vector<uint8_t>> bytes;
                auto copy = [&](const std::string& path, uint32_t clusters, size_t seed) {
                    bytes[path] = fatstick::Bytes(clusters * cluster - 100, seed);
                    return CopyIn(mt, work.path(), path, bytes[path], 0);
                };
                // Empty files take the deleted entries of H.
                int empties = 0;
                auto takeEntries = [&](int count) {
                    for (int k = 0; k < count; ++k)
                        if (const kvtest::Made m =
                                CopyIn(mt, work.path(), "H/Y" + std::to_string(empties++) + ".BIN", {}, 0);
                            !m.ok())
                            return m;
                    return kvtest::Made{};
                };
                const std::string two = entryGone ? "H/hole two.bin" : "P/hole two.bin";
                KV_ASSERT_MADE(copy("P/hole one.bin", kHole, 1));
                if (three) {
                    // Placeholders for its pieces, round the second and third holes.
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X1.BIN", fatstick::Bytes(kPieces[0] * cluster, 91), 0));
                    KV_ASSERT_MADE(copy(two, kShort, 3));
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X2.BIN", fatstick::Bytes(kPieces[1] * cluster, 92), 0));
                    KV_ASSERT_MADE(copy("P/hole three.bin", kOther, 4));
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X3.BIN", fatstick::Bytes(kPieces[2] * cluster, 94), 0));
                } else if (twoPieces) {
                    // Placeholders for its pieces, round the second hole.
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X1.BIN", fatstick::Bytes(kPiece * cluster, 91), 0));
                    KV_ASSERT_MADE(copy(two, kOther, 3));
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X2.BIN", fatstick::Bytes(kPiece * cluster, 92), 0));
                } else {
                    KV_ASSERT_MADE(copy("P/lived through.bin", kLived, 2));
                    KV_ASSERT_MADE(copy(two, kOther, 3));
                }
                const uint32_t gap = wraps ? kGap + small : 0;
                KV_ASSERT_MADE(
                    CopyIn(mt, work.path(), "R/living.bin", fatstick::Bytes(FreeBytes(image) - gap * cluster, 99), 0));
                const uint32_t last = Where(image, "::/R/*")["R/living.bin"].back();
                if (pieced) {
                    // The gap plugged, the file goes round the holes' files.
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "R/GAP.BIN", fatstick::Bytes(gap * cluster, 93), 0));
                    KV_ASSERT_MADE(mt("mdel", Quote("::/H/X1.BIN") + " " + Quote("::/H/X2.BIN") +
                                                  (three ? " " + Quote("::/H/X3.BIN") : "")));
                    KV_ASSERT_MADE(copy("P/lived through.bin", kLived, 2));
                    KV_ASSERT_MADE(takeEntries(three ? 3 : 2));
                    KV_ASSERT_MADE(mt("mdel", Quote("::/R/GAP.BIN")));
                }
                auto at = Where(image, "::/P/* ::/H/*");
                const std::vector<uint32_t>&one = at["P/hole one.bin"], &other = at[two],
                                         &third = at["P/hole three.bin"];
                if (twoPieces) {
                    std::vector<uint32_t> want = Clusters(one.back() + 1, kPiece);
                    for (uint32_t c : Clusters(other.back() + 1, kPiece))
                        want.push_back(c);
                    ASSERT_EQ(at["P/lived through.bin"], want) << "round the second hole's file";
                }
                if (three) {
                    ASSERT_EQ(other.size(), kShort);
                    ASSERT_EQ(third.size(), kOther);
                    std::vector<uint32_t> want = Clusters(one.back() + 1, kPieces[0]);
                    for (uint32_t c : Clusters(other.back() + 1, kPieces[1]))
                        want.push_back(c);
                    for (uint32_t c : Clusters(third.back() + 1, kPieces[2]))
                        want.push_back(c);
                    ASSERT_EQ(at["P/lived through.bin"], want) << "round the second and third holes' files";
                }
                KV_ASSERT_MADE(mt("mdel", Quote("::/P/hole one.bin") + " " + Quote("::/" + two) +
                                              (three ? " " + Quote("::/P/hole three.bin") : "")));
                if (entryGone)
                    KV_ASSERT_MADE(takeEntries(3));
                std::vector<Copied> run;
                if (small) {
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "R/PLUG1.BIN", fatstick::Bytes(kHole * cluster, 97), 0));
                    KV_ASSERT_MADE(CopyIn(mt, work.path(), "R/PLUG2.BIN",
                                          fatstick::Bytes((three ? kShort : kOther) * cluster, 96), 0));
                    if (three)
                        KV_ASSERT_MADE(
                            CopyIn(mt, work.path(), "R/PLUG3.BIN", fatstick::Bytes(kOther * cluster, 89), 0));
                    auto plugs = Where(image, "::/R/*");
                    ASSERT_EQ(plugs["R/PLUG1.BIN"], one);
                    ASSERT_EQ(plugs["R/PLUG2.BIN"], other);
                    if (three) {
                        ASSERT_EQ(plugs["R/PLUG3.BIN"], third);
                    }
                    run = {{"SMALL.BIN", fatstick::Bytes(cluster, 95), 2}, {"PLUG1.BIN", {}, 2}, {"PLUG2.BIN", {}, 2}};
                    if (three)
                        run.push_back({"PLUG3.BIN", {}, 2});
                }
                bytes["R/later one.bin"] = fatstick::Bytes(((wraps ? kGap : 0) + kWrapped) * cluster - 100, 9);
                run.push_back({"later one.bin", bytes["R/later one.bin"], 2});
                if (next)
                    run.push_back({"next one.bin", fatstick::Bytes(2000, 98), 2});
                KV_ASSERT_MADE(CopyInOneRun(mt, work.path(), "R", run, "-o"));
                {
                    std::vector<uint32_t> want = wraps ? Clusters(last + 1 + small, kGap) : std::vector<uint32_t>{};
                    want.insert(want.end(), one.begin(), one.end());
                    if (three) {
                        want.insert(want.end(), other.begin(), other.end());
                        want.insert(want.end(), third.begin(), third.begin() + (kWrapped - kHole - kShort));
                    } else {
                        want.insert(want.end(), other.begin(), other.begin() + (kWrapped - kHole));
                    }
                    ASSERT_EQ(Where(image, "::/R/*")["R/later one.bin"], want)
                        << "the gap, the first hole, past the living file, the second hole's start";
                }
                // Created before the later file, changed after it.
                KV_ASSERT_MADE(SetEntryTimes(image, at["P/lived through.bin"].front(),
                                             bytes["P/lived through.bin"].size(), 0, 4));
                KV_ASSERT_MADE(mt("mdel", Quote("::/P/lived through.bin") + " " + Quote("::/R/later one.bin")));
                // A file in two pieces holds its first one only: its run as
                // its entry gives it ends in the wrapped part, or (where
                // nothing shows where that went) may.
                const char* lived = !twoPieces ? nullptr : next ? "its data after " : "";
                // Past the file it went round, a run that did not wrap is
                // not known to be its own.
                const char* later = next && wraps ? nullptr : kUnlocated;
                std::vector<Want> want = {
                    {"P/hole one.bin", kOverwritten}, {"P/lived through.bin", lived}, {"R/later one.bin", later}};
                // The second hole's file is not whole; where nothing shows
                // where the part went, why is not known either.
                if (three) {
                    // Its second piece or the second hole held the part.
                    want = {{"P/hole one.bin", kOverwritten},
                            {"P/lived through.bin", kOwnOrNone},
                            {"R/later one.bin", next ? kOwnOrNone : kUnlocated},
                            {"P/hole two.bin", kOwnOrNone},
                            {"P/hole three.bin", kOwnOrNone}};
                } else if (!entryGone) {
                    want.push_back({"P/hole two.bin", twoPieces && !next ? "" : kOverwritten});
                }
                ExpectOutcomes(Outcomes(image, work / "out", bytes), want);
            }
}

// A file written over an older deleted file's hole went round a file that
// lived through its writing (created before it, changed after: an edited
// document) and on over the start of a second older file's hole. Between
// the two, an older file still there then and deleted since: nothing keeps
// when it went, so the run may have taken its clusters as well as the
// second hole's. Where the next file written starts right after the run,
// that shows where it went: the file between comes back exact, the later
// one too. Where nothing shows it, the later file is not whole past what
// its entry shows, and no file comes back with another's bytes. The same
// where the file it went round lay in two pieces, round the second hole:
// its run as its entry gives it reaches into the hole, over the later
// file's bytes, so it is not recovered with them, also where the second
// hole's entry is gone (nothing but the bytes tells the hole was there).
// mtools goes on from the last cluster it took on FAT32 and starts each run
// at the volume's start on FAT16: with the volume full but for the holes,
// both take the holes in order.
TEST(DeletedOrder, ARunRoundAFileThatLivedThroughItsWritingIsPlacedOnlyWhereTheVolumeLeavesOneAccount)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mmd", "mdir", "mshowfat"}));
    enum class Shape {
        kOlderBetween, // the lived-through file whole, an older file past it
        kInTwoPieces,  // the lived-through file round the second hole
        kInTwoPiecesEntryGone, // ... and the second hole's entry taken since
    };
    constexpr uint32_t kHole = 30, kLived = 40, kBetween = 40, kSecond = 60, kOver = 25; // clusters
    constexpr uint32_t kPiece = kLived / 2;
    const kvtest::TempDir work("order");
    const fs::path image = work / "vol.img";
    auto one = [&](const Geometry& row, Shape shape, bool next) {
        const uint32_t cluster = row.clusterBytes;
        const bool between = shape == Shape::kOlderBetween, entryGone = shape == Shape::kInTwoPiecesEntryGone;
        const std::string two = entryGone ? "H/second hole.bin" : "P/second hole.bin";
        KV_ASSERT_MADE(kvtest::MakeFatImage(image, row.mib, row.mkfs));
        const kvtest::Mtools mt(image);
        KV_ASSERT_MADE(mt("mmd", "::P ::R ::H"));
        std::map<std::string, std::vector<uint8_t>> bytes;
        auto copy = [&](const std::string& path, uint32_t clusters, size_t seed) {
            bytes[path] = fatstick::Bytes(clusters * cluster - 100, seed);
            return CopyIn(mt, work.path(), path, bytes[path], 0);
        };
        KV_ASSERT_MADE(copy("P/first hole.bin", kHole, 1));
        if (between) {
            KV_ASSERT_MADE(copy("P/lived through.bin", kLived, 2));
            KV_ASSERT_MADE(copy("P/older between.bin", kBetween, 3));
            KV_ASSERT_MADE(copy("P/second hole.bin", kSecond, 4));
        } else {
            // Placeholders for its pieces, round the second hole.
            KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X1.BIN", fatstick::Bytes(kPiece * cluster, 91), 0));
            KV_ASSERT_MADE(copy(two, kSecond, 4));
            KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/X2.BIN", fatstick::Bytes(kPiece * cluster, 92), 0));
        }
        KV_ASSERT_MADE(CopyIn(mt, work.path(), "R/living.bin", fatstick::Bytes(FreeBytes(image), 99), 0));
        if (!between) {
            KV_ASSERT_MADE(mt("mdel", Quote("::/H/X1.BIN") + " " + Quote("::/H/X2.BIN")));
            KV_ASSERT_MADE(copy("P/lived through.bin", kLived, 2));
            // Empty files take the placeholders' deleted entries.
            for (int k = 0; k < 2; ++k)
                KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/Y" + std::to_string(k) + ".BIN", {}, 0));
        }
        auto at = Where(image, "::/P/* ::/H/*");
        const std::vector<uint32_t>&hole = at["P/first hole.bin"], &second = at[two];
        ASSERT_EQ(hole.size(), kHole);
        ASSERT_EQ(second, Clusters(second.front(), kSecond));
        if (between) {
            ASSERT_EQ(at["P/lived through.bin"], Clusters(hole.back() + 1, kLived));
            ASSERT_EQ(at["P/older between.bin"], Clusters(hole.back() + 1 + kLived, kBetween));
            ASSERT_EQ(second.front(), hole.back() + 1 + kLived + kBetween);
        } else {
            std::vector<uint32_t> want = Clusters(hole.back() + 1, kPiece);
            ASSERT_EQ(second.front(), hole.back() + 1 + kPiece);
            for (uint32_t c : Clusters(second.back() + 1, kPiece))
                want.push_back(c);
            ASSERT_EQ(at["P/lived through.bin"], want) << "round the second hole's file";
        }
        KV_ASSERT_MADE(mt("mdel", Quote("::/P/first hole.bin") + " " + Quote("::/" + two)));
        if (entryGone) {
            for (int k = 2; k < 5; ++k)
                KV_ASSERT_MADE(CopyIn(mt, work.path(), "H/Y" + std::to_string(k) + ".BIN", {}, 0));
            bytes.erase(two);
        }
        bytes["R/later one.bin"] = fatstick::Bytes((kHole + kOver) * cluster - 100, 9);
        std::vector<Copied> run = {{"later one.bin", bytes["R/later one.bin"], 2}};
        if (next)
            run.push_back({"next one.bin", fatstick::Bytes(2000, 98), 2});
        KV_ASSERT_MADE(CopyInOneRun(mt, work.path(), "R", run, "-o"));
        {
            auto now = Where(image, "::/R/*");
            std::vector<uint32_t> want = hole;
            for (uint32_t c : Clusters(second.front(), kOver))
                want.push_back(c);
            ASSERT_EQ(now["R/later one.bin"], want) << "the first hole, then round the living files";
            if (next) {
                ASSERT_EQ(now["R/next one.bin"].front(), second.front() + kOver);
            }
        }
        // Created before the later file, changed after it.
        KV_ASSERT_MADE(SetEntryTimes(image, at["P/lived through.bin"].front(), bytes["P/lived through.bin"].size(), 0,
                                     4));
        KV_ASSERT_MADE(mt("mdel", Quote("::/P/lived through.bin") + " " + Quote("::/R/later one.bin")));
        std::vector<Want> want = {{"P/first hole.bin", kOverwritten}};
        if (between) {
            KV_ASSERT_MADE(mt("mdel", Quote("::/P/older between.bin")));
            want.push_back({"P/lived through.bin"});
            want.push_back({"P/older between.bin", next ? nullptr : kOwnOrNone});
            // Without the next file the rest went over the older file
            // between or, that one still there, over the second hole: two
            // accounts fit, and both files depend on the choice.
            want.push_back({"P/second hole.bin", next ? kOverwritten : kOwnOrNone});
            // The check places its rest, but the copy reads the run its
            // entry gives (through the lived-through file).
            want.push_back({"R/later one.bin", next ? kOwnOrNone : kUnlocated});
        } else {
            want.push_back({"P/lived through.bin", kOwnOrNone});
            if (!entryGone)
                want.push_back({"P/second hole.bin", kOwnOrNone});
            want.push_back({"R/later one.bin", next ? kOwnOrNone : kUnlocated});
        }
        ExpectOutcomes(Outcomes(image, work / "out", bytes), want);
    };
    for (const Geometry& row : kGeometries)
        for (const Shape shape : {Shape::kOlderBetween, Shape::kInTwoPieces, Shape::kInTwoPiecesEntryGone})
            for (const bool next : {false, true}) {
                SCOPED_TRACE(std::string(row.mkfs) +
                             (shape == Shape::kOlderBetween ? ", an older file past the lived-through one"
                                                            : ", the lived-through file in two pieces") +
                             (shape == Shape::kInTwoPiecesEntryGone ? ", the second hole's entry gone" : "") +
                             (next ? ", the next file right after it" : ""));
                one(row, shape, next);
            }
}

// 80 MiB FAT32 sticks: 300 files of 1-400 KB copied into one folder, 120
// deleted, 150 more copied into a second folder (over the deleted files'
// clusters), 30 % of the living deleted; with the times of a copy at 20 MB/s,
// the deleted entries' high words kept, then cleared (their low words alone
// may point into another file's run, or hold data without being the file's
// start). The files whose run holds the start of another deleted file not
// written after them are counted apart: there the volume cannot tell.
TEST(DeletedOrder, SticksWithASecondFolderWrittenOverTheFirstsDeletedFiles)
{
    KV_ASSERT_MADE(kvtest::Need({"mkfs.fat", "mcopy", "mdel", "mshowfat"}));
    const kvtest::TempDir work("order");
    const fs::path image = work / "stick.img";
    churn::StickTally all;
    for (const uint32_t seed : {1u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        fatstick::Stick stick;
        ASSERT_EQ(fatstick::Make(image, work.path(),
                                 {.seed = seed, .folders = 1, .deleted = 120, .mib = 80, .mkfs = "-F 32", .reuse = 150,
                                  .reuseApart = true, .maxSize = 400 << 10},
                                 stick),
                  "");
        for (const bool cleared : {false, true}) {
            SCOPED_TRACE(cleared ? "high words cleared" : "high words kept");
            if (cleared)
                fatstick::ClearDeletedHighWords(image, stick);
            churn::StickTally t;
            KV_ASSERT_MADE(churn::JudgeStick(image, stick, work / "out", t));
            std::string faults;
            for (const std::string& f : t.faults)
                faults += "\n  " + f;
            EXPECT_GT(t.intactContiguous, 100u);
            EXPECT_EQ(t.decidedLost, 0u) << faults;
            EXPECT_EQ(t.wrongShown, 0u) << faults;
            all.Add(t);
        }
    }
    RecordProperty("intact_in_one_run", int(all.intactContiguous));
    RecordProperty("undecided", int(all.undecided));
    RecordProperty("undecided_not_recovered", int(all.undecidedFlagged));
    RecordProperty("recovered_with_other_bytes_not_shown", int(all.wrong - all.wrongShown));
}

} // namespace
