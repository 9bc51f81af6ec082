/*
 * Assembles a whole NTFS volume image in memory. VolumeWriter hands out clusters from a bump
 * counter (Allocate) and record numbers from TakeRecord, and it keeps finished records by number
 * and data blocks by starting cluster. Nothing is laid into a single image until Finish. The
 * constructor fills in the metadata records, the MFT's own runs and a zero-filled log; callers
 * then add files, indexed folders, a log or a journal. Finish must come last, because it sizes and
 * places $Bitmap after every other allocation and writes the boot sector and its backup.
 */
#include "support/NtfsVolumeWriter.h"

#include <algorithm>
#include <stdexcept>

#include "support/Bytes.h"

namespace kvtest::ntfsvol {
namespace {

constexpr uint32_t kSpc = kClusterBytes / 512;
constexpr uint32_t kRecordsPerCluster = kClusterBytes / kRecordBytes;
// The MFT always starts at cluster 4; cluster 0 holds the boot sector.
constexpr uint64_t kMftCluster = 4;
constexpr uint64_t kTime = 0x01DA100000000000ull;
// Bytes of a record free for attributes: the header before, the end marker
// and a little slack after.
constexpr size_t kRecordRoom = kRecordBytes - 0x38 - 16;

// Index blocks: the entries from 0x40 on, the last (keyless) entry after
// them.
constexpr size_t kIndexEntries = 0x40;
// This leaves room for the 0x10-byte closing entry after the last keyed entry of a block.
constexpr size_t kIndexRoom = kClusterBytes - kIndexEntries - 0x10;

size_t Align8(size_t v) { return (v + 7) & ~size_t(7); }

// Puts sequence number 1 in bits 48 and above of the record number.
uint64_t Ref(uint32_t record) { return record | (1ull << 48); }

// Gives the fewest bytes, from 1 to 8, that hold v unsigned: 0xFF needs 1 byte, 0x100 needs 2, and
// 0 needs 1.
size_t BytesFor(uint64_t v)
{
    size_t n = 1;
    while (n < 8 && (v >> (8 * n)))
        ++n;
    return n;
}

// Gives the same count for two's complement: 127 and -128 fit 1 byte, while 128 needs 2.
size_t SignedBytesFor(int64_t v)
{
    size_t n = 1;
    while (n < 8 && (v < -(int64_t(1) << (8 * n - 1)) || v >= (int64_t(1) << (8 * n - 1))))
        ++n;
    return n;
}

// The size of one mapping pair: the header byte, the count bytes, and the offset bytes, matching
// what EncodeRuns emits.
size_t PairBytes(uint64_t delta, uint64_t count) { return 1 + BytesFor(count) + SignedBytesFor(int64_t(delta)); }

uint64_t Clusters(const std::vector<Run>& runs)
{
    uint64_t n = 0;
    for (const Run& r : runs)
        n += r.second;
    return n;
}

std::vector<uint8_t> NameAttr(uint32_t parent, const std::u16string& name)
{
    return RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(Ref(parent), name, 1));
}

std::vector<uint8_t> StdInfo() { return RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(kTime, kTime)); }

// Appends one attribute-list entry with its name at 0x1A. With an empty name the entry is
// Align8(26) = 32 bytes, and with "$J" it is Align8(30) = 32.
void PutListEntry(std::vector<uint8_t>& list, uint32_t type, uint64_t startVcn, uint32_t record,
                  const std::u16string& name)
{
    const size_t at = list.size();
    const size_t len = Align8(0x1A + 2 * name.size());
    list.resize(at + len, 0);
    PutLe(list, at, type, 4);
    PutLe(list, at + 4, len, 2);
    PutLe(list, at + 6, name.size(), 1);
    PutLe(list, at + 7, 0x1A, 1);
    PutLe(list, at + 8, startVcn, 8);
    PutLe(list, at + 0x10, Ref(record), 8);
    for (size_t i = 0; i < name.size(); ++i)
        PutLe(list, at + 0x1A + 2 * i, name[i], 2);
}

} // namespace

Node Folder(const std::u16string& name, uint32_t parent)
{
    Node n;
    n.parent = parent;
    n.name = name;
    n.folder = true;
    return n;
}

