/*
 * Reads NTFS file streams for nodes of the listed tree. A node keeps its data in one of three
 * forms: a resident record's sector, mapping pairs in fragments (runInfo their byte count), or own
 * runs of 16 bytes each (start sector, sector count; runInfo their number). With
 * NODE_NTFS_SHORT_INIT set, 8 bytes of initialized size follow them. NodeRuns turns any of these
 * into NtfsRun lists, loading attribute-list files first. ReadNtfsStream picks resident, plain or
 * compressed reading and zeroes what lies past the written size. LoadAttributeListRuns rewrites a
 * node in place into own runs, so later calls skip the list.
 */
#include "ParseFileSystem/ParseNtfs/NtfsData.h"

#include <algorithm>
#include <cstring>

#include "Base/MemAlloc.h"
#include "ParseFileSystem/ParseNtfs/Lznt1.h"

namespace kv::ntfs {
namespace {

constexpr uint16_t kTagNtfsPairs = 2102;
constexpr uint16_t kTagNtfsRuns = 2104;
// The largest single device read in ReadPlain: 8192 sectors, 4 MiB.
constexpr uint32_t kPieceSectors = 8192;
constexpr uint32_t kCompressionUnitClusters = 16;

// The initialized size kept after a run list ([pairs][0][u64]) or after
// own runs ([runs x 16][u64]).
constexpr uint32_t kInitTailBytes = 9;

// Where the node keeps its initialized size; false when it keeps none.
bool InitTailAt(const FileNode& node, uint64_t& at)
{
    // Only short-init nodes that are neither attribute-list nor resident keep a tail.
    if ((node.flags & (NODE_NTFS_SHORT_INIT | NODE_ATTR_LIST | NODE_RESIDENT)) != NODE_NTFS_SHORT_INIT ||
        !node.fragments)
        return false;
    const uint64_t block = GetMemSize(node.fragments);
    if (node.flags & NODE_OWN_RUNS) {
        // With own runs the tail follows the runInfo runs. For example, 3 runs put it at 48, which
        // needs a block of at least 56 bytes.
        at = uint64_t(node.runInfo) * 16;
        return at + 8 <= block;
    }
    // With mapping pairs, runInfo counts the whole block, tail included, so the tail is the
    // block's last 8 bytes; at least 9 bytes leaves room for the pairs' terminator.
    at = uint64_t(node.runInfo) - 8;
    return node.runInfo >= kInitTailBytes && node.runInfo <= block;
}

bool HasInitTail(const FileNode& node)
{
    uint64_t at = 0;
    return InitTailAt(node, at);
}

// The node's runs, whatever their encoding; compressed and encrypted data
// included (the readers decide what to do with them). Past the node's
// initialized size they are holes unless `allocated`.
bool NodeRuns(SectorSource* dev, const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs,
              bool allocated = false)
{
    runs.clear();
    NtfsVolume vol;
    if (!VolumeFromPart(part, vol))
        return false;
    // An attribute-list node is first rewritten into own runs, which needs the device; the
    // branches below then see its new form.
    if (node.flags & NODE_ATTR_LIST) {
        if (!dev || !LoadAttributeListRuns(*dev, part, node))
            return false;
    }
    // A resident stream yields one run covering its MFT record.
    if (node.flags & NODE_RESIDENT) {
        NtfsRun r;
        r.startSector = node.dataStart;
        r.sectorCount = vol.RecordSectors();
        runs.push_back(r);
        return true;
    }
    const uint8_t* frag = node.fragments;
    if (!frag)
        return false;
    if (node.flags & NODE_OWN_RUNS) {
        // Here runInfo is a count of 16-byte runs, not a byte count.
        const uint32_t count = node.runInfo;
        const Bytes own(frag, 16 * size_t(count));
        const uint64_t spc = vol.boot.sectorsPerCluster;
        for (uint32_t i = 0; i < count; ++i) {
            NtfsRun r;
            r.startSector = Le64(own, 16 * size_t(i));
            r.sectorCount = Le64(own, 16 * size_t(i) + 8);
            r.sparse = IsSparseSector(r.startSector);
            r.clusterCount = spc ? r.sectorCount / spc : 0;
            // The LCN is taken from the volume-relative sector; sparse runs, and runs before the
            // volume, get 0.
            r.lcn = r.sparse || !spc || r.startSector < vol.firstSector ? 0 : (r.startSector - vol.firstSector) / spc;
            runs.push_back(r);
        }
    } else {
        // Fragments flagged NODE_LIST_DATA are not decoded as pairs, and no runs are given.
        if (node.flags & NODE_LIST_DATA)
            return false;
        if (!DecodeRunList(Bytes(frag, node.runInfo), vol.Geo(), runs))
            return false;
    }
    // With allocated set, the clusters past the initialized size stay as they are
    // (GetNtfsAllocatedRuns).
    if (!allocated && HasInitTail(node))
        HoleAfter(runs, NodeWrittenBytes(node));
    return !runs.empty();
}

// NodeRuns through the record's own device, opened only for runs that lie
// in extension records.
bool NodeRunsOwnDevice(const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs, bool allocated = false)
{
    // Only attribute-list nodes need the device, so other nodes are served without opening it.
    if (!(node.flags & NODE_ATTR_LIST))
        return NodeRuns(nullptr, part, node, runs, allocated);
    DevHandle h;
    if (!part.OpenDevice(h))
        return false;
    DevSectorSource src(h);
    const bool ok = NodeRuns(&src, part, node, runs, allocated);
    h.Close();
    return ok;
}

// Copies the part of [pos, pos + bytes) of the stream that falls in
// [offset, offset + out.size()) from src.
void Place(uint64_t pos, const uint8_t* src, uint64_t bytes, uint64_t offset, std::span<uint8_t> out)
{
    // Copies only the overlap. For example, pos 1024, 512 bytes, offset 1200 and a 100-byte out
    // copy 100 bytes from src + 176 to out + 0.
    const uint64_t lo = std::max(pos, offset);
    const uint64_t hi = std::min(pos + bytes, offset + out.size());
    if (lo < hi && src)
        std::memcpy(out.data() + (lo - offset), src + (lo - pos), hi - lo);
}

NtfsReadResult ReadPlain(SectorSource& dev, const std::vector<NtfsRun>& runs, uint64_t size, uint64_t offset,
                         std::span<uint8_t> out, RunState* runState)
{
    NtfsReadResult res;
    res.status = NtfsReadStatus::Ok;
    // Reading stops at the stream's size, even when out is larger.
    const uint64_t end = std::min<uint64_t>(size, offset + out.size());
    std::vector<uint8_t> buf;
    uint64_t pos = 0, located = offset;
    for (const NtfsRun& r : runs) {
        if (pos >= end)
            break;
        const uint64_t runBytes = r.sectorCount * 512;
        // Runs that end at or before the offset are skipped whole.
        if (pos + runBytes <= offset) {
            pos += runBytes;
            continue;
        }
        // Whole sectors of this run that overlap the wanted range.
        uint64_t sec = offset > pos ? (offset - pos) / 512 : 0;
        while (sec < r.sectorCount && pos + sec * 512 < end) {
            if (kv::IsStopRequested(runState)) {
                res.status = NtfsReadStatus::Stopped;
                return res;
            }
            // Rounds up to whole sectors. For example, 700 bytes still wanted need 2 sectors.
            const uint64_t want = (end - (pos + sec * 512) + 511) / 512;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({want, r.sectorCount - sec, kPieceSectors}));
            // Sparse runs are not read; their bytes stay as ReadNtfsStream zeroed them.
            if (!r.sparse) {
                buf.assign(size_t(n) * 512, 0);
                if (dev.Read(r.startSector + sec, n, buf.data()) != 1) {
                    // A failed read is counted and its bytes stay zero, but the remaining sectors
                    // are still read.
                    res.failedSectors += n;
                    res.status = NtfsReadStatus::Short;
                } else {
                    Place(pos + sec * 512, buf.data(), uint64_t(n) * 512, offset, out.first(end - offset));
                }
            }
            sec += n;
            // Located records how far the runs reach, sparse or failed sectors included, so a
            // shortfall of runs can be told apart from read errors.
            located = std::max(located, std::min(end, pos + sec * 512));
        }
        pos += runBytes;
    }
    if (located < end)
        res.status = NtfsReadStatus::Short; // the runs end before the file does
    // The byte count covers the whole requested range up to the stream's size, even when some
    // sectors failed.
    res.bytes = end > offset ? end - offset : 0;
    return res;
}

// The volume's sectors as the compressed-data reader asks for them.
class SourceUnitReader final : public UnitSectorReader {
public:
    explicit SourceUnitReader(SectorSource& dev) : m_dev(dev) {}
    // A failed read is reported to the compressed reader as a range of unread sectors.
    bool Read(uint64_t first, uint32_t count, uint8_t* out, std::vector<SectorRange>& unread) override
    {
        if (m_dev.Read(first, count, out) == 1)
            return true;
        unread.push_back(SectorRange{first, count});
        return false;
    }
    uint64_t LastSector() const override { return m_dev.LastSector(); }

private:
    SectorSource& m_dev;
};

// Compression units are 16 clusters, and NTFS compresses only with
// clusters of up to 4 KiB.
bool CompressedLayoutOf(const NtfsVolume& vol, const std::vector<NtfsRun>& runs, CompressedLayout& out)
{
    out.runs.clear();
    // Clusters above 4 KiB have no compressed layout here.
    if (vol.boot.ClusterBytes() > 4096)
        return false;
    for (const NtfsRun& r : runs)
        out.runs.push_back(FileRun{r.clusterOffset, r.clusterCount, r.startSector, r.sectorCount});
    out.clusterSectors = vol.boot.sectorsPerCluster;
    out.unitClusters = kCompressionUnitClusters;
    // Each compression unit is expanded by the LZNT1 unit expander.
    out.expand = Lznt1ExpandUnit;
    return !out.runs.empty();
}

NtfsReadResult ReadCompressed(SectorSource& dev, const NtfsVolume& vol, const std::vector<NtfsRun>& runs,
                              uint64_t size, uint64_t offset, std::span<uint8_t> out, RunState* runState)
{
    NtfsReadResult res;
    CompressedLayout layout;
    CompressedReader reader;
    if (!CompressedLayoutOf(vol, runs, layout) || !reader.Open(layout, size)) {
        res.status = NtfsReadStatus::Damaged;
        return res;
    }
    SourceUnitReader src(dev);
    const CompressedReader::RangeResult r = reader.ReadRange(src, offset, out, runState);
    res.bytes = r.bytes;
    res.failedSectors = r.unreadSectors;
    // Stopped takes precedence over damaged, and damaged over short.
    res.status = r.stopped                         ? NtfsReadStatus::Stopped
                 : r.damaged                       ? NtfsReadStatus::Damaged
                 : r.unreadSectors || r.shortRuns ? NtfsReadStatus::Short
                                                   : NtfsReadStatus::Ok;
    return res;
}

} // namespace

