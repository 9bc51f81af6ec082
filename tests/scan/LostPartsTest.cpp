// Lost partitions from the partition tables a deep scan finds away from
// sector 0: the volume's own boot sector tells its file system.
#include <gtest/gtest.h>

#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ScanFixture.h"
#include "support/Images.h"
#include "support/Oracle.h"
#include "support/TestSupport.h"

namespace {

TEST(LostParts, LogicalFatBehindAnNtfsTypeIsFat)
{
    KV_ASSERT_MADE(kvtest::Need({"sfdisk", "mkfs.fat", "mmls"}));
    kvtest::TempDir dir("ebr");
    const auto disk = dir / "disk.img";
    // A logical partition typed 7 (as a partition tool leaves it when the
    // volume is formatted FAT afterwards).
    KV_ASSERT_MADE(kvtest::MakeMbrDiskByScript(disk, 200 << 11, "label: dos\n,60M,c\n,,5\n,80M,7\n"));
    uint64_t logical = 0;
    for (const kvtest::MmlsRow& r : kvtest::MmlsListing(disk))
        if (r.description.find("NTFS") != std::string::npos || r.description.find("0x07") != std::string::npos)
            logical = r.start;
    ASSERT_NE(logical, 0u);
    KV_ASSERT_MADE(kvtest::MakeFatIn(disk, logical, 80 << 11));
    kvtest::WriteSector(disk, 0, std::vector<uint8_t>(512, 0));

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    RegisterFatFileSys();
    scantest::StoreCleanup cleanup;
    const PartInfoList results = scantest::DeepScan(disk);
    int fs = -1;
    for (const PartInfo& v : results)
        if (v.firstSector == logical && fs < 0)
            fs = v.fileSystem;
    EXPECT_EQ(fs, FS_FAT16);
}

} // namespace
