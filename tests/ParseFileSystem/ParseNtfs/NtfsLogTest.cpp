// The $LogFile and change-journal decoders on bytes from the test generator:
// one fact per operation, the page walk (fix-ups, records carried over a page
// end, damaged pages, copies of pages), bitmap merges, the owners of cluster
// ranges, run encoding and the journal's deletions.
#include <gtest/gtest.h>

#include <optional>

#include "ParseFileSystem/ParseNtfs/LogRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsLog.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ParseFileSystem/ParseNtfs/UsnJournal.h"
#include "ParseFileSystem/FsFixture.h"
#include "support/Bytes.h"
#include "support/NtfsLogWriter.h"

using namespace kv::ntfs;
using kvtest::RecordBuilder;
namespace nl = kvtest::ntfslog;

namespace {

// Two distinct FILETIMEs, so each case can tell whether a decoder read the creation or the
// modification time; the cases compare them after LogTimeToPacked.
constexpr uint64_t kCreated = 0x01D9000000000000ull; // FILETIMEs
constexpr uint64_t kModified = 0x01DA000000000000ull;
// Cluster size in bytes. It matches the eight 512-byte sectors per cluster of LogVolume, and
// OnRecord and MergeBitmapRecords are given it.
constexpr uint32_t kCluster = 4096;

// A volume at sector 2048 with 4 KiB clusters; its $Bitmap lies in volume
// sectors 800-815 (clusters 100-101).
struct LogVolume {
    // The volume starts at sector 2048, with 8 sectors per cluster and 1<<22 sectors. The context
    // below repeats these numbers by hand, so sector positions a decoder computes agree with this
    // volume.
    PartInfo part = fstest::NtfsMemoryVolume(2048, 8, 1u << 22);
    LogContext ctx;
    // The $Bitmap run starts 800 sectors into the volume and is 16 sectors long. That is 8192
    // bytes, or clusters 800/8 = 100 and 101.
    LogVolume()
    {
        ctx.clusterBytes = kCluster;
        ctx.recordBytes = 1024;
        ctx.firstSector = 2048;
        NtfsRun bitmap;
        bitmap.startSector = 800;
        bitmap.sectorCount = 16;
        ctx.bitmapRuns = {bitmap};
        // The context points at this object's own member. A copy of a LogVolume would keep
        // pointing at the original's part, so each test uses it where it is built.
        ctx.volume = &part;
    }
};

// Every record gets LSN 500; the decode loop checks that each fact carries it. The undo data stays
// empty unless a case needs it, as the runs-from-undo and refused runs cases do.
nl::ClientRecord Op(uint16_t op, std::vector<uint8_t> redo, std::vector<uint8_t> undo = {})
{
    nl::ClientRecord c;
    c.lsn = 500;
    c.redoOp = op;
    c.redo = std::move(redo);
    c.undo = std::move(undo);
    return c;
}

// The two offsets tell the decoder which attribute and field a write touched. In the time cases,
// attribute 0x38 with field 0x18 gives both times and field 0x20 only the modification time. Field
// 0x28, or attribute 0x98, is refused.
nl::ClientRecord OnRecord(nl::ClientRecord c, uint32_t record, uint16_t recordOffset = 0, uint16_t attrOffset = 0)
{
    c.OnRecord(record, kCluster);
    c.recordOffset = recordOffset;
    c.attrOffset = attrOffset;
    return c;
}

// The bit range is placed on bitmap page vcn; each 4096-byte page covers 32768 clusters. In the
// cases, lcn 0 and lcn 100 give cluster ranges, while lcn 5 gives an MFT record allocation.
nl::ClientRecord InBitmap(nl::ClientRecord c, uint64_t vcn, uint64_t lcn)
{
    c.targetVcn = vcn;
    c.targetLcn = lcn;
    return c;
}

// Only the first fact is returned. A record that fails ValidateLogRecord or DecodeLogRecord gives
// nullopt, which the refused and damaged cases rely on.
std::optional<LsnRecord> DecodeOne(const std::vector<uint8_t>& bytes, const LogContext& ctx)
{
    std::vector<uint8_t> b = bytes;
    if (b.size() < 89)
        b.resize(89, 0); // the page walk copies at least that much
    std::vector<LsnRecord> out;
    if (!ValidateLogRecord(b) || !DecodeLogRecord(Bytes(b.data(), b.size()), 0, ctx, out))
        return std::nullopt;
    return out.front();
}

// Concatenates 8-byte little-endian values. The time cases use it as the redo data of op 0x07, for
// example {kCreated, kModified} as 16 bytes.
std::vector<uint8_t> Le64s(std::initializer_list<uint64_t> values)
{
    std::vector<uint8_t> b;
    for (uint64_t v : values)
        kvtest::PutLe(b, b.size(), v, 8);
    return b;
}

// The expected bytes, then only zeros.
bool PairsAre(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want)
{
    // A result shorter than want fails. std::equal compares only want's length; the rest must be
    // zero, so an empty want accepts any all-zero or empty result.
    if (got.size() < want.size() || !std::equal(want.begin(), want.end(), got.begin()))
        return false;
    return std::all_of(got.begin() + want.size(), got.end(), [](uint8_t b) { return b == 0; });
}

// Each row encodes one client operation with the test writer, decodes it, and lists every field of
// the fact it must give. Fields a row leaves out must stay zero.
TEST(NtfsLogDecode, EachOperationGivesItsFact)
{
    LogVolume v;
    // The data attribute's pairs 0x21 0x04 0x00 0x01 give 4 clusters at LCN 0x0100 = 256. So the
    // fact's dataStart is 2048 + 256*8, and its size 16000 fits in the 16384 bytes of those
    // clusters.
    const std::vector<uint8_t> image = RecordBuilder(70, 1)
                                           .Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(kCreated, kModified)))
                                           .Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(64, u"image.bin", NS_WIN32)))
                                           .Attr(RecordBuilder::NonResident(0x80, {0x21, 0x04, 0x00, 0x01}, 16000, 0, 3))
                                           .Finish();
    // Base reference 70 makes record 71 an extension record. Its image appears among the refused
    // cases, not the facts.
    const std::vector<uint8_t> extension =
        RecordBuilder(71, 1, 70).Attr(RecordBuilder::NonResident(0x80, {0x11, 0x02, 0x30}, 8000, 4, 5)).Finish();
    // Sequence number 3 in the top 16 bits of the file references. The decoded target and parent
    // keep only the record numbers, 71, 72 and 64.
    const uint64_t seq3 = 3ull << 48;
    // A valid entry truncated below its full length. It must be refused rather than read past its
    // end.
    std::vector<uint8_t> cutEntry = nl::IndexEntry(72, 64, u"short", 10, false);
    cutEntry.resize(0x52 + 2);
    const PackedDateTime c = LogTimeToPacked(kCreated), m = LogTimeToPacked(kModified);

    // Designated initializers let each row name only the fields it expects to be set. Two rows
    // show the encodings. "clusters taken" sets bits 100-102 on page 0, giving pairs 0x11 0x03
    // 0x64 and dataStart 2048 + 100*8. "one cluster given back" sets bit 7 on page 1, which is
    // cluster 32775 = 0x8007; it needs a three-byte offset 07 80 00 so the offset is not read as
    // negative.
    struct Case {
        const char* what;
        nl::ClientRecord rec;
        LsnKind kind = LSN_NONE;
        uint32_t target = 0, parent = 0;
        std::u16string name = {};
        uint64_t size = 0;
        std::vector<uint8_t> pairs = {};
        uint64_t dataStart = 0;
        uint16_t flags = 0;
        PackedDateTime created = 0, modified = 0;
        uint64_t usn = 0;
    } cases[] = {
        {.what = "record image", .rec = Op(0x02, image), .kind = LSN_NODE_IMAGE, .target = 70, .parent = 64,
         .name = u"image.bin", .size = 16000, .pairs = {0x21, 0x04, 0x00, 0x01}, .dataStart = 2048 + 256 * 8,
         .flags = NODE_IN_USE, .created = c, .modified = m},
        {.what = "record deallocated", .rec = OnRecord(Op(0x03, {}), 70), .kind = LSN_RECORD_FREED, .target = 70},
        {.what = "times from the creation time on",
         .rec = OnRecord(Op(0x07, Le64s({kCreated, kModified})), 70, 0x38, 0x18), .kind = LSN_TIMES, .target = 70,
         .created = c, .modified = m},
        {.what = "modification time alone", .rec = OnRecord(Op(0x07, Le64s({kModified, 0})), 70, 0x38, 0x20),
         .kind = LSN_TIMES, .target = 70, .modified = m},
        {.what = "journal record written", .rec = Op(0x08, nl::UsnRecord(71 | seq3, 64 | seq3, 5000, 0x100, u"u.txt")),
         .kind = LSN_USN, .target = 71, .parent = 64, .name = u"u.txt", .usn = 5000},
        {.what = "runs from the redo data", .rec = OnRecord(Op(0x09, {0x11, 0x05, 0x40}), 70, 0x98, 0x40),
         .kind = LSN_RUNS, .target = 70, .pairs = {0x11, 0x05, 0x40}},
        {.what = "runs from the undo data", .rec = OnRecord(Op(0x09, {0, 0, 0}, {0x11, 0x02, 0x20}), 70),
         .kind = LSN_RUNS, .target = 70, .pairs = {0x11, 0x02, 0x20}},
        {.what = "sizes", .rec = OnRecord(Op(0x0B, nl::NewSizes(8192, 6000, 5000)), 70), .kind = LSN_SIZES,
         .target = 70, .size = 5000},
        {.what = "index entry added",
         .rec = Op(0x0C, nl::IndexEntry(72 | seq3, 64 | seq3, u"doc/x.txt", 1234, false, kCreated, kModified)),
         .kind = LSN_INDEX_ADD, .target = 72, .parent = 64, .name = u"doc_x.txt", .size = 1234, .created = c,
         .modified = m},
        {.what = "folder entry deleted", .rec = Op(0x0F, {}, nl::IndexEntry(73, 5, u"Fotos", 0, true)),
         .kind = LSN_INDEX_DELETE, .target = 73, .parent = 5, .name = u"Fotos", .flags = NODE_DIR},
        {.what = "clusters taken", .rec = InBitmap(Op(0x15, nl::BitRange(100, 3)), 0, 0), .kind = LSN_CLUSTERS_SET,
         .pairs = {0x11, 0x03, 0x64}, .dataStart = 2048 + 800},
        {.what = "one cluster given back", .rec = InBitmap(Op(0x16, nl::BitRange(7, 1)), 1, 100),
         .kind = LSN_CLUSTERS_CLEARED, .pairs = {0x31, 0x01, 0x07, 0x80, 0x00}, .dataStart = 2048 + 32775 * 8},
        {.what = "one MFT record taken", .rec = InBitmap(Op(0x15, nl::BitRange(75, 1)), 0, 5),
         .kind = LSN_RECORD_ALLOCATED, .target = 75},
    };
    // Every field is compared in every case, so a decoder that fills a stray field fails even
    // where the row expects zero.
    for (const Case& k : cases) {
        const auto r = DecodeOne(nl::RecordBytes(k.rec), v.ctx);
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->kind, k.kind) << k.what;
        EXPECT_EQ(r->target, k.target) << k.what;
        EXPECT_EQ(r->parent, k.parent) << k.what;
        EXPECT_EQ(r->name, k.name) << k.what;
        EXPECT_EQ(r->size, k.size) << k.what;
        EXPECT_TRUE(PairsAre(r->pairs, k.pairs)) << k.what;
        EXPECT_EQ(r->dataStart, k.dataStart) << k.what;
        EXPECT_EQ(r->flags, k.flags) << k.what;
        EXPECT_EQ(r->createTime, k.created) << k.what;
        EXPECT_EQ(r->modifyTime, k.modified) << k.what;
        EXPECT_EQ(r->usn, k.usn) << k.what;
        EXPECT_EQ(r->lsn, 500u) << k.what;
    }
    // Each of these records must decode to no fact at all.
    struct Refused {
        const char* what;
        nl::ClientRecord rec;
    } refused[] = {
        {"image of an extension record", Op(0x02, extension)},
        {"another field of the attribute", OnRecord(Op(0x07, Le64s({kModified, 0})), 70, 0x38, 0x28)},
        {"another attribute", OnRecord(Op(0x07, Le64s({kCreated, kModified})), 70, 0x98, 0x18)},
        {"journal record of version 3", Op(0x08, nl::UsnRecord(71, 64, 5000, 0x100, u"u.txt", 3))},
        {"runs of zeros", OnRecord(Op(0x09, {0, 0, 0}, {0, 0}), 70)},
        {"sizes of another length", OnRecord(Op(0x0B, Le64s({8192, 6000})), 70)},
        {"index entry without a name", Op(0x0E, nl::IndexEntry(72, 64, u"", 10, false))},
        {"index entry cut short", Op(0x0E, cutEntry)},
        {"bit range too short", Op(0x15, {1, 0, 0, 0})},
    };
    for (const Refused& k : refused)
        EXPECT_FALSE(DecodeOne(nl::RecordBytes(k.rec), v.ctx)) << k.what;

    // Lengths and offsets that leave the record.
    const std::vector<uint8_t> good = nl::RecordBytes(OnRecord(Op(0x09, {0x11, 0x05, 0x40}), 70));
    // Each row overwrites one little-endian field of a good runs record. valid says whether
    // ValidateLogRecord still accepts the bytes. The first row is caught by validation; the other
    // two pass it and must be refused by decoding.
    struct Damage {
        const char* what;
        size_t at, width;
        uint64_t value;
        bool valid;
    } damages[] = {
        {"client data longer than the record", 0x18, 4, 0x10000, false},
        {"redo data past the client data", 0x36, 2, 0x7000, true},
        {"redo offset past a page", 0x34, 2, 0x2000, true},
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> b = good;
        kvtest::PutLe(b, d.at, d.value, d.width);
        EXPECT_EQ(ValidateLogRecord(b), d.valid) << d.what;
        EXPECT_FALSE(DecodeOne(b, v.ctx)) << d.what;
    }
}

