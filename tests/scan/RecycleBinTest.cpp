// Files deleted to a Windows recycle bin get their original names and folders
// back from the bin's $I records, in the parsed tree and in the recycle-bin
// quick scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "Base/WorkCount.h"
#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsFixture.h"
#include "content/CopyOut.h"
#include "content/PreviewLoader.h"
#include "content/RecycleNames.h"
#include "device/DevEnum.h"
#include "results/ResultSet.h"
#include "scan/QuickScan.h"
#include "scan/ScanFixture.h"
#include "scan/ScanRun.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/RecycleFixture.h"
#include "support/Settings.h"

namespace fs = std::filesystem;

namespace {

// The node at a '/' path below the root; null when a component is missing.
const FileNode* At(const PartInfo& p, std::u16string_view path)
{
    // id starts at the root and is passed twice to FindChildByName, as the folder to search and as
    // where the found child goes, so each component moves the walk one level down; an empty path
    // returns the root itself.
    uint32_t id = NODE_ID_ROOT;
    while (!path.empty()) {
        const size_t cut = path.find(u'/');
        const std::u16string_view name = path.substr(0, cut);
        // When no '/' is left, cut is npos, so name takes the whole rest and path becomes empty,
        // ending the loop. For "a/b" the turns see "a" then "b"; a trailing slash, as in "a/",
        // leaves an empty rest and adds no lookup.
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
        if (!p.FindChildByName(name, id, id))
            return nullptr;
    }
    return p.GetNode(id);
}

std::vector<uint8_t> Content(const PartInfo& p, const FileNode* n)
{
    // The buffer is sized from the node's recorded size, and a null node gives an empty result.
    // Both branches then trim it to the bytes actually read.
    std::vector<uint8_t> out(n ? size_t(n->size) : 0);
    if (n && (n->flags & NODE_RESIDENT)) {
        DevHandle dev;
        uint32_t got = 0;
        // got is reset on any failure, so a count from a partial read is never kept and the result
        // is empty.
        if (!p.OpenDevice(dev) || !GetResidentDataReader()(dev, p, n->id, out.data(), uint32_t(out.size()), got))
            got = 0;
        out.resize(got);
    } else if (n) {
        // ReadNodeData returns the byte count it filled, and a short read shrinks the result to
        // that count.
        out.resize(ReadNodeData(p, n->id, 0, out));
    }
    return out;
}

using kvtest::RecycleFs;
using kvtest::RecycleVolume;
// References into the fixture's constants: the user folder name and the bytes of the two files the
// recycle volume holds.
const std::u16string& kUser = RecycleVolume::kUser;
const std::vector<uint8_t>& kPlan = RecycleVolume::kPlan;
const std::vector<uint8_t>& kTripB = RecycleVolume::kTripB;

PartInfo ParseVolume(const fs::path& image)
{
    // EXPECT rather than ASSERT, so the part is still returned after a failed parse and the
    // lookups that follow fail on their own.
    PartInfo part = fstest::VolumeRecord(image);
    ScanRunState rs{RUN_STATE_RUN};
    EXPECT_TRUE(ParseFileSysByType(&rs, part, fstest::Env()));
    return part;
}

// Saves the global disk and volume lists under their lock and puts them back on scope exit, also
// clearing the result set, so a test that replaces the lists leaves nothing for later tests.
struct DevListGuard {
    PartInfoList disks, volumes;
    DevListGuard()
    {
        std::lock_guard lock(g_DevListLock);
        disks = g_DiskList;
        volumes = g_VolumeList;
    }
    ~DevListGuard()
    {
        std::lock_guard lock(g_DevListLock);
        g_DiskList = disks;
        g_VolumeList = volumes;
        g_ResultSet.Clear();
    }
};

} // namespace

