#include <gtest/gtest.h>

#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "scan/PartAssembly.h"
#include "scan/ScanSeams.h"

namespace {

SectorInfo Hit(int kind, uint64_t sector)
{
    SectorInfo e;
    e.kind = uint8_t(kind);
    e.sector = sector;
    return e;
}

kv::ntfs::NtfsRun Extent(uint64_t start, uint64_t count, bool sparse = false)
{
    kv::ntfs::NtfsRun r;
    r.startSector = start;
    r.sectorCount = count;
    r.sparse = sparse;
    return r;
}

// Hits that a parsed volume explains (a record of a known $MFT, the first
// sector of a known index run) are dropped; others stay, also beside an
// $MFT that claims far more sectors than any disk has.
TEST(DropKnownStructTags, HitsInsideKnownMftExtentsAndIndexRuns)
{
    const uint64_t far = 1ull << 33, huge = 1ull << 40;
    ClearDeepAnalysisLists();
    g_MftExtents = {Extent(1000, 100), Extent(1051, 10), Extent(5000, 100, true), Extent(far, huge)};
    g_NtfsIndexRunStarts = {7000};
    struct Row {
        int kind;
        uint64_t sector;
        bool dropped;
    } rows[] = {
        {STRUCT_FILE_RECORD, 1000, true},        // first record
        {STRUCT_FILE_RECORD, 1001, false},       // second half of a record
        {STRUCT_DIR_ENTRY, 1050, true},
        {STRUCT_FILE_RECORD, 1051, true},        // a second extent of odd start
        {STRUCT_FILE_RECORD, 1098, true},        // last record
        {STRUCT_FILE_RECORD, 1100, false},       // past the extent
        {STRUCT_EBR, 1102, false},               // not a kind an $MFT explains
        {STRUCT_FILE_RECORD, 5000, false},       // a hole holds no records
        {STRUCT_DIR_ENTRY, 7000, true},          // an index run's first sector
        {STRUCT_DIR_ENTRY, 7002, false},
        {STRUCT_FILE_RECORD, far - 2, false},
        {STRUCT_FILE_RECORD, far + (1ull << 38), true},
        {STRUCT_FAT_DIR, far + huge - 2, true},
        {STRUCT_FILE_RECORD, far + huge, false},
    };
    std::vector<SectorInfo> entries;
    for (const Row& r : rows)
        entries.push_back(Hit(r.kind, r.sector));
    DropKnownStructTags(entries);
    ASSERT_EQ(entries.size(), std::size(rows));
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].kind, rows[i].dropped ? STRUCT_NONE : rows[i].kind) << rows[i].sector;
    ClearDeepAnalysisLists();
}

} // namespace
