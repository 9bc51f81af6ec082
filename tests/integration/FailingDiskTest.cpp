// kvprobe on a real failing disk: a FUSE file with direct I/O
// (support/failing_disk.py) shows a volume written by mtools or ntfs-3g and
// fails chosen sectors with EIO, or hangs on one, so every read goes through
// the kernel as a damaged disk's would; a loop device over it is a disk of
// 512 or 4096-byte sectors that serves one request at a time. Recovery gives
// back every readable sector of every file, each bad unit costs the device
// at most two tries, a clone differs from the disk only in its bad sectors,
// the statuses say what happened and the exit status says a read failed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <unordered_set>

#include "Base/SizeText.h"
#include "device/DeviceIo.h"
#include "support/DamagedDisk.h"
#include "support/Images.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// The failing disk over an image, mounted for the object's life.
class FailingDiskMount {
public:
    // options: further options of the script (--hang ...).
    FailingDiskMount(const fs::path& image, const fs::path& badList, const std::string& options = "")
        : m_mount(image, "/usr/bin/python3 " + Quote(Script()) + " {img} {dir} --bad " + Quote(badList.string()) +
                             " " + options)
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

    // What the disk saw since the last look (failing_disk.py's stats).
    std::string TakeStats() const
    {
        const std::vector<uint8_t> bytes = ReadAll(m_mount.dir() / "stats");
        return std::string(bytes.begin(), bytes.end());
    }
    // Tries of each bad sector since the last look.
    std::map<uint64_t, uint32_t> TakeTries() const { return TriesIn(TakeStats()); }
    // Answers the requests that hang now, and every later one of the --hang
    // sector, with EIO.
    void Release() const { std::ifstream(m_mount.dir() / "release").get(); }
    // The same, of stats taken.
    static std::map<uint64_t, uint32_t> TriesIn(const std::string& text)
    {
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

// A loop device over the failing disk: a disk that serves one request at a
// time, of 512 or 4096-byte sectors, whose requests are cut to kb KiB (0:
// the kernel's default for it, its own limit). The loop device gets its
// limit back when it is detached (the next user of the node keeps it).
class SizedLoop : public LoopDevice {
public:
    SizedLoop(const fs::path& disk, uint32_t sectorBytes, uint32_t kb)
        : LoopDevice(disk, false, true, 0, 0, sectorBytes),
          m_queue(ok() ? "/sys/block/" + fs::path(device()).filename().string() + "/queue/" : "")
    {
        if (m_queue.empty())
            return;
        std::ifstream(m_queue + "max_sectors_kb") >> m_was;
        if (kb == 0)
            std::ifstream(m_queue + "max_hw_sectors_kb") >> kb;
        std::ofstream(m_queue + "max_sectors_kb") << kb;
    }
    ~SizedLoop() override
    {
        if (!m_queue.empty() && !m_was.empty())
            std::ofstream(m_queue + "max_sectors_kb") << m_was;
    }

private:
    std::string m_queue, m_was;
};

// The tests' loop device takes one page a request, which the disk is sent in
// one request of its own, so that each fails whole: a larger one may reach
// the disk in two parts, and the loop driver reads the rest of one that
// failed in part once more, a try the disk would count against the reader
// although the reader asked once.
std::unique_ptr<LoopDevice> LoopOver(const fs::path& disk, uint32_t sectorBytes = 0)
{
    return std::make_unique<SizedLoop>(disk, sectorBytes, 4);
}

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

// What the disk lost, by content: the files are random data, so the bytes of
// a sector of theirs name it.
class LostSectors {
public:
    LostSectors(const fs::path& image, const std::set<uint64_t>& lost)
    {
        for (uint64_t s : lost) {
            const std::vector<uint8_t> b = ReadAt(image, s * 512, 512);
            m_whole.emplace(b.begin(), b.end());
        }
    }
    // Whether bytes (a whole sector, or the start of one at a file's end)
    // were one of them.
    bool Holds(const std::string& bytes) const
    {
        if (bytes.size() == 512)
            return m_whole.count(bytes) != 0;
        return std::any_of(m_whole.begin(), m_whole.end(),
                           [&](const std::string& b) { return b.compare(0, bytes.size(), bytes) == 0; });
    }

private:
    std::unordered_set<std::string> m_whole;
};

// What `kvprobe recover` wrote from the failing disk against what it wrote
// from the sound image: only lost sectors differ, as zeros, and a file is
// "partial" exactly when it lost one, else "recovered". The files that lost
// some.
size_t ExpectOnlyLostSectorsDiffer(const fs::path& sound, const fs::path& failing, const LostSectors& lost,
                                   const std::string& output)
{
    std::map<std::string, std::string> status;
    for (const std::string& line : JsonLines(output))
        if (JsonField(line, "type") == "recovered")
            status[JsonField(line, "out")] = JsonField(line, "status");
    size_t damaged = 0;
    for (const auto& [rel, size] : FilesBelow(sound)) {
        if (!fs::exists(failing / rel)) {
            ADD_FAILURE() << rel << " was not recovered (" << status[rel] << ")";
            continue;
        }
        const std::vector<uint8_t> want = ReadAll(sound / rel);
        const std::vector<uint8_t> got = ReadAll(failing / rel);
        EXPECT_EQ(got.size(), want.size()) << rel;
        if (got.size() != want.size())
            continue;
        bool hit = false;
        for (size_t at = 0; at < want.size(); at += 512) {
            const size_t n = std::min<size_t>(512, want.size() - at);
            if (std::equal(got.begin() + long(at), got.begin() + long(at + n), want.begin() + long(at)))
                continue;
            const bool wasLost = lost.Holds(std::string(want.begin() + long(at), want.begin() + long(at + n)));
            EXPECT_TRUE(wasLost) << rel << " lost a readable sector at byte " << at;
            EXPECT_TRUE(std::all_of(got.begin() + long(at), got.begin() + long(at + n), [](uint8_t b) { return !b; }));
            if (!wasLost)
                return damaged;
            hit = true;
        }
        damaged += hit ? 1 : 0;
        EXPECT_EQ(status[rel], hit ? "partial" : "recovered") << rel;
    }
    return damaged;
}

// `kvprobe clone` of the failing disk gives the image with the lost sectors
// zeros, says how many there are, and is complete.
void ExpectCloneLosesOnly(const CmdResult& cloned, const fs::path& image, const std::set<uint64_t>& lost,
                          const fs::path& clone)
{
    EXPECT_EQ(cloned.exitCode, lost.empty() ? 0 : 1) << cloned.output;
    std::vector<uint8_t> want = ReadAll(image);
    for (uint64_t s : lost)
        std::fill_n(want.begin() + long(s * 512), 512, 0);
    const std::vector<uint8_t> got = ReadAll(clone);
    ASSERT_EQ(got.size(), want.size());
    std::vector<uint64_t> differ;
    for (size_t at = 0; at < want.size(); at += 512)
        if (!std::equal(got.begin() + long(at), got.begin() + long(at + 512), want.begin() + long(at)))
            differ.push_back(at / 512);
    EXPECT_TRUE(differ.empty()) << differ.size() << " sectors differ, the first " << differ.front();
    const std::vector<std::string> lines = JsonLines(cloned.output);
    ASSERT_FALSE(lines.empty()) << cloned.output;
    EXPECT_EQ(JsonField(lines.back(), "sectors_unread"), std::to_string(lost.size())) << cloned.output;
    EXPECT_EQ(JsonField(lines.back(), "complete"), "true") << cloned.output;
}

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
    const size_t damaged = ExpectOnlyLostSectorsDiffer(sound, failing, LostSectors(v.image, bad), rec.output);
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

constexpr uint64_t kBlock = 16384; // the sectors of a scan's and a clone's read
constexpr uint64_t kPiece = 2048;  // a read's pieces

// Bad runs where the reads of a clone meet them, around the block boundary
// with the most file data about it: behind an earlier bad sector of the same
// read, ending at and just after a piece's end, with good sectors inside, a
// dead zone across the boundary and a long run. Only sectors of 4096-byte
// units that hold nothing but file data (so that what is listed stays the
// same, also on a disk of 4096-byte sectors).
std::set<uint64_t> BadRunsIn(const std::set<uint64_t>& data)
{
    const auto held = [&](uint64_t from, uint64_t to) {
        return size_t(std::distance(data.lower_bound(from), data.lower_bound(to)));
    };
    uint64_t boundary = kBlock;
    size_t most = 0;
    for (uint64_t b = kBlock; b < *data.rbegin(); b += kBlock) {
        // File data right across the boundary first, then the most about it.
        const size_t n = held(b - 6500, b + 9000) + (held(b - 64, b + 64) == 128 ? data.size() : 0);
        if (n > most) {
            most = n;
            boundary = b;
        }
    }
    std::set<uint64_t> runs;
    const auto run = [&](int64_t from, int64_t to, int64_t every = 1) {
        for (int64_t at = from; at < to; at += every)
            runs.insert(uint64_t(int64_t(boundary) + at));
    };
    run(-6000, -5999); // a bad sector, and a run behind it in the same read
    run(-3000, -2900);
    run(-2 * int64_t(kPiece) - 40, -2 * int64_t(kPiece)); // ending at a piece's end
    run(-int64_t(kPiece) - 40, -int64_t(kPiece) + 1);     // ending just after one
    run(-1500, -1490);                                     // 10 bad, 5 good, 2 bad
    run(-1485, -1483);
    run(-1200, -1192); // 8 bad, then every 4th
    run(-1192, -1042, 4);
    for (int64_t at = -800; at < -700; ++at) // one good in ten
        if (at % 10 != 0)
            run(at, at + 1);
    run(-300, 2000);  // a dead zone across the block boundary
    run(4000, 9000);  // a long run
    std::set<uint64_t> bad;
    for (uint64_t s : runs) {
        const uint64_t unit = s / 8 * 8;
        if (size_t(std::distance(data.lower_bound(unit), data.lower_bound(unit + 8))) == 8)
            bad.insert(s);
    }
    return bad;
}

// The bad sectors as a disk of sectorBytes loses them: whole sectors.
std::set<uint64_t> LostOn(const std::set<uint64_t>& bad, uint32_t sectorBytes)
{
    const uint64_t unit = sectorBytes / 512;
    std::set<uint64_t> lost;
    for (uint64_t s : bad)
        for (uint64_t u = s / unit * unit; u < s / unit * unit + unit; ++u)
            lost.insert(u);
    return lost;
}

// Bad runs where reads meet them, on a disk of 512-byte sectors (the failing
// file) and of 4096-byte sectors (a loop device over it): the clone and the
// recovered files lose the sectors of bad units and no others, each tried
// at most twice by each run.
TEST_P(FailingDisk, BadRunsLoseOnlyTheirOwnSectors)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    // (ntfs-3g places files differently when the machine is busy: fewer runs
    // may fall on file data.)
    const std::set<uint64_t> bad = BadRunsIn(PickFileSectors(v, 1u << 30, 1));
    ASSERT_GT(bad.size(), 200u);
    const fs::path list = dir / "bad.txt";
    WriteSectorList(list, bad);
    const fs::path sound = dir / "sound";
    const CmdResult clean = Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string()));
    ASSERT_EQ(clean.exitCode, 0) << clean.output;
    for (const uint32_t sectorBytes : {512u, 4096u}) {
        SCOPED_TRACE(std::to_string(sectorBytes) + "-byte sectors");
        FailingDiskMount disk(v.image, list);
        ASSERT_TRUE(disk.ok()) << disk.error();
        std::unique_ptr<LoopDevice> loop;
        std::string device = disk.Disk().string();
        if (sectorBytes != 512) {
            loop = LoopOver(disk.Disk(), sectorBytes);
            ASSERT_TRUE(loop->ok()) << loop->error();
            device = loop->device();
        }
        const std::set<uint64_t> lost = LostOn(bad, sectorBytes);
        disk.TakeTries();
        const fs::path clone = dir / ("clone" + std::to_string(sectorBytes) + ".img");
        ExpectCloneLosesOnly(Probe("clone " + Quote(device) + " " + Quote(clone.string())), v.image, lost, clone);
        std::map<uint64_t, uint32_t> tries = disk.TakeTries();
        EXPECT_EQ(tries.size(), bad.size());
        EXPECT_LE(Most(tries), 2u);

        const fs::path failing = dir / ("failing" + std::to_string(sectorBytes));
        const CmdResult rec = Probe("recover " + Quote(device) + " " + Quote(failing.string()));
        EXPECT_EQ(rec.exitCode, 1) << rec.output;
        EXPECT_GT(ExpectOnlyLostSectorsDiffer(sound, failing, LostSectors(v.image, lost), rec.output), 0u);
        tries = disk.TakeTries();
        EXPECT_LE(Most(tries), 2u);
    }
}