TEST(RecycleBin, InfoRecordsOfBothVersionsGiveNameAndPath)
{
    // Per the cases below, a 260-character name is accepted and one of 261 is rejected.
    const std::u16string longName(260, u'n'), tooLong(261, u'n');
    std::vector<uint8_t> padded = kvtest::RecycleInfoRecord(2, u"C:\\a\\b.txt");
    // A 10240-byte record is accepted and the copy one byte longer is rejected.
    padded.resize(10240, 0);
    std::vector<uint8_t> over = padded;
    over.push_back(0);
    // Stale text after the path's end in the fixed field of version 1.
    std::vector<uint8_t> stale = kvtest::RecycleInfoRecord(1, u"D:\\x\\y.doc");
    // Each character is written as UTF-16LE, low byte then zero, after the path's terminator; the
    // expected result shows parsing stops at that first zero.
    for (char c : std::string("\\old\\zz"))
        stale.push_back(uint8_t(c)), stale.push_back(0);
    std::vector<uint8_t> unterminated = kvtest::RecycleInfoRecord(2, u"C:\\q\\r.txt");
    unterminated.resize(unterminated.size() - 2); // the zero dropped: the last character is never text
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        std::u16string name, path;
    };
    // The path comes back without its drive letter. A UNC path, a path ending in a backslash, and
    // inputs too short to hold one character must all fail.
    const Case cases[] = {
        {"version 1", kvtest::RecycleInfoRecord(1, u"C:\\Users\\u\\plan.docx"), true, u"plan.docx", u"\\Users\\u\\plan.docx"},
        {"version 2", kvtest::RecycleInfoRecord(2, u"C:\\Users\\u\\plan.docx"), true, u"plan.docx", u"\\Users\\u\\plan.docx"},
        {"a file at the drive's root", kvtest::RecycleInfoRecord(2, u"E:\\top.txt"), true, u"top.txt", u"\\top.txt"},
        {"260 characters", kvtest::RecycleInfoRecord(2, u"C:\\" + longName), true, longName, u"\\" + longName},
        {"261 characters", kvtest::RecycleInfoRecord(2, u"C:\\" + tooLong), false, {}, {}},
        {"10240 bytes", padded, true, u"b.txt", u"\\a\\b.txt"},
        {"10241 bytes", over, false, {}, {}},
        {"stale text after the end", stale, true, u"y.doc", u"\\x\\y.doc"},
        {"no terminator", unterminated, true, u"r.tx", u"\\q\\r.tx"},
        {"no drive", kvtest::RecycleInfoRecord(2, u"\\\\server\\share\\f.txt"), false, {}, {}},
        {"a folder path", kvtest::RecycleInfoRecord(2, u"C:\\dir\\"), false, {}, {}},
        {"empty", {}, false, {}, {}},
        {"one byte", {':'}, false, {}, {}},
        {"one character", {':', 0, '\\', 0}, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // name starts non-empty, so a success has to overwrite it; on failure only the return
        // value is checked.
        WString name = u"unchanged", path;
        EXPECT_EQ(ParseRecycleInfo(c.bytes, name, path), c.ok);
        if (c.ok) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(path, c.path);
        }
    }
}

TEST(RecycleBin, RestoredPathsStayNamesInsideTheTree)
{
    // One bin folder holding a single data file at dataStart 77; every pair below points at it
    // with a different path.
    PartInfo p;
    p.fileSystem = FS_NTFS;
    p.InitNodeTable();
    p.AddDirNode(NODE_ID_ROOT, 0, u"bin", 1);
    const uint32_t bin = p.NodeCount() - 1;
    FileNode data{};
    InitFileNode(bin, u"$RAB.txt", &data);
    data.flags = NODE_IN_USE;
    data.dataStart = 77;
    const uint32_t dataId = p.InsertNode(data, 1);
    // Inputs cover climbing out with "..", a '/' inside a component, "." and a drive letter inside
    // the path, a path that climbs back to where it began, a trailing backslash and a lone
    // backslash. Expected: "\..\..\etc\x" gives etc/x, "\a/b\.\c" gives a/b/c, "\D:\d\e" gives
    // d/e.
    const std::vector<RecyclePair> pairs = {
        {dataId, u"\\..\\..\\etc\\x"}, {dataId, u"\\a/b\\.\\c"}, {dataId, u"\\D:\\d\\e"},
        {dataId, u"\\a\\.."},          {dataId, u"\\a\\"},      {dataId, u"\\"},
    };
    RestoreRecycleEntries(p, bin, pairs);
    for (const char16_t* path : {u"etc/x", u"a/b/c", u"d/e"}) {
        SCOPED_TRACE(kv::U8(path));
        // Each restored path is looked for twice, under the bin and from the volume's root.
        for (const std::u16string base : {u"bin/", u""}) {
            const FileNode* n = At(p, base + path);
            ASSERT_TRUE(n);
            EXPECT_FALSE(n->IsLive());
            EXPECT_EQ(uint64_t(n->dataStart), 77u);
        }
    }
    // No node anywhere may be named "." or "..", or hold a '/'; a null node for an unused id
    // passes.
    for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id) {
        const FileNode* n = p.GetNode(id);
        EXPECT_TRUE(!n || (n->Name() != u".." && n->Name() != u"." && n->Name().find(u'/') == WStringView::npos));
    }
    // The same path again goes into the folders made the first time.
    const uint32_t before = p.NodeCount();
    // etc already exists in both places, so the only new nodes are the file y under the bin and
    // under the root: two in all.
    RestoreRecycleEntries(p, bin, {{dataId, u"\\etc\\y"}});
    EXPECT_EQ(p.NodeCount(), before + 2);
}

