// Boot-sector and structure-sector recognition on sectors written by the
// real formatting tools, and on damaged copies of them.
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsDetect.h"
#include "support/Bytes.h"
#include "support/Images.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

namespace {

using Sector = std::vector<uint8_t>;

// Returns the first 512 bytes of the image file.
Sector SectorOf(const kvtest::fs::path& image) { return kvtest::ReadAt(image, 0, 512); }

// Boot sectors of fresh volumes, made once for the whole suite.
class RealBootSectors : public ::testing::Test {
protected:
    // Each image is made once for the whole suite. When a tool fails, its name is left out of
    // s_images, so Boot returns an empty sector and the tests skip that image.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<kvtest::TempDir>("boot");
        auto make = [](const std::string& name, kvtest::Made (*maker)(const kvtest::fs::path&, uint64_t,
                                                                       const std::string&),
                       uint64_t mib, const std::string& options) {
            const auto img = *s_dir / name;
            if (maker(img, mib, options).ok())
                s_images[name] = img;
        };
        // The tools' defaults: mkntfs writes no geometry on an image file,
        // mkfs.fat the geometry it makes up for the file's size.
        make("ntfs.img", kvtest::MakeNtfsImage, 32, "");
        // The -i volume IDs given here are the serials checked at the end of
        // EachToolsBootSectorPassesExactlyItsOwnTest.
        make("fat16.img", kvtest::MakeFatImage, 32, "-i 12345678");
        make("fat32.img", kvtest::MakeFatImage, 40, "-F 32 -i 9ABCDEF0");
        make("exfat.img", kvtest::MakeExfatImage, 32, "");
    }
    static void TearDownTestSuite()
    {
        s_images.clear();
        s_dir.reset();
    }
    // Returns a fresh copy of the first sector on each call, or an empty vector for an image that
    // was not made.
    static Sector Boot(const std::string& name)
    {
        auto it = s_images.find(name);
        return it == s_images.end() ? Sector{} : SectorOf(it->second);
    }
    // These are shared by every test in the suite. TearDownTestSuite clears the map before it
    // deletes the directory the paths point into.
    static inline std::unique_ptr<kvtest::TempDir> s_dir;
    static inline std::map<std::string, kvtest::fs::path> s_images;
};

// Each tool's sector must pass its own file-system test and fail the other three. The table pairs
// each structure kind with the number BootSectorFileSys returns for it.
TEST_F(RealBootSectors, EachToolsBootSectorPassesExactlyItsOwnTest)
{
    struct Row {
        const char* image;
        int kind;
        int fs;
    } rows[] = {
        {"ntfs.img", STRUCT_NTFS_DBR, 12},
        {"fat16.img", STRUCT_FAT16_DBR, 10},
        {"fat32.img", STRUCT_FAT32_DBR, 11},
        {"exfat.img", STRUCT_EXFAT_DBR, 4},
    };
    for (const Row& r : rows) {
        const Sector s = Boot(r.image);
        // A missing or failed tool skips its row with a note instead of failing the test.
        if (s.empty()) {
            std::printf("skipped %s: tool missing or failed\n", r.image);
            continue;
        }
        SCOPED_TRACE(r.image);
        EXPECT_EQ(GetBootSectorKind(s), r.kind);
        EXPECT_EQ(BootSectorFileSys(s), r.fs);
        EXPECT_EQ(IsNtfsBootSector(s), r.fs == 12 ? 1 : 0);
        EXPECT_EQ(IsFat16BootSector(s), r.fs == 10 ? 1 : 0);
        EXPECT_EQ(IsFat32BootSector(s), r.fs == 11 ? 1 : 0);
        EXPECT_EQ(IsExfatBootSector(s), r.fs == 4 ? 1 : 0);
        int kind = 0;
        // At lba 5, not 0, the structure check still returns 1 and the same boot-sector kind.
        EXPECT_EQ(GetStructSectorKind(5, s, kind, false), 1);
        EXPECT_EQ(kind, r.kind);
    }
    if (!Boot("fat16.img").empty()) {
        EXPECT_EQ(BootSectorSerial(10, Boot("fat16.img")), 0x12345678u);
    }
    if (!Boot("fat32.img").empty()) {
        EXPECT_EQ(BootSectorSerial(11, Boot("fat32.img")), 0x9ABCDEF0u);
    }
}