std::vector<std::u16string> NamesOf(const std::vector<LsnRecord>& recs)
{
    std::vector<std::u16string> names;
    for (const LsnRecord& r : recs)
        names.push_back(r.name);
    return names;
}

// The writer lays out pages of client records from LSN 100 on. want collects the names the walk
// must return, in order; torn.txt is left out because its page is damaged.
TEST(NtfsLogPages, WalkJoinsCarriedRecordsAndSkipsDamage)
{
    LogVolume v;
    nl::LogWriter w;
    uint64_t lsn = 100;
    std::vector<std::u16string> want;
    auto add = [&](const std::u16string& name, bool expected = true) {
        // Op 0x0E with an index entry gives one named fact per record. The target 70+lsn differs
        // for every record.
        nl::ClientRecord c = Op(0x0E, nl::IndexEntry(70 + lsn, 5, name, 10, false));
        c.lsn = lsn++;
        w.Add(c);
        if (expected)
            want.push_back(name);
    };
    for (int i = 0; i < 3; ++i)
        add(u"file-0" + std::u16string(1, u'0' + i) + u".txt");
    w.AddGarbage(std::vector<uint8_t>(40, 0x5A)); // nothing the walk can use: it searches past it
    // Records are added until the writer leaves page 2. So the last record written there crosses
    // the page end, and the walk has to join its two parts.
    while (w.CurrentPage() == 2)
        add(u"file-" + std::u16string(1, u'a' + (lsn % 26)) + std::u16string(1, u'0' + lsn % 10) + u".txt");
    add(u"after-the-carry.txt");
    nl::ClientRecord other = Op(0x1B, {1, 2, 3, 4, 5, 6, 7, 8}); // an operation that gives no fact
    other.lsn = lsn++;
    w.Add(other);
    w.NextPage();
    // Remembered so the damage below lands in this page. Its three torn.txt records must all be
    // skipped.
    const size_t tornPage = w.CurrentPage();
    for (int i = 0; i < 3; ++i)
        add(u"torn.txt", false);
    w.NextPage();
    add(u"last.txt");

    // Finish fills the log out to 16 pages of 4096 bytes.
    std::vector<uint8_t> log = w.Finish(16 * 4096);
    // Bytes 510-511 of each 512-byte sector are covered by the NTFS update-sequence fix-up.
    // Changing one makes that page fail its check, so the walk counts one damaged page.
    log[tornPage * 4096 + 3 * 512 + 510] ^= 0xFF; // a sector that was not written with the rest
    // A second copy of the first record page, as the log keeps of its tail.
    std::copy_n(log.begin() + 2 * 4096, 4096, log.begin() + 12 * 4096);

    std::vector<LsnRecord> out;
    LogWalkReport rep;
    WalkLogFile(std::span<uint8_t>(log), v.ctx, out, rep);
    EXPECT_EQ(NamesOf(out), want);
    EXPECT_EQ(rep.pages.damagedPages, 1u);
    EXPECT_GE(rep.pages.recordsSkipped, 1u);
    // LSNs must rise strictly, so no record is repeated or reordered.
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_LT(out[i - 1].lsn, out[i].lsn);
    // The record that crossed the page end kept its position in the file.
    const auto carried = std::find_if(out.begin(), out.end(), [](const LsnRecord& r) { return r.logOffset % 4096 > 3900; });
    ASSERT_NE(carried, out.end());
    EXPECT_EQ(carried->logOffset / 4096, 2u);
}