Node File(const std::u16string& name, uint32_t parent, uint64_t size, std::vector<Run> runs)
{
    Node n;
    n.parent = parent;
    n.name = name;
    n.size = size;
    n.runs = std::move(runs);
    return n;
}

Node Deleted(Node n)
{
    n.inUse = false;
    return n;
}

// Each LCN is stored relative to the previous run's, starting from 0. For example, runs
// (100,8),(50,4) encode as 11 08 64 followed by 11 04 CE, since -50 fits one signed byte.
std::vector<uint8_t> EncodeRuns(const std::vector<Run>& runs)
{
    std::vector<uint8_t> out;
    uint64_t prev = 0;
    for (const auto& [lcn, count] : runs) {
        const int64_t delta = int64_t(lcn) - int64_t(prev);
        const size_t cb = BytesFor(count), ob = SignedBytesFor(delta);
        out.push_back(static_cast<uint8_t>(ob << 4 | cb));
        for (size_t i = 0; i < cb; ++i)
            out.push_back(static_cast<uint8_t>(count >> (8 * i)));
        for (size_t i = 0; i < ob; ++i)
            out.push_back(static_cast<uint8_t>(uint64_t(delta) >> (8 * i)));
        prev = lcn;
    }
    return out;
}

VolumeWriter::VolumeWriter(uint32_t records, bool fragmentedMft)
{
    // The record count is raised to at least kFirstUserRecord + 16 and then rounded up to whole
    // clusters, which become the capacity.
    records = std::max(records, kFirstUserRecord + 16);
    const uint64_t clusters = (records + kRecordsPerCluster - 1) / kRecordsPerCluster;
    m_capacity = static_cast<uint32_t>(clusters * kRecordsPerCluster);
    if (fragmentedMft) {
        // In fragmented mode each MFT cluster is a run of its own at clusters 4, 6, 8 and so on;
        // the clusters between them stay unallocated and unmarked.
        for (uint64_t i = 0; i < clusters; ++i)
            m_mftRuns.emplace_back(kMftCluster + 2 * i, 1);
        m_nextCluster = kMftCluster + 2 * clusters;
    } else {
        m_mftRuns.emplace_back(kMftCluster, clusters);
        m_nextCluster = kMftCluster + clusters;
    }
    // The table's own extension records come first, so that they lie in the
    // stretch its base record maps.
    PutWithRuns(0, 5, u"$MFT", 1, uint64_t(m_capacity) * kRecordBytes, m_mftRuns, u"");
    m_mirrorCluster = Allocate(1);
    Put(1, File(u"$MFTMirr", 5, kClusterBytes, {{m_mirrorCluster, 1}}), 1);
    // Slot 5 is empty because record 5 becomes the root folder just below, with flags 3.
    static const char16_t* const kMeta[] = {u"$Volume", u"$AttrDef", nullptr, u"$Bitmap", u"$Boot",
                                            u"$BadClus", u"$Secure", u"$UpCase"};
    for (uint32_t r = 3; r <= 10; ++r)
        if (kMeta[r - 3])
            Put(r, File(kMeta[r - 3]), 1);
    Put(5, Folder(u"."), 3);
    Put(11, Folder(u"$Extend"), 3);
    // This placeholder log fills record 2. Calling SetLogFile again allocates new clusters and
    // replaces record 2, and these clusters stay marked as used.
    SetLogFile(std::vector<uint8_t>(16384, 0));
}

// Clusters are only ever handed out upward. Every range except the MFT's runs is kept in m_used so
// that Finish can mark it.
uint64_t VolumeWriter::Allocate(uint64_t clusters)
{
    const uint64_t first = m_nextCluster;
    m_nextCluster += clusters;
    m_used.emplace_back(first, clusters);
    return first;
}

uint32_t VolumeWriter::TakeRecord()
{
    if (m_nextRecord >= m_capacity)
        throw std::length_error("the table is full");
    return m_nextRecord++;
}

uint32_t VolumeWriter::Add(const Node& n, uint32_t record)
{
    // Passing 0 means "take the next free record", so record 0 itself can never be chosen this
    // way.
    if (!record)
        record = TakeRecord();
    Put(record, n, static_cast<uint16_t>((n.inUse ? 1 : 0) | (n.folder ? 2 : 0)));
    return record;
}