// One-field damage to a real sector, and whether the sector still passes.
TEST_F(RealBootSectors, DamagedCopiesAreRefusedOrKeptAsThePartSays)
{
    struct Row {
        const char* image;
        const char* what;
        std::function<void(Sector&)> damage;
        int expectedKind;
    };
    using kvtest::Put16, kvtest::Put32, kvtest::Put64;
    // Reads the 8 bytes at offset 40, the field the "64-bit total" row zeroes, in host byte order.
    auto total64 = [](const Sector& s) {
        uint64_t v;
        std::memcpy(&v, s.data() + 40, 8);
        return v;
    };
    // In the $MFT rows, total / sectors-per-cluster is the cluster count, so it names the first
    // cluster past the end and is refused, while one less is the last cluster and is kept. In the
    // FAT16 cluster rows, clusters are (total - 164) / 4 rounded down: 16503 gives 16339 / 4 =
    // 4084 and is refused, 16504 gives 4085 and is kept, 262263 gives 65524 and is kept, 262264
    // gives 65525 and is refused.
    const std::vector<Row> rows = {
        {"ntfs.img", "signature byte 510", [](Sector& s) { s[510] = 0; }, STRUCT_NONE},
        {"ntfs.img", "signature byte 511", [](Sector& s) { s[511] = 0; }, STRUCT_NONE},
        {"ntfs.img", "OEM name", [](Sector& s) { s[3] = 'X'; }, STRUCT_NONE},
        {"ntfs.img", "media F0", [](Sector& s) { s[21] = 0xF0; }, STRUCT_NONE},
        {"ntfs.img", "geometry 63/255", [&](Sector& s) { Put16(&s[24], 63); Put16(&s[26], 255); }, STRUCT_NTFS_DBR},
        {"ntfs.img", "geometry 32/64", [&](Sector& s) { Put16(&s[24], 32); Put16(&s[26], 64); }, STRUCT_NTFS_DBR},
        {"ntfs.img", "sectors per cluster 3", [](Sector& s) { s[13] = 3; }, STRUCT_NONE},
        {"ntfs.img", "bytes per sector 768", [](Sector& s) { s[11] = 0; s[12] = 3; }, STRUCT_NONE},
        {"ntfs.img", "4 KiB MFT records", [](Sector& s) { s[64] = 0xF4; }, STRUCT_NONE},
        {"ntfs.img", "jump only by byte 2", [](Sector& s) { s[0] = 0; s[2] = 0x90; }, STRUCT_NTFS_DBR},
        {"ntfs.img", "reserved sectors", [&](Sector& s) { Put16(&s[14], 1); }, STRUCT_NONE},
        {"ntfs.img", "FAT count", [](Sector& s) { s[16] = 2; }, STRUCT_NONE},
        {"ntfs.img", "root entries", [&](Sector& s) { Put16(&s[17], 512); }, STRUCT_NONE},
        {"ntfs.img", "16-bit sector total", [&](Sector& s) { Put16(&s[19], 0x8000); }, STRUCT_NONE},
        {"ntfs.img", "sectors per FAT", [&](Sector& s) { Put16(&s[22], 9); }, STRUCT_NONE},
        {"ntfs.img", "64-bit total 0", [&](Sector& s) { Put64(&s[40], 0); }, STRUCT_NONE},
        {"ntfs.img", "$MFT past the end", [&](Sector& s) { Put64(&s[48], total64(s) / s[13]); }, STRUCT_NONE},
        {"ntfs.img", "$MFTMirr past the end", [&](Sector& s) { Put64(&s[56], total64(s) / s[13]); }, STRUCT_NONE},
        {"ntfs.img", "$MFTMirr in the last cluster", [&](Sector& s) { Put64(&s[56], total64(s) / s[13] - 1); }, STRUCT_NTFS_DBR},
        {"ntfs.img", "index byte 0", [](Sector& s) { s[68] = 0; }, STRUCT_NONE},
        {"ntfs.img", "index of 3 clusters", [](Sector& s) { s[68] = 3; }, STRUCT_NONE},
        {"ntfs.img", "index of 2^12 bytes", [](Sector& s) { s[68] = 0xF4; }, STRUCT_NTFS_DBR},
        {"ntfs.img", "index of 2^20 bytes", [](Sector& s) { s[68] = 0xEC; }, STRUCT_NONE},
        {"fat16.img", "media F0", [](Sector& s) { s[21] = 0xF0; }, STRUCT_NONE},
        {"fat16.img", "three FATs", [](Sector& s) { s[16] = 3; }, STRUCT_NONE},
        {"fat16.img", "type text", [](Sector& s) { s[58] = '2'; }, STRUCT_NONE},
        {"fat16.img", "geometry 63/255", [&](Sector& s) { Put16(&s[24], 63); Put16(&s[26], 255); }, STRUCT_FAT16_DBR},
        {"fat16.img", "geometry 0/0", [&](Sector& s) { Put16(&s[24], 0); Put16(&s[26], 0); }, STRUCT_FAT16_DBR},
        {"fat16.img", "no reserved sectors", [&](Sector& s) { Put16(&s[14], 0); }, STRUCT_NONE},
        {"fat16.img", "no root entries", [&](Sector& s) { Put16(&s[17], 0); }, STRUCT_NONE},
        {"fat16.img", "root of a part sector", [&](Sector& s) { Put16(&s[17], 520); }, STRUCT_NONE},
        {"fat16.img", "sectors per FAT 0", [&](Sector& s) { Put16(&s[22], 0); }, STRUCT_NONE},
        {"fat16.img", "FATs larger than the volume", [&](Sector& s) { Put16(&s[22], 40000); }, STRUCT_NONE},
        {"fat16.img", "sector totals 0", [&](Sector& s) { Put16(&s[19], 0); Put32(&s[32], 0); }, STRUCT_NONE},
        {"fat16.img", "below 4085 clusters", [](Sector& s) { s[13] = 64; }, STRUCT_NONE},
        // 4 reserved sectors, two FATs of 64, 32 root sectors, 4 sectors per
        // cluster: 164 + 4 x clusters sectors.
        {"fat16.img", "4084 clusters", [&](Sector& s) { Put32(&s[32], 0); Put16(&s[19], 16503); }, STRUCT_NONE},
        {"fat16.img", "4085 clusters", [&](Sector& s) { Put32(&s[32], 0); Put16(&s[19], 16504); }, STRUCT_FAT16_DBR},
        {"fat16.img", "65524 clusters", [&](Sector& s) { Put16(&s[19], 0); Put32(&s[32], 262263); }, STRUCT_FAT16_DBR},
        {"fat16.img", "65525 clusters", [&](Sector& s) { Put16(&s[19], 0); Put32(&s[32], 262264); }, STRUCT_NONE},
        {"fat32.img", "media F0", [](Sector& s) { s[21] = 0xF0; }, STRUCT_FAT32_DBR},
        {"fat32.img", "jump E9", [](Sector& s) { s[0] = 0xE9; }, STRUCT_FAT32_DBR},
        {"fat32.img", "jump byte 0 zero", [](Sector& s) { s[0] = 0; }, STRUCT_NONE},
        {"fat32.img", "geometry 0/0 (not tested)", [](Sector& s) { s[24] = s[26] = 0; s[25] = s[27] = 0; }, STRUCT_FAT32_DBR},
        {"exfat.img", "sector shift 12", [](Sector& s) { s[108] = 12; }, STRUCT_NONE},
        {"exfat.img", "cluster shift 17", [](Sector& s) { s[109] = 17; }, STRUCT_NONE},
        {"exfat.img", "cluster shift 16", [](Sector& s) { s[109] = 16; }, STRUCT_EXFAT_DBR},
        {"exfat.img", "OEM name", [](Sector& s) { s[7] = 'X'; }, STRUCT_NONE},
    };
    // Each row damages a fresh copy of the intact sector, so no row's damage carries into the
    // next.
    for (const Row& r : rows) {
        Sector s = Boot(r.image);
        if (s.empty())
            continue;
        SCOPED_TRACE(std::string(r.image) + ": " + r.what);
        r.damage(s);
        EXPECT_EQ(GetBootSectorKind(s), r.expectedKind);
    }
}