// Wraps each client record's bytes with its LSN, as input for MergeBitmapRecords.
std::vector<LogRecordRef> Refs(std::initializer_list<nl::ClientRecord> recs)
{
    std::vector<LogRecordRef> refs;
    for (const nl::ClientRecord& c : recs)
        refs.push_back(LogRecordRef{0, c.lsn, nl::RecordBytes(c)});
    return refs;
}

TEST(NtfsLogRecords, BitmapPagesMergeAndRangesFindTheirOwner)
{
    LogVolume v;
    // Op 0x15 sets bits on a bitmap page, with lcn 0.
    auto bits = [](uint64_t lsn, uint64_t vcn, uint32_t first, uint32_t count) {
        nl::ClientRecord c = InBitmap(Op(0x15, nl::BitRange(first, count)), vcn, 0);
        c.lsn = lsn;
        return c;
    };
    // Bits 100-32767 of bitmap page 3 and the first 50 of page 4 are one range.
    std::vector<LogRecordRef> refs = Refs({bits(1, 3, 100, 32668), bits(2, 4, 0, 50), bits(3, 9, 5, 2)});
    MergeBitmapRecords(refs, kCluster);
    ASSERT_EQ(refs.size(), 2u);
    const auto merged = DecodeOne(refs[0].bytes, v.ctx);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->bitCount, 32718u);
    // The merged range starts at cluster 3*32768 + 100 = 98404, so its first sector is 2048 +
    // 98404*8.
    EXPECT_EQ(merged->dataStart, 2048u + (3 * 32768 + 100) * 8);
    std::vector<NtfsRun> runs;
    ASSERT_TRUE(DecodeMappingPairs(Bytes(merged->pairs.data(), merged->pairs.size()), runs));
    EXPECT_EQ(runs[0].clusterOffset, 3 * 32768 + 100);
    EXPECT_EQ(runs[0].clusterCount, 32718u);

    auto F = [](LsnKind kind, uint64_t lsn, uint64_t prev = 0, uint32_t target = 0) {
        LsnRecord r;
        r.kind = kind;
        r.lsn = lsn;
        r.prevLsn = prev;
        r.target = target;
        return r;
    };
    // A filler fact for target 9 with no previous LSN. A range record must not take it as its
    // owner.
    const LsnRecord x = F(LSN_TIMES, 90, 0, 9);
    // AttributeBitmapRecords sets the target of each cluster-range fact from the facts around it.
    // Each row gives the owners it must assign, in order; 0 means none was found. A fact's prevLsn
    // links it to the record before it in the same transaction.
    struct Case {
        const char* what;
        std::vector<LsnRecord> recs;
        std::vector<uint32_t> rangeOwners; // of the range records, in order
    } cases[] = {
        {"the next record names the file", {x, F(LSN_CLUSTERS_SET, 2), F(LSN_RUNS, 3, 0, 70), x, x, x}, {70}},
        {"the transaction's record two on",
         {x, F(LSN_CLUSTERS_SET, 2), F(LSN_SIZES, 3, 0, 80), F(LSN_RUNS, 4, 2, 70), x, x},
         {70}},
        {"a rename",
         {x, F(LSN_CLUSTERS_SET, 2), F(LSN_INDEX_DELETE, 3, 2, 80), F(LSN_INDEX_DELETE, 4, 3, 81),
          F(LSN_INDEX_ADD, 5, 4, 80), x},
         {81}},
        {"a record just taken", {F(LSN_RECORD_ALLOCATED, 1, 0, 90), F(LSN_CLUSTERS_SET, 2), x, x, x, x}, {90}},
        {"an earlier range of the transaction",
         {x, F(LSN_CLUSTERS_SET, 2), F(LSN_CLUSTERS_SET, 3, 2), F(LSN_RUNS, 4, 0, 70), x, x, x},
         {70, 70}},
        {"no owner", {x, F(LSN_CLUSTERS_CLEARED, 2), x, x, x, x}, {0}},
    };
    // Not const: AttributeBitmapRecords rewrites the targets in place.
    for (Case& k : cases) {
        AttributeBitmapRecords(k.recs);
        std::vector<uint32_t> owners;
        for (const LsnRecord& r : k.recs)
            if (r.kind == LSN_CLUSTERS_SET || r.kind == LSN_CLUSTERS_CLEARED)
                owners.push_back(r.target);
        EXPECT_EQ(owners, k.rangeOwners) << k.what;
    }
}

