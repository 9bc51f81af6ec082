// Whole end-to-end runs of the classification, the extent engine and the
// end-of-scan steps over images made at test time.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ScanFixture.h"
#include "scan/ScanRun.h"
#include "scan/carve/CarvedResults.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/TestSupport.h"

namespace {

constexpr uint64_t kB = kBlockSectors;

uint64_t Le64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Test format on the PDF header: 16-byte records chained by the offset of the
// next one (0 ends the file, which ends after that record). Read at the
// cursor only, so it follows a file across any number of blocks.
ExtentReadResult ChainReader(FileTagItem& item, uint64_t w, const uint8_t* win, uint64_t b)
{
    item.readLength = 16;
    for (;;) {
        uint8_t rec[16];
        const ExtentReadResult r = item.ReadWindowBytes(w, win, b, rec);
        if (r != EXTENT_READ_OK)
            return r;
        if (std::memcmp(rec, item.cursor == 0 ? "%PDF" : "NEXT", 4) != 0)
            return EXTENT_INVALID;
        const uint64_t next = Le64(rec + 8);
        if (next == 0) {
            item.size = item.cursor + 16;
            return EXTENT_COMPLETE;
        }
        if (next <= item.cursor)
            return EXTENT_INVALID;
        item.cursor = next;
    }
}

// Test format on the GIF header: the total length at byte 8 and "END!" in the
// last four bytes, read from the file's start in one piece.
ExtentReadResult WholeReader(FileTagItem& item, uint64_t w, const uint8_t* win, uint64_t b)
{
    uint8_t head[16];
    item.readLength = 16;
    ExtentReadResult r = item.ReadWindowBytes(w, win, b, head);
    if (r != EXTENT_READ_OK)
        return r;
    const uint64_t total = Le64(head + 8);
    if (total < 16 || total > 0xFFFFFFFFull)
        return EXTENT_INVALID;
    item.readLength = uint32_t(total);
    std::vector<uint8_t> all(total <= kExtentWindowBytes ? size_t(total) : 16);
    r = item.ReadWindowBytes(w, win, b, all.data());
    if (r != EXTENT_READ_OK)
        return r;
    if (std::memcmp(all.data() + total - 4, "END!", 4) != 0)
        return EXTENT_INVALID;
    item.size = total;
    return EXTENT_COMPLETE;
}

struct Readers {
    Readers() : pdf(GetExtentReader(40)), gif(GetExtentReader(45))
    {
        RegisterExtentReader(40, &ChainReader);
        RegisterExtentReader(45, &WholeReader);
    }
    ~Readers()
    {
        RegisterExtentReader(40, pdf);
        RegisterExtentReader(45, gif);
    }
    ExtentReaderFn pdf, gif;
};

void PlantChain(const std::filesystem::path& image, uint64_t lba, const std::vector<uint64_t>& offsets)
{
    for (size_t i = 0; i < offsets.size(); ++i) {
        uint8_t rec[16] = {};
        std::memcpy(rec, i == 0 ? "%PDF-1.4" : "NEXT", i == 0 ? 8 : 4);
        const uint64_t next = i + 1 < offsets.size() ? offsets[i + 1] : 0;
        std::memcpy(rec + 8, &next, 8);
        kvtest::WriteAt(image, lba * 512 + offsets[i], rec, 16);
    }
}

void PlantWhole(const std::filesystem::path& image, uint64_t lba, uint64_t total)
{
    uint8_t head[16] = {'G', 'I', 'F', '8', '9', 'a'};
    std::memcpy(head + 8, &total, 8);
    kvtest::WriteAt(image, lba * 512, head, 16);
    kvtest::WriteAt(image, lba * 512 + total - 4, "END!", 4);
}

void PlantText(const std::filesystem::path& image, uint64_t lba, const char* text)
{
    kvtest::WriteAt(image, lba * 512, text, std::strlen(text));
}

// Data (no sector of one repeated byte) over sectors [from, to).
void PlantData(const std::filesystem::path& image, uint64_t from, uint64_t to)
{
    const std::vector<uint8_t> bytes = kvtest::PatternBytes((to - from) * 512, uint32_t(from));
    kvtest::WriteAt(image, from * 512, bytes);
}

const PartInfo* FindFileVolume(const PartInfoList& list)
{
    for (const PartInfo& v : list)
        if (v.fileSystem == FS_FOUND_FILES)
            return &v;
    return nullptr;
}

} // namespace

