// A volume made by mkntfs and ntfs-3g whose deleted files lost their MFT
// records to new files, with a $LogFile and a change journal written by the
// test generator (ntfs-3g writes neither): the parse gives back the deleted
// file from the log, with its folder, size and content, and the deleted
// folder from the journal, also when the log is damaged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/NtfsLog.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/Images.h"
#include "support/NtfsLogWriter.h"
#include "support/Options.h"
#include "support/Settings.h"

using namespace kv::ntfs;
namespace fs = std::filesystem;
namespace nl = kvtest::ntfslog;

namespace {

// Also the bytes in one $Bitmap cluster, so one cluster of it covers 8 * kCluster = 32768
// clusters; clusters() splits an LCN on that.
constexpr uint32_t kCluster = 4096; // mkntfs's default for this size
// Creation and modification stamp put in report.bin's logged index entry; no check in the test
// reads it back.
constexpr uint64_t kCreated = 0x01DA100000000000ull;

// Gives 0 when stat fails, so a missing path fails the record comparisons below instead of
// throwing.
uint32_t Inode(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_ino) : 0; // ntfs-3g: the MFT record
}

// Fills part from the image even when the device fails to open; true only when ParseNtfsVolume
// returns 1.
bool Parse(const fs::path& image, PartInfo& part)
{
    part = fstest::VolumeRecord(image);
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return false;
    kv::DevSectorSource src(dev);
    // A run flag of 0 lets the parse go on; the gate test shows that 2 makes it stop and return 0.
    std::atomic<int> run{0};
    const int ok = ParseNtfsVolume(&run, part, src, fstest::Env());
    dev.Close();
    return ok == 1;
}

// Linear scan from id 1; gives the lowest id with exactly this name, or nullptr when there is
// none.
const FileNode* Named(const PartInfo& part, std::u16string_view name)
{
    for (uint32_t id = 1; id < part.NodeCount(); ++id)
        if (const FileNode* n = part.GetNode(id, 0); n && n->Name() == name)
            return n;
    return nullptr;
}

std::string PathOf(const PartInfo& part, const FileNode* n) { return n ? fstest::NodePath(part, n->id) : "<none>"; }

// Reads through a copy because ReadNtfsFileData takes a mutable node; the size is cut to 32 bits,
// and n must not be null.
std::vector<uint8_t> Content(const PartInfo& part, const FileNode* n)
{
    FileNode copy = *n;
    std::vector<uint8_t> out;
    ReadNtfsFileData(nullptr, part, copy, static_cast<uint32_t>(n->size), out);
    return out;
}

// The log of what happened on the volume, as Windows would have written it.
struct History {
    // MFT record numbers of docs, old, report.bin, a.txt and new1.txt, as ntfs-3g reported them
    // through Inode.
    uint32_t docs, old, report, a, new1;
    // report.bin's raw run-list bytes, taken from its live node and replayed as the redo of its
    // run-list update.
    std::vector<uint8_t> reportPairs;
    // First cluster and cluster count of report.bin's only run; clusters() turns them into one bit
    // range.
    uint64_t reportLcn, reportClusters;
    uint64_t notBitmapLcn; // a cluster outside $Bitmap: bit operations there touch the MFT's bitmap
};

