/*
 * Checks the file helpers. MD5 digests are tested against fixed vectors, and a raw digest is
 * formatted as hex. Whole-file reads and writes run inside a kvtest::TempDir, where missing files,
 * folders, empty files and oversized files can be made on demand. ReadWholeFile returns a
 * tracked-allocator block, so the test checks its header and frees it with FreeMem.
 */
#include "Base/FileUtil.h"
#include "Base/MemAlloc.h"

#include "support/TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {
WString WPath(const std::filesystem::path& p) { return kv::W(p.string()); }
}

TEST(FileUtil, Md5KnownVectors)
{
    // RFC 1321 test suite.
    const struct {
        std::string in;
        const char* hex;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
             "1234567890" + "1234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // Each vector goes through both MD5 entry points. GetMd5Text fills a wide string and returns
    // 1, and CMd5::Calc returns the text directly; both must give the same uppercase hex.
    for (const auto& c : cases) {
        WString text;
        EXPECT_EQ(GetMd5Text(c.in.data(), static_cast<uint32_t>(c.in.size()), text), 1);
        EXPECT_EQ(kv::U8(text), c.hex) << c.in;
        EXPECT_EQ(CMd5().Calc(c.in.data(), static_cast<uint32_t>(c.in.size())), c.hex);
    }
    uint8_t digest[16];
    // Bytes i*17 run 0x00, 0x11, ... 0xFF, so the expected text shows the high nibble first and
    // uppercase letters.
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(i * 17);
    EXPECT_EQ(Md5ToHex(digest), "00112233445566778899AABBCCDDEEFF");
}

TEST(FileUtil, ReadWholeFile)
{
    kvtest::TempDir tmp("fileutil");
    // These nonzero starting values let the failure cases prove that a return of 0 writes neither
    // output.
    uint8_t* buf = reinterpret_cast<uint8_t*>(0x1);
    uint32_t size = 77;

    EXPECT_EQ(ReadWholeFile(WPath(tmp / "missing"), buf, size), 0);
    EXPECT_EQ(buf, reinterpret_cast<uint8_t*>(0x1)); // outputs untouched
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(ReadWholeFile(WPath(tmp.path()), buf, size), 0); // a folder

    // An empty file succeeds but yields a null buffer and size 0, so a null buffer alone is not a
    // failure.
    kvtest::WriteAll(tmp / "empty", nullptr, 0);
    ASSERT_EQ(ReadWholeFile(WPath(tmp / "empty"), buf, size), 1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);

    const auto data = kvtest::PatternBytes(100000, 7);
    kvtest::WriteAll(tmp / "data", data);
    ASSERT_EQ(ReadWholeFile(WPath(tmp / "data"), buf, size), 1);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(std::memcmp(buf, data.data(), size), 0);
    // The size field matches the file length, and the header 8 bytes before the buffer carries tag
    // 31.
    EXPECT_EQ(GetMemSize(buf), size);
    EXPECT_EQ(reinterpret_cast<const MemBlockHeader*>(buf - 8)->tag, 31);
    FreeMem(buf);

    // A sparse file one byte over kReadWholeFileMax reaches the limit without writing that much
    // data.
    kvtest::MakeSparseFile(tmp / "big", kReadWholeFileMax + 1ull);
    buf = nullptr;
    EXPECT_EQ(ReadWholeFile(WPath(tmp / "big"), buf, size), 0);
    EXPECT_EQ(buf, nullptr);
}

TEST(FileUtil, WriteWholeFile)
{
    kvtest::TempDir tmp("fileutil");
    const auto data = kvtest::PatternBytes(70000, 3);
    const WString path = WPath(tmp / "out.bin");
    ASSERT_EQ(WriteWholeFile(path, data.data(), static_cast<uint32_t>(data.size())), 1);
    EXPECT_EQ(kvtest::ReadAll(tmp / "out.bin"), data);

    // Size 0 truncates an existing file.
    ASSERT_EQ(WriteWholeFile(path, data.data(), 0), 1);
    EXPECT_TRUE(kvtest::ReadAll(tmp / "out.bin").empty());
    ASSERT_EQ(WriteWholeFile(WPath(tmp / "null.bin"), nullptr, 10), 1);
    EXPECT_TRUE(kvtest::ReadAll(tmp / "null.bin").empty());

    // Failures are failures.
    EXPECT_EQ(WriteWholeFile(WPath(tmp / "no" / "such.bin"), data.data(), 10), 0);
    EXPECT_EQ(WriteWholeFile(WPath(tmp.path()), data.data(), 10), 0);
    // Opening /dev/full works but writing fails, so a failed write must turn into 0. This check
    // only runs where that device exists.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(WriteWholeFile(u"/dev/full", data.data(), 10), 0); // no space left
    }
    EXPECT_EQ(WriteFileSafe(-1, data.data(), 1), 0);
}
