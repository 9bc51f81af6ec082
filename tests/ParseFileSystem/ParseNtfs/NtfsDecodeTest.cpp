// The decoders on synthetic bytes: mapping pairs, fix-ups, the attribute walk
// on damaged records, name choice, attribute lists, LZNT1 and index buffers.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "ParseFileSystem/ParseNtfs/IndexBuffer.h"
#include "ParseFileSystem/ParseNtfs/Lznt1.h"
#include "ParseFileSystem/ParseNtfs/MftParse.h"
#include "ParseFileSystem/ParseNtfs/NtfsBitmap.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/Bytes.h"

using namespace kv::ntfs;
using kvtest::RecordBuilder;

namespace {

// Hands a vector to the decoders as a Bytes built from its data pointer and size.
Bytes B(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }

// Each pair's header byte holds the offset width in its high nibble and the length width in its
// low one; offsets are signed and count from the previous run's cluster. Traced: cluster 100 gives
// 2048 + 100 * 8 = 2848, then 100 - 40 = 60 gives 2528, then 60 + 10 = 70 gives 2608 for 2 * 8 =
// 16 sectors.
TEST(NtfsRuns, DecodesOffsetsHolesAndCutsWhatLeavesTheVolume)
{
    // +100, -40, +10 clusters at sector 2048 with 8 sectors per cluster.
    const std::vector<uint8_t> pairs = {0x11, 5, 100, 0x11, 3, 0xD8, 0x11, 2, 10, 0};
    std::vector<NtfsRun> runs;
    // The volume's first sector, its sectors per cluster, and the cluster count that the "run past
    // the volume end" case exceeds.
    RunGeometry geo{2048, 8, 1000};
    ASSERT_TRUE(DecodeRunList(B(pairs), geo, runs));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].startSector, 2848u);
    EXPECT_EQ(runs[1].startSector, 2528u);
    EXPECT_EQ(runs[2].startSector, 2608u);
    EXPECT_EQ(runs[2].sectorCount, 16u);

    // A hole between two runs reads as zeros and does not move the position.
    const std::vector<uint8_t> holed = {0x11, 4, 50, 0x01, 8, 0x11, 2, 10, 0};
    ASSERT_TRUE(DecodeRunList(B(holed), geo, runs));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[1].sparse);
    EXPECT_TRUE(IsSparseSector(runs[1].startSector));
    // Header 0x01 has no offset bytes, so its 8 clusters are a hole; the next +10 counts from
    // cluster 50, giving cluster 60.
    EXPECT_EQ(runs[2].startSector, 2048u + 60 * 8);

    // runsKept is how many runs decode before the damage or the end; cut is what the decoder
    // reports through its optional flag. Traced: 0x19 asks for a 9-byte length, 0x80 is -128 and
    // takes cluster 50 below 0, 0x00 0x10 adds 4096 clusters past the 1000, and the eight offset
    // bytes F4 01 00... give cluster 500, inside the volume.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t runsKept;
        bool cut;
    } cases[] = {
        {"count field of 9 bytes", {0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, true},
        {"pair past the bytes", {0x11, 4, 50, 0x21, 4}, 1, true},
        {"run past the volume end", {0x11, 4, 50, 0x21, 4, 0x00, 0x10}, 1, true},
        {"run before cluster 0", {0x11, 4, 50, 0x11, 4, 0x80}, 1, true},
        {"eight-byte offset", {0x81, 1, 0xF4, 1, 0, 0, 0, 0, 0, 0, 0}, 1, false},
        {"no end byte", {0x11, 4, 50}, 1, false},
    };
    // The same runs vector serves every call, so each count checked is of that call alone.
    for (const Case& c : cases) {
        bool cut = false;
        DecodeRunList(B(c.bytes), geo, runs, &cut);
        EXPECT_EQ(runs.size(), c.runsKept) << c.what;
        EXPECT_EQ(cut, c.cut) << c.what;
    }
}