uint32_t VolumeWriter::AddIndexedFolder(const Node& folder, std::vector<Node> children)
{
    // The folder's record is taken first so that each child's key and parent reference can name
    // it. The children then receive the records after it.
    const uint32_t record = TakeRecord();
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<size_t> used; // entry bytes of each block
    for (Node& child : children) {
        child.parent = record;
        const std::vector<uint8_t> key = RecordBuilder::FileNameValue(Ref(record), child.name, 1);
        const size_t length = Align8(0x10 + key.size());
        // A new block is opened when the next entry would run into the room kept for the closing
        // entry.
        if (blocks.empty() || used.back() + length > kIndexRoom) {
            blocks.emplace_back(kClusterBytes, 0);
            used.push_back(0);
        }
        std::vector<uint8_t>& b = blocks.back();
        const size_t at = kIndexEntries + used.back();
        PutLe(b, at, Ref(Add(child)), 8);
        PutLe(b, at + 8, length, 2);
        PutLe(b, at + 10, key.size(), 2);
        std::copy(key.begin(), key.end(), b.begin() + ptrdiff_t(at + 0x10));
        used.back() += length;
    }
    // The blocks lie in one contiguous range, and block i is VCN i. With no children, no clusters
    // are allocated and the index attribute below is left out.
    const uint64_t first = Allocate(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::vector<uint8_t>& b = blocks[i];
        // The last entry, without a key.
        PutLe(b, kIndexEntries + used[i] + 8, 0x10, 2);
        PutLe(b, kIndexEntries + used[i] + 12, 2, 2);
        std::copy_n("INDX", 4, b.begin());
        PutLe(b, 4, 0x28, 2);
        // The count is one sequence number plus one saved pair per 512-byte stride.
        PutLe(b, 6, kClusterBytes / 512 + 1, 2);
        PutLe(b, 0x10, i, 8); // VCN: a block is a cluster
        PutLe(b, 0x18, kIndexEntries - 0x18, 4);
        // The used size is measured from 0x18. For example, 0x100 bytes of entries put the closing
        // entry at 0x140, which gives 0x140 + 0x10 - 0x18 = 0x138.
        PutLe(b, 0x1C, kIndexEntries + used[i] + 0x10 - 0x18, 4);
        PutLe(b, 0x20, kClusterBytes - 0x18, 4);
        // The update sequence: each stride's last two bytes in the array.
        PutLe(b, 0x28, 1, 2);
        for (size_t k = 0; k < kClusterBytes / 512; ++k) {
            const size_t end = k * 512 + 510;
            b[0x2A + 2 * k] = b[end];
            b[0x2B + 2 * k] = b[end + 1];
            PutLe(b, end, 1, 2);
        }
        Write(first + i, b);
    }
    RecordBuilder r(record, 3);
    r.Attr(StdInfo()).Attr(NameAttr(folder.parent, folder.name));
    if (!blocks.empty())
        r.Attr(RecordBuilder::NonResident(0xA0, EncodeRuns({{first, blocks.size()}}), blocks.size() * kClusterBytes,
                                          0, blocks.size() - 1, 0, u"$I30"));
    m_records[record] = r.Finish();
    return record;
}

// A later write to the same starting cluster replaces the earlier one. Bytes longer than one
// cluster run on into the following clusters when Finish copies them.
void VolumeWriter::Write(uint64_t cluster, const std::vector<uint8_t>& bytes) { m_data[cluster] = bytes; }

void VolumeWriter::SetLogFile(const std::vector<uint8_t>& log)
{
    const uint64_t clusters = (log.size() + kClusterBytes - 1) / kClusterBytes;
    const uint64_t first = Allocate(clusters);
    Write(first, log);
    Put(2, File(u"$LogFile", 5, log.size(), {{first, clusters}}), 1);
}

void VolumeWriter::SetJournal(const std::vector<uint8_t>& pages)
{
    const uint64_t clusters = (pages.size() + kClusterBytes - 1) / kClusterBytes;
    const uint64_t first = Allocate(clusters);
    Write(first, pages);
    Node journal = File(u"$UsnJrnl", 11, pages.size(), {{first, clusters}});
    journal.stream = u"$J";
    Add(journal);
}

