// The saved-scan data file: each kind's record as it lies in the file, the
// header's rules, and what a damaged file gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "Base/MemAlloc.h"
#include "ScanFixture.h"
#include "ScanSave/ScanSaveFile.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/core/VideoFrag.h"
#include "support/TestSupport.h"

namespace {

// What a writer produced, read back from a memory file.
template <typename Fn> std::vector<uint8_t> Written(Fn&& write)
{
    // The inner scope destroys the buffer after Flush and before the file is measured. The size
    // therefore comes from the finished file.
    const int fd = ::memfd_create("save", MFD_CLOEXEC);
    {
        ScanSaveBuffer out(fd);
        write(out);
        EXPECT_TRUE(out.Flush());
    }
    // The size is found by seeking to the end, and pread reads from offset 0 whatever the current
    // file position is.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), size);
    ::close(fd);
    return bytes;
}

uint8_t* Block(size_t bytes, uint8_t fill)
{
    // These blocks become record details, and the tests later release them through FreeSectorInfo
    // together with the records that hold them.
    auto* b = static_cast<uint8_t*>(AllocMem(bytes, kMemTagScanDetail));
    std::memset(b, fill, bytes);
    return b;
}

uint8_t* OffsetList(const std::vector<uint32_t>& values) { return AppendFragEntry(nullptr, ToCountedU32Array(values, 1)); }

// A metadata record with a text in each field (zero-terminated in it).
uint8_t* Meta()
{
    // u"Text" is four 16-bit characters, 8 bytes, and the zero fill after each one ends it. The
    // fields start at bytes 0, 64, 128 and 256 of the 280-byte block.
    uint8_t* m = Block(280, 0);
    for (size_t field : {0, 64, 128, 256})
        std::memcpy(m + field, u"Text", 8);
    return m;
}

SectorInfo Entry(int kind, int subKind, uint8_t* detail = nullptr)
{
    SectorInfo e;
    e.kind = uint8_t(kind);
    e.subKind = uint8_t(subKind);
    // The sector needs more than 32 bits, so any record that keeps only 32 bits of it would fail
    // the comparisons.
    e.sector = 0x123456789ull;
    e.value = 4096;
    e.detail = uint64_t(reinterpret_cast<uintptr_t>(detail));
    return e;
}

SectorInfo MftEntry(const std::u16string& name, size_t pairBytes)
{
    // The 45-byte key holds the name pointer at byte 8, the pairs pointer at byte 16, the name
    // length in characters at byte 24 and the pair byte count at byte 26. Bytes 4 and 44 are set
    // to 64 and 1.
    uint8_t* key = Block(45, 0);
    key[4] = 64;
    auto* n = Block(name.size() * 2 + 2, 0);
    std::memcpy(n, name.data(), name.size() * 2);
    uint8_t* pairs = Block(pairBytes, 0x31);
    std::memcpy(key + 8, &n, 8);
    std::memcpy(key + 16, &pairs, 8);
    key[24] = uint8_t(name.size());
    key[26] = uint8_t(pairBytes);
    key[44] = 1;
    return Entry(STRUCT_FILE_RECORD, 0, key);
}

std::vector<uint8_t> Detail(const SectorInfo& e, size_t bytes)
{
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(e.detail));
    return p ? std::vector<uint8_t>(p, p + bytes) : std::vector<uint8_t>();
}