// Builds record rec with a standard-information attribute (0x10), one file-name attribute (0x30)
// under parent 5 for each name and namespace pair in the given order, and a resident 2-byte data
// attribute (0x80) holding "hi".
std::vector<uint8_t> NamedFile(uint32_t rec, std::initializer_list<std::pair<std::u16string, uint8_t>> names)
{
    RecordBuilder b(rec);
    b.Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(0x01D9000000000000ull, 0x01DA000000000000ull)));
    for (const auto& [name, ns] : names)
        b.Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5, name, ns)));
    b.Attr(RecordBuilder::Resident(0x80, {'h', 'i'}));
    return b.Finish();
}

// Takes the record by value because the fix-up rewrites its bytes; uses EXPECT rather than ASSERT
// since gtest's fatal assertions need a void function.
MftRecordInfo Decode(std::vector<uint8_t> rec, uint32_t number)
{
    MftRecordInfo info;
    EXPECT_EQ(ApplyFixup(std::span<uint8_t>(rec.data(), rec.size()), kMagicFile), FixupResult::Ok);
    EXPECT_TRUE(DecodeMftRecord(B(rec), number, info));
    return info;
}

TEST(MftRecordDecode, PrefersLongNamesAndKeepsDosOnlyFiles)
{
    // Traced: a Win32 name wins over the DOS name before it, a Win32-and-DOS name wins over a
    // POSIX one, the first of two POSIX names is kept, and a DOS-only name is still used.
    struct Case {
        std::initializer_list<std::pair<std::u16string, uint8_t>> names;
        const char16_t* want;
    } cases[] = {
        {{{u"LONGFI~1.TXT", NS_DOS}, {u"long file name.txt", NS_WIN32}}, u"long file name.txt"},
        {{{u"posix", NS_POSIX}, {u"win32", NS_WIN32_DOS}}, u"win32"},
        {{{u"first", NS_POSIX}, {u"second", NS_POSIX}}, u"first"},
        {{{u"ONLYDOS.TXT", NS_DOS}}, u"ONLYDOS.TXT"},
    };
    for (const Case& c : cases) {
        MftRecordInfo info = Decode(NamedFile(70, c.names), 70);
        ASSERT_TRUE(info.hasName);
        EXPECT_EQ(info.name.name, c.want);
        ASSERT_EQ(info.data.size(), 1u);
        EXPECT_TRUE(info.data[0].resident);
        EXPECT_EQ(info.data[0].valueLength, 2u);
    }
}

TEST(MftRecordDecode, FixupRejectsTornAndForeignRecords)
{
    std::vector<uint8_t> rec = NamedFile(70, {{u"a", NS_WIN32}});
    std::vector<uint8_t> torn = rec;
    // Byte 1022 ends the second 512-byte stride, where Finish stamped the sequence number; once
    // changed, it no longer matches the update-sequence value, so the record reads as torn.
    torn[1022] ^= 0xFF;
    EXPECT_EQ(ApplyFixup(std::span<uint8_t>(torn.data(), torn.size()), kMagicFile), FixupResult::Torn);
    std::vector<uint8_t> badArray = rec;
    // A count of 9 at offset 6 means the value plus eight 512-byte strides, 4096 bytes, more than
    // the 1024-byte record holds.
    kvtest::PutLe(badArray, 6, 9, 2);
    EXPECT_EQ(ApplyFixup(std::span<uint8_t>(badArray.data(), badArray.size()), kMagicFile), FixupResult::BadArray);
    std::vector<uint8_t> other = rec;
    // The bytes are a sound FILE record; only the expected signature differs.
    EXPECT_EQ(ApplyFixup(std::span<uint8_t>(other.data(), other.size()), kMagicIndx), FixupResult::BadMagic);
    // A record found at another position than its own number is not trusted.
    std::vector<uint8_t> fixed = rec;
    ApplyFixup(std::span<uint8_t>(fixed.data(), fixed.size()), kMagicFile);
    MftRecordInfo info;
    // The record was built with number 70 in its header, so decoding it as 71 fails.
    EXPECT_FALSE(DecodeMftRecord(B(fixed), 71, info));
}