void VolumeWriter::Put(uint32_t record, const Node& n, uint16_t flags)
{
    // Folders and files without runs get resident records, and folders with runs have those runs
    // ignored.
    if (!n.folder && !n.runs.empty()) {
        PutWithRuns(record, n.parent, n.name, flags, n.size, n.runs, n.stream, n.initialized);
        return;
    }
    RecordBuilder b(record, flags);
    b.Attr(StdInfo()).Attr(NameAttr(n.parent, n.name));
    if (!n.folder) {
        // Resident data is capped at 512 bytes of letters that shift with the record number. In
        // record 3, for example, byte 0 is 'd'.
        std::vector<uint8_t> value(std::min<uint64_t>(n.size, 512));
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<uint8_t>('a' + (record + i) % 26);
        b.Attr(RecordBuilder::Resident(0x80, value, n.stream));
    }
    m_records[record] = b.Finish();
}

void VolumeWriter::PutWithRuns(uint32_t record, uint32_t parent, const std::u16string& name, uint16_t flags,
                               uint64_t size, const std::vector<Run>& runs, const std::u16string& stream,
                               uint64_t initialized)
{
    const std::vector<uint8_t> stdInfo = StdInfo(), fileName = NameAttr(parent, name);
    const size_t dataHeader = Align8(0x40 + 2 * stream.size());
    // Pieces of the run list: the first in the record itself (beside an
    // attribute list when there are more), the rest one per extension record.
    const size_t listAttr = 0x48;
    // Room for the list attribute is always reserved in the base record, even when only one piece
    // results.
    const size_t firstRoom = kRecordRoom - stdInfo.size() - fileName.size() - listAttr - dataHeader - 8;
    const size_t extRoom = kRecordRoom - dataHeader - 8;
    std::vector<std::vector<Run>> pieces(1);
    size_t used = 0;
    uint64_t prev = 0;
    for (const Run& r : runs) {
        const size_t room = pieces.size() == 1 ? firstRoom : extRoom;
        size_t bytes = PairBytes(r.first - prev, r.second);
        if (used + bytes > room) {
            pieces.emplace_back();
            used = 0;
            // Each extension record's run list is encoded separately, starting again from 0, so
            // its first pair is measured from the absolute LCN.
            bytes = PairBytes(r.first, r.second);
        }
        pieces.back().push_back(r);
        used += bytes;
        prev = r.first;
    }
    const uint16_t inUse = flags & 1;
    auto dataAttr = [&](const std::vector<Run>& piece, uint64_t vcn, uint64_t dataSize) {
        std::vector<uint8_t> a =
            RecordBuilder::NonResident(0x80, EncodeRuns(piece), dataSize, vcn, vcn + Clusters(piece) - 1, 0, stream);
        // Only the first extent carries the sizes.
        if (vcn == 0 && initialized < dataSize)
            PutLe(a, 0x38, initialized, 8);
        return a;
    };
    RecordBuilder base(record, flags);
    base.Attr(stdInfo).Attr(fileName);
    if (pieces.size() == 1) {
        base.Attr(dataAttr(pieces[0], 0, size));
        m_records[record] = base.Finish();
        return;
    }
    std::vector<uint8_t> list;
    // The base record lists its own standard-information, file-name and first data extent, all at
    // VCN 0.
    PutListEntry(list, 0x10, 0, record, u"");
    PutListEntry(list, 0x30, 0, record, u"");
    PutListEntry(list, 0x80, 0, record, stream);
    uint64_t vcn = Clusters(pieces[0]);
    for (size_t i = 1; i < pieces.size(); ++i) {
        const uint32_t ext = TakeRecord();
        // A table reads its own extension records through its first piece.
        if (record == 0 && ext >= Clusters(pieces[0]) * kRecordsPerCluster)
            throw std::length_error("the table's extension records lie past its first piece");
        PutListEntry(list, 0x80, vcn, ext, stream);
        RecordBuilder e(ext, inUse, Ref(record));
        e.Attr(dataAttr(pieces[i], vcn, 0));
        m_records[ext] = e.Finish();
        vcn += Clusters(pieces[i]);
    }
    // The attribute list goes into clusters of its own and is referenced by a nonresident 0x20
    // attribute.
    const uint64_t listClusters = (list.size() + kClusterBytes - 1) / kClusterBytes;
    const uint64_t listAt = Allocate(listClusters);
    Write(listAt, list);
    base.Attr(RecordBuilder::NonResident(0x20, EncodeRuns({{listAt, listClusters}}), list.size(), 0,
                                         listClusters - 1));
    base.Attr(dataAttr(pieces[0], 0, size));
    m_records[record] = base.Finish();
}