// A sector of a volume's structures: a FAT sector, or a file record of the
// MFT.
uint64_t StructureSector(const fs::path& image)
{
    const std::vector<uint8_t> boot = ReadAt(image, 0, 512);
    const auto le = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= uint64_t(boot[at + i]) << (8 * i);
        return v;
    };
    const uint64_t perCluster = le(0x0D, 1);
    if (std::string(boot.begin() + 3, boot.begin() + 7) == "NTFS")
        return le(0x30, 8) * perCluster + 70 * 2; // record 70: a file's
    return le(0x0E, 2) + 1;                      // the second sector of the first FAT
}

// One sector that hangs for seconds at every request and then fails (as a
// disk retrying it does), on a disk that serves one request at a time (a
// loop device over the failing file): the clone, the recovered files and
// the scan lose that sector and no other, it is tried at most twice, and a
// hang in the volume's structures lists what the same sector merely
// unreadable lists. The runs go side by side, each on its own disk.
void ExpectAHangCostsOnlyItsSector(const Maker& maker, const fs::path& dir, int seconds)
{
    FilledVolume v;
    KV_ASSERT_MADE(maker.make(dir, v, 64));
    // A file's sector away from the ends, which the system's probe of a new
    // loop device reads.
    const uint64_t sectors = fs::file_size(v.image) / 512;
    uint64_t hung = 0;
    for (uint64_t s : PickFileSectors(v, 1u << 30, 5))
        if (s >= 4096 && s + 4096 < sectors && !hung)
            hung = s;
    ASSERT_NE(hung, 0u);
    const uint64_t structure = StructureSector(v.image);
    const fs::path none = dir / "none.txt", structureList = dir / "structure.txt";
    WriteSectorList(none, {});
    WriteSectorList(structureList, {structure});
    const std::string hang = "--hang-seconds " + std::to_string(seconds) + " --hang ";
    FailingDiskMount cloneDisk(v.image, none, hang + std::to_string(hung));
    FailingDiskMount recoverDisk(v.image, none, hang + std::to_string(hung));
    FailingDiskMount scanDisk(v.image, none, hang + std::to_string(hung));
    FailingDiskMount listDisk(v.image, none, hang + std::to_string(structure));
    FailingDiskMount badListDisk(v.image, structureList);
    for (const FailingDiskMount* m : {&cloneDisk, &recoverDisk, &scanDisk, &listDisk, &badListDisk})
        ASSERT_TRUE(m->ok()) << m->error();
    const std::unique_ptr<LoopDevice> cloneLoop = LoopOver(cloneDisk.Disk()), recoverLoop = LoopOver(recoverDisk.Disk()),
                                      scanLoop = LoopOver(scanDisk.Disk());
    for (const auto* l : {&cloneLoop, &recoverLoop, &scanLoop})
        ASSERT_TRUE((*l)->ok()) << (*l)->error();
    for (const FailingDiskMount* m : {&cloneDisk, &recoverDisk, &scanDisk, &listDisk})
        m->TakeTries();

    const fs::path clone = dir / "clone.img", sound = dir / "sound", failing = dir / "failing";
    const auto probe = [](std::string args) { return std::async(std::launch::async, Probe, args); };
    auto cloned = probe("clone " + Quote(cloneLoop->device()) + " " + Quote(clone.string()));
    auto recovered = probe("recover " + Quote(recoverLoop->device()) + " " + Quote(failing.string()));
    auto scanned = probe("scan " + Quote(scanLoop->device()) + " " + Quote((dir / "scan").string()) + " --count");
    auto listed = probe("list " + Quote(listDisk.Disk().string()));
    auto listedBad = probe("list " + Quote(badListDisk.Disk().string()));
    const CmdResult clean = Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string()));
    ASSERT_EQ(clean.exitCode, 0) << clean.output;
    const CmdResult cleanScan =
        Probe("scan " + Quote(v.image.string()) + " " + Quote((dir / "cleanscan").string()) + " --count");
    ASSERT_EQ(cleanScan.exitCode, 0) << cleanScan.output;

    ExpectCloneLosesOnly(cloned.get(), v.image, {hung}, clone);
    const CmdResult rec = recovered.get();
    EXPECT_EQ(rec.exitCode, 1) << rec.output;
    EXPECT_EQ(ExpectOnlyLostSectorsDiffer(sound, failing, LostSectors(v.image, {hung}), rec.output), 1u);
    const CmdResult scan = scanned.get();
    EXPECT_EQ(scan.exitCode, 1) << scan.output;
    EXPECT_NE(scan.output.find("could not read 1 sector of"), std::string::npos) << scan.output;
    ASSERT_FALSE(JsonLines(scan.output).empty()) << scan.output;
    for (const char* field : {"volumes", "files"})
        EXPECT_EQ(JsonField(JsonLines(scan.output).back(), field), JsonField(JsonLines(cleanScan.output).back(), field))
            << field << "\n" << scan.output;
    const CmdResult list = listed.get(), listBad = listedBad.get();
    EXPECT_EQ(list.exitCode, listBad.exitCode) << list.output;
    EXPECT_GT(JsonLines(listBad.output).size(), 100u) << listBad.output;
    EXPECT_EQ(JsonLines(list.output), JsonLines(listBad.output));
    const std::pair<const char*, const FailingDiskMount*> disks[] = {
        {"clone", &cloneDisk}, {"recover", &recoverDisk}, {"scan", &scanDisk}, {"list", &listDisk}};
    for (const auto& [name, m] : disks) {
        const std::map<uint64_t, uint32_t> tries = m->TakeTries();
        std::string seen;
        for (const auto& [sector, n] : tries)
            seen += " " + std::to_string(sector) + ":" + std::to_string(n);
        EXPECT_LE(Most(tries), 2u) << name << " tries (sector:count):" << seen;
    }
}