TEST(MftRecordDecode, DamagedAttributeLengthsEndTheWalk)
{
    // Each bad length is stamped on the data attribute: 0 and 8 are shorter than any attribute
    // header, 20 is shorter than the 24-byte resident header, 0x1000 runs past the 1024-byte
    // record, and 0xFFFFFFF0 lies near the top of the 32-bit range. In every case the file name
    // before it survives.
    for (uint32_t badLen : {0u, 8u, 0xFFFFFFF0u, 0x1000u, 20u}) {
        RecordBuilder b(70);
        b.Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5, u"kept", NS_WIN32)));
        // at, the attribute's offset, only labels the failure message.
        const size_t at = b.NextOffset();
        auto data = RecordBuilder::Resident(0x80, {'x'});
        kvtest::PutLe(data, 4, badLen, 4);
        b.Attr(data);
        MftRecordInfo info = Decode(b.Finish(), 70);
        EXPECT_TRUE(info.damaged) << badLen;
        EXPECT_TRUE(info.hasName) << badLen;
        EXPECT_TRUE(info.data.empty()) << badLen << " at " << at;
    }
    // A name longer than its value, and a value past its attribute.
    RecordBuilder b(70);
    auto fn = RecordBuilder::FileNameValue(5, u"abc", NS_WIN32);
    // Byte 0x40 of the value is the name length in characters: 200 asks for 400 bytes where the
    // value holds 6.
    fn[0x40] = 200;
    b.Attr(RecordBuilder::Resident(0x30, fn));
    auto data = RecordBuilder::Resident(0x80, {'x'});
    // 0x10 is the resident value length; 5000 reaches far past the attribute's 32 bytes.
    kvtest::PutLe(data, 0x10, 5000, 4);
    b.Attr(data);
    MftRecordInfo info = Decode(b.Finish(), 70);
    EXPECT_FALSE(info.hasName);
    EXPECT_TRUE(info.data.empty());
}

TEST(MftRecordDecode, MarksCompressedAndEncryptedData)
{
    PartInfo part;
    const auto boot = kvtest::NtfsBootSector({.sectors = 65536});
    std::copy(boot.begin(), boot.end(), part.bootSector);
    for (uint16_t flags : {kAttrCompressed, kAttrEncrypted}) {
        RecordBuilder b(80);
        b.Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5, u"f.bin", NS_WIN32)));
        // A non-resident data attribute with one run of 16 clusters at cluster 20, a size of 60000
        // bytes and last VCN 15, carrying the flag under test in its attribute flags.
        b.Attr(RecordBuilder::NonResident(0x80, {0x11, 16, 20}, 60000, 0, 15, flags));
        auto rec = b.Finish();
        ApplyFixup(std::span<uint8_t>(rec.data(), rec.size()), kMagicFile);
        FileNode node{};
        ASSERT_TRUE(ParseMftRecord(part, B(rec), node, false));
        const uint64_t size = node.size;
        EXPECT_EQ(size, 60000u);
        EXPECT_TRUE(node.flags & (flags == kAttrCompressed ? NODE_NTFS_COMPRESSED : NODE_NTFS_ENCRYPTED));
        std::vector<NtfsRun> runs;
        EXPECT_FALSE(kv::ntfs::GetNtfsFileRuns(part, node, runs)) << "raw clusters are not the content";
        ClearFileNode(&node);
    }
}