TEST_F(RealBootSectors, NtfsWithSmallClustersKeepsItsPositiveRecordSize)
{
    // mkntfs -c 512 writes clusters-per-record 2 (2 x 512 = 1024-byte records).
    kvtest::TempDir dir("ntfs512");
    const auto img = dir / "n.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 32, "-c 512"));
    Sector s = SectorOf(img);
    // This is a precondition: the tool wrote the positive value 2, so 2 x 512 gives the 1024-byte
    // record that is accepted.
    ASSERT_EQ(s[64], 2);
    EXPECT_EQ(GetBootSectorKind(s), STRUCT_NTFS_DBR);
    s[64] = 4; // 4 x 512: not a 1024-byte record
    EXPECT_EQ(GetBootSectorKind(s), STRUCT_NONE);
}

TEST_F(RealBootSectors, DetectionFallsBackToTheBackupBootSectors)
{
    struct Row {
        const char* image;
        int fs; // expected after sector 0 is zeroed; 0 = not found
    } rows[] = {{"ntfs.img", 12}, {"fat32.img", 11}, {"fat16.img", 0}, {"exfat.img", 4}};
    for (const Row& r : rows) {
        auto it = s_images.find(r.image);
        if (it == s_images.end())
            continue;
        SCOPED_TRACE(r.image);
        std::vector<uint8_t> bytes = kvtest::ReadAll(it->second);
        PartInfo part;
        // The whole image in 512-byte units. Detection reads past sector 0 to find a backup.
        part.sectorCount = bytes.size() / 512;
        int fs = -1;
        kv::MemorySectorSource intact(bytes);
        // The intact image must be detected first, so that a miss after the wipe is due to the
        // wipe alone.
        ASSERT_EQ(DetectPartFileSys(intact, part, fs), 1);
        // Zeroes sector 0 of the image data, leaving only a backup boot sector to be found.
        std::memset(bytes.data(), 0, 512);
        // Fills the stored sector with 0xAB, so afterwards it shows whether detection copied a
        // backup over it (0x55 at 510) or left it alone.
        std::memset(part.bootSector, 0xAB, 512);
        kv::MemorySectorSource damaged(bytes);
        // FAT16 expects 1 when found and 0 when not; in the table, the FAT16 row expects nothing
        // to be found.
        EXPECT_EQ(DetectPartFileSys(damaged, part, fs), r.fs ? 1 : 0);
        EXPECT_EQ(fs, r.fs);
        if (r.fs) {
            EXPECT_EQ(part.bootSector[510], 0x55); // the backup was copied
            part.fileSystem = fs;
            // fileSystem is set first. The serial that comes out must equal the one read from the
            // intact first sector, so the backup carries the same serial.
            SetPartSerialNumber(part);
            EXPECT_EQ(part.serial, BootSectorSerial(fs, SectorOf(it->second)));
        } else {
            EXPECT_EQ(part.bootSector[0], 0xAB); // untouched
        }
    }
}