TEST_P(FailingDisk, ASectorHanging12SecondsCostsOnlyItself)
{
    ExpectAHangCostsOnlyItsSector(GetParam(), dir.path(), 12);
}

TEST_P(FailingDisk, ASectorHanging30SecondsCostsOnlyItself)
{
    ExpectAHangCostsOnlyItsSector(GetParam(), dir.path(), 30);
}

// Sectors of the image whose bytes differ from the copy's (a copy shorter
// than the image lacks the rest).
uint64_t SectorsLost(const fs::path& image, const fs::path& copy)
{
    const std::vector<uint8_t> want = ReadAll(image), got = ReadAll(copy);
    uint64_t lost = 0;
    for (size_t at = 0; at < want.size(); at += 512)
        lost += at + 512 > got.size() || !std::equal(want.begin() + long(at), want.begin() + long(at + 512),
                                                     got.begin() + long(at));
    return lost;
}

// GNU ddrescue with its defaults over a device, into out: what a rescue tool
// loses of the same disk. A disk of 4096-byte sectors it reads directly, as
// the clone does: through the page cache the kernel would try each failed
// page again itself.
CmdResult Ddrescue(const std::string& device, const fs::path& out, bool disk4096)
{
    return Run("ddrescue -q " + std::string(disk4096 ? "-d -b 4096 " : "") + Quote(device) + " " +
               Quote(out.string()) + " " + Quote(out.string() + ".map") + " 2>&1");
}

// A failing disk made afresh for each look (what failed once reads now),
// as the file itself or a loop device of 4096-byte sectors over it.
class FreshDisk {
public:
    FreshDisk(const fs::path& image, const fs::path& none, const std::string& options, bool loop)
        : m_mount(image, none, options)
    {
        if (m_mount.ok() && loop)
            m_loop = LoopOver(m_mount.Disk(), 4096);
    }
    bool ok() const { return m_mount.ok() && (!m_loop || m_loop->ok()); }
    std::string error() const { return !m_mount.ok() ? m_mount.error() : m_loop->error(); }
    std::string Device() const { return m_loop ? m_loop->device() : m_mount.Disk().string(); }
    const FailingDiskMount& Mount() const { return m_mount; }

private:
    FailingDiskMount m_mount;
    std::unique_ptr<LoopDevice> m_loop;
};

// Sectors that fail only their first try, as weak sectors of a failing disk
// do, on the file and on a loop device of 4096-byte sectors over it: a lone
// one, three neighbours, three of one file in different parts of one piece,
// both boot sectors and a sector of the structures; a third of every sector,
// and seven in ten (the listing reads the structures sector by sector); a
// third of 4 MiB of the files' data; three neighbours in a file whose reads
// stop short at the first sector that fails, and four in one 128 KiB part of
// such a file, the first at the part's start. Every one comes back: the
// listing is the sound image's, every file is recovered exact, the clone is
// the image, and GNU ddrescue loses at least as much.
TEST_P(FailingDisk, SectorsThatFailOnlyTheirFirstTryAllComeBack)
{
    if (!HaveTool("ddrescue"))
        GTEST_SKIP() << "tool not installed: ddrescue";
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const uint64_t sectors = fs::file_size(v.image) / 512;
    const std::set<uint64_t> data = PickFileSectors(v, 1u << 30, 1);
    // A sector of file data with its neighbours, and one 300 on with its own.
    uint64_t run = 0;
    for (uint64_t s : data)
        if (!run && data.count(s + 1) && data.count(s + 2) && data.count(s + 300) && data.count(s + 600))
            run = s;
    ASSERT_NE(run, 0u);
    // Three inside a file's data, away from where its clusters start: a read
    // of the file meets them after reading others of its sectors.
    uint64_t inside = 0;
    for (uint64_t s : data)
        if (!inside && s % 8 == 4 && data.count(s - 1) && data.count(s + 1) && data.count(s + 2))
            inside = s;
    ASSERT_NE(inside, 0u);
    // Four of a file's data in one 128 KiB part of the disk, the first at
    // its start.
    uint64_t partStart = 0;
    for (uint64_t s : data)
        if (!partStart && s % 256 == 0 && data.count(s + 44) && data.count(s + 144) && data.count(s + 255))
            partStart = s;
    ASSERT_NE(partStart, 0u);
    const std::set<uint64_t> boot = {0, StructureSector(v.image)};
    std::set<uint64_t> chosen = {run, run + 1, run + 2, run + 300, run + 600, *data.rbegin()};
    chosen.insert(boot.begin(), boot.end());
    // The boot sector's copy: NTFS keeps it after the volume's last sector,
    // FAT32 where its boot sector says.
    const std::vector<uint8_t> head = ReadAt(v.image, 0, 512);
    uint64_t copy = 0;
    if (std::string(head.begin() + 3, head.begin() + 7) == "NTFS")
        std::memcpy(&copy, &head[0x28], 8);
    else
        copy = uint64_t(head[0x32]) | uint64_t(head[0x33]) << 8;
    chosen.insert(copy);
    const auto share = [&](const std::set<uint64_t>& from, double p, uint32_t seed) {
        std::mt19937 rng(seed);
        std::set<uint64_t> out;
        for (uint64_t s : from)
            if (rng() % 1000 < uint32_t(p * 1000))
                out.insert(s);
        return out;
    };
    std::set<uint64_t> all, someData;
    for (uint64_t s = 0; s < sectors; ++s)
        all.insert(s);
    // 4 MiB of the files' data.
    for (auto it = data.begin(); it != data.end() && someData.size() < 8192; ++it)
        someData.insert(*it);
    const fs::path sound = dir / "sound";
    const CmdResult listed = Probe("list " + Quote(v.image.string()));
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    ASSERT_EQ(Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string())).exitCode, 0);
    const fs::path none = dir / "none.txt";
    WriteSectorList(none, {});
    const struct {
        const char* what;
        std::set<uint64_t> weak;
        bool list, recover, clone;
        const char* options = "";
    } cases[] = {
        {"chosen sectors", chosen, true, true, true},
        {"a third of every sector", share(all, 0.3, 2), true, false, false},
        {"seven in ten of every sector", share(all, 0.7, 3), true, false, false},
        {"a third of 4 MiB of the files' data", share(someData, 0.3, 4), false, false, true},
        // A read of the file stops short at the first of them, with no
        // error (the kernel gives what came before the part that fails).
        {"three neighbours, in reads that stop short", {inside, inside + 1, inside + 2}, false, true, true,
         " --stop-short"},
        // The first read to fail stops at a part's start, as a file that
        // fails whole parts would: nothing has shown yet that this one stops
        // at the sector that fails.
        {"four in one part, the first at its start, in reads that stop short",
         {partStart, partStart + 44, partStart + 144, partStart + 255}, false, false, true, " --stop-short"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path weak = dir / ("weak" + std::to_string(n++) + ".txt");
        WriteSectorList(weak, c.weak);
        const std::string options = "--weak " + Quote(weak.string()) + c.options;
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (loop ? ", loop device of 4096-byte sectors" : ", the file"));
            const auto disk = [&] {
                auto d = std::make_unique<FreshDisk>(v.image, none, options, loop);
                EXPECT_TRUE(d->ok()) << d->error();
                return d;
            };
            if (c.list) {
                const auto d = disk();
                const CmdResult r = Probe("list " + Quote(d->Device()));
                EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
                EXPECT_EQ(JsonLines(r.output), JsonLines(listed.output));
                std::printf("%s%s: %zu weak sectors; listed %zu of %zu\n", c.what, loop ? " (loop)" : "",
                            c.weak.size(), JsonLines(r.output).size(), JsonLines(listed.output).size());
            }
            if (c.recover) {
                const auto d = disk();
                const fs::path out = dir / ("recovered" + std::to_string(n) + (loop ? "loop" : "file"));
                const CmdResult r = Probe("recover " + Quote(d->Device()) + " " + Quote(out.string()));
                EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
                EXPECT_EQ(ExpectOnlyLostSectorsDiffer(sound, out, LostSectors(v.image, {}), r.output), 0u);
                fs::remove_all(out);
            }
            if (c.clone) {
                const fs::path clone = dir / "clone.img", rescued = dir / "ddrescue.img";
                {
                    const auto d = disk();
                    const CmdResult r = Probe("clone " + Quote(d->Device()) + " " + Quote(clone.string()));
                    EXPECT_EQ(r.exitCode, 0) << r.output;
                    EXPECT_EQ(std::stoul(JsonField(d->Mount().TakeStats(), "weak_left")), 0u)
                        << "a weak sector was never tried";
                }
                {
                    const auto d = disk();
                    Ddrescue(d->Device(), rescued, loop);
                }
                const uint64_t ours = SectorsLost(v.image, clone), theirs = SectorsLost(v.image, rescued);
                std::printf("%s%s: %zu weak sectors; the clone lost %llu, ddrescue %llu\n", c.what,
                            loop ? " (loop)" : "", c.weak.size(), (unsigned long long)ours, (unsigned long long)theirs);
                EXPECT_EQ(ours, 0u);
                EXPECT_LE(ours, theirs);
                for (const fs::path& f : {clone, rescued, fs::path(rescued.string() + ".map")})
                    fs::remove(f);
            }
        }
    }
}