TEST(NtfsLogRecords, MappingPairEncoding)
{
    // EncodeMappingPair turns a sector start and a byte length into one mapping pair, with 8
    // sectors per cluster. The output is zero-padded to a multiple of 8 bytes. Sector 800 and
    // 12288 bytes give cluster 100 = 0x64 and 3 clusters, so 0x11 0x03 0x64.
    struct Case {
        uint64_t volumeStart, start, bytes;
        std::vector<uint8_t> want; // empty: refused
    } cases[] = {
        {0, 800, 12288, {0x11, 0x03, 0x64, 0, 0, 0, 0, 0}},
        {0, 0, 4096, {0x11, 0x01, 0x00, 0, 0, 0, 0, 0}},        // cluster 0 is no hole
        {2048, 2048 + 8 * 0x80, 4097, {0x21, 0x02, 0x80, 0x00, 0, 0, 0, 0}}, // no sign bit on an offset
        {0, 8ull * 0x12345678, 4096ull * 0x1234, {0x42, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0}},
        {0, 8ull * 0x80000000000000, 4096,
         {0x81, 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0, 800, 0, {}},
        {0, 801, 4096, {}},
        {2048, 800, 4096, {}},
    };
    // A start of 801 is refused because it is not on a cluster boundary. A start of 800 on a
    // volume beginning at 2048 lies before the volume, and zero bytes make no run. 4097 bytes
    // round up to 2 clusters. The 2^55 cluster needs a header of 0x81, with an eight-byte offset
    // whose top byte is zero.
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(EncodeMappingPair(c.volumeStart, 8, c.start, c.bytes, out), !c.want.empty()) << c.start;
        EXPECT_EQ(out, c.want) << c.start;
    }
}