uint64_t VolumeWriter::ClusterOfRecord(uint32_t record) const
{
    // For example, with fragmented runs (4,1),(6,1),(8,1), cluster index 2 maps to cluster 8. An
    // index past all the runs throws.
    uint64_t index = record / kRecordsPerCluster;
    for (const Run& r : m_mftRuns) {
        if (index < r.second)
            return r.first + index;
        index -= r.second;
    }
    throw std::out_of_range("record outside the table");
}

std::vector<uint8_t> VolumeWriter::Finish()
{
    // $Bitmap last: its size follows the volume's.
    const uint64_t tail = 16;
    // The bitmap's own clusters add to the volume it must cover, so it grows until it fits. For
    // example, with 100 clusters in use and a tail of 16, Align8(15) = 16 bytes is enough, so 1
    // cluster suffices.
    auto bytesFor = [](uint64_t clusters) { return Align8((clusters + 7) / 8); };
    uint64_t bitmapClusters = 1;
    while ((bytesFor(m_nextCluster + bitmapClusters + tail) + kClusterBytes - 1) / kClusterBytes > bitmapClusters)
        ++bitmapClusters;
    const uint64_t bitmapAt = Allocate(bitmapClusters);
    const uint64_t total = m_nextCluster + tail;
    const uint64_t bitmapBytes = bytesFor(total);
    // This replaces the placeholder record 6 from the constructor with the real size and location.
    Put(6, File(u"$Bitmap", 5, bitmapBytes, {{bitmapAt, bitmapClusters}}), 1);

    std::vector<uint8_t> image(total * kClusterBytes, 0);
    std::vector<uint8_t> bitmap(bitmapBytes, 0);
    auto mark = [&](uint64_t first, uint64_t count) {
        for (uint64_t c = first; c < first + count; ++c)
            bitmap[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    };
    // Marks cluster 0, which holds the boot sector, and the last cluster, which holds the backup
    // copy.
    mark(0, 1);
    mark(total - 1, 1);
    // The MFT runs never pass through Allocate, so they must be marked here.
    for (const Run& r : m_mftRuns)
        mark(r.first, r.second);
    for (const Run& r : m_used)
        mark(r.first, r.second);
    m_data[bitmapAt] = bitmap;

    for (const auto& [record, bytes] : m_records) {
        // Each record is placed through the MFT's runs, so fragmented layouts land in the right
        // clusters.
        const uint64_t at = ClusterOfRecord(record) * kClusterBytes + (record % kRecordsPerCluster) * kRecordBytes;
        std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    }
    // The mirror: the first four records.
    const uint64_t mirrorCluster = m_mirrorCluster;
    // Only records 0 to 3 that exist are copied into the mirror cluster.
    for (uint32_t r = 0; r < 4; ++r)
        if (m_records.count(r))
            std::copy(m_records[r].begin(), m_records[r].end(),
                      image.begin() + mirrorCluster * kClusterBytes + r * kRecordBytes);
    for (const auto& [cluster, bytes] : m_data)
        std::copy(bytes.begin(), bytes.end(), image.begin() + cluster * kClusterBytes);

    // The sector count leaves out the last sector, which holds the backup boot sector written just
    // below.
    const std::vector<uint8_t> boot = NtfsBootSector({.sectors = total * kSpc - 1,
                                                      .sectorsPerCluster = static_cast<uint8_t>(kSpc),
                                                      .mftCluster = kMftCluster,
                                                      .mirrorCluster = mirrorCluster});
    std::copy(boot.begin(), boot.end(), image.begin());
    std::copy(boot.begin(), boot.end(), image.end() - 512);
    return image;
}

} // namespace kvtest::ntfsvol