// A stream allocated past what was written to it (its initialized size
// below its size): its runs are holes from the first sector wholly past
// the initialized size; the clusters allocated stay known.
TEST(MftRecordDecode, DataPastTheInitializedSizeIsAHole)
{
    const auto boot = kvtest::NtfsBootSector({.sectors = 65536});
    // 16 clusters of 8 sectors at cluster 20: sectors [160, 288).
    const struct {
        uint64_t initialized, written; // bytes; sectors of the run kept
    } rows[] = {{0, 0}, {5000, 10}, {8192, 16}, {65535, 128}, {65536, 128}};
    // Traced for 5000 bytes: sector 9 covers bytes 4608 to 5119 and holds written data, while
    // sector 10 starts at 5120, wholly past, so 10 sectors stay real and 118 become a hole. At
    // 65535 bytes sector 127 is still touched, so nothing is a hole.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.initialized);
        PartInfo part;
        part.fileSystem = FS_NTFS;
        std::copy(boot.begin(), boot.end(), part.bootSector);
        RecordBuilder b(80);
        b.Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5, u"f.bin", NS_WIN32)));
        auto data = RecordBuilder::NonResident(0x80, {0x11, 16, 20}, 65536, 0, 15);
        // Offset 0x38 of a non-resident header is the initialized size; NonResident set it, like
        // the size at 0x30, to 65536.
        kvtest::PutLe(data, 0x38, row.initialized, 8);
        b.Attr(data);
        auto rec = b.Finish();
        ApplyFixup(std::span<uint8_t>(rec.data(), rec.size()), kMagicFile);
        FileNode parsed{};
        ASSERT_TRUE(ParseMftRecord(part, B(rec), parsed, false));
        // Parsing alone gives a FileNode; inserting it into the tree lets GetNode(80) below find
        // it by its record number.
        ASSERT_NE(part.Tree().InsertNode(parsed, 0, FS_NTFS), 0u);
        FileNode& node = *part.GetNode(80);
        const uint64_t size = node.size;
        EXPECT_EQ(size, 65536u);
        EXPECT_EQ(NodeWrittenBytes(node), row.initialized);

        std::vector<NtfsRun> runs;
        ASSERT_TRUE(GetNtfsFileRuns(part, node, runs));
        std::vector<std::pair<uint64_t, uint64_t>> real, holes;
        // Holes are kept with start 0 because their start sector is a marker, checked against
        // IsSparseSector below, not a place on disk.
        for (const NtfsRun& r : runs)
            (r.sparse ? holes : real).push_back({r.sparse ? 0 : r.startSector, r.sectorCount});
        if (row.written)
            EXPECT_EQ(real, (std::vector<std::pair<uint64_t, uint64_t>>{{160, row.written}}));
        else
            EXPECT_TRUE(real.empty());
        if (row.written < 128)
            EXPECT_EQ(holes, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 128 - row.written}}));
        else
            EXPECT_TRUE(holes.empty());
        for (const NtfsRun& r : runs)
            EXPECT_EQ(r.sparse, IsSparseSector(r.startSector));

        // For every row the allocated runs ignore the initialized size: the whole run, 16 clusters
        // * 8 = 128 sectors from 20 * 8 = 160.
        ASSERT_TRUE(GetNtfsAllocatedRuns(part, node, runs));
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].startSector, 160u);
        EXPECT_EQ(runs[0].sectorCount, 128u);
    }
}