TEST(UsnJournal, KeepsDeletionsPageByPage)
{
    // Deletions use reason 0x80000200 and sequence numbers in the references. Their USN is rec*10,
    // so record 70 carries USN 700.
    auto del = [](uint32_t rec, const std::u16string& name) {
        return nl::UsnRecord(rec | (2ull << 48), 64 | (1ull << 48), rec * 10, 0x80000200, name);
    };
    // Only deletions are kept: new.txt, written with reason 0x100, is dropped, leaving 70 and 72
    // from this page.
    std::vector<uint8_t> buf = nl::JournalPages({del(70, u"a.txt"), nl::UsnRecord(71, 64, 710, 0x100, u"new.txt"),
                                                 del(72, u"Folder")});
    // Page 1: eight records end 56 bytes before the page does, where a
    // header would cross into page 2.
    std::vector<std::vector<uint8_t>> page1;
    for (uint32_t i = 0; i < 8; ++i)
        page1.push_back(del(80 + i, std::u16string(i < 7 ? 222 : 226, u'a' + i)));
    std::vector<uint8_t> p1 = nl::JournalPages(page1);
    ASSERT_EQ(p1.size(), 4096u);
    const std::vector<uint8_t> crossing = del(74, u"crossing.txt");
    // The first 56 bytes of record 74 fill the page's tail, 4040 + 56 = 4096. Record 74 is missing
    // from the result, and the walk goes on at the start of page 2.
    std::copy_n(crossing.begin(), 56, p1.begin() + 4040);
    buf.insert(buf.end(), p1.begin(), p1.end());
    // Page 2 is read from its start; page 3 is lost after a version-3 record.
    std::vector<uint8_t> p2 = nl::JournalPages({del(75, u"b.txt")});
    // A version-3 record at the start of page 3 ends the reading of that page, so lost.txt (76) is
    // missing. Page 4, with 77, is still read.
    std::vector<uint8_t> p3 = nl::JournalPages({nl::UsnRecord(70, 64, 1, 0x200, u"v3", 3), del(76, u"lost.txt")});
    std::vector<uint8_t> p4 = nl::JournalPages({del(77, u"c.txt")});
    for (const auto* p : {&p2, &p3, &p4})
        buf.insert(buf.end(), p->begin(), p->end());

    std::vector<UsnEntry> out;
    ASSERT_TRUE(ParseUsnRecords(Bytes(buf.data(), buf.size()), out));
    std::vector<uint32_t> records;
    for (const UsnEntry& e : out)
        records.push_back(e.record);
    EXPECT_EQ(records, (std::vector<uint32_t>{70, 72, 80, 81, 82, 83, 84, 85, 86, 87, 75, 77}));
    EXPECT_EQ(out[0].parent, 64u);
    // 70*10 is 700. The parent keeps only the record number 64, without its sequence bits.
    EXPECT_EQ(out[0].usn, 700u);
    EXPECT_EQ(out[0].name, u"a.txt");

    // A buffer that ends inside a page ends the walk there.
    std::vector<UsnEntry> cut;
    // The cut falls 15 bytes short of the end of the last page. Record 77 is still among the
    // entries, so the count is unchanged.
    ParseUsnRecords(Bytes(buf.data(), buf.size() - 15), cut);
    EXPECT_EQ(cut.size(), out.size());

    std::vector<UsnEntry> none;
    // A buffer whose only page opens with a version-3 record yields false.
    EXPECT_FALSE(ParseUsnRecords(Bytes(p3.data(), p3.size()), none));
}