TEST(RecycleBin, OnlyTheBinOfTheRightFileSystemsIsRenamed)
{
    struct Case {
        int fs;
        const char16_t* folder;
        bool renamed;
    };
    // NTFS, FAT32, exFAT and rebuilt exFAT bins are renamed whatever the case of the name; FAT16
    // is not, and neither are near-miss names.
    const Case cases[] = {
        {FS_NTFS, u"$Recycle.Bin", true},     {FS_FAT32, u"$RECYCLE.BIN", true},
        {FS_EXFAT, u"$recycle.bin", true},    {FS_EXFAT_REBUILT, u"$RECYCLE.BIN", true},
        {FS_FAT16, u"$RECYCLE.BIN", false},   {FS_NTFS, u"$RECYCLE.BIN2", false},
        {FS_NTFS, u"RECYCLE.BIN", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kv::U8(c.folder) + " on " + std::to_string(c.fs));
        PartInfo p;
        p.fileSystem = c.fs;
        p.InitNodeTable();
        p.AddDirNode(NODE_ID_ROOT, 0, c.folder, 1);
        p.AddDirNode(p.NodeCount() - 1, 0, u"S-1-5-21-1", 1);
        FixRecycleBin(p);
        // Renamed means "RecycleBin" now exists and the original name is gone.
        EXPECT_EQ(At(p, u"RecycleBin") != nullptr, c.renamed);
        EXPECT_EQ(At(p, c.folder) == nullptr, c.renamed);
    }
}

TEST(RecycleBin, ParsedVolumesShowTheOriginalNamesAndFolders)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mkfs.fat", "mcopy");
    KV_REQUIRE_ROOT();
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    for (RecycleFs kind : {RecycleFs::Ntfs, RecycleFs::Fat32}) {
        SCOPED_TRACE(kind == RecycleFs::Ntfs ? "NTFS" : "FAT32");
        kvtest::TempDir dir("recycle");
        fs::path image;
        KV_ASSERT_MADE(kvtest::MakeRecycleVolume(dir, kind, image));
        const PartInfo part = ParseVolume(image);

        const FileNode* bin = At(part, u"RecycleBin");
        ASSERT_TRUE(bin);
        EXPECT_EQ(bin->Kind(), NODE_KIND_DELETED_DIR);
        EXPECT_FALSE(At(part, u"$Recycle.Bin"));
        // The bin's own $I/$R pair stays in the user's folder inside the renamed bin.
        EXPECT_TRUE(At(part, u"RecycleBin/" + kUser + u"/$RAB12CD.docx")) << "the pair stays where it is";
        // Each restored file and folder appears both under the bin and at its original place from
        // the root.
        for (const std::u16string base : {u"RecycleBin/", u""}) {
            SCOPED_TRACE(kv::U8(base));
            const FileNode* plan = At(part, base + u"Users/user1/Documents/plan.docx");
            ASSERT_TRUE(plan);
            EXPECT_EQ(plan->Kind(), NODE_KIND_DELETED_FILE);
            EXPECT_EQ(Content(part, plan), kPlan);
            const FileNode* trip = At(part, base + u"Users/user1/Pictures/Trip");
            ASSERT_TRUE(trip);
            EXPECT_EQ(trip->Kind(), NODE_KIND_DELETED_DIR);
            EXPECT_EQ(Content(part, At(part, base + u"Users/user1/Pictures/Trip/b.txt")), kTripB);
            // The fixture's climbing path is kept inside the tree as etc/evil.txt, and no ".."
            // node is made.
            EXPECT_TRUE(At(part, base + u"etc/evil.txt"));
            EXPECT_FALSE(At(part, base + u".."));
        }
        // An existing live folder receives restored files and keeps its live kind, while folders
        // that had to be made are deleted folders; the live keep.txt stays.
        EXPECT_EQ(At(part, u"Users")->Kind(), NODE_KIND_DIR) << "the live folder takes the restored files";
        EXPECT_EQ(At(part, u"Users/user1/Documents")->Kind(), NODE_KIND_DELETED_DIR);
        EXPECT_TRUE(At(part, u"Users/user1/keep.txt"));
    }
}