// Each record's LSN is 0x40 above the last, starting at 0x10000. A chained record points back to
// the one before: the second gets lsn 0x10040 and prevLsn 0x10000. Passing false gives prevLsn 0
// and starts a new chain. Finish pads the log to `bytes`, the $LogFile's own size.
std::vector<uint8_t> WriteLog(const History& h, size_t bytes)
{
    nl::LogWriter w;
    uint64_t lsn = 0x10000, prev = 0;
    // prev moves on even for unchained records, so the next chained record links to the start of
    // its own chain.
    auto add = [&](nl::ClientRecord c, bool chained = true) {
        c.lsn = lsn;
        c.prevLsn = chained ? prev : 0;
        prev = lsn;
        lsn += 0x40;
        w.Add(c);
    };
    auto op = [](uint16_t redoOp, std::vector<uint8_t> redo, std::vector<uint8_t> undo = {}) {
        nl::ClientRecord c;
        c.redoOp = redoOp;
        c.redo = std::move(redo);
        c.undo = std::move(undo);
        return c;
    };
    // OnRecord places the operation on the MFT record `rec`; recordOffset and attrOffset say where
    // in that record the change lands.
    auto onRecord = [](nl::ClientRecord c, uint32_t rec, uint16_t recordOffset = 0x98, uint16_t attrOffset = 0) {
        c.OnRecord(rec, kCluster);
        c.recordOffset = recordOffset;
        c.attrOffset = attrOffset;
        return c;
    };
    // A one-bit range at the record's number, aimed at a cluster outside $Bitmap, so the parse
    // applies it to the MFT's bitmap.
    auto mftBit = [&](uint16_t redoOp, uint32_t rec) {
        nl::ClientRecord c = op(redoOp, nl::BitRange(rec, 1));
        c.targetLcn = h.notBitmapLcn;
        return c;
    };
    // VCN picks the $Bitmap cluster and the remainder picks the bit. For reportLcn 40000: VCN 1,
    // first bit 7232. The range must not cross a bitmap cluster.
    auto clusters = [&](uint16_t redoOp) {
        nl::ClientRecord c = op(redoOp, nl::BitRange(h.reportLcn % (8 * kCluster), uint32_t(h.reportClusters)));
        c.targetVcn = h.reportLcn / (8 * kCluster);
        return c;
    };
    // The top 16 bits of each file reference hold sequence number 1. The same entry serves as redo
    // and undo when it is added, and as undo when it is removed, so the log names report.bin in
    // docs with size 20000 both times.
    const auto reportEntry = nl::IndexEntry(h.report | (1ull << 48), h.docs | (1ull << 48), u"report.bin", 20000,
                                            false, kCreated, kCreated);
    // report.bin written into docs.
    add(mftBit(0x15, h.report), false);
    add(op(0x0C, reportEntry, reportEntry));
    add(clusters(0x15));
    add(onRecord(op(0x09, h.reportPairs), h.report, 0x98, 0x40));
    add(onRecord(op(0x0B, nl::NewSizes(20480, 20000, 20000)), h.report));
    add(op(0x08, nl::UsnRecord(h.report | (1ull << 48), h.docs, 100, 0x100, u"report.bin")));
    // old/a.txt and old deleted; the log no longer names old.
    add(op(0x0D, {}, nl::IndexEntry(h.a, h.old, u"a.txt", 5000, false)), false);
    add(onRecord(op(0x03, {}), h.a));
    add(mftBit(0x16, h.a));
    // old's record is emptied in a chain of its own, and no index-entry removal names old, so only
    // the journal can place it.
    add(onRecord(op(0x03, {}), h.old), false);
    add(mftBit(0x16, h.old));
    // report.bin deleted.
    add(op(0x0D, {}, reportEntry), false);
    add(clusters(0x16));
    add(onRecord(op(0x03, {}), h.report));
    add(mftBit(0x16, h.report));
    // new1.txt takes old's record, new2.txt report.bin's.
    add(mftBit(0x15, h.new1), false);
    add(op(0x0C, nl::IndexEntry(h.new1, 5, u"new1.txt", 3, false)));
    add(op(0x08, nl::UsnRecord(h.new1 | (2ull << 48), 5, 400, 0x100, u"new1.txt")));
    add(mftBit(0x15, h.report), false);
    add(op(0x0C, nl::IndexEntry(h.report | (2ull << 48), 5, u"new2.txt", 3, false)));
    return w.Finish(bytes);
}

