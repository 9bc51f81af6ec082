// What newer data took of lost NTFS volumes' files: hand-made rebuilt
// volumes whose files keep their runs, beside a volume the device lists
// now with its allocation map.
#include <gtest/gtest.h>

#include <cstring>

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "device/WrittenOver.h"
#include "scan/rebuild/NewerData.h"

namespace {

using kv::SectorRange;

PartInfo LostVolume(uint64_t first)
{
    PartInfo p;
    p.fileSystem = FS_NTFS;
    p.entryKind = 3;
    p.firstSector = first;
    p.sectorCount = kOpenEndedSectors;
    p.Tree();
    return p;
}

// A file at its record's id (in use unless `deleted`), its data in
// `sectors` in file order.
void AddFile(PartInfo& p, uint32_t record, std::vector<SectorRange> sectors, uint64_t size, uint32_t created = 0,
             uint32_t modified = 0, bool deleted = false)
{
    FileNode n{};
    n.id = record;
    n.parentId = NODE_ID_ROOT;
    n.SetName(u"file " + kv::W(std::to_string(record)) + u".bin");
    n.flags = (deleted ? 0 : NODE_IN_USE) | NODE_OWN_RUNS;
    n.size = size;
    n.createTime = created;
    n.modifyTime = modified ? modified : created;
    n.runInfo = uint32_t(sectors.size());
    n.fragments = static_cast<uint8_t*>(AllocMem(sectors.size() * 16, 887));
    for (size_t i = 0; i < sectors.size(); ++i) {
        std::memcpy(n.fragments + i * 16, &sectors[i].first, 8);
        std::memcpy(n.fragments + i * 16 + 8, &sectors[i].count, 8);
    }
    ASSERT_NE(p.Tree().InsertNode(n, 0, FS_NTFS), 0u);
}

uint32_t Year(uint32_t year) { return PackDateTime(year, 1, 1, 0, 0, 0); }

// A volume found from its boot sector: 4 KiB clusters, its table at
// cluster 4.
PartInfo FoundVolume(uint64_t first, uint64_t sectors)
{
    PartInfo p;
    p.fileSystem = FS_NTFS;
    p.firstSector = first;
    p.sectorCount = sectors;
    std::memcpy(p.bootSector + 3, "NTFS    ", 8);
    p.bootSector[0x0C] = 2; // 512-byte sectors
    p.bootSector[0x0D] = 8;
    const uint64_t total = sectors - 1, mft = 4;
    std::memcpy(p.bootSector + 0x28, &total, 8);
    std::memcpy(p.bootSector + 0x30, &mft, 8);
    p.bootSector[0x40] = 0xF6;
    p.bootSector[0x44] = 1;
    p.bootSector[510] = 0x55;
    p.bootSector[511] = 0xAA;
    p.Tree();
    return p;
}

// Two formats at one place (the newer one's table ends first), a lost
// volume stored as a file on the live volume, two lost volumes told apart
// by their files' times, two written on in turn (each holds files older
// and newer than the other's: the later file holds a cluster both name, and
// both files where their times are alike), and a newer volume found from
// its boot sector, whose map holds more than its files: whose files are
// whole.
TEST(WrittenOver, WhatNewerDataTookOfLostVolumes)
{
    enum { kOlder, kNewer, kInside, kLater, kEarlier, kTurnA, kTurnB, kTieA, kTieB, kUnderFound, kFound };
    // Where each one starts and keeps its table.
    const uint64_t starts[] = {0, 0, 0, 70000, 75000, 85000, 86000, 87000, 88000, 95000};
    const uint64_t tables[] = {100, 100, 60000, 70100, 75100, 85100, 86100, 87100, 88100, 95100};
    std::vector<PartInfo> volumes;
    std::vector<LostTableSpot> spots;
    for (size_t i = 0; i < std::size(starts); ++i) {
        volumes.push_back(LostVolume(starts[i]));
        spots.push_back({i, tables[i], tables[i] + 300, tables[i] + 128, {}});
    }
    volumes.push_back(FoundVolume(100000, 20000));
    spots[kNewer].tableEnd = spots[kNewer].table + 200;
    spots[kNewer].indexSectors = {{60000, 8}};

    PartInfo& older = volumes[kOlder];
    AddFile(older, 64, {{10000, 16}}, 8192);   // under a newer file
    AddFile(older, 65, {{60000, 8}}, 4096);    // under a newer folder's index
    AddFile(older, 66, {{20000, 16}}, 8000);   // nothing newer there
    AddFile(older, 67, {{40000, 8}}, 4096);    // in use by the live volume
    AddFile(older, 68, {{30000, 16}}, 4196);   // a newer file over its last cluster past its end
    AddFile(older, 69, {{33000, 8}}, 4096);    // under the zeros a newer file wrote past its end
    AddFile(older, 70, {{50000, 16}}, 8192);   // two of one table: the lower record holds
    AddFile(older, 90, {{50008, 16}}, 8192);
    AddFile(older, 71, {{52000, 8}}, 4000);    // two starting at one place
    AddFile(older, 91, {{52000, 16}}, 8000);
    PartInfo& newer = volumes[kNewer];
    AddFile(newer, 64, {{10008, 16}}, 8192);
    AddFile(newer, 66, {{30012, 4}}, 2048);
    AddFile(newer, 69, {{32996, 8}}, 1024);
    // Its table in the live volume's clusters in use: it lies in one of its
    // files, which holds its bytes.
    AddFile(volumes[kInside], 64, {{40000, 8}}, 4096);
    AddFile(volumes[kLater], 64, {{80000, 8}}, 4096, Year(2020), Year(2021));
    AddFile(volumes[kEarlier], 64, {{80000, 8}}, 4096, Year(2017), Year(2019));
    AddFile(volumes[kTurnA], 64, {{90000, 8}}, 4096, Year(2019), Year(2021));
    AddFile(volumes[kTurnB], 64, {{90000, 8}}, 4000, Year(2020), Year(2022));
    AddFile(volumes[kTieA], 64, {{92000, 8}}, 4096, Year(2019), Year(2021));
    AddFile(volumes[kTieB], 64, {{92000, 8}}, 4000, Year(2020), Year(2021));
    // The found volume, made after: its map holds its folders' blocks too.
    AddFile(volumes[kUnderFound], 64, {{104000, 8}}, 4096, Year(2017), Year(2019));
    AddFile(volumes[kUnderFound], 65, {{106000, 8}}, 4096, Year(2017), Year(2019));
    AddFile(volumes[kFound], 64, {{110000, 8}}, 4096, Year(2021), Year(2022));
    for (const PartInfo& v : volumes)
        ASSERT_GT(v.NodeCount(), 64u);
    kv::VolumeUseMap foundUsed;
    foundUsed.clusterBytes = 4096;
    foundUsed.used.assign(20000 / 8 / 64 + 1, 0);
    foundUsed.used[(104000 - 100000) / 8 / 64] |= uint64_t(1) << ((104000 - 100000) / 8 % 64);

    // The live volume: 4 KiB clusters from sector 0; in use, clusters 5000
    // to 5009 and the one that holds the inside volume's table.
    kv::VolumeUseMap used;
    used.clusterBytes = 4096;
    used.used.assign(1000000 / 8 / 64 + 1, 0);
    const auto setUsed = [&](uint64_t c) { used.used[c / 64] |= uint64_t(1) << (c % 64); };
    for (uint64_t c = 5000; c < 5010; ++c)
        setUsed(c);
    setUsed(spots[kInside].firstHit / 8);
    LiveVolumes live;
    live.Add({0, 90000}, used, 0, 0, true);
    live.Add({100000, 20000}, foundUsed, 100000);

    HoldNewerFilesOfTable(older, {});
    MarkWrittenOver(volumes, 0, spots, live);
    const struct {
        int volume;
        uint32_t record;
        bool whole;
    } rows[] = {
        {kOlder, 64, false}, {kOlder, 65, false}, {kOlder, 66, true},   {kOlder, 67, false},
        {kOlder, 68, true},  {kOlder, 69, false}, {kNewer, 69, true},  {kOlder, 70, true},  {kOlder, 90, false},  {kOlder, 71, true},
        {kOlder, 91, false}, {kNewer, 64, true},  {kNewer, 66, true},   {kInside, 64, true},
        {kLater, 64, true},  {kEarlier, 64, false}, {kTurnA, 64, false}, {kTurnB, 64, true},
        {kTieA, 64, false},  {kTieB, 64, false},
        {kUnderFound, 64, false}, {kUnderFound, 65, true}, {kFound, 64, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.volume) + ": record " + std::to_string(row.record));
        EXPECT_EQ(kv::WrittenOverVerdict(volumes[size_t(row.volume)], row.record).empty(), row.whole);
    }
}