std::vector<NtfsRun> MftExtentsOf(const PartInfo& part)
{
    std::vector<NtfsRun> out;
    const NodeTable* t = part.TreeIfAny();
    if (!t || !t->mftExtents)
        return out;
    // The tree keeps the MFT's extents as pairs of start sector and sector count.
    for (uint32_t i = 0; i < t->mftExtentCount; ++i) {
        NtfsRun r;
        r.startSector = t->mftExtents[2 * i];
        r.sectorCount = t->mftExtents[2 * i + 1];
        out.push_back(r);
    }
    return out;
}

bool GetNtfsFileRuns(SectorSource& dev, const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs)
{
    runs.clear();
    // Compressed and encrypted streams give no plain runs; GetNtfsCompressedLayout serves
    // compressed ones.
    if (node.flags & (NODE_NTFS_COMPRESSED | NODE_NTFS_ENCRYPTED))
        return false;
    return NodeRuns(&dev, part, node, runs);
}

bool GetNtfsFileRuns(const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs)
{
    runs.clear();
    if (node.flags & (NODE_NTFS_COMPRESSED | NODE_NTFS_ENCRYPTED))
        return false;
    return NodeRunsOwnDevice(part, node, runs);
}

bool GetNtfsAllocatedRuns(const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs)
{
    runs.clear();
    if (node.flags & (NODE_NTFS_COMPRESSED | NODE_NTFS_ENCRYPTED))
        return false;
    // Allocated runs keep every cluster, including those past the initialized size.
    return NodeRunsOwnDevice(part, node, runs, true);
}

