// Deleted FAT files written over the clusters of an older deleted file whose
// entry stays (in another folder, so mtools did not reuse its slot), then
// deleted themselves. Where the entries' times tell which came first, the
// newer file holds: it comes back byte for byte as recovered, and the older
// one is written over. Where the volume cannot tell (a newer run covering an
// older file's start: it went round that file, or over it) the newer file
// is not whole, and no file is called recovered with another's bytes where
// the volume shows it. Then sticks used the same way (support/FatStick.h).
#include <gtest/gtest.h>

#include <map>
#include <sys/time.h>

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
// whole with a reason beginning so.
struct Want {
    const char* path;
    const char* reason = nullptr; // nullptr: recovered, exact
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<Want> want;
};

constexpr const char* kOverwritten = "overwritten in part by another file";
constexpr const char* kUnlocated = "its data after";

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
            const fs::path src = work / fs::path(s.path).filename();
            bytes[s.path] = fatstick::Bytes(s.size, seed++);
            kvtest::WriteAll(src, bytes[s.path].data(), s.size);
            const timeval times[2] = {{1700000000 + s.time, 0}, {1700000000 + s.time, 0}};
            utimes(src.c_str(), times);
            KV_ASSERT_MADE(mt("mcopy", "-m " + Quote(src.string()) + " " + Quote(std::string("::") + s.path)));
            fs::remove(src);
        }
        const kvtest::CmdResult r = kvtest::Run(Quote(kvtest::ProbeBin()) + " recover " + Quote(image.string()) + " " +
                                                Quote((work / "out").string()) + " --deleted-only 2>/dev/null");
        ASSERT_LE(r.exitCode, 1) << r.output;
        std::map<std::string, std::string> got; // path: status, or the reason
        for (const std::string& line : kvtest::JsonLines(r.output)) {
            if (kvtest::JsonField(line, "type") != "recovered")
                continue;
            const std::string path = kvtest::JsonField(line, "path").substr(1);
            const std::string status = kvtest::JsonField(line, "status");
            const bool exact = status == "recovered" && bytes.count(path) &&
                               kvtest::ReadAll(work / "out" / kvtest::JsonField(line, "out")) == bytes[path];
            got[path] = status == "recovered" ? (exact ? "exact" : "recovered with other bytes")
                                              : status + ": " + kvtest::JsonField(line, "reason");
        }
        fs::remove_all(work / "out");
        for (const Want& w : c.want) {
            const std::string want = w.reason ? std::string("not-whole: ") + w.reason : "exact";
            const std::string have = got.count(w.path) ? got[w.path] : "not listed";
            EXPECT_EQ(have.substr(0, want.size()), want) << w.path << ": " << have;
        }
        std::string listed;
        for (const auto& [path, what] : got)
            listed += "\n  " + path + ": " + what;
        EXPECT_EQ(got.size(), c.want.size()) << listed;
    }
}

// 80 MiB FAT32 sticks: 300 files of 1-400 KB copied into one folder, 120
// deleted, 150 more copied into a second folder (over the deleted files'
// clusters), 30 % of the living deleted; with the times of a copy at 20 MB/s.
// The files whose run holds the start of another deleted file not written
// after them are counted apart: there the volume cannot tell.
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
    RecordProperty("intact_in_one_run", int(all.intactContiguous));
    RecordProperty("undecided", int(all.undecided));
    RecordProperty("undecided_not_recovered", int(all.undecidedFlagged));
    RecordProperty("recovered_with_other_bytes_not_shown", int(all.wrong - all.wrongShown));
}

} // namespace