TEST(UsnJournal, ReadsOnlyTheClustersBehindAFreedFront)
{
    // 64 MiB of hole (the front the journal gave back), then two clusters
    // of records at cluster 100 of a volume at sector 0.
    const PartInfo part = fstest::NtfsMemoryVolume(0, 8, 4096);
    // 816 sectors is enough for clusters 100-101, at sectors 800-815.
    std::vector<uint8_t> disk(816 * 512, 0);
    const std::vector<uint8_t> pages = nl::JournalPages(
        {nl::UsnRecord(70, 5, 10, 0x200, u"a.txt"), nl::UsnRecord(71, 5, 11, 0x100, u"b.txt")});
    std::copy(pages.begin(), pages.end(), disk.begin() + 800 * 512);
    const std::vector<uint8_t> second = nl::JournalPages({nl::UsnRecord(72, 5, 12, 0x200, u"c.txt")});
    std::copy(second.begin(), second.end(), disk.begin() + 800 * 512 + 4096);
    // Header 0x03 has a 3-byte length and no offset, so 0x004000 = 16384 sparse clusters, or 64
    // MiB. Then 0x11 0x02 0x64 gives 2 clusters at 100, and 0 ends the list.
    const std::vector<uint8_t> pairs = {0x03, 0x00, 0x40, 0x00, 0x11, 0x02, 0x64, 0x00};
    std::vector<NtfsRun> runs;
    NtfsVolume vol;
    ASSERT_TRUE(VolumeFromPart(part, vol) && DecodeRunList(Bytes(pairs.data(), pairs.size()), vol.Geo(), runs));
    kv::MemorySectorSource src(Bytes(disk.data(), disk.size()));
    std::vector<UsnEntry> out;
    LogAnalysisReport rep;
    // The stream size covers the hole plus the two real clusters. journalBytes 8192 shows only
    // those clusters were read. b.txt, written with reason 0x100, is not kept.
    ReadJournalStream(nullptr, part, src, runs, (0x4000 + 2) * 4096ull, out, rep);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, u"a.txt");
    EXPECT_EQ(out[1].name, u"c.txt");
    EXPECT_EQ(rep.journalBytes, 8192u);
}