// Four journal records: report.bin in docs, a.txt in old, old in the root, and new1.txt under
// sequence 2 of old's record.
std::vector<uint8_t> WriteJournal(const History& h)
{
    return nl::JournalPages({
        nl::UsnRecord(h.report | (1ull << 48), h.docs, 100, 0x100, u"report.bin"),
        nl::UsnRecord(h.a | (1ull << 48), h.old | (1ull << 48), 200, 0x200, u"a.txt"),
        nl::UsnRecord(h.old | (1ull << 48), 5 | (5ull << 48), 300, 0x80000200, u"old"),
        nl::UsnRecord(h.new1 | (2ull << 48), 5, 400, 0x100, u"new1.txt"),
    });
}

TEST(NtfsLogVolume, ReusedRecordsComeBackFromTheLogAndTheJournal)
{
    kvtest::TempDir dir("ntfslog");
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 64));

    // Different seeds, so a.txt's bytes can never pass as report.bin's.
    const std::vector<uint8_t> report = kvtest::PatternBytes(20000, 7), aText = kvtest::PatternBytes(5000, 8);
    History h{};
    {
        kvtest::VolumeMount m(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        fs::create_directory(m.dir() / "docs");
        fs::create_directory(m.dir() / "old");
        kvtest::WriteAll(m.dir() / "docs" / "report.bin", report);
        kvtest::WriteAll(m.dir() / "old" / "a.txt", aText);
        kvtest::WriteAll(m.dir() / "$UsnJrnl", "", 0);
        h.docs = Inode(m.dir() / "docs");
        h.old = Inode(m.dir() / "old");
        h.report = Inode(m.dir() / "docs" / "report.bin");
        h.a = Inode(m.dir() / "old" / "a.txt");
        // Written now, before anything is deleted, so that its clusters are
        // not ones the deleted files gave back. new1.txt will take old's record.
        h.new1 = h.old;
        const std::vector<uint8_t> journal = WriteJournal(h);
        ASSERT_EQ(::setxattr((m.dir() / "$UsnJrnl").c_str(), "user.$J", journal.data(), journal.size(), 0), 0);
    }
    // Parsed while report.bin is still live, to learn its run list, where it lies and where the
    // MFT starts.
    PartInfo before;
    ASSERT_TRUE(Parse(img, before));
    const FileNode* live = before.GetNode(h.report, 0);
    ASSERT_TRUE(live && live->fragments);
    // runInfo bytes from the node's fragments pointer: the run pairs exactly as stored in the
    // record.
    h.reportPairs.assign(live->fragments, live->fragments + live->runInfo);
    NtfsVolume vol;
    std::vector<NtfsRun> runs;
    ASSERT_TRUE(VolumeFromPart(before, vol) &&
                DecodeRunList(Bytes(h.reportPairs.data(), h.reportPairs.size()), vol.Geo(), runs));
    // A single run, so one bit range in clusters() covers the whole file.
    ASSERT_EQ(runs.size(), 1u);
    h.reportLcn = runs[0].lcn;
    h.reportClusters = runs[0].clusterCount;
    h.notBitmapLcn = vol.boot.mftCluster;

    {
        // The deleted records go to new files on the next mount, lowest first.
        kvtest::VolumeMount m(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        fs::remove(m.dir() / "docs" / "report.bin");
        fs::remove_all(m.dir() / "old");
        // Unmounted before mounting again, so the deletes reach the image before the new files are
        // allocated.
        m.Unmount();
        kvtest::VolumeMount again(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(again.made());
        kvtest::WriteAll(again.dir() / "new1.txt", "new", 3);
        kvtest::WriteAll(again.dir() / "new2.txt", "new", 3);
        // With both records reused, the MFT no longer holds report.bin or old; only the log and
        // the journal can give them back.
        ASSERT_EQ(Inode(again.dir() / "new1.txt"), h.old) << "ntfs-3g did not reuse the folder's record";
        ASSERT_EQ(Inode(again.dir() / "new2.txt"), h.report) << "ntfs-3g did not reuse the file's record";
    }

    // Parsed before the log is written: it finds the $LogFile's runs and shows what the MFT alone
    // yields.
    PartInfo plain;
    ASSERT_TRUE(Parse(img, plain));
    FileNode* logNode = plain.GetNode(kRecLogFile, 0);
    ASSERT_TRUE(logNode);
    ASSERT_TRUE(GetNtfsFileRuns(plain, *logNode, runs));
    // Spreads the log over the $LogFile's runs in order, capping each run at the bytes left; false
    // when the runs hold less than the log.
    auto putLog = [&](const std::vector<uint8_t>& log) {
        uint64_t done = 0;
        for (const NtfsRun& r : runs) {
            const uint64_t n = std::min<uint64_t>(r.sectorCount * 512, log.size() - done);
            kvtest::WriteAt(img, r.startSector * 512, log.data() + done, n);
            done += n;
        }
        return done == log.size();
    };
    ASSERT_TRUE(putLog(WriteLog(h, logNode->size)));
    EXPECT_EQ(Named(plain, u"report.bin"), nullptr) << "found without the log";

    PartInfo part;
    ASSERT_TRUE(Parse(img, part));
    // The report of the parse just run; each Parse replaces it.
    const LogAnalysisReport& rep = LastLogAnalysisReport();
    // An empty skipped reason means the log analysis ran.
    EXPECT_EQ(rep.skipped, "");
    EXPECT_EQ(rep.journalEntries, 2u);
    EXPECT_EQ(rep.walk.pages.damagedPages, 0u);

    const FileNode* back = Named(part, u"report.bin");
    ASSERT_TRUE(back);
    EXPECT_EQ(PathOf(part, back), "docs/report.bin");
    EXPECT_FALSE(back->IsLive());
    // report.bin's name and parent are not flagged as a guess.
    EXPECT_FALSE(back->flags & NODE_LOG_GUESS);
    EXPECT_EQ(uint64_t(back->size), 20000u);
    // Read through the logged run list from the clusters report.bin gave back.
    EXPECT_EQ(Content(part, back), report);

    const FileNode* a = Named(part, u"a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(PathOf(part, a), "old/a.txt");
    // a.txt's parent id cannot be old's record, which new1.txt now holds, so it must be a folder
    // rebuilt as deleted.
    const FileNode* old = part.GetNode(a->parentId, 0);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->Kind(), NODE_KIND_DELETED_DIR);
    EXPECT_EQ(Content(part, a), aText);
    // The new files stay at the root and are not drawn under the folders whose records they took.
    EXPECT_EQ(PathOf(part, Named(part, u"new1.txt")), "new1.txt");
    EXPECT_EQ(PathOf(part, Named(part, u"new2.txt")), "new2.txt");

    // Switched off, the volume lists as the MFT alone has it.
    PartInfo off;
    {
        // Limited to this block, so noParseLsn is off again for the damaged-log parse below.
        kvtest::ScopedOptions options;
        options.Set(&kv::EngineOptions::noParseLsn, true);
        ASSERT_TRUE(Parse(img, off));
    }
    EXPECT_EQ(LastLogAnalysisReport().skipped, "switched off");
    EXPECT_EQ(Named(off, u"report.bin"), nullptr);

    // A log that gives nothing still leaves the journal's deletions: the
    // deleted folder comes back around its file.
    ASSERT_TRUE(putLog(std::vector<uint8_t>(logNode->size, 0)));
    PartInfo damaged;
    ASSERT_TRUE(Parse(img, damaged));
    EXPECT_EQ(LastLogAnalysisReport().skipped, "no log records decoded");
    EXPECT_EQ(LastLogAnalysisReport().journalEntries, 2u);
    EXPECT_EQ(Named(damaged, u"report.bin"), nullptr);
    const FileNode* lone = Named(damaged, u"a.txt");
    // PathOf tolerates null, so this check runs before the ASSERT below.
    EXPECT_EQ(PathOf(damaged, lone), "old/a.txt");
    ASSERT_TRUE(lone);
    EXPECT_EQ(Content(damaged, lone), aText);
}

} // namespace
