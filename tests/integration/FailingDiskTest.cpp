// kvprobe on a real failing disk: a FUSE file with direct I/O
// (support/failing_disk.py) shows a volume written by mtools or ntfs-3g and
// fails chosen sectors with EIO, or hangs on one, so every read goes through
// the kernel as a damaged disk's would; a loop device over it is a disk of
// 512 or 4096-byte sectors that serves one request at a time. Recovery gives
// back every readable sector of every file, each bad unit costs the device
// at most two tries, a clone differs from the disk only in its bad sectors,
// the statuses say what happened and the exit status says a read failed.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <unordered_set>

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

// A loop device over the failing disk: a disk that serves one request at a
// time, of 512 or 4096-byte sectors. Its requests are cut to one page, which
// the disk is sent in one request of its own, so that each fails whole: a
// larger one may reach the disk in two parts, and the loop driver reads the
// rest of one that failed in part once more, a try the disk would count
// against the reader although the reader asked once.
std::unique_ptr<LoopDevice> LoopOver(const fs::path& disk, uint32_t sectorBytes = 0)
{
    auto loop = std::make_unique<LoopDevice>(disk, false, true, 0, 0, sectorBytes);
    if (loop->ok()) {
        std::ofstream limit("/sys/block/" + fs::path(loop->device()).filename().string() + "/queue/max_sectors_kb");
        limit << 4;
    }
    return loop;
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
    EXPECT_NE(scan.output.find("could not read 1 sectors"), std::string::npos) << scan.output;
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

INSTANTIATE_TEST_SUITE_P(Volumes, FailingDisk,
                         ::testing::Values(Maker{"Fat32", &MakeFilledFat32}, Maker{"Ntfs", &MakeFilledNtfs}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