uint64_t NodeWrittenBytes(const FileNode& node)
{
    const uint64_t size = node.size;
    uint64_t at = 0;
    if (!InitTailAt(node, at))
        return size;
    // The stored initialized size never reports more than the node's size.
    return std::min(size, Le64(Bytes(node.fragments, size_t(at) + 8), size_t(at)));
}

void KeepInitializedSize(FileNode& node, uint64_t initialized)
{
    // Nothing is stored when the initialized size covers the file, when there are no fragments, or
    // when the node is an attribute-list node or already keeps a size.
    if (initialized >= node.size || !node.fragments || (node.flags & (NODE_ATTR_LIST | NODE_NTFS_SHORT_INIT)))
        return;
    const bool own = (node.flags & NODE_OWN_RUNS) != 0;
    // kept is the byte size of the own runs or of the mapping pairs.
    const size_t kept = own ? size_t(node.runInfo) * 16 : node.runInfo;
    // Pairs get 9 more bytes: a zero byte and then the size. For example, 20 bytes of pairs give a
    // 29-byte block with the size in bytes 21..28.
    const size_t bytes = kept + (own ? 8 : kInitTailBytes);
    auto* block = static_cast<uint8_t*>(AllocMem(bytes, kTagNtfsPairs));
    std::memcpy(block, node.fragments, kept);
    // Behind the pairs' terminator (AllocMem zero-fills); own runs are counted.
    PutLe64(std::span<uint8_t>(block, bytes), bytes - 8, initialized);
    FreeMem(node.fragments);
    node.fragments = block;
    // Own runs keep their count in runInfo; for pairs runInfo becomes the block's size, so
    // InitTailAt finds the size at runInfo - 8.
    if (!own)
        node.runInfo = static_cast<uint32_t>(bytes);
    node.flags |= NODE_NTFS_SHORT_INIT;
}