TEST(ScanSaveRecord, EachKindTakesItsBytesAndComesBackWhole)
{
    struct Case {
        const char* what;
        SectorInfo entry;
        size_t fileBytes;
        size_t detailBytes; // compared after loading (0: only the head)
    };
    // Sizes count from an 18-byte head, as the GPT header case shows. A file without metadata adds
    // 1 byte, making 19; with metadata it adds 281, making 299. The MFT case adds the 45-byte key,
    // 12 characters * 2 = 24 name bytes and 40 pair bytes. The inline index value adds 4 bytes,
    // making 22.
    const Case cases[] = {
        {"file without metadata", Entry(46, EXTENT_COMPLETE), 19, 0},
        {"file with metadata", Entry(46, EXTENT_COMPLETE, Meta()), 299, 280},
        {"MFT record: 12-char name, 40 bytes of pairs", MftEntry(u"abcdefghijkl", 40), 18 + 45 + 24 + 40, 0},
        {"moov still pending: no payload", Entry(VIDEO_MOOV, EXTENT_NEED_DATA), 18, 0},
        {"ftyp repeats its value", Entry(VIDEO_FTYP, 0), 26, 0},
        {"mdat", Entry(VIDEO_MDAT, EXTENT_COMPLETE, Block(16, 7)), 34, 16},
        {"offset list of three values", Entry(VIDEO_LEN2_OFFSETS, EXTENT_COMPLETE, OffsetList({1, 2, 3})),
         18 + 4 + 4 + 12 + 5, 0},
        {"NAL-length offsets", Entry(VIDEO_NAL_LEN_OFFSETS, EXTENT_COMPLETE, OffsetList({7})), 18 + 4 + 4 + 4 + 5, 0},
        {"MTS fragment", Entry(VIDEO_MTS_FRAG, EXTENT_COMPLETE, Block(68, 9)), 86, 68},
        {"boot sector copy", Entry(STRUCT_NTFS_DBR, 0, Block(512, 0xEB)), 530, 512},
        {"index buffer: inline value", Entry(STRUCT_DIR_ENTRY, 0, reinterpret_cast<uint8_t*>(uintptr_t(0x2A))), 22, 0},
        {"FAT directory key", Entry(STRUCT_FAT_DIR, 0, Block(28, 3)), 46, 28},
        {"exFAT directory key", Entry(STRUCT_EXFAT_DIR_ENTRY, 0, Block(352, 4)), 370, 352},
        {"GPT header: head only", Entry(STRUCT_GPT_HEADER, 0), 18, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SectorInfo original = c.entry;
        const std::vector<uint8_t> bytes = Written([&](ScanSaveBuffer& out) { WriteSectorInfoRecord(out, original); });
        EXPECT_EQ(bytes.size(), c.fileBytes);
        ScanSaveReader in(bytes);
        SectorInfo loaded;
        ASSERT_EQ(ReadSectorInfoRecord(in, loaded), SCAN_SAVE_LOADED);
        // Each record must use exactly its own bytes and leave nothing unread in the reader.
        EXPECT_EQ(in.Remaining(), 0u);
        EXPECT_EQ(loaded.kind, original.kind);
        EXPECT_EQ(loaded.subKind, original.subKind);
        // Packed fields, compared as values.
        EXPECT_EQ(uint64_t(loaded.sector), uint64_t(original.sector));
        EXPECT_EQ(uint64_t(loaded.value), uint64_t(original.value));
        if (c.detailBytes) {
            EXPECT_EQ(Detail(loaded, c.detailBytes), Detail(original, c.detailBytes));
        }
        // Written again, the loaded record gives the same bytes: the
        // pointers it holds are its own, none came from the file.
        EXPECT_EQ(Written([&](ScanSaveBuffer& out) { WriteSectorInfoRecord(out, loaded); }), bytes);
        FreeSectorInfo(loaded);
        FreeSectorInfo(original);
    }
}

// The header is laid out as: magic, a 32-bit description length, the description, a 32-bit block
// map length, the map, three 64-bit values (1, 2, 3) and a 32-bit record count.
std::vector<uint8_t> Header(const char* magic, uint32_t descBytes, std::vector<uint8_t> map, uint32_t records)
{
    return Written([&](ScanSaveBuffer& out) {
        out.Write(magic, 4);
        out.Write32(descBytes);
        std::vector<uint8_t> desc(descBytes, 'a');
        out.Write(desc.data(), desc.size());
        out.Write32(uint32_t(map.size()));
        out.Write(map.data(), map.size());
        out.Write64(1);
        out.Write64(2);
        out.Write64(3);
        out.Write32(records);
    });
}

TEST(ScanSaveHeader, MagicDescriptionAndBlockStates)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        ScanSaveLoadResult result;
    };
    const Case cases[] = {
        {"another version byte", Header("KVD7", 4, {2, 1, 0}, 0), SCAN_SAVE_LOADED},
        {"another file", Header("PK\3\4", 4, {}, 0), SCAN_SAVE_NOT_SAVED_SCAN},
        {"description of 512 bytes", Header("KVD3", 512, {}, 0), SCAN_SAVE_LOADED},
        {"description over 512 bytes", Header("KVD3", 514, {}, 0), SCAN_SAVE_DAMAGED},
        {"a block state no scan writes", Header("KVD3", 0, {2, 7}, 0), SCAN_SAVE_DAMAGED},
        {"no blocks", Header("KVD3", 0, {}, 0), SCAN_SAVE_LOADED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanSaveReader in(c.bytes);
        ScanSaveHeader h;
        EXPECT_EQ(ReadScanSaveHeader(in, h), c.result);
    }
    // Only the version this program writes promises the checksum.
    for (const char* magic : {"KVD3", "KVD4", "KVD7"}) {
        const std::vector<uint8_t> bytes = Header(magic, 0, {}, 0);
        ScanSaveReader in(bytes);
        ScanSaveHeader h;
        ASSERT_EQ(ReadScanSaveHeader(in, h), SCAN_SAVE_LOADED);
        // Of the three magics, only "KVD4" is expected to set checksummed.
        EXPECT_EQ(h.checksummed, magic[3] == '4') << magic;
    }
    // A block claimed when saved was never classified: it is read again.
    std::vector<uint8_t> bytes = Header("KVD3", 0, {2, 1, 0}, 0);
    ScanSaveReader in(bytes);
    ScanSaveHeader h;
    ASSERT_EQ(ReadScanSaveHeader(in, h), SCAN_SAVE_LOADED);
    // A block state of 1 is loaded as 0, while 2 is kept. The third 64-bit value, 3, becomes
    // rangeEnd.
    EXPECT_EQ(h.blockStates, (std::vector<uint8_t>{2, 0, 0}));
    EXPECT_EQ(h.rangeEnd, 3u);
    // A map length that runs past the end of the file.
    bytes = Header("KVD3", 0, {2, 2}, 0);
    // With an empty description, byte 8 begins the map length field. Setting it to 0xFF makes the
    // length claim more bytes than the file holds.
    bytes[8] = 0xFF;
    ScanSaveReader cut(bytes);
    EXPECT_EQ(ReadScanSaveHeader(cut, h), SCAN_SAVE_TRUNCATED);
}