TEST(CarvedScan, OneCarvedFilePerPlantedFile)
{
    Readers readers;
    kvtest::TempDir dir("carved");
    const auto image = dir / "planted.img";
    const uint64_t sectors = 20 * kB;
    kvtest::MakeSparseFile(image, sectors * 512);
    const uint64_t lastBlock = sectors - kB;
    PlantChain(image, 100, {0, 1000, 2500});           // inside block 0
    PlantChain(image, kB - 4, {0, 4000, 9000});        // across the first block boundary
    PlantData(image, 20001, 30000);
    PlantText(image, 20000, "MThd");                   // no reader: runs to the next hit
    PlantWhole(image, 30000, 5000);
    PlantWhole(image, 40000, 100u << 20);              // longer than the window
    PlantText(image, 300000, "MThd");                  // stops at the empty space after it
    PlantChain(image, lastBlock + 8704, {0, 600});     // in the last block
    PlantData(image, sectors - 2679, sectors);
    PlantText(image, sectors - 2680, "MThd");          // the last carved file

    scantest::UseImage(image);
    ScanRunState runState{RUN_STATE_RUN};
    scantest::StoreCleanup cleanup;
    scantest::ClassifyImage(runState);
    PartInfoList results;
    ASSERT_EQ(HandFoundInfo(runState, results), 1);
    const PartInfo* found = FindFileVolume(results);
    ASSERT_NE(found, nullptr);

    std::map<uint64_t, std::pair<int, uint64_t>> files; // start -> type, size
    for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < found->NodeCount(); ++id)
        if (const FileNode* n = found->GetNode(id, 0); n && !n->IsDir()) {
            const uint64_t start = n->dataStart, size = n->size; // packed fields: copied out
            files[start] = {n->type, size};
        }
    const std::map<uint64_t, std::pair<int, uint64_t>> expected = {
        {100, {40, 2516}},
        {kB - 4, {40, 9016}},
        {20000, {57, (30000 - 20000) * 512ull}},
        {30000, {45, 5000}},
        {40000, {45, 512}},  // its end was never found: estimated, up to the empty space
        {300000, {57, 512}},
        {lastBlock + 8704, {40, 616}},
        {sectors - 2680, {57, 2680 * 512ull}},
    };
    EXPECT_EQ(files, expected);
    // Each file sits in its type folder, below its group folder.
    const FileNode* pdf = found->GetNode(40, 0);
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(uint32_t{pdf->childCount}, 3u);
    EXPECT_NE(uint32_t{pdf->parentId}, uint32_t(NODE_ID_ROOT));
}