TEST(UsnJournal, FoldersAndTheirPlaceAmongTheLogsFacts)
{
    auto E = [](uint32_t rec, uint32_t parent, uint64_t usn, const char16_t* name) {
        return UsnEntry{rec, parent, usn, false, name};
    };
    std::vector<UsnEntry> entries = {E(90, 5, 30, u"Photos"), E(91, 90, 10, u"a.jpg"),  E(92, 5, 20, u"README"),
                                     E(93, 5, 20, u"dup.txt"), E(94, 5, 40, u"notes.txt"), E(95, 5, 60, u"x.txt"),
                                     E(96, 5, 70, u"y.txt")};
    // After sorting by USN, 93 is gone: it shares USN 20 with 92, and the first of equal USNs
    // stays. 91 comes first, with USN 10.
    SortUsnEntries(entries);
    MarkUsnFolders(entries);
    std::vector<std::pair<uint32_t, bool>> marks;
    for (const UsnEntry& e : entries)
        marks.emplace_back(e.record, e.folder);
    // a.jpg named 90 as its parent before 90 was deleted: a folder; README has
    // no extension: taken as a folder; of two equal USNs the first stays.
    EXPECT_EQ(marks, (std::vector<std::pair<uint32_t, bool>>{
                         {91, false}, {92, true}, {90, true}, {94, false}, {95, false}, {96, false}}));

    auto U = [](uint64_t lsn, uint64_t usn) {
        LsnRecord r;
        r.kind = LSN_USN;
        r.lsn = lsn;
        r.usn = usn;
        r.target = 500;
        return r;
    };
    LsnRecord other;
    other.kind = LSN_TIMES;
    other.lsn = 1001;
    using Fact = std::tuple<int, uint32_t, uint64_t>;
    const auto facts = [](const std::vector<LsnRecord>& records) {
        std::vector<Fact> out;
        for (const LsnRecord& r : records)
            out.emplace_back(r.kind, r.target, r.lsn);
        return out;
    };
    // Journal facts with USNs 25, 40 and 80 sit at LSNs 1000, 1100 and 1. Deletions with USNs 10
    // and 20 go below 1000, and 30 goes below 1100. USN 40 is that journal record itself. 60 and
    // 70 would need LSNs below 1, so they are dropped.
    std::vector<LsnRecord> recs = {U(1000, 25), other, U(1100, 40), U(1, 80)};
    MergeUsnIntoLsn(entries, recs);
    // Deletions written before a journal record take the LSNs just below it;
    // the one of equal USN is that record itself; a group that does not fit
    // below LSN 1 is left out.
    EXPECT_EQ(facts(recs), (std::vector<Fact>{{LSN_JOURNAL_DELETE, 91, 998},
                                              {LSN_JOURNAL_DELETE, 92, 999},
                                              {LSN_USN, 500, 1000},
                                              {LSN_TIMES, 0, 1001},
                                              {LSN_JOURNAL_DELETE, 90, 1098},
                                              {LSN_USN, 500, 1100},
                                              {LSN_USN, 500, 1}}));
    // recs[4] is the fact for 90, which becomes a folder because a.jpg names it as parent. It
    // carries NODE_DIR and the name Photos; 91's fact has no flags.
    EXPECT_EQ(recs[4].flags, NODE_DIR);
    EXPECT_EQ(recs[4].name, u"Photos");
    EXPECT_EQ(recs[0].flags, 0);

    // A log without journal records (damaged, or nothing decoded) takes every
    // deletion after its last fact, in journal order.
    std::vector<LsnRecord> bare = {other};
    // With no journal fact to anchor them, all six kept deletions follow LSN 1001, numbered 1002
    // to 1007 in the sorted order.
    MergeUsnIntoLsn(entries, bare);
    EXPECT_EQ(facts(bare), (std::vector<Fact>{{LSN_TIMES, 0, 1001},
                                              {LSN_JOURNAL_DELETE, 91, 1002},
                                              {LSN_JOURNAL_DELETE, 92, 1003},
                                              {LSN_JOURNAL_DELETE, 90, 1004},
                                              {LSN_JOURNAL_DELETE, 94, 1005},
                                              {LSN_JOURNAL_DELETE, 95, 1006},
                                              {LSN_JOURNAL_DELETE, 96, 1007}}));
}

} // namespace