TEST(ScanSaveTable, EveryCutAndHostileCountFailsCleanly)
{
    std::vector<SectorInfo> entries = {Entry(46, EXTENT_COMPLETE, Meta()), MftEntry(u"name", 8),
                                       Entry(VIDEO_MOOV, EXTENT_COMPLETE, Block(60, 0)),
                                       Entry(STRUCT_FAT32_DBR, 0, Block(512, 1))};
    // The moov record's list pointer is its own block.
    const uint64_t list = uint64_t(reinterpret_cast<uintptr_t>(OffsetList({9, 8})));
    std::memcpy(reinterpret_cast<uint8_t*>(uintptr_t(entries[2].detail)) + offsetof(MoovRecord, sampleOffsets), &list,
                8);
    const std::vector<uint8_t> bytes = Written([&](ScanSaveBuffer& out) {
        // A table is a 32-bit record count followed by that many records.
        out.Write32(uint32_t(entries.size()));
        for (const SectorInfo& e : entries)
            WriteSectorInfoRecord(out, e);
    });
    std::vector<SectorInfo> loaded;
    {
        ScanSaveReader in(bytes);
        ASSERT_EQ(ReadSectorInfoTable(in, nullptr, loaded), SCAN_SAVE_LOADED);
        ASSERT_EQ(loaded.size(), entries.size());
        const MoovRecord* moov = VideoDetail<MoovRecord>(loaded[2]);
        const auto* back = reinterpret_cast<const FragEntryList*>(uintptr_t(uint64_t(moov->sampleOffsets)));
        ASSERT_EQ(FragEntryCount(back), 1u);
        // The list {9, 8} comes back as one entry whose value at index 1 is 8.
        EXPECT_EQ(CountedU32At(FragEntryAt(back, 0), 1), 8u);
        for (SectorInfo& e : loaded)
            FreeSectorInfo(e);
    }
    // Every file cut short gives "truncated" and keeps nothing.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ScanSaveReader in(std::span(bytes.data(), cut));
        ASSERT_EQ(ReadSectorInfoTable(in, nullptr, loaded), SCAN_SAVE_TRUNCATED) << cut;
        EXPECT_TRUE(loaded.empty());
    }
    // A record count of 2^32 - 1 is refused before anything is allocated;
    // an unknown kind is damage.
    std::vector<uint8_t> hostile = bytes;
    // The first four bytes, the record count, all become 0xFF, so the count is 2^32 - 1.
    std::memset(hostile.data(), 0xFF, 4);
    ScanSaveReader many(hostile);
    EXPECT_EQ(ReadSectorInfoTable(many, nullptr, loaded), SCAN_SAVE_TRUNCATED);
    hostile = bytes;
    // Byte 4, the first byte after the count, is set to 215 in the first record.
    hostile[4] = 215;
    ScanSaveReader unknown(hostile);
    EXPECT_EQ(ReadSectorInfoTable(unknown, nullptr, loaded), SCAN_SAVE_DAMAGED);
    // A stop request ends the load.
    RunState stop{RUN_STATE_STOP};
    ScanSaveReader stopped(bytes);
    EXPECT_EQ(ReadSectorInfoTable(stopped, &stop, loaded), SCAN_SAVE_STOPPED);
    EXPECT_TRUE(loaded.empty());
    for (SectorInfo& e : entries)
        FreeSectorInfo(e);
}