// A listed volume whose table was written back after a newer volume was
// made inside it: by their files' times the lost volume is the newer, so
// the listed volume's map does not take its files, and the listed files
// under the newer one's files or its map are the ones taken. A lost volume
// made before the listed one is still taken by its map.
TEST(WrittenOver, AListedVolumeOlderThanALostOneInsideItGivesWay)
{
    enum { kListed, kNewer, kOlder, kFound };
    std::vector<PartInfo> volumes;
    volumes.push_back(FoundVolume(0, 200000));
    volumes.push_back(LostVolume(50000));
    volumes.push_back(LostVolume(150000));
    volumes.push_back(FoundVolume(100000, 20000));
    const std::vector<LostTableSpot> spots = {{kNewer, 50100, 50400, 50100, {}}, {kOlder, 150100, 150400, 150100, {}}};
    AddFile(volumes[kListed], 64, {{60000, 16}}, 8192, Year(2017), Year(2019));  // under a newer lost file
    AddFile(volumes[kListed], 65, {{70000, 8}}, 4096, Year(2017), Year(2019));   // nothing newer there
    AddFile(volumes[kListed], 66, {{104000, 8}}, 4096, Year(2017), Year(2019));  // in the newer found one's map
    AddFile(volumes[kListed], 67, {{160000, 8}}, 4096, Year(2017), Year(2019));  // over an older lost file
    AddFile(volumes[kNewer], 64, {{60008, 16}}, 8192, Year(2021), Year(2022));   // in the listed one's clusters in use
    AddFile(volumes[kOlder], 64, {{160000, 8}}, 4096, Year(2014), Year(2015));
    AddFile(volumes[kFound], 64, {{110000, 8}}, 4096, Year(2021), Year(2022));
    for (const PartInfo& v : volumes)
        ASSERT_GT(v.NodeCount(), 64u);

    kv::VolumeUseMap used, foundUsed;
    used.clusterBytes = foundUsed.clusterBytes = 4096;
    used.used.assign(200000 / 8 / 64 + 1, 0);
    foundUsed.used.assign(20000 / 8 / 64 + 1, 0);
    const auto setUsed = [](kv::VolumeUseMap& map, uint64_t c) { map.used[c / 64] |= uint64_t(1) << (c % 64); };
    for (uint64_t sector : {60000, 60008, 70000, 104000, 160000})
        setUsed(used, sector / 8);
    setUsed(foundUsed, (104000 - 100000) / 8);
    LiveVolumes live;
    live.Add({0, 200000}, used, 0, 0, true);
    live.Add({100000, 20000}, foundUsed, 100000);

    MarkWrittenOver(volumes, 1, spots, live);
    const struct {
        int volume;
        uint32_t record;
        bool whole;
    } rows[] = {
        {kListed, 64, false}, {kListed, 65, true}, {kListed, 66, false}, {kListed, 67, true},
        {kNewer, 64, true},   {kOlder, 64, false}, {kFound, 64, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.volume) + ": record " + std::to_string(row.record));
        EXPECT_EQ(kv::WrittenOverVerdict(volumes[size_t(row.volume)], row.record).empty(), row.whole);
    }
}

