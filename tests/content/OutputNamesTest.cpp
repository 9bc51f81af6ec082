#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "content/OutputNames.h"
#include "support/Images.h"

namespace fs = std::filesystem;

namespace {

bool ReadTable(const fs::path& image, kv::UpcaseTable& table)
{
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && kv::ReadExfatUpcaseTable(fd, table);
    if (fd >= 0)
        close(fd);
    return read;
}

// The up-case table an exFAT volume stores, read through its boot sector,
// root folder and FAT, is the one mkfs.exfat wrote, and the table this
// program makes for volumes it cannot read is that same one, unit for unit
// (the table in one cluster or over many). A table whose bytes no longer
// match its checksum, and a volume that is no exFAT, are not read.
TEST(OutputNames, TheUpcaseTableOfAnExfatVolumeIsReadAsTheToolWroteIt)
{
    kvtest::TempDir dir{"names"};
    const fs::path img = dir / "v.img";
    for (const char* options : {"", "-c 512"}) {
        SCOPED_TRACE(options);
        KV_ASSERT_MADE(kvtest::MakeExfatImage(img, 32, options));
        kv::UpcaseTable table{};
        ASSERT_TRUE(ReadTable(img, table));
        const kv::UpcaseTable& standard = kv::StandardUpcaseTable();
        for (uint32_t u = 0; u < table.size(); ++u)
            ASSERT_EQ(uint32_t(table[u]), uint32_t(standard[u])) << "unit " << std::hex << u;
    }
    kvtest::ExfatUpcaseSpot spot;
    KV_ASSERT_MADE(kvtest::FindExfatUpcaseTable(img, spot));
    std::vector<uint8_t> stored = kvtest::ReadAt(img, spot.tableOffset, size_t(spot.tableBytes));
    stored[100] ^= 0x20;
    kvtest::WriteAt(img, spot.tableOffset, stored);
    kv::UpcaseTable table{};
    EXPECT_FALSE(ReadTable(img, table));

    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 16));
    EXPECT_FALSE(ReadTable(img, table));
}

} // namespace
