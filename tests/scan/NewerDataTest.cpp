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

// A file in use at its record's id, its data in `sectors`.
void AddFile(PartInfo& p, uint32_t record, std::vector<SectorRange> sectors, uint64_t size, uint32_t created = 0,
             uint32_t modified = 0)
{
    FileNode n{};
    n.id = record;
    n.parentId = NODE_ID_ROOT;
    n.SetName(u"file " + kv::W(std::to_string(record)) + u".bin");
    n.flags = NODE_IN_USE | NODE_OWN_RUNS;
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
// by their files' times, and a newer volume found from its boot sector,
// whose map holds more than its files: whose files are whole.
TEST(WrittenOver, WhatNewerDataTookOfLostVolumes)
{
    enum { kOlder, kNewer, kInside, kLater, kEarlier, kBesideA, kBesideB, kUnderFound, kFound };
    // Where each one starts and keeps its table.
    const uint64_t starts[] = {0, 0, 0, 70000, 75000, 85000, 86000, 95000};
    const uint64_t tables[] = {100, 100, 60000, 70100, 75100, 85100, 86100, 95100};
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
    // Times that overlap order nothing.
    AddFile(volumes[kBesideA], 64, {{90000, 8}}, 4096, Year(2019), Year(2021));
    AddFile(volumes[kBesideB], 64, {{90000, 8}}, 4096, Year(2020), Year(2022));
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
        {kLater, 64, true},  {kEarlier, 64, false}, {kBesideA, 64, true}, {kBesideB, 64, true},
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

} // namespace