TEST(CarvedScan, HostileHeadersEndAndTheListStaysBounded)
{
    Readers readers;
    kvtest::TempDir dir("hostile");
    const auto image = dir / "hostile.img";
    const uint64_t sectors = 3 * kB;
    kvtest::MakeSparseFile(image, sectors * 512);
    // A length far beyond the device, a chain whose next record lies past
    // the device's end, and a chain that ends at its first record. Only the
    // headers are written: the image keeps its size.
    uint8_t head[16] = {'G', 'I', 'F', '8', '9', 'a'};
    const uint64_t huge = 0xFFFFFFF0ull;
    std::memcpy(head + 8, &huge, 8);
    kvtest::WriteAt(image, 10 * 512, head, 16);
    uint8_t rec[16] = {'%', 'P', 'D', 'F', '-', '1', '.', '4'};
    const uint64_t past = sectors * 512 + 4096;
    std::memcpy(rec + 8, &past, 8);
    kvtest::WriteAt(image, 50 * 512, rec, 16);
    const uint64_t none = 0;
    std::memcpy(rec + 8, &none, 8);
    kvtest::WriteAt(image, 90 * 512, rec, 16);
    PlantText(image, 2 * kB + 5, "MThd");

    scantest::UseImage(image);
    ScanRunState runState{RUN_STATE_RUN};
    scantest::StoreCleanup cleanup;
    scantest::ClassifyImage(runState);
    PartInfoList results;
    ASSERT_EQ(HandFoundInfo(runState, results), 1);
    const PartInfo* found = FindFileVolume(results);
    ASSERT_NE(found, nullptr);
    std::map<uint64_t, uint64_t> sizes;
    for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < found->NodeCount(); ++id)
        if (const FileNode* n = found->GetNode(id, 0); n && !n->IsDir()) {
            const uint64_t start = n->dataStart;
            sizes[start] = n->size;
        }
    // Both unfinished files end at the next hit; the last one, which would
    // run to the region's end, at the empty space after its header.
    EXPECT_EQ(sizes[10], 40u * 512);
    EXPECT_EQ(sizes[50], 40u * 512);
    EXPECT_EQ(sizes[90], 16u);
    EXPECT_EQ(sizes[2 * kB + 5], 512u);
}

TEST(CarvedScan, WipedMbrGivesBothPartitionsBack)
{
    kvtest::TempDir dir("wiped");
    const auto disk = dir / "disk.img";
    const uint64_t ntfsFirst = 2048, ntfsSectors = 81920, fatFirst = ntfsFirst + ntfsSectors, fatSectors = 131072;
    KV_ASSERT_MADE(kvtest::MakeMbrDisk(disk, 110 << 11, {{ntfsFirst, ntfsSectors, 0x07}, {fatFirst, fatSectors, 0x0C}}));
    KV_ASSERT_MADE(kvtest::MakeNtfsIn(disk, ntfsFirst, ntfsSectors));
    KV_ASSERT_MADE(kvtest::MakeFatIn(disk, fatFirst, fatSectors, "-F 32"));
    kvtest::WritePattern(dir / "a.txt", 6, 1);
    KV_ASSERT_MADE(kvtest::Mtools(disk, fatFirst)("mcopy", kvtest::Quote((dir / "a.txt").string()) + " ::a.txt"));
    kvtest::WriteSector(disk, 0, kvtest::Sector());

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    scantest::UseImage(disk);
    ScanRunState runState{RUN_STATE_RUN};
    scantest::StoreCleanup cleanup;
    scantest::ClassifyImage(runState);

    // The FAT32 table hit is measured up to its second copy.
    const std::vector<uint8_t> boot = kvtest::ReadAt(disk, fatFirst * 512, 512);
    uint32_t fatTableSectors;
    std::memcpy(&fatTableSectors, boot.data() + 36, 4);
    const uint64_t fatLba = fatFirst + (boot[14] | boot[15] << 8);
    bool fatMeasured = false;
    for (const auto& e : *g_ScanRun.sectorInfoStore[fatLba / kB])
        if (e.sector == fatLba && e.kind == STRUCT_FAT32_FAT_TABLE)
            fatMeasured = e.value == uint64_t(fatTableSectors) * 512;
    EXPECT_TRUE(fatMeasured);

    PartInfoList results;
    ASSERT_EQ(HandFoundInfo(runState, results), 1);
    bool haveNtfs = false, haveFat = false;
    for (const PartInfo& v : results) {
        haveNtfs |= v.fileSystem == FS_NTFS && v.firstSector == ntfsFirst;
        haveFat |= v.fileSystem == FS_FAT32 && v.firstSector == fatFirst;
    }
    EXPECT_TRUE(haveNtfs);
    EXPECT_TRUE(haveFat);
}