// FAT32 keeps its backup boot sector at its own sector 6: byte 24576 on a
// volume of 4096-byte sectors, whose first sector (all 4096 bytes) is gone.
TEST(FatBackupBoot, VolumeOfLargerSectorsIsFoundByTheBackupAtItsSectorSix)
{
    kvtest::TempDir dir("backup4k");
    const auto img = dir / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeFatImage(img, 300, "-F 32 -S 4096 -i 2468ACE0"));
    const Sector boot = SectorOf(img);
    // Zeroes all of the first 4096-byte sector, the primary boot sector with it.
    kvtest::WriteAt(img, 0, Sector(4096, 0));
    DevHandle dev;
    ASSERT_TRUE(OpenFileAsDevice(kv::W(img.string()), dev));
    PartInfo part;
    // 300 MiB in 512-byte units: 300 x 2048 = 614400.
    part.sectorCount = 300 << 11;
    int fs = 0;
    EXPECT_EQ(DetectPartFileSys(dev, part, fs), 1);
    dev.Close();
    EXPECT_EQ(fs, FS_FAT32);
    // The stored sector must equal the first 512 bytes of the boot sector the tool wrote.
    EXPECT_EQ(Sector(part.bootSector, part.bootSector + 512), boot);
}

// Synthetic structure sectors: partition tables, MFT records, index buffers
// and the GPT header.
TEST(StructSector, KindsOfSyntheticSectors)
{
    // The smallest entry size the table rows accept; one less is refused in the "entry too small"
    // row.
    const uint32_t kMin = 102400;
    struct Row {
        const char* what;
        uint64_t lba;
        std::function<Sector()> make;
        int kind;
    };
    // Builds a record sector from the first attribute's offset, the used size and the first
    // attribute type. The rows accept offset 56 and refuse 48, refuse used sizes that are not
    // multiples of 8 or are over 1024, and accept first types 0x10, 0xA0, 0xB0 or the end marker
    // while refusing 0x40.
    auto fileRecord = [](uint16_t attrOffset, uint32_t used, uint32_t type) {
        return kvtest::MftRecordSector({attrOffset, used, type});
    };
    using kvtest::MbrSector;
    // Position matters: the same table is an MBR at lba 0 and an EBR elsewhere, and "EFI PART"
    // counts only at lba 1.
    const std::vector<Row> rows = {
        {"table at sector 0", 0, [&] { return MbrSector({{1, 0x80, 7, 2048, kMin}}); }, STRUCT_MBR},
        {"table elsewhere", 9, [&] { return MbrSector({{0, 0, 0xEE, 1, kMin}}); }, STRUCT_EBR},
        {"entry too small", 9, [&] { return MbrSector({{0, 0, 7, 2048, kMin - 1}}); }, STRUCT_NONE},
        {"entry type 0x1D", 9, [&] { return MbrSector({{0, 0, 0x1D, 2048, kMin}}); }, STRUCT_NONE},
        {"entry boot flag 1", 9, [&] { return MbrSector({{0, 1, 7, 2048, kMin}}); }, STRUCT_NONE},
        {"MFT record", 3, [&] { return fileRecord(56, 416, 0x10); }, STRUCT_FILE_RECORD},
        {"MFT record, end marker first", 3, [&] { return fileRecord(56, 1024, 0xFFFFFFFF); }, STRUCT_FILE_RECORD},
        {"older MFT record at 48", 3, [&] { return fileRecord(48, 416, 0x10); }, STRUCT_NONE},
        {"MFT record, used 1028", 3, [&] { return fileRecord(56, 1028, 0x10); }, STRUCT_NONE},
        {"MFT record, used not /8", 3, [&] { return fileRecord(56, 412, 0x10); }, STRUCT_NONE},
        {"MFT record, attribute 0x40", 3, [&] { return fileRecord(56, 416, 0x40); }, STRUCT_NONE},
        // Extension records of a folder whose index went on in them.
        {"MFT record, index allocation first", 3, [&] { return fileRecord(56, 312, 0xA0); }, STRUCT_FILE_RECORD},
        {"MFT record, bitmap first", 3, [&] { return fileRecord(56, 112, 0xB0); }, STRUCT_FILE_RECORD},
        {"index buffer", 77, [] { return kvtest::SectorText("INDX"); }, STRUCT_DIR_ENTRY},
        {"GPT header at 1", 1, [] { return kvtest::SectorText("EFI PART"); }, STRUCT_GPT_HEADER},
        {"GPT header at 2", 2, [] { return kvtest::SectorText("EFI PART"); }, STRUCT_NONE},
        {"signed, no table, sector 0", 0, [] { return MbrSector({}); }, STRUCT_NONE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int kind = 0;
        const Sector s = r.make();
        // The check returns 1 exactly when it sets a kind, and 0 with STRUCT_NONE otherwise.
        EXPECT_EQ(GetStructSectorKind(r.lba, s, kind, false), r.kind != STRUCT_NONE ? 1 : 0);
        EXPECT_EQ(kind, r.kind);
    }
}

TEST_F(RealBootSectors, TableEntryOutweighsBootSectorAndEmptyTableKeepsIt)
{
    Sector s = Boot("ntfs.img");
    if (s.empty())
        GTEST_SKIP() << "mkntfs missing";
    int kind = 0;
    GetStructSectorKind(0, s, kind, false);
    EXPECT_EQ(kind, STRUCT_NTFS_DBR); // a volume without a partition table
    // Writes one partition entry into the same NTFS sector. At lba 0 the table then outweighs the
    // boot-sector fields.
    kvtest::PutMbrEntry(s.data(), {2, 0, 7, 63, 204800});
    GetStructSectorKind(0, s, kind, false);
    EXPECT_EQ(kind, STRUCT_MBR);
    // The same sector away from lba 0 counts as an extended table instead.
    GetStructSectorKind(40, s, kind, false);
    EXPECT_EQ(kind, STRUCT_EBR);
}

// Two records are built per row: a volume record has a volumePath, a disk record has none.
TEST(StructSector, FatDirCheckFollowsDeviceKindAndSize)
{
    // 0x200000 sectors of 512 bytes is 2^21 x 2^9 = 2^30 bytes, one GiB.
    const uint64_t GiB = 0x200000;
    struct Row {
        int fs;
        bool volume;
        uint64_t sectors, deviceSectors;
        int expected;
    } rows[] = {
        {11, true, 45 * GiB, 45 * GiB, 1},    // FAT32 always
        {12, true, 39 * GiB, 300 * GiB, 1},   // small volume
        {12, true, 45 * GiB, 250 * GiB, 0},   // big volume on a big device
        {0, false, 199 * GiB, 199 * GiB, 1},  // disk below 200 GiB
        {0, false, 200 * GiB, 200 * GiB, 0},
    };
    for (const Row& r : rows) {
        PartInfo p;
        p.fileSystem = r.fs;
        if (r.volume)
            p.volumePath = u"/dev/sdz1";
        p.sectorCount = r.sectors;
        p.deviceSectors = r.deviceSectors;
        // FAT32 (11) passes even at 45 GiB. Type 12 passes as a 39 GiB volume on a 300 GiB device
        // but not as a 45 GiB volume on a 250 GiB one. A disk record passes at 199 GiB and not at
        // 200.
        EXPECT_EQ(FatDirCheckFor(p), r.expected) << r.fs << " " << r.sectors;
    }
}

} // namespace