void HoleAfter(std::vector<NtfsRun>& runs, uint64_t bytes)
{
    // The sectors that hold written bytes; the last of them holds
    // bytes % 512 of them (all when 0).
    uint64_t sectors = bytes / 512 + (bytes % 512 ? 1 : 0);
    const uint32_t tail = static_cast<uint32_t>(bytes % 512);
    for (size_t i = 0; i < runs.size(); ++i) {
        NtfsRun& r = runs[i];
        // Sparse runs, and runs wholly inside the written part, use up written sectors and stay
        // unchanged.
        if (r.sparse || r.sectorCount <= sectors) {
            // The run that ends exactly at the last written sector records how much of that sector
            // is written.
            if (!r.sparse && r.sectorCount == sectors)
                r.lastSectorBytes = tail;
            sectors -= std::min(sectors, r.sectorCount);
            continue;
        }
        if (sectors != 0) {
            // The written head keeps its clusters; the rest becomes a hole of its own.
            NtfsRun rest = r;
            // Sectors per cluster is taken from the run itself; 1 when it has no clusters.
            const uint64_t spc = r.clusterCount ? r.sectorCount / r.clusterCount : 1;
            r.sectorCount = sectors;
            // For example, a 64-sector, 8-cluster run with 20 written sectors becomes a head of 20
            // sectors (3 clusters) and a rest of 44 sectors (5 clusters). The rest keeps the same
            // start sector, because the next pass turns it into a hole.
            r.clusterCount = (sectors + spc - 1) / spc;
            r.lastSectorBytes = tail;
            rest.sectorCount -= sectors;
            rest.clusterCount -= std::min(rest.clusterCount, r.clusterCount);
            runs.insert(runs.begin() + ptrdiff_t(i) + 1, rest);
            sectors = 0;
            continue;
        }
        // Every non-sparse run after the written part becomes a hole and is read as zeros.
        r.sparse = true;
        r.lcn = 0;
        r.clusterOffset = static_cast<int64_t>(kSparseClusterOffset);
        r.startSector = kSparseClusterOffset;
        r.lastSectorBytes = 0;
    }
}

bool GetNtfsCompressedLayout(SectorSource* dev, const PartInfo& part, FileNode& node, CompressedLayout& out)
{
    out.runs.clear();
    std::vector<NtfsRun> runs;
    NtfsVolume vol;
    // A layout exists only for compressed streams that are neither encrypted nor resident.
    if (!(node.flags & NODE_NTFS_COMPRESSED) || (node.flags & (NODE_NTFS_ENCRYPTED | NODE_RESIDENT)) ||
        !VolumeFromPart(part, vol) || !(dev ? NodeRuns(dev, part, node, runs) : NodeRunsOwnDevice(part, node, runs)))
        return false;
    return CompressedLayoutOf(vol, runs, out);
}