// What the disk delivered, once it was unmounted (failing_disk.py
// --delivered): a byte per sector, 1 where a request delivered it.
std::vector<uint8_t> DeliveredMap(const fs::path& file, uint64_t sectors)
{
    // The disk's process writes it as it ends, after the unmount.
    for (int i = 0; i < 600 && !(fs::exists(file) && fs::file_size(file) == sectors); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ReadAll(file);
}

// A disk that dies (every request fails, also of sectors it read before),
// as a stick that dies or a disk pulled behind a hub that keeps its node: a
// program gives it up once re-reads of sectors it read before have failed
// in a row over 10 s, within about 20 s and a hundred failed requests of
// the death; no sector it had not read is tried a third time (those it had
// read are its evidence, read again in turn however few there are),
// nothing of it is called unreadable, and every end says why. Dead at the copy-out's first read (the
// request after the listing's: its handles know what the listing read) and
// at the listing's tenth request; half-way through a clone and a scan, and
// at a listing's second read, as the file and as a loop device over it: the
// clone keeps every sector the disk delivered and counts it imaged. All
// exit 1. (A loop device's requests are pages: the disk's count of failed
// requests is the program's on the file only.)
TEST_P(FailingDisk, ADiskThatDiesIsGivenUpOnceAndEveryEndSaysWhy)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const uint64_t sectors = fs::file_size(v.image) / 512;
    const fs::path none = dir / "none.txt";
    WriteSectorList(none, {});
    std::string listReads;
    {
        FailingDiskMount disk(v.image, none);
        ASSERT_TRUE(disk.ok()) << disk.error();
        ASSERT_EQ(Probe("list " + Quote(disk.Disk().string())).exitCode, 0);
        listReads = JsonField(disk.TakeStats(), "reads");
    }
    const auto figure = [](const std::string& stats, const char* key) { return std::stod(JsonField(stats, key)); };
    // Given up within about 20 s and 100 failed requests of the death, no
    // sector tried three times.
    const auto expectGivenUpSoon = [&](const std::string& stats, bool requestsAreTheProgramsOwn) {
        std::printf("given up %.1f s after the death, after %.0f failed requests\n", figure(stats, "dead_for"),
                    figure(stats, "failed"));
        EXPECT_GE(figure(stats, "dead_for"), 10.0) << stats;
        EXPECT_LE(figure(stats, "dead_for"), 20.0) << stats;
        if (requestsAreTheProgramsOwn) {
            EXPECT_GE(figure(stats, "failed"), 64.0) << stats;
            EXPECT_LE(figure(stats, "failed"), 100.0) << stats;
        }
        EXPECT_LE(figure(stats, "dead_most_unread"), 2.0) << stats;
    };
    const std::string cause = "fails every read";
    {
        FailingDiskMount disk(v.image, none, "--die-after " + listReads);
        ASSERT_TRUE(disk.ok()) << disk.error();
        const CmdResult rec = Probe("recover " + Quote(disk.Disk().string()) + " " + Quote((dir / "out").string()));
        EXPECT_EQ(rec.exitCode, 1);
        EXPECT_NE(rec.output.find("kvprobe: " + disk.Disk().string() + ": the device " + cause), std::string::npos)
            << rec.output.substr(rec.output.size() > 3000 ? rec.output.size() - 3000 : 0);
        EXPECT_EQ(rec.output.find("unreadable"), std::string::npos) << "sectors of the dead disk called unreadable"
                                                                   << rec.output.substr(0, 3000);
        expectGivenUpSoon(disk.TakeStats(), true);
    }
    {
        // Dead at the listing's tenth request: the copy-out's handles know
        // the verdict and try nothing.
        FailingDiskMount early(v.image, none, "--die-after 10");
        ASSERT_TRUE(early.ok()) << early.error();
        const CmdResult r = Probe("recover " + Quote(early.Disk().string()) + " " + Quote((dir / "early").string()));
        EXPECT_EQ(r.exitCode, 1);
        expectGivenUpSoon(early.TakeStats(), true);
    }

    const uint64_t halfWay = sectors / 2;
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "a loop device over the disk" : "the file");
        const fs::path clone = dir / "clone.img", delivered = dir / "delivered";
        fs::remove(delivered);
        {
            FreshDisk disk(v.image, none, "--die-at " + std::to_string(halfWay) + " --delivered " +
                                              Quote(delivered.string()), loop);
            ASSERT_TRUE(disk.ok()) << disk.error();
            const CmdResult cloned = Probe("clone " + Quote(disk.Device()) + " " + Quote(clone.string()));
            EXPECT_EQ(cloned.exitCode, 1);
            EXPECT_NE(cloned.output.find("The disk image ended early: the device " + cause), std::string::npos)
                << cloned.output;
            EXPECT_EQ(cloned.output.find("Imaged: 0(B)"), std::string::npos) << cloned.output;
            const std::vector<std::string> lines = JsonLines(cloned.output);
            ASSERT_FALSE(lines.empty()) << cloned.output;
            EXPECT_EQ(JsonField(lines.back(), "complete"), "false");
            EXPECT_EQ(JsonField(lines.back(), "sectors_unread"), "0") << cloned.output;
            // What was not read is the disk's after its death, and what of
            // the ring's blocks it held back.
            const uint64_t notRead = std::stoull(JsonField(lines.back(), "sectors_not_read"));
            EXPECT_GE(notRead + kPiece, sectors - halfWay) << cloned.output;
            EXPECT_LT(notRead, sectors - halfWay + 5 * kBlock) << cloned.output;
            expectGivenUpSoon(disk.Mount().TakeStats(), !loop);
        }
        if (!loop) {
            // Every sector the disk delivered is in the image.
            const std::vector<uint8_t> came = DeliveredMap(delivered, sectors);
            ASSERT_EQ(came.size(), sectors);
            // (The image ends with the last block the clone took.)
            const std::vector<uint8_t> want = ReadAll(v.image), got = ReadAll(clone);
            uint64_t dropped = 0, seen = 0;
            for (uint64_t s = 0; s < sectors; ++s)
                if (came[s]) {
                    ++seen;
                    dropped += (s + 1) * 512 > got.size() ||
                               !std::equal(want.begin() + long(s * 512), want.begin() + long(s * 512 + 512),
                                           got.begin() + long(s * 512));
                }
            EXPECT_GE(seen, halfWay);
            EXPECT_EQ(dropped, 0u) << "sectors the disk delivered are not in the image";
        }
        {
            FreshDisk disk(v.image, none, "--die-at " + std::to_string(halfWay), loop);
            ASSERT_TRUE(disk.ok()) << disk.error();
            const CmdResult scan =
                Probe("scan " + Quote(disk.Device()) + " " + Quote((dir / "scan").string()) + " --count");
            EXPECT_EQ(scan.exitCode, 1);
            EXPECT_NE(scan.output.find("kvprobe: the scan did not finish: the device " + cause), std::string::npos)
                << scan.output;
            EXPECT_NE(scan.output.find("The scan ended before it was done: the device " + cause), std::string::npos)
                << scan.output;
            expectGivenUpSoon(disk.Mount().TakeStats(), !loop);
        }
        {
            // The listing reads the boot sector, then dies at a structure's.
            FreshDisk disk(v.image, none, "--die-at " + std::to_string(StructureSector(v.image)), loop);
            ASSERT_TRUE(disk.ok()) << disk.error();
            const CmdResult list = Probe("list " + Quote(disk.Device()));
            EXPECT_EQ(list.exitCode, 1);
            EXPECT_NE(list.output.find("the device " + cause), std::string::npos) << list.output;
            EXPECT_LE(figure(disk.Mount().TakeStats(), "dead_most_unread"), 2.0);
        }
    }
}

