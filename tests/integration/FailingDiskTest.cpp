// kvprobe on a real failing disk: a FUSE file with direct I/O
// (support/failing_disk.py) shows a volume written by mtools or ntfs-3g and
// fails chosen sectors with EIO, so every read goes through the kernel as a
// damaged disk's would. Recovery gives back every readable sector of every
// file, each bad sector costs the device at most two tries, a clone differs
// from the disk only in its bad sectors, the statuses say what happened and
// the exit status says a read failed.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "support/DamagedDisk.h"
#include "support/Images.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// The failing disk over an image, mounted for the object's life.
class FailingDiskMount {
public:
    FailingDiskMount(const fs::path& image, const fs::path& badList)
        : m_mount(image, "/usr/bin/python3 " + Quote(Script()) + " {img} {dir} --bad " + Quote(badList.string()))
    {
    }
    static std::string Script()
    {
        const char* s = std::getenv("KV_FAILING_DISK");
        return s ? s : "";
    }
    static std::string Unavailable()
    {
        if (!IsRoot())
            return "needs root (FUSE mounts)";
        if (Script().empty() || !fs::exists(Script()))
            return "KV_FAILING_DISK does not name the failing disk script";
        if (Run("/usr/bin/python3 -c 'import fusepy' 2>&1").exitCode != 0)
            return "python3-fusepy is not installed";
        return {};
    }
    bool ok() const { return m_mount.ok(); }
    const std::string& error() const { return m_mount.error(); }
    fs::path Disk() const { return m_mount.dir() / "disk.img"; }

    // Tries of each bad sector since the last look.
    std::map<uint64_t, uint32_t> TakeTries() const
    {
        const std::vector<uint8_t> bytes = ReadAll(m_mount.dir() / "stats");
        const std::string text(bytes.begin(), bytes.end());
        std::map<uint64_t, uint32_t> tries;
        const size_t at = text.find("\"tries\"");
        const std::regex pair("\"(\\d+)\": (\\d+)");
        for (std::sregex_iterator it(text.begin() + long(at == std::string::npos ? text.size() : at), text.end(), pair),
             end;
             it != end; ++it)
            tries[std::stoull((*it)[1])] = uint32_t(std::stoul((*it)[2]));
        return tries;
    }

private:
    Mount m_mount;
};

double Average(const std::map<uint64_t, uint32_t>& tries)
{
    uint64_t sum = 0;
    for (const auto& [s, n] : tries)
        sum += n;
    return tries.empty() ? 0.0 : double(sum) / double(tries.size());
}

uint32_t Most(const std::map<uint64_t, uint32_t>& tries)
{
    uint32_t most = 0;
    for (const auto& [s, n] : tries)
        most = std::max(most, n);
    return most;
}

CmdResult Probe(const std::string& args) { return Run(Quote(ProbeBin()) + " " + args + " 2>&1"); }

struct Maker {
    const char* name;
    Made (*make)(const fs::path& dir, FilledVolume& out, uint64_t mib);
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

class FailingDisk : public ::testing::TestWithParam<Maker> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
        if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }
    TempDir dir{"failingdisk"};
};

// A thousand bad sectors scattered over the files' data: what `kvprobe
// recover` writes through the failing disk equals what it writes from the
// sound image but for the bad sectors' bytes, which are zeros.
TEST_P(FailingDisk, RecoveryLosesNoReadableSectorAndTriesEachBadOneAtMostTwice)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const std::set<uint64_t> bad = PickFileSectors(v, 1000, 11);
    ASSERT_EQ(bad.size(), 1000u);
    const fs::path list = dir / "bad.txt";
    WriteSectorList(list, bad);
    // What the bad sectors held.
    std::set<std::string> lost;
    for (uint64_t s : bad) {
        const std::vector<uint8_t> b = ReadAt(v.image, s * 512, 512);
        lost.emplace(b.begin(), b.end());
    }

    const fs::path sound = dir / "sound", failing = dir / "failing";
    const CmdResult clean = Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string()));
    ASSERT_EQ(clean.exitCode, 0) << clean.output;

    FailingDiskMount disk(v.image, list);
    ASSERT_TRUE(disk.ok()) << disk.error();
    const CmdResult rec = Probe("recover " + Quote(disk.Disk().string()) + " " + Quote(failing.string()));
    EXPECT_EQ(rec.exitCode, 1) << "a read failed";
    const std::map<uint64_t, uint32_t> tries = disk.TakeTries();
    EXPECT_LE(Average(tries), 2.0);
    EXPECT_LE(Most(tries), 2u);
    EXPECT_GT(tries.size(), 900u) << "the files hold the bad sectors";

    std::map<std::string, std::string> status;
    for (const std::string& line : JsonLines(rec.output))
        if (JsonField(line, "type") == "recovered")
            status[JsonField(line, "out")] = JsonField(line, "status");
    size_t damaged = 0;
    for (const auto& [rel, size] : FilesBelow(sound)) {
        const std::vector<uint8_t> want = ReadAll(sound / rel);
        const std::vector<uint8_t> got = ReadAll(failing / rel);
        ASSERT_EQ(got.size(), want.size()) << rel;
        bool hit = false;
        for (size_t at = 0; at < want.size(); at += 512) {
            const size_t n = std::min<size_t>(512, want.size() - at);
            if (std::equal(got.begin() + long(at), got.begin() + long(at + n), want.begin() + long(at)))
                continue;
            // Only a bad sector's bytes may differ, and they are zeros.
            const std::string piece(want.begin() + long(at), want.begin() + long(at + n));
            const bool wasBad = std::any_of(lost.begin(), lost.end(),
                                            [&](const std::string& b) { return b.compare(0, n, piece) == 0; });
            ASSERT_TRUE(wasBad) << rel << " lost a readable sector at byte " << at;
            ASSERT_TRUE(std::all_of(got.begin() + long(at), got.begin() + long(at + n), [](uint8_t b) { return !b; }));
            hit = true;
        }
        damaged += hit ? 1 : 0;
        EXPECT_EQ(status[rel], hit ? "partial" : "recovered") << rel;
    }
    EXPECT_GT(damaged, 50u);
}

