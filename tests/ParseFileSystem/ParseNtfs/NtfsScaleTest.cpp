// The look-ups of the NTFS parser and the log replay grow with the volume,
// not with its square: generated volumes at two sizes, with the work the
// parser reports (sibling names compared, chain entries looked at, $MFT runs
// stepped, attribute-list entries compared) and the listing each gives.
#include <gtest/gtest.h>

#include <map>

#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/NtfsLog.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/NtfsLogWriter.h"
#include "support/NtfsVolumeWriter.h"

using namespace kv::ntfs;
namespace nv = kvtest::ntfsvol;
namespace nl = kvtest::ntfslog;

namespace {

constexpr uint64_t kTime = 0x01DA100000000000ull;

uint64_t Ref(uint32_t record) { return record | (1ull << 48); }

std::u16string Name(const char* format, uint32_t i)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, i);
    return std::u16string(buf, buf + std::strlen(buf));
}

struct Parsed {
    std::vector<uint8_t> image;
    PartInfo part;
    NtfsParseReport report;
    LogReplayReport replay;

    // Ids by path, of every node under the root.
    std::map<std::string, uint32_t> Paths() const
    {
        std::map<std::string, uint32_t> out;
        for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
            if (part.GetNode(id))
                out[fstest::NodePath(part, id)] = id;
        return out;
    }
};

Parsed Parse(std::vector<uint8_t> image)
{
    Parsed p;
    p.image = std::move(image);
    p.part.kind = PART_KIND_VOLUME;
    p.part.fileSystem = FS_NTFS;
    p.part.sectorCount = p.image.size() / 512;
    std::copy_n(p.image.begin(), 512, p.part.bootSector);
    kv::MemorySectorSource src(p.image);
    std::atomic<int> run{0};
    EXPECT_EQ(ParseNtfsVolume(&run, p.part, src, fstest::Env(), &p.report), 1);
    p.replay = LastLogAnalysisReport().replay;
    return p;
}

// Work at n and at 2n: twice the entries may cost twice the work, and a
// little more where a look-up halves a sorted list (one more step each).
void ExpectLinear(uint64_t small, uint64_t big, double slack, const char* what)
{
    EXPECT_GT(small, 0u) << what;
    EXPECT_LE(double(big), (2.0 + slack) * double(small)) << what << ": " << small << " then " << big;
}

// A folder of `live` files, and a log that names n more files in it whose
// records hold nothing now, and names again some of the live files at
// records they left.
std::vector<uint8_t> LogOnlyVolume(uint32_t n, uint32_t live, uint32_t& folder, uint32_t& firstLogged)
{
    nv::VolumeWriter v(200 + live + n, false);
    folder = v.Add(nv::Folder(u"inbox"));
    for (uint32_t i = 0; i < live; ++i)
        v.Add(nv::File(Name("live%05u.txt", i), folder, 40));
    firstLogged = v.RecordCapacity() - n;
    nl::LogWriter w;
    uint64_t lsn = 0x10000;
    auto add = [&](uint32_t record, const std::u16string& name) {
        nl::ClientRecord c;
        c.lsn = lsn += 0x40;
        c.redoOp = 0x0C; // an index entry added
        c.redo = nl::IndexEntry(Ref(record), Ref(folder), name, 5000, false, kTime, kTime);
        w.Add(c);
    };
    for (uint32_t i = 0; i < n; ++i) {
        add(firstLogged + i, Name("mail%05u.eml", i));
        if (i % 10 == 0 && i / 10 < live)
            add(firstLogged - 1 - i / 10, Name("live%05u.txt", i / 10)); // moved to another record since
    }
    v.SetLogFile(w.Finish((w.CurrentPage() + 2) * 4096));
    return v.Finish();
}

TEST(NtfsScale, FilesKnownOnlyFromTheLogAreComparedWithSiblingsOfTheirOwnName)
{
    uint64_t steps[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint32_t n = 400u << k;
        uint32_t folder = 0, first = 0;
        const Parsed p = Parse(LogOnlyVolume(n, n, folder, first));
        EXPECT_EQ(p.replay.filesAdded, n);
        steps[k] = p.replay.siblingSteps;
        // Every logged file once, deleted, in the folder, in record order;
        // the live files the log names again are not doubled.
        const auto paths = p.Paths();
        uint32_t previous = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const auto it = paths.find("inbox/" + kv::U8(Name("mail%05u.eml", i)));
            ASSERT_NE(it, paths.end()) << i;
            const FileNode* f = p.part.GetNode(it->second);
            EXPECT_FALSE(f->IsLive());
            EXPECT_GT(it->second, previous);
            previous = it->second;
        }
        const size_t inFolder = std::count_if(paths.begin(), paths.end(), [](const auto& e) { return e.first.rfind("inbox/", 0) == 0; });
        EXPECT_EQ(inFolder, 2 * size_t(n)) << "live and logged files";
    }
    ExpectLinear(steps[0], steps[1], 0.2, "sibling names compared");
}