// Every request failing for 2 s, and for 5 s (a loose cable, a bridge or USB
// reset), during a clone and during a recovery, on the file and on a loop
// device over it: the outage is waited out, the disk never given up, every
// sector imaged and every file recovered byte for byte, as if it had not
// been. (The outage lasts so long on the machine's clock whatever the load,
// and starts after a number of requests.)
TEST_P(FailingDisk, AnOutageOfSecondsIsWaitedOut)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const fs::path none = dir / "none.txt", sound = dir / "sound";
    WriteSectorList(none, {});
    ASSERT_EQ(Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string())).exitCode, 0);
    const fs::path clone = dir / "clone.img", out = dir / "recovered";
    // The requests of a clone and of a recovery of the sound disk: the
    // outage comes half-way through.
    std::map<bool, std::pair<uint64_t, uint64_t>> requests;
    for (const bool loop : {false, true}) {
        FreshDisk disk(v.image, none, "", loop);
        ASSERT_TRUE(disk.ok()) << disk.error();
        disk.Mount().TakeStats();
        ASSERT_EQ(Probe("clone " + Quote(disk.Device()) + " " + Quote(clone.string())).exitCode, 0);
        requests[loop].first = std::stoull(JsonField(disk.Mount().TakeStats(), "reads"));
        ASSERT_EQ(Probe("recover " + Quote(disk.Device()) + " " + Quote(out.string())).exitCode, 0);
        requests[loop].second = std::stoull(JsonField(disk.Mount().TakeStats(), "reads"));
        fs::remove(clone);
        fs::remove_all(out);
    }
    for (const int seconds : {2, 5}) {
        const std::string outage = "--outage-seconds " + std::to_string(seconds) + " --outage-after ";
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(std::to_string(seconds) + " s" + (loop ? ", loop device over the disk" : ", the file"));
            {
                FreshDisk disk(v.image, none, outage + std::to_string(requests[loop].first / 2), loop);
                ASSERT_TRUE(disk.ok()) << disk.error();
                const CmdResult r = Probe("clone " + Quote(disk.Device()) + " " + Quote(clone.string()));
                EXPECT_EQ(r.exitCode, 0) << r.output;
                EXPECT_EQ(r.output.find(" fails every read"), std::string::npos) << r.output;
                const std::string stats = disk.Mount().TakeStats();
                EXPECT_GT(std::stoull(JsonField(stats, "failed")), 0u) << "no outage: " << stats;
                EXPECT_EQ(SectorsLost(v.image, clone), 0u);
            }
            {
                FreshDisk disk(v.image, none, outage + std::to_string(requests[loop].second / 2), loop);
                ASSERT_TRUE(disk.ok()) << disk.error();
                const CmdResult r = Probe("recover " + Quote(disk.Device()) + " " + Quote(out.string()));
                EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
                const std::string stats = disk.Mount().TakeStats();
                EXPECT_GT(std::stoull(JsonField(stats, "failed")), 0u) << "no outage: " << stats;
                EXPECT_EQ(ExpectOnlyLostSectorsDiffer(sound, out, LostSectors(v.image, {}), r.output), 0u);
            }
            fs::remove(clone);
            fs::remove_all(out);
        }
    }
}

// A disk dead from its first request, as a stick or disk that is already
// dead when the program starts (its node answers its size, every read
// fails): the program has read nothing of it, so sectors spread over it
// stand in for those it read before. A clone, a recovery and a scan give it
// up within about 20 s and a hundred failed requests with the words of any
// dead disk, and no sector is tried three times. A dead zone at the disk's
// start (its first 2 MiB bad, the rest readable) is no dead disk: the clone
// reads past it and loses only its sectors.
TEST_P(FailingDisk, ADiskThatReadsNothingIsGivenUpButADeadZoneAtItsStartIsReadPast)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const fs::path none = dir / "none.txt", clone = dir / "clone.img";
    WriteSectorList(none, {});
    const std::string cause = "the device fails every read";
    const struct {
        const char* what;
        std::string args;
        std::string says;
        bool loop;
    } runs[] = {
        {"clone", "clone {} " + Quote(clone.string()), "The disk image ended early: " + cause, false},
        {"clone", "clone {} " + Quote(clone.string()), "The disk image ended early: " + cause, true},
        {"recover", "recover {} " + Quote((dir / "out").string()), ": " + cause, false},
        {"scan", "scan {} " + Quote((dir / "scan").string()) + " --count", "the scan did not finish: " + cause,
         false},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(std::string(r.what) + (r.loop ? ", loop device over the disk" : ", the file"));
        FreshDisk disk(v.image, none, "--die-after 0", r.loop);
        ASSERT_TRUE(disk.ok()) << disk.error();
        std::string args = r.args;
        args.replace(args.find("{}"), 2, Quote(disk.Device()));
        const CmdResult out = Probe(args);
        EXPECT_EQ(out.exitCode, 1);
        EXPECT_NE(out.output.find(r.says), std::string::npos) << out.output.substr(0, 3000);
        EXPECT_EQ(out.output.find("unreadable sectors"), std::string::npos) << out.output.substr(0, 3000);
        // Nothing of it ever read.
        EXPECT_EQ(out.output.find("read before"), std::string::npos) << out.output.substr(0, 3000);
        EXPECT_NE(out.output.find("not one sector of it could be read"), std::string::npos)
            << out.output.substr(0, 3000);
        const std::string stats = disk.Mount().TakeStats();
        const double deadFor = std::stod(JsonField(stats, "dead_for")), failed = std::stod(JsonField(stats, "failed"));
        std::printf("%s%s: given up %.1f s after the first request, after %.0f failed requests\n", r.what,
                    r.loop ? " (loop)" : "", deadFor, failed);
        EXPECT_GE(deadFor, 10.0) << stats;
        EXPECT_LE(deadFor, 20.0) << stats;
        // (A loop device's requests are pages: the disk's count is the
        // program's on the file only.)
        if (!r.loop) {
            EXPECT_LE(failed, 100.0) << stats;
        }
        EXPECT_LE(std::stod(JsonField(stats, "dead_most")), 2.0) << stats;
    }

    std::set<uint64_t> zone;
    for (uint64_t s = 0; s < 4096; ++s)
        zone.insert(s);
    const fs::path zoneList = dir / "zone.txt";
    WriteSectorList(zoneList, zone);
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "dead zone, loop device over the disk" : "dead zone, the file");
        FreshDisk disk(v.image, zoneList, "", loop);
        ASSERT_TRUE(disk.ok()) << disk.error();
        const CmdResult cloned = Probe("clone " + Quote(disk.Device()) + " " + Quote(clone.string()));
        EXPECT_EQ(cloned.output.find(cause), std::string::npos) << cloned.output;
        ExpectCloneLosesOnly(cloned, v.image, zone, clone);
        EXPECT_LE(Most(disk.Mount().TakeTries()), 2u);
    }
    // A recovery of the disk whose start is dead finds the volume by what
    // is left of it, or says it found none (not only that reads failed).
    {
        FreshDisk disk(v.image, zoneList, "", false);
        ASSERT_TRUE(disk.ok()) << disk.error();
        const CmdResult r = Probe("recover " + Quote(disk.Device()) + " " + Quote((dir / "zone").string()));
        EXPECT_EQ(r.exitCode, 1);
        const bool some = r.output.find("\"type\":\"recovered\"") != std::string::npos;
        std::printf("dead zone at the start: %s\n", some ? "files recovered" : "no volume");
        EXPECT_EQ(r.output.find("no volume was found") == std::string::npos, some) << r.output.substr(0, 3000);
    }
}

// A recovery through a disk whose outage the options make: exit 0, and every
// file as the sound image's recovery wrote it.
void RecoverThroughOutage(const fs::path& image, const fs::path& none, const std::string& outage, bool loop,
                          const fs::path& sound, const fs::path& out)
{
    FreshDisk disk(image, none, outage, loop);
    ASSERT_TRUE(disk.ok()) << disk.error();
    const CmdResult r = Probe("recover " + Quote(disk.Device()) + " " + Quote(out.string()));
    EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
    EXPECT_GT(std::stoull(JsonField(disk.Mount().TakeStats(), "failed")), 0u) << "no outage";
    EXPECT_EQ(ExpectOnlyLostSectorsDiffer(sound, out, LostSectors(image, {}), r.output), 0u);
}

// Every request failing from the very first for 1, 3 and 8 s (a disk still
// spinning up, a bridge that resets as it is opened, a run started again
// during an outage), during a clone and a recovery, on the file and on a
// loop device over it: the failures before the disk has shown that it
// reads are no tries of its medium, so the outage is waited out and costs
// nothing: the clone is the disk, every file comes back byte for byte.
TEST_P(FailingDisk, AnOutageFromTheFirstRequestCostsNothing)
{
    FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const fs::path none = dir / "none.txt", sound = dir / "sound", clone = dir / "clone.img",
                   out = dir / "recovered";
    WriteSectorList(none, {});
    ASSERT_EQ(Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string())).exitCode, 0);
    for (const int seconds : {1, 3, 8}) {
        const std::string outage = "--outage-after 0 --outage-seconds " + std::to_string(seconds);
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(std::to_string(seconds) + " s" + (loop ? ", loop device over the disk" : ", the file"));
            {
                FreshDisk disk(v.image, none, outage, loop);
                ASSERT_TRUE(disk.ok()) << disk.error();
                const CmdResult r = Probe("clone " + Quote(disk.Device()) + " " + Quote(clone.string()));
                EXPECT_EQ(r.exitCode, 0) << r.output;
                EXPECT_GT(std::stoull(JsonField(disk.Mount().TakeStats(), "failed")), 0u) << "no outage";
                EXPECT_EQ(SectorsLost(v.image, clone), 0u);
                EXPECT_EQ(ReadAll(clone), ReadAll(v.image));
            }
            RecoverThroughOutage(v.image, none, outage, loop, sound, out);
            fs::remove(clone);
            fs::remove_all(out);
        }
    }
}