TEST(RecycleBin, KeptFolderNameStillRestoresAndOnlyOnce)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    KV_REQUIRE_ROOT();
    kvtest::ScopedOptions options;
    // With noFixRecycle the bin keeps its name and stays a plain folder, yet the restored tree is
    // still built under it.
    options.Set(&kv::EngineOptions::parseFileSys, true).Set(&kv::EngineOptions::noFixRecycle, true);
    kvtest::TempDir dir("recycle");
    fs::path image;
    KV_ASSERT_MADE(kvtest::MakeRecycleVolume(dir, RecycleFs::Ntfs, image));
    PartInfo part = ParseVolume(image);
    const FileNode* bin = At(part, u"$Recycle.Bin");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->Kind(), NODE_KIND_DIR);
    const FileNode* docs = At(part, u"$Recycle.Bin/Users/user1/Documents");
    ASSERT_TRUE(docs);
    // Rebuilding runs the restore again; Documents must still hold one child afterwards, so no
    // duplicate is added.
    part.RebuildTree(1); // every rework of the tree restores again
    std::vector<uint32_t> files;
    part.GetChildIds(At(part, u"$Recycle.Bin/Users/user1/Documents"), files, 0);
    EXPECT_EQ(files.size(), 1u);
}

// The switch as a user sets it, in Base.dat beside the program: the bin
// keeps its name and kind, and its files still come back where they were.
TEST(RecycleBin, NoFixRecycleInBaseDatKeepsTheBinsName)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "mcopy");
    kvtest::TempDir dir("recycle");
    fs::path image;
    KV_ASSERT_MADE(kvtest::MakeRecycleVolume(dir, RecycleFs::Fat32, image));
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "NoFixRecycle=1" : "no switch");
        // Writes the given text as Base.dat in a program folder for this scope; an empty text
        // means no switch.
        kvtest::ScopedProgramFolder program(keep ? "NoFixRecycle=1\n" : "");
        ASSERT_EQ(program.Error(), "");
        const PartInfo part = ParseVolume(image);
        // Without the switch the bin takes the localized "RecycleBin" name.
        const std::u16string name = keep ? u"$Recycle.Bin" : GetLangText(u"RecycleBin");
        const FileNode* bin = At(part, name);
        ASSERT_TRUE(bin);
        EXPECT_EQ(bin->Kind(), keep ? NODE_KIND_DIR : NODE_KIND_DELETED_DIR);
        EXPECT_EQ(Content(part, At(part, name + u"/Users/user1/Documents/plan.docx")), kPlan);
        // In both settings the file is also restored at its original path from the root.
        EXPECT_EQ(Content(part, At(part, u"Users/user1/Documents/plan.docx")), kPlan);
    }
}

TEST(RecycleBin, QuickScanListsTheFirstFixedDisksDeletedFiles)
{
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "mkfs.fat", "mcopy");
    KV_REQUIRE_ROOT();
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    kvtest::TempDir ntfsDir("qntfs"), fatDir("qfat");
    fs::path ntfsImage, fatImage;
    KV_ASSERT_MADE(kvtest::MakeRecycleVolume(ntfsDir, RecycleFs::Ntfs, ntfsImage));
    KV_ASSERT_MADE(kvtest::MakeRecycleVolume(fatDir, RecycleFs::Fat32, fatImage));

    // Disk 0 is an SSD with TRIM, disk 4 a hard disk (numbers skip disks
    // that could not be opened).
    DevListGuard guard;
    PartInfo ssd, hdd;
    ssd.kind = hdd.kind = PART_KIND_DISK;
    ssd.trimEnabled = 1;
    hdd.diskNumber = 4;
    PartInfo onSsd = fstest::VolumeRecord(fatImage), onHdd = fstest::VolumeRecord(ntfsImage);
    onSsd.volumePath = kv::W(fatImage.string());
    onHdd.volumePath = kv::W(ntfsImage.string());
    onHdd.diskNumber = 4;
    // A copy of the hard-disk volume with no volume path. With only one result entry expected,
    // neither it nor the FAT volume on the TRIM SSD is listed.
    PartInfo noPath = onHdd;
    noPath.volumePath.clear();
    {
        std::lock_guard lock(g_DevListLock);
        g_DiskList = {ssd, hdd};
        g_VolumeList = {onSsd, noPath, onHdd};
    }
    // Index 1 in the list is the hard disk; the SSD with TRIM on at index 0 is passed over.
    EXPECT_EQ(FindFirstFixedDisk(g_DiskList), 1u);

    PartInfo source;
    // A source of the recycle-bin kind selects the recycle-bin quick scan over the snapshot.
    source.kind = PART_KIND_RECYCLE_BIN;
    TakeScanSnapshot(source);
    scantest::ScriptedHost host;
    ScanRunState rs{RUN_STATE_RUN};
    RunSnapshotScan(&rs);

    // The scripted host must have received exactly one message, the scan-complete one.
    EXPECT_EQ(host.Messages(), std::vector<uint32_t>{WM_SCAN_COMPLETE});
    EXPECT_EQ(rs.load(), RUN_STATE_DONE);
    ASSERT_EQ(g_ResultSet.EntryCount(), RESULT_ENTRY_FIRST_PART + 1) << "one volume, its deleted files only";
    PartInfo found;
    ASSERT_TRUE(g_ResultSet.GetEntry(RESULT_ENTRY_FIRST_PART, found));
    EXPECT_EQ(found.fileSystem, FS_NTFS);
    EXPECT_EQ(found.scanOp, 8);
    EXPECT_EQ(found.GetPickKind(), PICK_DELETED);
    EXPECT_EQ(Content(found, At(found, u"Users/user1/Documents/plan.docx")), kPlan);
    EXPECT_TRUE(At(found, u"RecycleBin/Users/user1/Pictures/Trip/b.txt"));
    EXPECT_FALSE(At(found, u"Users/user1/keep.txt")) << "live files stay out";
}