// A file longer than the read and write buffers: the checksum covers every
// byte across their refills, and any changed, missing or added byte shows.
TEST(ScanSaveChecksum, CoversEveryByteOfALongFile)
{
    // The payload is 20 MiB. Adding i >> 12 to i * 131 shifts the pattern every 4096 bytes, so a
    // block moved to another place would not match.
    std::vector<uint8_t> payload(20 << 20);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 131 + (i >> 12));
    const std::vector<uint8_t> bytes = Written([&](ScanSaveBuffer& out) {
        // The file is written in 3 MiB pieces: six full ones and a last one of 2 MiB.
        for (size_t at = 0; at < payload.size(); at += 3 << 20)
            out.Write(payload.data() + at, std::min<size_t>(3 << 20, payload.size() - at));
        out.WriteChecksum();
    });
    ASSERT_EQ(bytes.size(), payload.size() + kScanSaveChecksumBytes);
    ScanSaveHeader header;
    header.checksummed = true;
    // check reads the body in pieces of 1 MiB minus 7 bytes, so the reads straddle the reader's
    // refills, and then it checks what follows the body.
    auto check = [&](const std::vector<uint8_t>& file, size_t body) {
        const int fd = ::memfd_create("load", MFD_CLOEXEC);
        EXPECT_EQ(::write(fd, file.data(), file.size()), ssize_t(file.size()));
        ::lseek(fd, 0, SEEK_SET);
        ScanSaveReader in(fd, file.size());
        std::vector<uint8_t> piece(1 << 20);
        for (size_t done = 0; done < body;) {
            const size_t n = std::min(piece.size() - 7, body - done); // never on a buffer boundary
            EXPECT_TRUE(in.Read(piece.data(), n));
            done += n;
        }
        const ScanSaveLoadResult r = ReadScanSaveChecksum(in, header);
        ::close(fd);
        return r;
    };
    EXPECT_EQ(check(bytes, payload.size()), SCAN_SAVE_LOADED);
    std::vector<uint8_t> changed = bytes;
    // One bit is flipped at the 9 MiB mark, inside the body.
    changed[9 << 20] ^= 1;
    EXPECT_EQ(check(changed, payload.size()), SCAN_SAVE_DAMAGED);
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(check(longer, payload.size()), SCAN_SAVE_DAMAGED);
    // A file whose version promises the checksum and that ends without it
    // was cut; one saved before there was a checksum ends with its last
    // record.
    const std::vector<uint8_t> bare(bytes.begin(), bytes.end() - 8);
    EXPECT_EQ(check(bare, payload.size()), SCAN_SAVE_DAMAGED);
    EXPECT_EQ(check(std::vector<uint8_t>(bytes.begin(), bytes.end() - 3), payload.size()), SCAN_SAVE_DAMAGED);
    header.checksummed = false;
    EXPECT_EQ(check(bare, payload.size()), SCAN_SAVE_LOADED);
    // With checksummed false, a file that still ends with a checksum also loads.
    EXPECT_EQ(check(bytes, payload.size()), SCAN_SAVE_LOADED);
    EXPECT_EQ(check(std::vector<uint8_t>(bytes.begin(), bytes.end() - 3), payload.size()), SCAN_SAVE_DAMAGED);
}