// A listed volume that keeps disk images and deleted files. Its image in
// two pieces, the second one first on the device, holds volume A's table
// in the second piece, A's start in the first: A reads the image as the
// table's piece lays it out, so its own sectors are that piece alone, even
// where it reads another piece. A file that holds a copy of B's table but
// not B's start is no image of B. A deleted record names a lost file's
// clusters as newer data only when written after that volume's last
// writing, when it is no stale copy of that file, when no live file of its
// volume holds them now and no deleted record written later names them;
// a deleted disk image names nothing in the volume it holds (E).
TEST(WrittenOver, DiskImagesAndDeletedRecordsOfAListedVolume)
{
    enum { kListed, kA, kB, kC, kE };
    std::vector<PartInfo> volumes;
    volumes.push_back(FoundVolume(0, 400000));
    for (uint64_t first : {117952, 150000, 250000, 300000})
        volumes.push_back(LostVolume(first));
    // Tables: A 512 sectors into the image's second piece, B in copy.bin
    // (B starts before it), C in free clusters, E in a deleted image.
    const std::vector<LostTableSpot> spots = {{kA, 120512, 120800, 120512, {}},
                                              {kB, 200064, 200300, 200064, {}},
                                              {kC, 250100, 250300, 250100, {}},
                                              {kE, 300064, 300300, 300064, {}}};
    PartInfo& listed = volumes[kListed];
    constexpr uint64_t kImage = 8192 * 512;
    AddFile(listed, 64, {{130000, 4096}, {120000, 4096}}, kImage, Year(2021), Year(2021)); // disk.img
    AddFile(listed, 65, {{200000, 2048}}, 1 << 20, Year(2021), Year(2021));                // copy.bin
    AddFile(listed, 66, {{260000, 8}}, 3000, Year(2019), Year(2019), true);    // before C's last writing
    AddFile(listed, 67, {{262000, 16}}, 8000, Year(2021), Year(2021), true);   // C's file itself, stale
    AddFile(listed, 68, {{300000, 4096}}, kImage / 2, Year(2022), Year(2022), true); // a deleted image of E
    AddFile(listed, 69, {{122000, 8}}, 3000, Year(2021), Year(2021), true);    // under disk.img now
    AddFile(listed, 70, {{302000, 8}}, 3000, Year(2021), Year(2021), true);    // under the later deleted image
    AddFile(listed, 71, {{264000, 8}}, 3000, Year(2021), Year(2021), true);    // over C's file, nothing later
    const uint32_t lost = Year(2020);
    AddFile(volumes[kA], 64, {{121000, 8}}, 4096, lost, lost); // in the table's piece
    AddFile(volumes[kA], 65, {{126000, 8}}, 4096, lost, lost); // past the image as that piece lays it out
    AddFile(volumes[kA], 66, {{131000, 8}}, 4096, lost, lost); // there, in the image's other piece
    AddFile(volumes[kA], 67, {{122000, 8}}, 4096, lost, lost); // under a deleted record, now the image's
    AddFile(volumes[kB], 64, {{160000, 8}}, 4096, lost, lost);
    AddFile(volumes[kC], 64, {{260000, 8}}, 4096, lost, lost);
    AddFile(volumes[kC], 65, {{262000, 16}}, 8000, lost, lost);
    AddFile(volumes[kC], 66, {{264000, 8}}, 4096, lost, lost);
    AddFile(volumes[kE], 64, {{301000, 8}}, 4096, lost, lost);
    AddFile(volumes[kE], 65, {{302000, 8}}, 4096, lost, lost);
    for (const PartInfo& v : volumes)
        ASSERT_GT(v.NodeCount(), 64u);

    // In use: the live files' clusters.
    kv::VolumeUseMap used;
    used.clusterBytes = 4096;
    used.used.assign(400000 / 8 / 64 + 1, 0);
    for (const auto& [first, count] : {std::pair<uint64_t, uint64_t>{130000, 4096}, {120000, 4096}, {200000, 2048}})
        for (uint64_t c = first / 8; c < (first + count) / 8; ++c)
            used.used[c / 64] |= uint64_t(1) << (c % 64);
    LiveVolumes live;
    live.Add({0, 400000}, used, 0, 0, true, &listed);

    MarkWrittenOver(volumes, 1, spots, live);
    const struct {
        int volume;
        uint32_t record;
        bool whole;
    } rows[] = {
        {kA, 64, true}, {kA, 65, false}, {kA, 66, false}, {kA, 67, true}, {kB, 64, true},  {kC, 64, true},
        {kC, 65, true}, {kC, 66, false}, {kE, 64, true},  {kE, 65, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.volume) + ": record " + std::to_string(row.record));
        EXPECT_EQ(kv::WrittenOverVerdict(volumes[size_t(row.volume)], row.record).empty(), row.whole);
    }
}

} // namespace