TEST(AttrList, WalksEntriesByTheirOwnLength)
{
    std::vector<uint8_t> list;
    // Lays out one attribute-list entry: type at 0, entry length at 4, name length at 6, starting
    // VCN at 8 and record reference at 0x10. The length is 0x1A plus two bytes per name character,
    // rounded up to 8. Traced: 22 characters give 26 + 44 = 70, rounded to 72.
    auto entry = [&](uint32_t type, uint8_t nameLen, uint64_t rec, uint64_t vcn) {
        const size_t len = (0x1A + nameLen * 2 + 7) & ~size_t(7);
        const size_t at = list.size();
        list.resize(at + len, 0);
        kvtest::PutLe(list, at, type, 4);
        kvtest::PutLe(list, at + 4, len, 2);
        list[at + 6] = nameLen;
        kvtest::PutLe(list, at + 8, vcn, 8);
        kvtest::PutLe(list, at + 0x10, rec, 8);
    };
    entry(0x10, 0, 70, 0);
    entry(0x80, 22, 71, 0); // a named stream: 72 bytes, not 32
    entry(0x80, 0, 72, 0);
    entry(0x80, 0, 73, 40);
    AttrListWalker w(B(list));
    AttrListEntry e;
    std::vector<uint64_t> unnamedData;
    // Only unnamed data entries count, so record 71's named stream is skipped; a walker stepping a
    // fixed 32 bytes would land inside its name.
    while (w.Next(e))
        if (e.type == 0x80 && e.nameLength == 0)
            unnamedData.push_back(RefRecord(e.recordRef));
    EXPECT_EQ(unnamedData, (std::vector<uint64_t>{72, 73}));
    // A length of 3 on the first entry is shorter than an entry header, so Next fails at once.
    kvtest::PutLe(list, 4, 3, 2); // a damaged length ends the walk
    AttrListWalker bad(B(list));
    EXPECT_FALSE(bad.Next(e));
}

TEST(Lznt1, ExpandsLiteralsBackReferencesAndRawChunks)
{
    // "abc" then a back reference of 6 bytes at distance 3; a raw chunk after.
    std::vector<uint8_t> in = {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20};
    std::vector<uint8_t> out(8192, 0xEE);
    bool ok = false;
    // Header 0xB005: the low 12 bits plus one give 6 data bytes, and bit 15 marks them compressed.
    // Flag byte 0x08 makes item 3 a back reference; token 0x2003 at position 3, with 4 distance
    // bits, gives distance 2 + 1 = 3 and length 3 + 3 = 6.
    size_t n = Lznt1Decompress(B(in), out, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 9), "abcabcabc");
    // Header 0x3002 has bit 15 clear: 3 bytes stored raw, placed at 4096 because each chunk fills
    // 4096 bytes of output.
    in.insert(in.end(), {0x02, 0x30, 'x', 'y', 'z'});
    n = Lznt1Decompress(B(in), out, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, 4096u + 3);
    EXPECT_EQ(out[9], 0) << "a short chunk is padded to 4096";
    EXPECT_EQ(std::string(out.begin() + 4096, out.begin() + 4099), "xyz");
    // A back reference before the chunk start is damage.
    std::vector<uint8_t> bad = {0x02, 0xB0, 0x01, 0x03, 0x20};
    // Token 0x2003 at position 0 asks for distance 3.
    Lznt1Decompress(B(bad), out, &ok);
    EXPECT_FALSE(ok);
}