namespace {

std::u16string Num6(uint32_t i)
{
    // Zero-padded to six digits, so every name has the same length; for example, 999 gives
    // "000999".
    char text[16];
    std::snprintf(text, sizeof text, "%06u", i);
    return std::u16string(text, text + 6);
}

// A tree whose recycle bin holds n data entries that all came from one
// folder, restored twice; the child-list entries looked at on the way.
uint64_t RestoreFullBin(uint32_t n)
{
    PartInfo part;
    part.fileSystem = FS_NTFS;
    part.tree = std::make_shared<NodeTable>();
    part.InitNodeTable();
    part.AddDirNode(NODE_ID_ROOT, 0, u"$RECYCLE.BIN", 1);
    // The bin is the first node after the root, because it was the first one added.
    const uint32_t bin = NODE_ID_FIRST;
    std::vector<RecyclePair> pairs;
    for (uint32_t i = 0; i < n; ++i) {
        const std::u16string num = Num6(i);
        FileNode f{};
        InitFileNode(bin, u"$R" + num + u".txt", &f);
        f.flags = NODE_IN_USE;
        f.size = 100 + i;
        f.dataStart = 5000 + i;
        // All n paths share one folder, so each restored file is looked up in a folder that
        // already holds the earlier ones.
        pairs.emplace_back(part.InsertNode(f, 1), u"\\Users\\u\\Documents\\file" + num + u".txt");
    }
    // Counters are zeroed here, so the steps read below cover only the two restores.
    kv::ResetWork();
    RestoreRecycleEntries(part, bin, pairs);
    const uint32_t count = part.NodeCount();
    // The second pass must find every file already in place and add no node.
    RestoreRecycleEntries(part, bin, pairs);
    EXPECT_EQ(part.NodeCount(), count) << "restored twice";
    const uint64_t steps = kv::WorkDone(kv::Work::ChildListSteps);
    for (const std::u16string& top : {std::u16string(u"$RECYCLE.BIN/"), std::u16string()}) {
        const FileNode* docs = At(part, top + u"Users/u/Documents");
        // In both places Documents holds exactly n files, and the last one keeps its own size and
        // is not live.
        EXPECT_TRUE(docs && docs->childCount == n);
        const FileNode* last = At(part, top + u"Users/u/Documents/file" + Num6(n - 1) + u".txt");
        EXPECT_TRUE(last && last->size == 100 + n - 1 && !last->IsLive());
    }
    return steps;
}

} // namespace

// A full recycle bin: each restored file is looked up in a folder that holds
// all the others, and that costs a fixed amount per file, not a walk.
TEST(RecycleBin, RestoringAFullBinGrowsWithItsFiles)
{
    // If 1000 files cost S steps, 4000 may cost at most 4.25·S. Linear growth passes, while
    // scanning the whole folder for each file would cost about 16·S.
    const uint64_t small = RestoreFullBin(1000);
    const uint64_t large = RestoreFullBin(4000);
    ASSERT_GT(small, 0u);
    EXPECT_LE(large, 4 * small + small / 4);
}