NtfsReadResult ReadNtfsStream(SectorSource& dev, const PartInfo& part, FileNode& node, uint64_t offset,
                              std::span<uint8_t> out, RunState* runState)
{
    // Out is zeroed first, so holes, unread sectors and early returns all leave zeros.
    std::fill(out.begin(), out.end(), uint8_t{0});
    NtfsReadResult res;
    NtfsVolume vol;
    if (!VolumeFromPart(part, vol))
        return res;
    if (node.flags & NODE_NTFS_ENCRYPTED) {
        res.status = NtfsReadStatus::Encrypted;
        return res;
    }
    // An offset at or past the end reads 0 bytes and is Ok.
    if (offset >= node.size) {
        res.status = NtfsReadStatus::Ok;
        return res;
    }
    if (node.flags & NODE_RESIDENT) {
        const uint64_t want = std::min<uint64_t>(out.size(), node.size - offset);
        const uint32_t got = ReadNtfsResidentData(dev, node.dataStart, vol.boot.recordBytes, offset, out.data(),
                                                  static_cast<uint32_t>(want));
        res.bytes = got;
        // Fewer bytes than wanted from the record reports NoData.
        res.status = got == want ? NtfsReadStatus::Ok : NtfsReadStatus::NoData;
        return res;
    }
    std::vector<NtfsRun> runs;
    if (!NodeRuns(&dev, part, node, runs))
        return res;
    // Compressed streams return here, without the written-size zeroing below.
    if (node.flags & NODE_NTFS_COMPRESSED)
        return ReadCompressed(dev, vol, runs, node.size, offset, out, runState);
    res = ReadPlain(dev, runs, node.size, offset, out, runState);
    // The written part ends inside its last sector.
    const uint64_t written = NodeWrittenBytes(node);
    // For example, with written 1000, offset 512 and a 1024-byte out, out[488] onward is zeroed.
    if (written < offset + out.size())
        std::fill(out.begin() + ptrdiff_t(std::max(written, offset) - offset), out.end(), uint8_t{0});
    return res;
}

bool ReadNtfsFileData(RunState* runState, const PartInfo& part, FileNode& node, uint32_t maxBytes,
                      std::vector<uint8_t>& out)
{
    // Out is sized to the smaller of maxBytes and the stream; success needs every byte of it read
    // with an Ok status.
    out.assign(std::min<uint64_t>(maxBytes, uint64_t(node.size)), 0); // node.size is packed: copied
    DevHandle h;
    if (!part.OpenDevice(h))
        return false;
    DevSectorSource src(h);
    const NtfsReadResult r = ReadNtfsStream(src, part, node, 0, std::span<uint8_t>(out.data(), out.size()), runState);
    h.Close();
    return r.status == NtfsReadStatus::Ok && r.bytes == out.size();
}

uint32_t ReadNtfsResidentData(SectorSource& dev, uint64_t recordSector, uint32_t recordBytes, uint64_t offset,
                              uint8_t* out, uint32_t max)
{
    // The record must be a whole number of 512-byte sectors between 512 and 65536 bytes.
    if (!out || max == 0 || recordBytes < 512 || recordBytes > 65536 || (recordBytes % 512))
        return 0;
    std::vector<uint8_t> rec(recordBytes, 0);
    if (dev.Read(recordSector, recordBytes / 512, rec.data()) != 1)
        return 0;
    if (ApplyFixup(std::span<uint8_t>(rec.data(), rec.size()), kMagicFile) != FixupResult::Ok)
        return 0;
    MftRecordHeader h;
    if (!DecodeMftHeader(Bytes(rec.data(), rec.size()), h))
        return 0;
    MftRecordInfo info;
    // Passing the header's own number means DecodeMftRecord's placement check cannot refuse the
    // record.
    if (!DecodeMftRecord(Bytes(rec.data(), rec.size()), h.recordNumber, info))
        return 0;
    // Only the first unnamed $DATA extent is used; a non-resident one, or an offset past the
    // value, gives 0.
    for (const DataExtent& d : info.data) {
        if (!d.resident)
            return 0;
        if (offset >= d.valueLength)
            return 0;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(d.valueLength - offset, max));
        std::memcpy(out, rec.data() + d.valueOffset + offset, n);
        return n;
    }
    return 0;
}

uint32_t ReadNtfsResidentData(DevHandle& dev, uint64_t recordSector, uint64_t offset, uint8_t* out, uint32_t max)
{
    DevSectorSource src(dev);
    // This overload assumes 1024-byte records.
    return ReadNtfsResidentData(src, recordSector, 1024, offset, out, max);
}

int ReadResidentNodeData(DevHandle& dev, const PartInfo& tree, uint32_t id, uint8_t* buffer, uint32_t capacity,
                         uint32_t& got)
{
    got = 0;
    const FileNode* n = tree.GetNode(id, 0);
    // A node larger than the buffer reads nothing; success needs every byte of it.
    if (!n || n->size > capacity)
        return 0;
    got = ReadNtfsResidentData(dev, n->dataStart, 0, buffer, static_cast<uint32_t>(n->size));
    return got == n->size ? 1 : 0;
}