// n deleted files whose parent record holds nothing now, and a change journal
// that deleted a folder from that record n times; when `named`, the journal
// deleted each file just before the folder's next deletion.
std::vector<uint8_t> JournalVolume(uint32_t n, bool named)
{
    // The parent's number lies past the ids the folders rebuilt from the
    // journal take.
    nv::VolumeWriter v(200 + 3 * n, false);
    const uint32_t parent = v.RecordCapacity() - 1;
    std::vector<uint32_t> files;
    for (uint32_t i = 0; i < n; ++i)
        files.push_back(v.Add(nv::Deleted(nv::File(Name("doc%05u.txt", i), parent, 100))));
    std::vector<std::vector<uint8_t>> journal;
    uint64_t usn = 0x1000;
    for (uint32_t i = 0; i < n; ++i) {
        if (named)
            journal.push_back(nl::UsnRecord(Ref(files[i]), Ref(parent), usn += 0x60, 0x80000200, Name("doc%05u.txt", i)));
        journal.push_back(nl::UsnRecord(Ref(parent), Ref(5), usn += 0x60, 0x80000200, Name("temp%05u", i)));
    }
    v.SetJournal(nl::JournalPages(journal));
    return v.Finish();
}

TEST(NtfsScale, DeletedFilesFindTheirParentsFolderEntryWithoutWalkingThemAll)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "the journal names the files" : "the journal names only the folder");
        uint64_t steps[2] = {};
        for (int k = 0; k < 2; ++k) {
            const uint32_t n = 500u << k;
            const Parsed p = Parse(JournalVolume(n, named));
            steps[k] = p.replay.folderEntrySteps;
            // A file goes to the folder its record held after the file's own
            // deletion, else to the last folder it held.
            const auto paths = p.Paths();
            for (uint32_t i = 0; i < n; ++i) {
                const std::string folder = kv::U8(Name("temp%05u", named ? i : n - 1));
                const auto it = paths.find(folder + "/" + kv::U8(Name("doc%05u.txt", i)));
                ASSERT_NE(it, paths.end()) << i;
                EXPECT_FALSE(p.part.GetNode(it->second)->IsLive());
                EXPECT_EQ(p.part.GetNode(p.part.GetNode(it->second)->parentId)->Kind(), NODE_KIND_DELETED_DIR);
            }
            EXPECT_EQ(p.replay.foldersMade, named ? n : 1u);
        }
        ExpectLinear(steps[0], steps[1], 0.3, "chain entries looked at");
    }
}

TEST(NtfsScale, RecordsOfAFragmentedTableArePlacedWithoutWalkingItsRuns)
{
    uint64_t steps[2] = {};
    for (int k = 0; k < 2; ++k) {
        // One cluster per run: a run list of n / 4 pairs, most of it in
        // extension records the table's attribute list names.
        const uint32_t n = 2000u << k;
        nv::VolumeWriter v(n, true);
        const uint32_t folder = v.Add(nv::Folder(u"small"));
        std::vector<uint32_t> records;
        while (records.size() + 100 < n / 2)
            records.push_back(v.Add(nv::File(Name("f%05u.txt", uint32_t(records.size())), folder, 100)));
        const std::vector<nv::Run> runs = v.MftRuns();
        const Parsed p = Parse(v.Finish());
        steps[k] = p.report.mftRunSteps;
        EXPECT_EQ(p.part.TreeIfAny()->mftExtentCount, runs.size()) << "the table's runs from its extension records";
        // Every file with its data in its own record, read back from there.
        const auto paths = p.Paths();
        kv::MemorySectorSource src(p.image);
        for (size_t i = 0; i < records.size(); ++i) {
            const auto it = paths.find("small/" + kv::U8(Name("f%05u.txt", uint32_t(i))));
            ASSERT_NE(it, paths.end()) << i;
            const FileNode* f = p.part.GetNode(it->second);
            ASSERT_TRUE(f->flags & NODE_RESIDENT);
            const uint64_t cluster = runs[records[i] / 4].first;
            EXPECT_EQ(uint64_t(f->dataStart), cluster * 8 + (records[i] % 4) * 2) << i;
            uint8_t data[100] = {};
            ASSERT_EQ(ReadNtfsResidentData(src, f->dataStart, 1024, 0, data, 100), 100u);
            EXPECT_EQ(data[0], 'a' + records[i] % 26);
        }
    }
    ExpectLinear(steps[0], steps[1], 0.1, "$MFT runs looked at");
}

TEST(NtfsScale, AFileInManyExtensionRecordsTakesEachPieceOnce)
{
    uint64_t steps[2] = {};
    for (int k = 0; k < 2; ++k) {
        // Runs back and forth over two clusters, about 300 to a record.
        const uint32_t runs = 30000u << k;
        nv::VolumeWriter v(300 + runs / 250, false);
        const uint64_t at = v.Allocate(4);
        std::vector<nv::Run> list;
        for (uint32_t i = 0; i < runs; ++i)
            list.emplace_back(at + (i % 2) * 2, 1);
        v.Add(nv::File(u"fragmented.bin", 5, uint64_t(runs) * nv::kClusterBytes - 10, list));
        const Parsed p = Parse(v.Finish());
        steps[k] = p.report.listEntrySteps;
        EXPECT_GE(p.report.extensionRecords, runs / 350);
        const auto paths = p.Paths();
        ASSERT_TRUE(paths.count("fragmented.bin"));
        FileNode* f = const_cast<PartInfo&>(p.part).GetNode(paths.at("fragmented.bin"));
        EXPECT_EQ(uint64_t(f->size), uint64_t(runs) * nv::kClusterBytes - 10);
        std::vector<NtfsRun> got;
        ASSERT_TRUE(GetNtfsFileRuns(p.part, *f, got));
        ASSERT_EQ(got.size(), runs);
        for (uint32_t i = 0; i < runs; i += 997)
            EXPECT_EQ(got[i].lcn, at + (i % 2) * 2) << i;
    }
    ExpectLinear(steps[0], steps[1], 0.1, "attribute-list entries compared");
}

} // namespace