// The statuses under each policy, the clone, the scan, and the listing of a
// volume whose boot sector cannot be read: what came out and the exit status
// say so.
TEST_P(FailingDisk, StatusesAndExitSayWhatHappened)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    // One file's first sector, another's last one.
    std::vector<std::pair<std::string, uint64_t>> files;
    const std::set<uint64_t> all = PickFileSectors(v, 1u << 30, 1);
    const fs::path list = dir / "bad.txt";
    const std::set<uint64_t> bad = {*all.begin(), *all.rbegin()};
    WriteSectorList(list, bad);
    FailingDiskMount disk(v.image, list);
    ASSERT_TRUE(disk.ok()) << disk.error();
    for (const char* policy : {"empty", "keep", "all"}) {
        const fs::path out = dir / policy;
        const CmdResult rec =
            Probe("recover " + Quote(disk.Disk().string()) + " " + Quote(out.string()) + " --read-errors " + policy);
        EXPECT_EQ(rec.exitCode, 1) << policy << "\n" << rec.output;
        size_t partial = 0, failed = 0;
        for (const std::string& line : JsonLines(rec.output)) {
            if (JsonField(line, "type") != "recovered")
                continue;
            const std::string s = JsonField(line, "status");
            const fs::path written = out / JsonField(line, "out");
            const uint64_t size = fs::is_regular_file(written) ? fs::file_size(written) : 0;
            if (s == "partial") {
                ++partial;
                // Never a file with nothing in it.
                EXPECT_GT(size, 0u) << line;
            }
            if (s == "failed")
                ++failed;
            if (s == "recovered") {
                EXPECT_EQ(std::to_string(size), JsonField(line, "size")) << line;
            }
        }
        EXPECT_EQ(partial + failed, 2u) << policy << "\n" << rec.output;
        EXPECT_EQ(failed, std::string(policy) == "empty" ? 2u : std::string(policy) == "keep" ? 1u : 0u) << policy;
    }
    // The clone differs from the disk only in them, and says so.
    const fs::path clone = dir / "clone.img";
    const CmdResult cloned = Probe("clone " + Quote(disk.Disk().string()) + " " + Quote(clone.string()));
    EXPECT_EQ(cloned.exitCode, 1) << cloned.output;
    std::vector<uint8_t> want = ReadAll(v.image);
    for (uint64_t s : bad)
        std::fill_n(want.begin() + long(s * 512), 512, 0);
    EXPECT_TRUE(ReadAll(clone) == want);
    const std::vector<std::string> cloneLines = JsonLines(cloned.output);
    ASSERT_FALSE(cloneLines.empty()) << cloned.output;
    EXPECT_EQ(JsonField(cloneLines.back(), "sectors_unread"), "2") << cloned.output;
    EXPECT_EQ(JsonField(cloneLines.back(), "complete"), "true") << cloned.output;

    // The scan reads through them, names them and does not pass for a
    // success.
    const CmdResult scan = Probe("scan " + Quote(disk.Disk().string()) + " " + Quote((dir / "scan").string()) + " --list");
    EXPECT_EQ(scan.exitCode, 1) << scan.output;
    EXPECT_NE(scan.output.find("could not read 2 sectors"), std::string::npos) << scan.output;
    disk.TakeTries();

    // A volume whose boot sector cannot be read lists nothing: not a success.
    const fs::path bootList = dir / "boot.txt";
    WriteSectorList(bootList, {0});
    FailingDiskMount noBoot(v.image, bootList);
    ASSERT_TRUE(noBoot.ok()) << noBoot.error();
    const CmdResult listing = Probe("list " + Quote(noBoot.Disk().string()));
    EXPECT_EQ(listing.exitCode, 1) << listing.output;
    EXPECT_NE(listing.output.find("reads of the device failed"), std::string::npos) << listing.output;
    EXPECT_LE(Most(noBoot.TakeTries()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FailingDisk,
                         ::testing::Values(Maker{"Fat32", &MakeFilledFat32}, Maker{"Ntfs", &MakeFilledNtfs}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