void SetNodeFragments(FileNode& node, const std::vector<NtfsRun>& runs)
{
    FreeMem(node.fragments);
    node.fragments = nullptr;
    node.runInfo = 0;
    if (runs.empty())
        return;
    // Each run takes 16 bytes: start sector, then sector count.
    auto* block = static_cast<uint8_t*>(AllocMem(runs.size() * 16, kTagNtfsRuns));
    const std::span<uint8_t> own(block, runs.size() * 16);
    for (size_t i = 0; i < runs.size(); ++i) {
        PutLe64(own, 16 * i, runs[i].startSector);
        PutLe64(own, 16 * i + 8, runs[i].sectorCount);
    }
    node.fragments = block;
    node.runInfo = static_cast<uint32_t>(runs.size());
}

bool LoadAttributeListRuns(SectorSource& dev, const PartInfo& part, FileNode& node)
{
    NtfsVolume vol;
    // The MFT extents come from the listed tree; without them no extension record can be located.
    const MftRunMap mft(MftExtentsOf(part));
    if (!VolumeFromPart(part, vol) || mft.Runs().empty() || !node.fragments || !node.runInfo)
        return false;
    // The fragments hold the list's mapping pairs; its size is what the
    // runs cover.
    MftRecordInfo base;
    base.hasAttrList = true;
    // For an attribute-list node the fragments hold the list's mapping pairs, and runInfo their
    // byte count.
    base.attrListPairs.assign(node.fragments, node.fragments + node.runInfo);
    std::vector<NtfsRun> listRuns;
    if (!DecodeRunList(Bytes(base.attrListPairs.data(), base.attrListPairs.size()), vol.Geo(), listRuns))
        return false;
    uint64_t bytes = 0;
    for (const NtfsRun& r : listRuns)
        bytes += r.sectorCount * 512;
    // The list's size is taken from what its runs cover, rounded to sectors, and must lie between
    // 33 bytes and 64 MiB.
    if (bytes < 33 || bytes >= (64ull << 20))
        return false;
    base.attrListSize = bytes;
    std::vector<uint8_t> list;
    if (!ReadAttributeList(dev, vol, base, list))
        return false;
    std::vector<DataExtent> extents;
    std::vector<uint8_t> rec;
    AttrListWalker walk(Bytes(list.data(), list.size()));
    AttrListEntry e;
    // For each unnamed $DATA entry, its record is read and the extents starting at the entry's VCN
    // are kept; records that fail to read are skipped.
    while (walk.Next(e)) {
        if (e.type != ATTR_DATA || e.nameLength)
            continue;
        const uint64_t r = RefRecord(e.recordRef);
        if (ReadMftRecordAt(dev, vol, mft, r, rec) != FixupResult::Ok)
            continue;
        MftRecordInfo ext;
        // Only record numbers that fit 32 bits are decoded.
        if (r <= 0xFFFFFFFFull && DecodeMftRecord(Bytes(rec.data(), rec.size()), static_cast<uint32_t>(r), ext))
            for (const DataExtent& d : ext.data)
                if (d.startVcn == e.startVcn)
                    extents.push_back(d);
    }
    std::vector<NtfsRun> runs;
    uint64_t size = 0;
    // If the extents cannot be joined, the node is left as it was.
    if (!JoinDataExtents(vol, extents, runs, size))
        return false;
    SetNodeFragments(node, runs);
    node.size = size;
    node.dataStart = runs.front().startSector;
    // The list and resident flags are dropped and own runs set, so NodeRuns will not load the list
    // again.
    node.flags = static_cast<uint16_t>((node.flags & ~(NODE_ATTR_LIST | NODE_RESIDENT | NODE_LIST_DATA)) | NODE_OWN_RUNS);
    // As for runs joined when the volume was listed: the first extent's
    // initialized size follows them.
    const auto first = std::find_if(extents.begin(), extents.end(), [](const DataExtent& d) { return d.startVcn == 0; });
    // The initialized size is kept only for plain streams.
    if (first != extents.end() && !(node.flags & (NODE_NTFS_COMPRESSED | NODE_NTFS_ENCRYPTED)))
        KeepInitializedSize(node, first->initializedSize);
    return true;
}

} // namespace kv::ntfs