// Chunks as a compressor may write them, generated with what they expand
// to: literals, back references of every distance and length the position
// allows (runs of one byte, short patterns that overlap what they write,
// long copies), raw chunks and short last chunks, a unit at a time.
TEST(Lznt1, ExpandsWhatACompressorMayWrite)
{
    // A fixed seed makes a failing round repeat; the round numbers in the messages locate it.
    std::mt19937 rng(66);
    const auto pick = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); };
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> packed, want(65536, 0);
        const size_t chunks = pick(1, 16);
        size_t gives = 0; // where the last chunk ends
        for (size_t c = 0; c < chunks; ++c) {
            uint8_t* chunk = want.data() + c * 4096;
            // Every chunk but the last expands to exactly 4096 bytes and the last to 1 to 4096;
            // gives records where the unit's data ends.
            const size_t target = c + 1 < chunks ? 4096 : pick(1, 4096);
            gives = c * 4096 + target;
            if (rng() % 8 == 0) { // stored raw
                const size_t n = c + 1 < chunks ? 4096 : target;
                for (size_t i = 0; i < n; ++i)
                    chunk[i] = uint8_t(rng());
                // Raw header: size minus one in the low 12 bits, with 0x3 in the top nibble and
                // the compressed bit clear.
                packed.push_back(uint8_t((n - 1) & 0xFF));
                packed.push_back(uint8_t(0x30 | ((n - 1) >> 8)));
                packed.insert(packed.end(), chunk, chunk + n);
                continue;
            }
            std::vector<uint8_t> body;
            size_t pos = 0, tagAt = 0;
            for (unsigned item = 0; pos < target; ++item) {
                // Every eighth item is preceded by a flag byte whose bit i marks item i as a back
                // reference.
                if (item % 8 == 0) {
                    tagAt = body.size();
                    body.push_back(0);
                }
                // Distance bits grow with the position: 4 up to position 16, then the bit width of
                // pos - 1, and the rest of the 16-bit token holds the length. Traced: at 17,
                // bit_width(16) = 5 leaves 11 bits, so lengths reach 2048 + 2 = 2050; at 3000, 12
                // bits leave 4, so lengths reach 18.
                const unsigned distBits = pos > 16 ? unsigned(std::bit_width(pos - 1)) : 4;
                const size_t maxLen = std::min<size_t>((1u << (16 - distBits)) + 2, target - pos);
                // A literal comes at position 0, where nothing lies behind, when too few bytes
                // remain for the 3-byte minimum copy, or one time in three.
                if (pos == 0 || maxLen < 3 || rng() % 3 == 0) {
                    const uint8_t b = uint8_t("abcd"[rng() % 4]);
                    body.push_back(b);
                    chunk[pos++] = b;
                    continue;
                }
                // The distance can reach neither before the chunk start nor beyond what its bits
                // hold; short distances and lengths are favoured half and three quarters of the
                // time.
                const size_t maxBack = std::min<size_t>(pos, size_t(1) << distBits);
                const size_t back = rng() % 2 ? pick(1, std::min<size_t>(maxBack, 20)) : pick(1, maxBack);
                const size_t len = rng() % 4 ? pick(3, std::min<size_t>(maxLen, 40)) : pick(3, maxLen);
                const unsigned token = unsigned((back - 1) << (16 - distBits) | (len - 3));
                body[tagAt] |= uint8_t(1u << (item % 8));
                body.push_back(uint8_t(token));
                body.push_back(uint8_t(token >> 8));
                // Copying byte by byte makes a length longer than the distance repeat the pattern,
                // as the decoder must.
                for (size_t i = 0; i < len; ++i, ++pos)
                    chunk[pos] = chunk[pos - back];
            }
            packed.push_back(uint8_t((body.size() - 1) & 0xFF));
            // Compressed header: 0xB in the top nibble.
            packed.push_back(uint8_t(0xB0 | ((body.size() - 1) >> 8)));
            packed.insert(packed.end(), body.begin(), body.end());
        }
        std::vector<uint8_t> out(65536, 0xEE);
        size_t expanded = 0;
        // nullptr means success. out starts as 0xEE while want is zero past each chunk's end, so
        // the comparison also needs the expander to zero-fill the unit.
        ASSERT_EQ(Lznt1ExpandUnit(packed, out, expanded), nullptr) << "round " << round;
        ASSERT_EQ(out, want) << "round " << round;
        ASSERT_EQ(expanded, gives) << "round " << round;
    }
}

TEST(Lznt1, DamagedUnitsSayWhy)
{
    const struct {
        std::vector<uint8_t> packed;
        const char* why;
    } rows[] = {
        {{0xFF, 0xFF, 'a', 'b'}, "a chunk header is damaged"},
        {{0x05, 0xB0, 0x00, 'a'}, "a chunk reaches past the unit's data"},
        {{0x02, 0xB0, 0x01, 0x03, 0x20}, "a back reference points before the start of its chunk"},
        {{0x02, 0xB0, 0x02, 'a', 0x00}, "a chunk ends inside a back reference"},
        // "a" then a copy of 4098 bytes at distance 1: past the chunk's 4096.
        {{0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}, "a chunk expands past 4096 bytes"},
        {{0x00, 0x00, 'a', 'b'}, "its clusters hold no compressed data"},
    };
    // Traced: 0xFFFF is no valid header, 0xB005 promises 6 bytes where 2 follow, a token at
    // position 0 can only point back, flag 0x02 makes the item after 'a' a token with one byte
    // left, and a zero header ends the unit before any chunk.
    for (const auto& r : rows) {
        std::vector<uint8_t> out(65536);
        size_t expanded = 0;
        const char* why = Lznt1ExpandUnit(r.packed, out, expanded);
        EXPECT_STREQ(why, r.why);
    }
}