// A slow disk (each failed request takes 0.65 s, as a disk that retries
// a sector does) that fails every request from the first for 9.5 s: the
// outage ends while the first check's re-reads are under way, before the
// doubt has failed enough of them to take the failures back. No sector has
// both its tries inside it: the clone is the disk, and complete. On the
// file and on a loop device over it (whose requests are the clone's). A
// recovery (5 s at 1 s a failure) first reads the boot sector alone: its
// second try waits until the disk reads, and every file comes back.
TEST(FailingDiskSlow, AnOutageFromTheFirstRequestCostsNothing)
{
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir("slowoutage");
    const fs::path image = dir / "disk.img", none = dir / "none.txt", clone = dir / "clone.img";
    WriteAll(image, PatternBytes(16u << 20, 83));
    WriteSectorList(none, {});
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop device over the disk" : "the file");
        FailingDiskMount disk(image, none, "--outage-after 0 --outage-seconds 9.5 --fail-delay-ms 650");
        ASSERT_TRUE(disk.ok()) << disk.error();
        std::unique_ptr<LoopDevice> device;
        if (loop) {
            device = std::make_unique<LoopDevice>(disk.Disk(), false, true, 0, 0, 4096);
            ASSERT_TRUE(device->ok()) << device->error();
        }
        const CmdResult r =
            Probe("clone " + Quote(device ? device->device() : disk.Disk().string()) + " " + Quote(clone.string()));
        const std::string stats = disk.TakeStats();
        std::printf("slow outage%s: %s failed requests over %s s\n", loop ? " (loop)" : "",
                    JsonField(stats, "failed").c_str(), JsonField(stats, "dead_for").c_str());
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_GT(std::stoull(JsonField(stats, "failed")), 0u) << "no outage: " << stats;
        EXPECT_EQ(SectorsLost(image, clone), 0u);
        fs::remove(clone);
    }
    FilledVolume v;
    KV_ASSERT_MADE(MakeFilledFat32(dir.path(), v, 64));
    const fs::path sound = dir / "sound", out = dir / "recovered";
    ASSERT_EQ(Probe("recover " + Quote(v.image.string()) + " " + Quote(sound.string())).exitCode, 0);
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "recovery through a loop device" : "recovery of the file");
        RecoverThroughOutage(v.image, none, "--outage-after 0 --outage-seconds 5 --fail-delay-ms 1000", loop, sound,
                             out);
        fs::remove_all(out);
    }
}

// The clone's summary counts sectors: the image size is the disk's, imaged
// and unreadable are what the image holds and lacks, and read success is
// their share. A sound disk of 4 MiB (no 8 MiB block); one whose requests
// fail at random, 60 % of them (the image lacks what failed both tries);
// one dead from its first request (nothing imaged, 0 %); one that dies in
// its second block (all it was asked before imaged, and 99 %: the rest was
// not read). A clone that lost a sector exits 1 and says how many. The live
// line's last figures are the summary's.
TEST(FailingDiskClone, ItsFiguresAreTheImages)
{
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir("clonefigures");
    const fs::path none = dir / "none.txt", clone = dir / "clone.img";
    WriteSectorList(none, {});
    const struct {
        const char* what;
        uint64_t bytes;
        std::string options;
    } cases[] = {
        {"a sound disk of 4 MiB", 4u << 20, ""},
        {"requests failing at random, 60 %", 4u << 20, "--random-fail 0.6 --seed 5"},
        {"dead from its first request", 1u << 20, "--die-after 0"},
        {"dies in its second block", 16u << 20, "--die-at 24576"},
    };
    const auto size = [](uint64_t bytes) { return kv::U8(WString(FormatByteSize(bytes))); };
    const std::regex summary("Image size: (\\S+) +Imaged: (\\S+) +Unreadable: (\\S+) +Read success: (\\d+)%");
    const std::regex live("progress: Copied: (\\S+) +Failed: (\\S+) +In all: (\\S+) +Success rate: (\\d+)%");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / ("disk" + std::to_string(n) + ".img");
        WriteAll(image, PatternBytes(c.bytes, uint32_t(90 + n++)));
        FailingDiskMount disk(image, none, c.options);
        ASSERT_TRUE(disk.ok()) << disk.error();
        const CmdResult r = Probe("clone " + Quote(disk.Disk().string()) + " " + Quote(clone.string()));
        const uint64_t sectors = c.bytes / 512;
        const bool dead = c.options.find("die-after") != std::string::npos;
        const bool dies = c.options.find("die-at") != std::string::npos;
        // What the image holds of the disk (a dead disk's image may end early).
        const uint64_t lost = SectorsLost(image, clone);
        const std::vector<std::string> lines = JsonLines(r.output);
        ASSERT_FALSE(lines.empty()) << r.output;
        const uint64_t unread = std::stoull(JsonField(lines.back(), "sectors_unread"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, summary)) << r.output;
        std::printf("%s: %s; lost %llu of %llu sectors\n", c.what, m[0].str().c_str(), (unsigned long long)lost,
                    (unsigned long long)sectors);
        EXPECT_EQ(m[1].str(), size(c.bytes));
        std::smatch l;
        ASSERT_TRUE(std::regex_search(r.output, l, live)) << r.output;
        std::printf("%s: %s\n", c.what, l[0].str().c_str());
        EXPECT_EQ(l[1].str(), m[2].str());
        EXPECT_EQ(l[2].str(), m[3].str());
        EXPECT_EQ(l[3].str(), m[1].str());
        EXPECT_EQ(l[4].str(), m[4].str());
        if (dies) {
            EXPECT_EQ(m[3].str(), size(0));
            EXPECT_NE(m[2].str(), size(0));
            EXPECT_EQ(m[4].str(), "99");
            EXPECT_EQ(r.exitCode, 1);
            fs::remove(clone);
            continue;
        }
        if (dead) {
            EXPECT_EQ(lost, sectors);
            EXPECT_EQ(m[2].str(), size(0));
            EXPECT_EQ(m[3].str(), size(0)) << "nothing of a dead disk is unreadable: it was not read";
            EXPECT_EQ(m[4].str(), "0");
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.output.find("not one sector of it could be read"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("read before"), std::string::npos) << r.output;
            continue;
        }
        EXPECT_EQ(unread, lost);
        EXPECT_EQ(m[2].str(), size((sectors - lost) * 512));
        EXPECT_EQ(m[3].str(), size(lost * 512));
        EXPECT_EQ(m[4].str(), std::to_string((sectors - lost) * 100 / sectors));
        EXPECT_EQ(r.exitCode, lost ? 1 : 0) << r.output;
        if (lost) {
            EXPECT_NE(r.output.find(std::to_string(lost) + " sectors (" + size(lost * 512) + ") could not be read"),
                      std::string::npos)
                << r.output;
        }
        fs::remove(clone);
    }
}