TEST(ScanSaveRecord, OnlyRecordsThatCanLieOnTheDeviceLoad)
{
    // The device is 1000 sectors, 512000 bytes.
    constexpr uint64_t kDevice = 1000; // sectors
    auto file = [](uint64_t sector, uint64_t value, int subKind) {
        SectorInfo e = Entry(46, subKind);
        e.sector = sector;
        e.value = value;
        return e;
    };
    auto mft = [](uint16_t nameChars, uint16_t pairBytes) {
        SectorInfo e = Entry(STRUCT_FILE_RECORD, 0, Block(45, 0));
        e.sector = 10;
        uint8_t* key = reinterpret_cast<uint8_t*>(uintptr_t(e.detail));
        std::memcpy(key + 24, &nameChars, 2);
        std::memcpy(key + 26, &pairBytes, 2);
        return e;
    };
    auto mdat = [](uint64_t position) {
        SectorInfo e = Entry(VIDEO_MDAT, EXTENT_COMPLETE, Block(16, 0));
        e.sector = 10;
        std::memcpy(reinterpret_cast<uint8_t*>(uintptr_t(e.detail)), &position, 8);
        return e;
    };
    struct Case {
        const char* what;
        SectorInfo entry;
        ScanSaveLoadResult result;
    };
    // The boundaries are: sector 999 with 512 bytes ends exactly at the device end, and so does
    // sector 900 with 100 sectors. One byte more is damage. A size of 2^64 - 16 is accepted only
    // with EXTENT_NEED_DATA. An MFT key allows up to 255 name characters and 1023 pair bytes. The
    // mdat value is a byte position, so 511999 loads and 512000 doesn't.
    const Case cases[] = {
        {"the last sector", file(kDevice - 1, 512, EXTENT_COMPLETE), SCAN_SAVE_LOADED},
        {"past the end", file(kDevice, 0, EXTENT_COMPLETE), SCAN_SAVE_DAMAGED},
        {"a far sector", file(0x123456789ull, 0, EXTENT_NO_READER), SCAN_SAVE_DAMAGED},
        {"a size up to the end", file(900, 100 * 512, EXTENT_COMPLETE), SCAN_SAVE_LOADED},
        {"a size one byte past the end", file(900, 100 * 512 + 1, EXTENT_TRUNCATED), SCAN_SAVE_DAMAGED},
        {"a size of 2^64 - 16", file(3, ~0ull - 15, EXTENT_NO_READER), SCAN_SAVE_DAMAGED},
        {"a file still waiting for its end is sized again", file(3, ~0ull - 15, EXTENT_NEED_DATA), SCAN_SAVE_LOADED},
        {"an MFT key of a 255-character name", mft(255, 1023), SCAN_SAVE_LOADED},
        {"a name no record holds", mft(256, 8), SCAN_SAVE_DAMAGED},
        {"mapping pairs no record holds", mft(4, 1024), SCAN_SAVE_DAMAGED},
        {"an atom on the device", mdat(kDevice * 512 - 1), SCAN_SAVE_LOADED},
        {"an atom past it", mdat(kDevice * 512), SCAN_SAVE_DAMAGED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckSectorInfoRecord(c.entry, kDevice), c.result) << c.what;
        SectorInfo e = c.entry;
        FreeSectorInfo(e);
    }
}

// A file from elsewhere may list its records out of order, even switching
// blocks at every record: each block's list is in sector order.
TEST(ScanSaveLoad, RecordsOutOfOrderLoadIntoSortedBlocks)
{
    kvtest::TempDir dir("outoforder");
    scantest::StoreCleanup cleanup;
    // The device is two blocks, so sectors below kBlockSectors fall in block 0 and the rest in
    // block 1.
    scantest::UseRecord(scantest::Geometry(2 * kBlockSectors, 0, 2 * kBlockSectors));
    ASSERT_TRUE(CreateSectorInfoStore());
    // The sectors alternate between block 1 and block 0, and they fall within each block.
    const uint64_t sectors[] = {kBlockSectors + 9, 7, kBlockSectors + 3, 5, kBlockSectors + 1, 1};
    const std::vector<uint8_t> bytes = Written([&](ScanSaveBuffer& out) {
        // The file is built by hand: magic, an empty description, a two-entry block map of
        // BLOCK_DONE, three 64-bit values, six GPT header records and a checksum.
        out.Write("KVD3", 4);
        out.WriteWString(u"");
        out.Write32(2);
        out.Write8(BLOCK_DONE);
        out.Write8(BLOCK_DONE);
        out.Write64(2 * kBlockSectors);
        out.Write64(0);
        out.Write64(kBlockSectors);
        out.Write32(uint32_t(std::size(sectors)));
        for (uint64_t sector : sectors) {
            SectorInfo e = Entry(STRUCT_GPT_HEADER, 0);
            e.sector = sector;
            WriteSectorInfoRecord(out, e);
        }
        out.WriteChecksum();
    });
    const std::string path = (dir / "Save_1.dat").string();
    kvtest::WriteAll(path, bytes);
    ScanRunState runState{RUN_STATE_RUN};
    ASSERT_EQ(LoadScanSaveFile(runState, path), SCAN_SAVE_LOADED);
    using Hits = std::vector<std::pair<int, uint64_t>>;
    // Block 0 receives sectors 7, 5 and 1 in that order and must hold them as 1, 5, 7.
    EXPECT_EQ(scantest::BlockEntries(0), (Hits{{STRUCT_GPT_HEADER, 1}, {STRUCT_GPT_HEADER, 5}, {STRUCT_GPT_HEADER, 7}}));
    EXPECT_EQ(scantest::BlockEntries(1), (Hits{{STRUCT_GPT_HEADER, kBlockSectors + 1},
                                               {STRUCT_GPT_HEADER, kBlockSectors + 3},
                                               {STRUCT_GPT_HEADER, kBlockSectors + 9}}));
}

} // namespace