TEST(IndexBuffer, FixesUpAndListsFileNameKeys)
{
    std::vector<uint8_t> buf(4096, 0);
    std::memcpy(buf.data(), "INDX", 4);
    // Update-sequence array at 0x28 with 9 entries: the value plus one saved pair per 512-byte
    // stride of the 4096 bytes.
    kvtest::PutLe(buf, 4, 0x28, 2);
    kvtest::PutLe(buf, 6, 9, 2);
    // The buffer's VCN at 0x10.
    kvtest::PutLe(buf, 0x10, 3, 8);
    kvtest::PutLe(buf, 0x18, 0x40, 4); // entries at 0x58
    size_t p = 0x58;
    for (const char16_t* name : {u"alpha.txt", u"beta"}) {
        const auto key = RecordBuilder::FileNameValue(5, name, NS_WIN32);
        const size_t len = (16 + key.size() + 7) & ~size_t(7);
        // Each entry holds a file reference (any value), the entry length at 8, the key length at
        // 10 and the file-name key at 16, with the length rounded up to 8.
        kvtest::PutLe(buf, p, 64 + (p & 0xFF), 8);
        kvtest::PutLe(buf, p + 8, len, 2);
        kvtest::PutLe(buf, p + 10, key.size(), 2);
        std::memcpy(buf.data() + p + 16, key.data(), key.size());
        p += len;
    }
    // A terminating entry of 16 bytes with flag 2 and no key.
    kvtest::PutLe(buf, p + 8, 16, 2);
    kvtest::PutLe(buf, p + 12, 2, 2); // last entry
    // The used size, like the entry offset, counts from 0x18.
    kvtest::PutLe(buf, 0x1C, p + 16 - 0x18, 4);
    kvtest::PutLe(buf, 0x28, 0x0707, 2);
    // Moves each stride's last two bytes into the array and stamps 0x0707 there, as Finish does
    // for records, so the buffer fixes up as Ok.
    for (size_t i = 0; i < 8; ++i) {
        buf[0x2A + 2 * i] = buf[i * 512 + 510];
        buf[0x2B + 2 * i] = buf[i * 512 + 511];
        kvtest::PutLe(buf, i * 512 + 510, 0x0707, 2);
    }
    IndexBufferInfo info;
    ASSERT_EQ(DecodeIndexBuffer(std::span<uint8_t>(buf.data(), buf.size()), info), FixupResult::Ok);
    EXPECT_EQ(info.vcn, 3u);
    ASSERT_EQ(info.entries.size(), 2u);
    EXPECT_EQ(info.entries[1].key.name, u"beta");
}

TEST(NtfsBitmapCount, CountsOnlyTheVolumesClusters)
{
    // The set bits are 8 in 0xFF, 4 in 0x0F and 8 in 0xFF, 20 in all. 12 clusters take 8 + 4 = 12;
    // 100 clusters exceed the 24 bits, so only the 20 set bits count; 3 clusters take 3.
    const std::vector<uint8_t> bm = {0xFF, 0x0F, 0xFF};
    EXPECT_EQ(CountUsedClusters(bm, 12), 12u);
    EXPECT_EQ(CountUsedClusters(bm, 100), 20u);
    EXPECT_EQ(CountUsedClusters(bm, 3), 3u);
}

} // namespace