// kvprobe run with its output in a file and stopped by Ctrl-C (SIGINT) once
// a request of the disk hangs, the stop's defined point. The hang is
// answered once kvprobe has printed its summary: a request that hangs in
// the kernel keeps a process from ending.
CmdResult ProbeStopped(const FailingDiskMount& disk, const fs::path& log, const std::vector<std::string>& args)
{
    const std::string bin = ProbeBin();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    disk.TakeStats();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto hung = [&] {
        const std::string stats = disk.TakeStats();
        return stats.find("\"hung\": 0,") == std::string::npos && stats.find("\"hung\"") != std::string::npos;
    };
    for (int i = 0; i < 6000 && !hung(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    const auto output = [&] {
        const std::vector<uint8_t> bytes = ReadAll(log);
        return std::string(bytes.begin(), bytes.end());
    };
    for (int i = 0; i < 6000 && output().find("{\"seconds\"") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    disk.Release();
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output()};
}

// `kvprobe scan` and `clone` stopped by the user in a request of block 5
// that hangs, on the failing disk and on a loop device over it at its
// default request size. A stop is no failing disk: nothing is said of
// sectors the disk could not read, nor of a failing device, but for the
// sectors that failed before the stop. The image holds every sector read
// before the stop (blocks that wait for the end pass too), zeros only where
// a sector failed or the stop kept it from being read, and its figures
// count those zeros.
TEST(FailingDiskStop, IsNoFailingDiskAndTheImageKeepsWhatWasRead)
{
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir("failstop");
    const fs::path image = dir / "disk.img", list = dir / "bad.txt", clone = dir / "disk.KVD";
    WriteAll(image, PatternBytes(7 * kBlock * 512, 71));
    const uint64_t hang = 5 * kBlock + 5000;
    const std::set<uint64_t> none, bad{kBlock + 3000, 2 * kBlock + 700, 3 * kBlock + 9000};
    for (const std::set<uint64_t>* lost : {&none, &bad}) {
        WriteSectorList(list, *lost);
        FailingDiskMount disk(image, list, "--hang " + std::to_string(hang));
        ASSERT_TRUE(disk.ok()) << disk.error();
        SizedLoop loop(disk.Disk(), 512, 0);
        ASSERT_TRUE(loop.ok()) << loop.error();
        for (const std::string& source : {disk.Disk().string(), loop.device()}) {
            for (const bool cloned : {false, true}) {
                SCOPED_TRACE(source + (cloned ? " clone, " : " scan, ") + std::to_string(lost->size()) + " bad");
                const CmdResult r =
                    ProbeStopped(disk, dir / "probe.log",
                                 cloned ? std::vector<std::string>{"clone", source, clone.string()}
                                        : std::vector<std::string>{"scan", source, (dir / "found").string(), "--count"});
                EXPECT_EQ(r.exitCode, 1) << r.output;
                // Words of a failing device; of a read failure only where none failed.
                std::vector<std::string> never{"not tried", "stopped answering", "ended before"};
                if (lost->empty())
                    never.insert(never.end(), {"could not", "poor connection"});
                for (const std::string& word : never)
                    EXPECT_EQ(r.output.find(word), std::string::npos) << word << "\n" << r.output;
                if (!cloned) {
                    EXPECT_NE(r.output.find("the scan did not finish: it was stopped"), std::string::npos) << r.output;
                    continue;
                }
                const std::vector<uint8_t> want = ReadAll(image), got = ReadAll(clone);
                ASSERT_EQ(got.size(), 6 * kBlock * 512) << r.output;
                const auto [zeros, readTo] = MatchImage(want, got, [&](uint64_t s, const uint8_t*) {
                    EXPECT_TRUE(lost->count(s) || s >= 5 * kBlock) << "sector " << s << " was read and is lost";
                });
                EXPECT_GT(readTo, 5 * kBlock);
                const std::vector<std::string> lines = JsonLines(r.output);
                ASSERT_FALSE(lines.empty()) << r.output;
                const uint64_t unread = std::stoull(JsonField(lines.back(), "sectors_unread"));
                EXPECT_EQ(unread + std::stoull(JsonField(lines.back(), "sectors_untried")), zeros) << r.output;
                EXPECT_NE(r.output.find("were not read because the imaging was stopped"), std::string::npos) << r.output;
                if (unread) {
                    EXPECT_NE(r.output.find("could not read " + std::to_string(unread) + " sector"), std::string::npos)
                        << r.output;
                }
                fs::remove(clone);
            }
        }
    }
}

// A disk whose requests stop at their first sector that fails, as the file
// (whose read stops short there) and as a loop device of 512-byte sectors at
// its default request size (a request of many sectors that fails whole and
// says nowhere where it stopped): what a failed request did not reach was
// not tried. Weak sectors (they fail their first try only) at a part's
// first and last sector, and four and five in one 128 KiB part, all come
// back; behind a bad sector at a part's start a weak one does, and only the
// bad one is lost. Where every request that meets a bad sector fails whole,
// bad sectors alone and in a stretch are lost, those of the stretch after
// two tries at most, a lone one after three (the request that met it may
// have stopped before it). The clone's exit status and count say exactly
// what the image lacks.
TEST(FailingDiskClone, WhatAFailedRequestDidNotReachIsNotLost)
{
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir("failstops");
    const fs::path image = dir / "disk.img", clone = dir / "clone.img";
    WriteAll(image, PatternBytes(4u << 20, 61));
    constexpr uint64_t p = 2560; // a part's start
    std::set<uint64_t> stretch;
    for (uint64_t s = p + 600; s < p + 640; ++s)
        stretch.insert(s);
    const struct {
        const char* what;
        std::set<uint64_t> weak, bad;
        bool stopShort = true;
    } cases[] = {
        {"two weak, a part's first and last sector", {p, p + 255}, {}},
        {"four weak in one part", {p, p + 44, p + 144, p + 255}, {}},
        {"five weak in one part", {p, p + 44, p + 100, p + 144, p + 255}, {}},
        {"a bad part start and a weak part end", {p + 255}, {p}},
        {"bad sectors alone and in a stretch", {}, [&] {
             std::set<uint64_t> bad = stretch;
             bad.insert({p + 100, p + 300});
             return bad;
         }(), false},
    };
    int n = 0;
    for (const auto& c : cases)
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (loop ? ", loop device at its default request size" : ", the file"));
            const fs::path weak = dir / ("weak" + std::to_string(n) + ".txt"), bad = dir / ("bad" + std::to_string(n++) + ".txt");
            WriteSectorList(weak, c.weak);
            WriteSectorList(bad, c.bad);
            FailingDiskMount disk(image, bad, "--weak " + Quote(weak.string()) + (c.stopShort ? " --stop-short" : ""));
            ASSERT_TRUE(disk.ok()) << disk.error();
            std::unique_ptr<LoopDevice> device;
            if (loop) {
                device = std::make_unique<SizedLoop>(disk.Disk(), 512, 0);
                ASSERT_TRUE(device->ok()) << device->error();
            }
            disk.TakeStats();
            const CmdResult r =
                Probe("clone " + Quote(device ? device->device() : disk.Disk().string()) + " " + Quote(clone.string()));
            const std::string stats = disk.TakeStats();
            EXPECT_EQ(std::stoul(JsonField(stats, "weak_left")), 0u) << "a weak sector was never tried";
            ExpectCloneLosesOnly(r, image, c.bad, clone);
            for (const auto& [s, tries] : FailingDiskMount::TriesIn(stats))
                EXPECT_LE(tries, stretch.count(s) ? 2u : 3u) << s;
            std::printf("%s%s: the clone lost %llu sectors\n", c.what, loop ? " (loop)" : "",
                        (unsigned long long)SectorsLost(image, clone));
            fs::remove(clone);
        }
}

// A FAT32 disk whose reads stop short at a sector that fails, with a bad
// sector at a 128 KiB part's start and one at its end that fails once, in
// a file's data; and the same with both only failing once. As the file and
// as a loop device of 512-byte sectors at its default request size (a
// request that fails whole). The scan, the clone and the recovery each exit
// 1 when the disk lost a sector and 0 when every one came back, and a scan
// that exits 1 names what it could not read.
TEST(FailingDiskExit, EveryRunExits1ExactlyWhenASectorWasLost)
{
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir("failexit");
    FilledVolume v;
    KV_ASSERT_MADE(MakeFilledFat32(dir.path(), v, 64));
    const std::set<uint64_t> data = PickFileSectors(v, 1u << 30, 1);
    uint64_t p = 0;
    for (uint64_t s : data)
        if (!p && s % 256 == 0 && data.count(s + 255))
            p = s;
    ASSERT_NE(p, 0u);
    const struct {
        const char* what;
        std::set<uint64_t> weak, bad;
    } cases[] = {
        {"a bad part start and a weak part end", {p + 255}, {p}},
        {"a weak part start and end", {p, p + 255}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path weak = dir / ("weak" + std::to_string(n) + ".txt"), bad = dir / ("bad" + std::to_string(n++) + ".txt");
        WriteSectorList(weak, c.weak);
        WriteSectorList(bad, c.bad);
        const int want = c.bad.empty() ? 0 : 1;
        for (const bool loop : {false, true})
            for (const char* run : {"scan", "clone", "recover"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + run + (loop ? ", loop device" : ", the file"));
                FailingDiskMount disk(v.image, bad, "--weak " + Quote(weak.string()) + " --stop-short");
                ASSERT_TRUE(disk.ok()) << disk.error();
                std::unique_ptr<LoopDevice> device;
                if (loop) {
                    device = std::make_unique<SizedLoop>(disk.Disk(), 512, 0);
                    ASSERT_TRUE(device->ok()) << device->error();
                }
                const std::string source = Quote(device ? device->device() : disk.Disk().string());
                const fs::path out = dir / "out";
                const CmdResult r =
                    Probe(std::string(run) + " " + source + " " + Quote(out.string()) +
                          (std::string(run) == "scan" ? " --count" : ""));
                EXPECT_EQ(r.exitCode, want) << r.output;
                if (std::string(run) == "scan") {
                    EXPECT_EQ(r.output.find("could not read 1 sector of the device") != std::string::npos, want == 1)
                        << r.output;
                }
                std::error_code ec;
                fs::remove_all(out, ec);
            }
    }
}

// One failing disk (the image served with the bad list and the options),
// cloned and then rescued by GNU ddrescue, each from a fresh mount: the
// clone never takes it for a disk that fails every read, goes to its end,
// and its exit status and count say what the image lacks. The sectors each
// lost.
void CloneBesideDdrescue(const fs::path& dir, const fs::path& image, const fs::path& badList,
                         const std::string& options, bool loop, uint64_t& ours, uint64_t& theirs)
{
    const fs::path clone = dir / "clone.img", rescued = dir / "ddrescue.img";
    CmdResult cloned;
    {
        FreshDisk disk(image, badList, options, loop);
        ASSERT_TRUE(disk.ok()) << disk.error();
        cloned = Probe("clone " + Quote(disk.Device()) + " " + Quote(clone.string()));
        const std::vector<std::string> lines = JsonLines(cloned.output);
        ASSERT_FALSE(lines.empty()) << cloned.output;
        EXPECT_EQ(cloned.output.find("fails every read"), std::string::npos) << cloned.output;
        EXPECT_EQ(JsonField(lines.back(), "complete"), "true") << cloned.output;
        EXPECT_EQ(JsonField(lines.back(), "sectors_not_read"), "0") << cloned.output;
    }
    {
        FreshDisk disk(image, badList, options, loop);
        ASSERT_TRUE(disk.ok()) << disk.error();
        Ddrescue(disk.Device(), rescued, loop);
    }
    ours = SectorsLost(image, clone);
    theirs = SectorsLost(image, rescued);
    // Its exit status and count are what the image lacks.
    EXPECT_EQ(cloned.exitCode, ours ? 1 : 0);
    EXPECT_EQ(JsonField(JsonLines(cloned.output).back(), "sectors_unread"), std::to_string(ours));
    for (const fs::path& f : {clone, rescued, fs::path(rescued.string() + ".map")})
        fs::remove(f);
}

// A disk whose requests fail at random, 40 to 50 % of them (a bad cable or
// bridge; every sector can be read), as the file and as a loop device of
// 4096-byte sectors over it: the clone never takes it for a disk that fails
// every read, goes to its end, and images about what GNU ddrescue rescues of
// the same disk, or more. Seeded: each run meets the same failures.
TEST(FailingDiskAtRandom, IsNeverGivenUpAndImagedAsDdrescueDoes)
{
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (!HaveTool("ddrescue"))
        GTEST_SKIP() << "tool not installed: ddrescue";
    TempDir dir("failrandom");
    const fs::path image = dir / "disk.img", none = dir / "none.txt";
    WriteAll(image, PatternBytes(16u << 20, 73));
    WriteSectorList(none, {});
    for (const auto& [p, seed] : {std::pair{0.4, 1}, std::pair{0.5, 2}}) {
        const std::string options = "--random-fail " + std::to_string(p) + " --seed " + std::to_string(seed);
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(std::to_string(p) + (loop ? ", loop device of 4096-byte sectors" : ", the file"));
            uint64_t ours = 0, theirs = 0;
            ASSERT_NO_FATAL_FAILURE(CloneBesideDdrescue(dir.path(), image, none, options, loop, ours, theirs));
            std::printf("requests failing at random, p = %.2f%s: the clone lost %llu sectors of %llu, ddrescue %llu\n",
                        p, loop ? " (loop)" : "", (unsigned long long)ours,
                        (unsigned long long)(fs::file_size(image) / 512), (unsigned long long)theirs);
            // Each unit gets the same two tries as with ddrescue: what is lost
            // is chance, about p x p of the disk (a tenth is left for it).
            EXPECT_LE(ours, theirs + theirs / 10);
        }
    }
}

// A bad area of 1 MiB in the middle of a disk whose requests fail at random
// elsewhere, 20 % and 50 % of them (a failing surface behind a bad cable or
// bridge), as the file and as a loop device of 4096-byte sectors over it,
// over several seeds: the bad area's failures say nothing of whether the
// disk reads, so the clone never gives it up, goes to its end, and loses no
// more than GNU ddrescue on the same disks.
TEST(FailingDiskAtRandom, BesideABadAreaIsNeverGivenUpAndLosesNoMoreThanDdrescue)
{
    if (const std::string why = FailingDiskMount::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (!HaveTool("ddrescue"))
        GTEST_SKIP() << "tool not installed: ddrescue";
    TempDir dir("failarea");
    const fs::path image = dir / "disk.img", area = dir / "area.txt";
    WriteAll(image, PatternBytes(8u << 20, 79));
    std::set<uint64_t> bad;
    for (uint64_t s = 7168; s < 9216; ++s)
        bad.insert(s);
    WriteSectorList(area, bad);
    for (const double p : {0.2, 0.5}) {
        // Lost over the seeds, by the clone and by ddrescue, on the file and
        // the loop device.
        std::map<bool, std::pair<uint64_t, uint64_t>> lost;
        for (const int seed : {1, 2, 3}) {
            const std::string options = "--random-fail " + std::to_string(p) + " --seed " + std::to_string(seed);
            for (const bool loop : {false, true}) {
                SCOPED_TRACE(std::to_string(p) + ", seed " + std::to_string(seed) +
                             (loop ? ", loop device of 4096-byte sectors" : ", the file"));
                uint64_t ours = 0, theirs = 0;
                ASSERT_NO_FATAL_FAILURE(CloneBesideDdrescue(dir.path(), image, area, options, loop, ours, theirs));
                std::printf("a bad area of %zu sectors, requests failing at random, p = %.2f, seed %d%s: the clone "
                            "lost %llu sectors, ddrescue %llu\n",
                            bad.size(), p, seed, loop ? " (loop)" : "", (unsigned long long)ours,
                            (unsigned long long)theirs);
                EXPECT_GE(ours, bad.size());
                lost[loop].first += ours - bad.size();
                lost[loop].second += theirs - std::min<uint64_t>(theirs, bad.size());
            }
        }
        // Chance decides which sectors fail both their tries: over the
        // seeds, a tenth of what ddrescue loses outside the area is left for
        // it.
        for (const auto& [loop, figures] : lost)
            EXPECT_LE(figures.first, figures.second + figures.second / 10)
                << "p = " << p << (loop ? ", loop device" : ", the file");
    }
}

// Whether a device shows the file's first sector now.
bool Shows(const std::string& device, const fs::path& file)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> got(512);
    const bool read = fd >= 0 && ::pread(fd, got.data(), got.size(), 0) == ssize_t(got.size());
    if (fd >= 0)
        ::close(fd);
    return read && got == ReadAt(file, 0, 512);
}

std::string LoopUnavailable()
{
    if (!IsRoot())
        return "needs root (loop devices)";
    if (!fs::exists("/dev/loop-control"))
        return "this machine has no loop devices";
    return {};
}

// The failing disks' loop device ends while a reader still holds its node,
// the way a program of the test may for a moment after it ended; once the
// kernel lets it go, another test attaches its own disk and gets the same
// number. The end waits for its own device only and never detaches the
// other's. Five rounds: the other's attach may come before or after the
// end's last look.
TEST(FailingDiskLoop, ItsEndNeverDetachesTheNextDeviceOfItsNumber)
{
    if (const std::string why = LoopUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir dir("loopend");
    const fs::path ours = dir / "ours.img", theirs = dir / "theirs.img";
    WritePattern(ours, 1u << 20, 1);
    WritePattern(theirs, 1u << 20, 2);
    const auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const auto number = [](const fs::path& file) {
        uint64_t n = 0;
        std::ifstream(file) >> n;
        return n;
    };
    // Other processes use loop devices too: when the number goes to one of
    // them, the round is tried again.
    int rounds = 0;
    for (int round = 0; round < 50 && rounds < 5; ++round) {
        std::unique_ptr<LoopDevice> loop = LoopOver(ours);
        ASSERT_TRUE(loop->ok()) << loop->error();
        const std::string node = loop->device();
        const fs::path sys = "/sys/block/" + fs::path(node).filename().string();
        const uint64_t medium = number(sys / "diskseq");
        const int reader = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0) << node;
        std::thread end([&loop] { loop.reset(); });
        // The device is set to go at its last close (the end asked for
        // that); the reader lets go, and the kernel lets the device go.
        waitFor([&] { return number(sys / "loop" / "autoclear") != 0; });
        ::close(reader);
        waitFor([&] { return number(sys / "diskseq") != medium; });
        const LoopDevice next(theirs, false);
        end.join();
        ASSERT_TRUE(next.ok()) << next.error();
        if (next.device() != node)
            continue;
        ++rounds;
        EXPECT_TRUE(Shows(node, theirs)) << node << " was detached by the end of the device before it";
    }
    if (!rounds)
        GTEST_SKIP() << "the number went to another process in every round";
}

// Another process detaches the loop device by its number (as an older
// helper of another test run may): the device stays the test's own and
// shows its file until the test lets it go.
TEST(FailingDiskLoop, StaysTheTestsWhenAnotherProcessDetachesIt)
{
    if (const std::string why = LoopUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (!HaveTool("losetup"))
        GTEST_SKIP() << "tool not installed: losetup";
    TempDir dir("loopkept");
    const fs::path image = dir / "disk.img";
    WritePattern(image, 1u << 20, 3);
    for (const uint32_t sectorBytes : {512u, 4096u}) {
        const std::unique_ptr<LoopDevice> loop = LoopOver(image, sectorBytes);
        ASSERT_TRUE(loop->ok()) << loop->error();
        EXPECT_EQ(kvtest::Run("losetup -d " + Quote(loop->device()) + " 2>&1").exitCode, 0);
        EXPECT_TRUE(Shows(loop->device(), image)) << loop->device();
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FailingDisk,
                         ::testing::Values(Maker{"Fat32", &MakeFilledFat32}, Maker{"Ntfs", &MakeFilledNtfs}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
