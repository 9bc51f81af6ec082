/*
 * Parses an NTFS volume into the partition's node tree and answers per-file extent,
 * compressed-layout and deleted-data queries for it. ParseNtfsVolume decodes the boot sector,
 * finds the $MFT runs from record 0 or its mirror, and hands them to VolumeParser. The parser
 * reads the table in 4 MiB pieces, checks fixups and turns base records into FileNodes; records
 * with an attribute list wait until every extension record has been seen. Afterwards the table's
 * extents are stored and shared through ParseFinds, the log analysis runs, the tree is rebuilt and
 * unwritten extents are recorded.
 */
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "Base/Trace.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/ParseNtfs/NtfsBitmap.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/NtfsLog.h"
#include "config/CfgTable.h"
#include "device/DeletedData.h"
#include "device/FileRun.h"
#include "nodestore/FileTypes.h"

namespace kv::ntfs {
namespace {

// Allocation tag for mapping-pair bytes copied into a node's fragments; OnPrivateCopy uses it for
// its private copies too.
constexpr uint16_t kTagNtfsPairs = 2102;
constexpr uint16_t kTagNtfsExtents = 2103;
// 8192 sectors of 512 bytes: the 4 MiB buffer of each batched table read in VolumeParser::Run.
constexpr uint32_t kPieceSectors = 8192;          // 4 MiB per read
// Attribute lists stored outside their record and larger than this are not read; ReadAttributeList
// returns false for them.
constexpr uint64_t kMaxAttrListBytes = 64ull << 20;
// A progress post follows every 4096 records emitted directly by Decoded; deferred records do not
// count toward it.
constexpr uint32_t kProgressEvery = 4096;

// Set by SetMftExtentAddedHook; AddMftExtents calls it for each extent it newly adds, after
// releasing the finds lock.
std::atomic<MftExtentAddedFn> g_extentHook{nullptr};

// A time of 0 stays 0 rather than being converted as a real file time.
PackedDateTime PackFileTime(uint64_t ft)
{
    return ft ? TimeToPackedDateTime(kv::FileTimeToUnix(ft)) : 0;
}

// Each entry is one directory's index-allocation run list; its non-sparse runs are appended to
// finds->ntfsIndexRuns as sector ranges while finds->lock is held. DecodeRunList empties runs
// first, so a list that decodes to nothing adds nothing, and a cut list adds the runs before the
// cut.
void QueueIndexRuns(kv::ParseFinds* finds, const NtfsVolume& vol, const std::vector<std::vector<uint8_t>>& lists)
{
    if (lists.empty() || !finds)
        return;
    std::vector<NtfsRun> runs;
    std::lock_guard<std::mutex> guard(finds->lock);
    for (const auto& pairs : lists) {
        DecodeRunList(Bytes(pairs.data(), pairs.size()), vol.Geo(), runs);
        for (const NtfsRun& r : runs)
            if (!r.sparse)
                finds->ntfsIndexRuns.push_back({r.startSector, r.sectorCount});
    }
}

// One extension record's contribution to its base.
struct ExtPiece {
    // The extension record's own number, matched against the numbers the base's attribute list
    // names.
    uint32_t record = 0;
    bool hasName = false;
    FileNameValue name;
    std::vector<DataExtent> data;
};

// base points at record info owned by the caller and must outlive the BuildNode call; name and
// data start as the base's own and gain what TakeListedPieces joins from extension pieces.
struct NodeSource {
    const MftRecordInfo* base = nullptr;
    bool hasName = false;
    FileNameValue name;
    std::vector<DataExtent> data;
};

// Fills the node from a record (and its extension pieces). False when the
// record gives no listable node.
bool BuildNode(const NtfsVolume& vol, const MftRunMap* mft, NodeSource& src, FileNode& n, NtfsParseReport* rep,
               bool noMetaFiles)
{
    // Zeroing first means every early false return leaves a node with no pointers set.
    std::memset(static_cast<void*>(&n), 0, sizeof(FileNode));
    const MftRecordInfo& rec = *src.base;
    if (!src.hasName)
        return false;
    // Names starting with '$' in records below 128 are metadata files; they are dropped only when
    // noMetaFiles is set.
    if (rec.recordNumber < 128 && !src.name.name.empty() && src.name.name[0] == u'$' &&
        noMetaFiles)
        return false;

    n.id = rec.recordNumber;
    n.flags = (rec.header.InUse() ? NODE_IN_USE : 0) | (rec.header.IsDir() ? NODE_DIR : 0);
    const uint64_t parent = RefRecord(src.name.parentRef);
    // A parent beyond 32 bits cannot be a node id, so the node goes under NODE_ID_LOST.
    n.parentId = parent <= 0xFFFFFFFFull ? static_cast<uint32_t>(parent) : uint32_t(NODE_ID_LOST);
    // The root record is given NODE_ID_ROOT as parent regardless of what its name attribute holds.
    if (rec.recordNumber == kRecRoot)
        n.parentId = NODE_ID_ROOT;
    if (rec.hasStdInfo) {
        n.createTime = PackFileTime(rec.stdInfo.created);
        n.modifyTime = PackFileTime(rec.stdInfo.modified);
    }
    n.SetName(src.name.name);
    n.type = kNoFileType;
    // Directories keep kNoFileType and no data fields; only files go on to type and extent
    // handling.
    if (n.IsDir())
        return true;
    n.type = static_cast<uint8_t>(GetTypeIdByFileName(n.name));

    auto& data = src.data;
    if (data.empty())
        return true;
    // Sorting by starting VCN puts the extent at VCN 0, when present, at the front, and its flags
    // decide encryption and compression.
    std::sort(data.begin(), data.end(),
              [](const DataExtent& a, const DataExtent& b) { return a.startVcn < b.startVcn; });
    const DataExtent& first = data.front();
    // Encryption is checked first, so an extent flagged both ways is marked only as encrypted;
    // compression counts only for non-resident data.
    if (first.flags & kAttrEncrypted) {
        n.flags |= NODE_NTFS_ENCRYPTED;
        if (rep)
            ++rep->encrypted;
    } else if ((first.flags & kAttrCompressed) && !first.resident) {
        n.flags |= NODE_NTFS_COMPRESSED;
        if (rep)
            ++rep->compressed;
    }
    if (first.resident) {
        uint64_t sector = 0;
        // A resident value lies inside the record, so its place is the record's sector; without a
        // table map, as from ParseMftRecord, the node is kept without NODE_RESIDENT and the caller
        // places it.
        if (!mft || !mft->RecordSector(first.ownerRecord, vol.boot.recordBytes, sector))
            return true;
        n.flags |= NODE_RESIDENT;
        n.size = first.valueLength;
        n.dataStart = sector;
        return true;
    }
    // Without the VCN 0 extent neither size nor first cluster is known, so the node is listed with
    // no data.
    if (first.startVcn != 0)
        return true;
    n.size = first.dataSize;
    // What a file allocated past its initialized size it never wrote: those
    // clusters read as zeros (compressed units keep their own holes).
    const bool plain = !(n.flags & (NODE_NTFS_ENCRYPTED | NODE_NTFS_COMPRESSED));
    if (data.size() == 1) {
        // One extent: keep its mapping pairs; the runs are decoded on demand.
        std::vector<NtfsRun> runs;
        bool cut = false;
        // A list that decodes to nothing leaves the node without data; it is counted as cut only
        // when there were pairs to decode.
        if (first.pairs.empty() || !DecodeRunList(Bytes(first.pairs.data(), first.pairs.size()), vol.Geo(), runs, &cut)) {
            if (rep && !first.pairs.empty())
                ++rep->cutRunLists;
            return true;
        }
        if (cut && rep)
            ++rep->cutRunLists;
        // The raw pair bytes are stored with runInfo holding their length, and dataStart is the
        // first decoded run's sector even when the list was cut.
        n.fragments = static_cast<uint8_t*>(AllocMem(first.pairs.size(), kTagNtfsPairs));
        std::memcpy(n.fragments, first.pairs.data(), first.pairs.size());
        n.runInfo = static_cast<uint32_t>(first.pairs.size());
        n.dataStart = runs.front().startSector;
        if (plain)
            KeepInitializedSize(n, first.initializedSize);
        return true;
    }
    std::vector<NtfsRun> runs;
    uint64_t size = 0;
    bool cut = false;
    // Several extents are joined in VCN order into one run list, stored decoded as fragments and
    // marked NODE_OWN_RUNS; when the join yields nothing the node keeps its size but no place.
    if (JoinDataExtents(vol, data, runs, size, &cut)) {
        // The runs as allocated, and the initialized size after them: the
        // readers cut there, the volume's map frees what lies wholly past it.
        n.dataStart = runs.front().startSector;
        SetNodeFragments(n, runs);
        n.flags |= NODE_OWN_RUNS;
        if (plain)
            KeepInitializedSize(n, first.initializedSize);
    }
    // A cut join is counted even when it still produced runs.
    if (cut && rep)
        ++rep->cutRunLists;
    return true;
}

// The names and unnamed $DATA extents of the extension pieces that the
// base's attribute list names (every piece when the list cannot be read)
// join the node's source. Returns the list entries and pieces looked at.
uint64_t TakeListedPieces(SectorSource& dev, const NtfsVolume& vol, const MftRecordInfo& base,
                          std::vector<ExtPiece>& pieces, NodeSource& src)
{
    // Only FILE_NAME and unnamed DATA entries that point at other records with numbers fitting 32
    // bits are gathered; one record may appear more than once.
    std::vector<uint32_t> named; // records the list names
    std::vector<uint8_t> list;
    if (ReadAttributeList(dev, vol, base, list)) {
        AttrListWalker walk(Bytes(list.data(), list.size()));
        AttrListEntry e;
        while (walk.Next(e)) {
            const uint64_t r = RefRecord(e.recordRef);
            if ((e.type == ATTR_FILE_NAME || (e.type == ATTR_DATA && e.nameLength == 0)) && r != base.recordNumber &&
                r <= 0xFFFFFFFFull)
                named.push_back(static_cast<uint32_t>(r));
        }
    } else {
        // With no readable list every piece gathered for this base is taken.
        for (const ExtPiece& p : pieces)
            named.push_back(p.record);
    }
    const std::unordered_set<uint32_t> listed(named.begin(), named.end());
    // The step count is the list entries plus one per piece looked at, reported as listEntrySteps.
    uint64_t steps = named.size();
    for (ExtPiece& p : pieces) {
        ++steps;
        // Pieces whose record the list does not name contribute nothing.
        if (!listed.count(p.record))
            continue;
        // Each listed piece's name is offered to ConsiderName against the name held so far; its
        // unnamed DATA extents are appended in piece order and BuildNode sorts them later.
        if (p.hasName)
            ConsiderName(src.hasName, src.name, p.name);
        for (DataExtent& d : p.data)
            src.data.push_back(d);
    }
    return steps;
}

void CountKind(NtfsParseReport& rep, const FileNode& n)
{
    // Any kind other than the three named ones, including live directories, counts as a folder.
    switch (n.Kind()) {
    case NODE_KIND_DELETED_FILE: ++rep.deletedFiles; break;
    case NODE_KIND_FILE: ++rep.files; break;
    case NODE_KIND_DELETED_DIR: ++rep.deletedFolders; break;
    default: ++rep.folders; break;
    }
}

void PostParseProgress(const NtfsParseReport& rep)
{
    ProgressInfo p{};
    p.phase = PHASE_PARSE;
    // The 64-bit counts are truncated to 32 bits for the progress message.
    p.parse.files = static_cast<uint32_t>(rep.files);
    p.parse.folders = static_cast<uint32_t>(rep.folders);
    p.parse.deletedFiles = static_cast<uint32_t>(rep.deletedFiles);
    p.parse.deletedFolders = static_cast<uint32_t>(rep.deletedFolders);
    PostProgress(p);
}

// One pass over the $MFT in table order: batched reads, fixup checks and decoding, then either
// emitting a node at once, parking an extension piece under its base, or deferring a base with an
// attribute list until ResolvePending after the pass. The member maps and lists carry that state
// between the records of the pass Run drives.
class VolumeParser {
public:
    VolumeParser(RunState* runState, PartInfo& part, SectorSource& dev, const NtfsVolume& vol,
                 std::vector<NtfsRun> mftRuns, uint64_t mftBytes, const kv::ParseEnv& env, NtfsParseReport& rep)
        : m_runState(runState), m_part(part), m_dev(dev), m_vol(vol), m_mftRuns(std::move(mftRuns)),
          m_mft(m_mftRuns), m_mftBytes(mftBytes), m_env(env), m_rep(rep)
    {
    }

    bool Run()
    {
        const uint32_t recSectors = m_vol.RecordSectors();
        uint64_t totalSectors = 0;
        for (const NtfsRun& r : m_mftRuns)
            totalSectors += r.sectorCount;
        // The record count is the smallest of three limits; e.g. runs of 1000 sectors with
        // 2-sector records give 500, a $MFT data size of 409600 bytes with 1024-byte records gives
        // 400, so 400 records are walked unless the volume is smaller still.
        uint64_t records = totalSectors / recSectors;
        if (m_mftBytes)
            records = std::min<uint64_t>(records, m_mftBytes / m_vol.boot.recordBytes);
        // The table cannot hold more records than the volume has room for,
        // whatever its own size field and sparse runs claim.
        records = std::min<uint64_t>(records, m_vol.boot.totalSectors / recSectors);

        // piece holds kPieceSectors sectors; each batch below is capped to fit it.
        std::vector<uint8_t> piece(size_t(kPieceSectors) * 512);
        const uint32_t recBytes = m_vol.boot.recordBytes;
        uint64_t recNo = 0;
        uint64_t runStart = 0; // sectors of the $MFT stream before this run
        for (const NtfsRun& run : m_mftRuns) {
            const uint64_t runEnd = runStart + run.sectorCount;
            // Records are numbered across the whole table stream; this inner loop walks those that
            // start inside the current run.
            while (recNo < records) {
                if (kv::IsStopRequested(m_runState))
                    return false;
                const uint64_t recStart = recNo * recSectors;
                if (recStart >= runEnd)
                    break;
                if (run.sparse) {
                    // A hole in the table holds no records: stepped over whole
                    // (a record that starts in it cannot be read either).
                    recNo = std::max(recNo, (runEnd + recSectors - 1) / recSectors);
                    break;
                }
                // A record crossing into the next run cannot come from one contiguous read;
                // HandleStraddling fetches it sector by sector through the run map.
                if (recStart + recSectors > runEnd) {
                    HandleStraddling(recNo++);
                    continue;
                }
                const uint64_t s = recStart - runStart;
                // n is the number of whole records left in this run, capped by the buffer and by
                // the record count; e.g. 300 sectors left with 2-sector records gives 150.
                uint64_t n = std::min<uint64_t>((runEnd - recStart) / recSectors, kPieceSectors / recSectors);
                n = std::min(n, records - recNo);
                const uint64_t first = run.startSector + s;
                // Read returning 1 is taken as success; anything else sends each record of the
                // piece to RereadRecord.
                const bool ok = m_dev.Read(first, static_cast<uint32_t>(n * recSectors), piece.data()) == 1;
                for (uint64_t i = 0; i < n; ++i) {
                    // Records sit recBytes apart in the buffer, recBytes being one record's byte
                    // size.
                    std::span<uint8_t> rec(piece.data() + i * recBytes, recBytes);
                    // A failed piece is read again record by record, so one bad
                    // sector costs one record and not 4 MiB of them.
                    if (!ok && !RereadRecord(first + i * recSectors, rec)) {
                        ++m_rep.unreadRecords;
                        continue;
                    }
                    HandleRecord(recNo + i, rec);
                }
                recNo += n;
            }
            runStart = runEnd;
        }
        // Deferred bases are finished only now, once every extension record of the table has been
        // seen.
        ResolvePending();
        for (FileNode& n : m_sideList) {
            // Nodes with reserved ids get id 0 so that Insert gives each the tree's current
            // nodeCount as a fresh id.
            n.id = 0;
            if (!Insert(n))
                ClearFileNode(&n);
        }
        m_sideList.clear();
        // mftRunSteps counts the run map's checks and search steps over the whole pass.
        m_rep.mftRunSteps = m_mft.Steps();
        PostParseProgress(m_rep);
        return true;
    }

private:
    bool RereadRecord(uint64_t sector, std::span<uint8_t> rec)
    {
        return m_dev.Read(sector, m_vol.RecordSectors(), rec.data()) == 1;
    }

    void HandleStraddling(uint64_t recNo)
    {
        std::vector<uint8_t> buf;
        bool failed = false;
        // A straddling record is fetched through ReadMftRecordAt; a failed sector read counts it
        // as unread, bad magic means an unused slot, and any other fixup failure counts as torn.
        const FixupResult fx = ReadMftRecordAt(m_dev, m_vol, m_mft, recNo, buf, &failed);
        if (failed) {
            ++m_rep.unreadRecords;
            return;
        }
        if (fx == FixupResult::Ok) {
            Decoded(recNo, std::span<uint8_t>(buf.data(), buf.size()));
        } else if (fx != FixupResult::BadMagic) {
            ++m_rep.tornRecords;
        }
    }

    void HandleRecord(uint64_t recNo, std::span<uint8_t> rec)
    {
        // ApplyFixup runs in place on the piece buffer; a torn record is counted and skipped.
        const FixupResult fx = ApplyFixup(rec, kMagicFile);
        if (fx == FixupResult::BadMagic)
            return; // never used, or not a record at all
        if (fx != FixupResult::Ok) {
            ++m_rep.tornRecords;
            return;
        }
        Decoded(recNo, rec);
    }

    void Decoded(uint64_t recNo, std::span<uint8_t> rec)
    {
        // records counts every record that passed its fixup, including those rejected below.
        ++m_rep.records;
        // Node ids are 32-bit, so records beyond that range are counted and dropped.
        if (recNo > 0xFFFFFFFFull) {
            ++m_rep.overLimit;
            return;
        }
        MftRecordInfo info;
        if (!DecodeMftRecord(Bytes(rec.data(), rec.size()), static_cast<uint32_t>(recNo), info)) {
            ++m_rep.damagedRecords;
            return;
        }
        // A record marked damaged is counted but still used for whatever it gave.
        if (info.damaged)
            ++m_rep.damagedRecords;
        // Directory records queue their index runs before any of the branches below, extension
        // records included.
        if (info.header.IsDir())
            QueueIndexRuns(m_env.finds, m_vol, info.indexAllocPairs);
        if (info.header.IsExtension()) {
            ++m_rep.extensionRecords;
            const uint64_t base = RefRecord(info.header.baseRef);
            // An extension whose base does not fit 32 bits or names itself is dropped.
            if (base > 0xFFFFFFFFull || base == recNo)
                return;
            ExtPiece piece;
            piece.record = info.recordNumber;
            piece.hasName = info.hasName;
            piece.name = std::move(info.name);
            piece.data = std::move(info.data);
            // Pieces are kept under their base's number until ResolvePending looks them up there.
            m_ext[static_cast<uint32_t>(base)].push_back(std::move(piece));
            return;
        }
        // A base with an attribute list is deferred because its extension records may lie later in
        // the table.
        if (info.hasAttrList) {
            m_pending.push_back(std::move(info));
            return;
        }
        // src.base points at the local info, which lives until Emit returns.
        NodeSource src;
        src.base = &info;
        src.hasName = info.hasName;
        src.name = info.name;
        src.data = std::move(info.data);
        Emit(src);
        if (++m_sinceProgress >= kProgressEvery) {
            m_sinceProgress = 0;
            PostParseProgress(m_rep);
        }
    }

    void Emit(NodeSource& src)
    {
        FileNode n;
        // The environment's noNtfsMateFile setting is passed as BuildNode's noMetaFiles.
        if (!BuildNode(m_vol, &m_mft, src, n, &m_rep, m_env.noNtfsMateFile)) {
            ClearFileNode(&n);
            return;
        }
        // The kind is counted before insertion, so a node Insert rejects is still counted.
        CountKind(m_rep, n);
        const uint32_t id = n.id;
        if (id == 0 || id == NODE_ID_SYSTEM || id == NODE_ID_LOST) {
            // Reserved ids: listed under fresh ids after the pass.
            m_sideList.push_back(n);
            return;
        }
        if (!Insert(n))
            ClearFileNode(&n);
    }

    bool Insert(FileNode& n)
    {
        NodeTable& tree = m_part.Tree();
        // A node with id 0 takes the tree's nodeCount as id; e.g. with 5000 nodes it goes in as
        // 5000. An id above NODE_ID_LIMIT or an InsertNode result of 0 counts as overLimit.
        const uint32_t id = n.id ? n.id : tree.nodeCount;
        if (id > NODE_ID_LIMIT || tree.InsertNode(n, 0, FS_NTFS) == 0) {
            ++m_rep.overLimit;
            return false;
        }
        return true;
    }

    void ResolvePending()
    {
        for (MftRecordInfo& info : m_pending) {
            // A stop request ends resolution; the records not reached yet are never emitted.
            if (kv::IsStopRequested(m_runState))
                return;
            NodeSource src;
            src.base = &info;
            src.hasName = info.hasName;
            src.name = info.name;
            // The base's data is copied, since TakeListedPieces appends to src.data.
            src.data = info.data;
            auto it = m_ext.find(info.recordNumber);
            if (it != m_ext.end())
                m_rep.listEntrySteps += TakeListedPieces(m_dev, m_vol, info, it->second, src);
            Emit(src);
        }
        m_pending.clear();
        // Pieces whose base never appeared among the deferred records are discarded here.
        m_ext.clear();
    }

    RunState* m_runState;
    PartInfo& m_part;
    SectorSource& m_dev;
    const NtfsVolume& m_vol;
    std::vector<NtfsRun> m_mftRuns;
    // m_mft copies the runs of m_mftRuns when built, so m_mftRuns must be declared before it, as
    // it is.
    MftRunMap m_mft;
    uint64_t m_mftBytes;
    const kv::ParseEnv& m_env;
    NtfsParseReport& m_rep;
    // Extension pieces keyed by base record number, filled by Decoded and drained by
    // ResolvePending.
    std::unordered_map<uint32_t, std::vector<ExtPiece>> m_ext;
    std::vector<MftRecordInfo> m_pending;
    // Nodes whose record numbers clash with reserved ids, inserted under fresh ids after the pass.
    std::vector<FileNode> m_sideList;
    uint32_t m_sinceProgress = 0;
};

void StoreMftExtents(PartInfo& part, const std::vector<NtfsRun>& runs)
{
    NodeTable& tree = part.Tree();
    // Any earlier block is freed first; the new block holds a start sector and a sector count per
    // run, 16 bytes each, holes included.
    FreeMem(tree.mftExtents);
    tree.mftExtents = nullptr;
    tree.mftExtentCount = 0;
    if (runs.empty())
        return;
    auto* block = static_cast<uint64_t*>(AllocMem(runs.size() * 16, kTagNtfsExtents));
    for (size_t i = 0; i < runs.size(); ++i) {
        block[2 * i] = runs[i].startSector;
        block[2 * i + 1] = runs[i].sectorCount;
    }
    tree.mftExtents = block;
    tree.mftExtentCount = static_cast<uint32_t>(runs.size());
}

void TraceReport(const NtfsParseReport& r)
{
    // Output longer than the buffer is truncated by snprintf.
    char line[320];
    snprintf(line, sizeof line,
             "NTFS parse: records=%llu files=%llu folders=%llu deleted=%llu/%llu torn=%llu damaged=%llu unread=%llu "
             "overLimit=%llu cutRuns=%llu compressed=%llu encrypted=%llu",
             (unsigned long long)r.records, (unsigned long long)r.files, (unsigned long long)r.folders,
             (unsigned long long)r.deletedFiles, (unsigned long long)r.deletedFolders,
             (unsigned long long)r.tornRecords, (unsigned long long)r.damagedRecords,
             (unsigned long long)r.unreadRecords, (unsigned long long)r.overLimit, (unsigned long long)r.cutRunLists,
             (unsigned long long)r.compressed, (unsigned long long)r.encrypted);
    TraceOut(kv::Utf8ToUtf16(line));
}

// Adapter with the FileSysOps parse signature.
int ParseNtfsFs(RunState* runState, PartInfo& part, const kv::ParseEnv& env) { return ParseNtfsFileSys(runState, part, env); }

void ReadLabelOp(DevHandle& dev, PartInfo& part)
{
    DevSectorSource src(dev);
    ReadNtfsLabel(src, part);
}

// Runs fn on a private copy of the node: a node whose runs lie in extension
// records gathers them into its fragments, and the shared tree is only read
// (previews and copy-outs read it from several threads).
template <class Fn>
bool OnPrivateCopy(const FileNode& node, Fn&& fn)
{
    // A shallow copy with name and children cleared, so fn cannot reach the shared node's name or
    // child list.
    FileNode work = node;
    work.name = nullptr;
    work.children = nullptr;
    work.childCount = work.childCapacity = 0;
    // Only an attribute-list node's fragments are duplicated, since reading it may gather
    // extension runs into them; other nodes share the tree's fragments.
    const bool ownCopy = (node.flags & NODE_ATTR_LIST) && node.fragments && node.runInfo;
    if (ownCopy) {
        work.fragments = static_cast<uint8_t*>(AllocMem(node.runInfo, kTagNtfsPairs));
        std::memcpy(work.fragments, node.fragments, node.runInfo);
    }
    const bool ok = fn(work);
    // Frees the private duplicate, or whatever buffer fn left in place of the shared one; shared
    // fragments left untouched are not freed.
    if (ownCopy || work.fragments != node.fragments)
        FreeMem(work.fragments);
    return ok;
}

// The layout reader of compressed files.
int CompressedLayoutOp(const PartInfo& part, const FileNode& node, CompressedLayout& out)
{
    // Returns 1 when the layout reader succeeded on the private copy, else 0.
    const auto layout = [&](FileNode& work) { return GetNtfsCompressedLayout(nullptr, part, work, out); };
    return OnPrivateCopy(node, layout) ? 1 : 0;
}

// A node's runs, its extension records read through dev (null opens the
// record's own device).
int NodeRunsVia(SectorSource* dev, const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    out.clear();
    std::vector<NtfsRun> runs;
    if (!OnPrivateCopy(node, [&](FileNode& work) {
            return dev ? GetNtfsFileRuns(*dev, part, work, runs) : GetNtfsFileRuns(part, work, runs);
        }))
        return 0;
    // Runs are converted field by field to FileRun; no runs at all is reported as failure (0).
    for (const NtfsRun& r : runs)
        out.push_back(FileRun{r.clusterOffset, r.clusterCount, r.startSector, r.sectorCount, r.lastSectorBytes});
    return out.empty() ? 0 : 1;
}

// The extent reader of GetNodeRuns.
int NodeRunsOp(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    return NodeRunsVia(nullptr, part, node, out);
}

// The sectors the live files of the tree allocated wholly past their
// initialized size: they hold nothing of those files (space taken ahead of
// writing), so whatever lay there before is still there.
std::vector<kv::SectorRange> UnwrittenExtents(const PartInfo& part, uint64_t spc)
{
    std::vector<kv::SectorRange> out;
    std::vector<NtfsRun> runs;
    // Id 0 is skipped; a zero sectors-per-cluster gives an empty list without walking.
    for (uint32_t id = 1; spc != 0 && id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id, 0);
        // A node whose runs are gathered when read learns its initialized
        // size then.
        if (!n || !n->IsLive() || n->IsDir() || !(n->flags & (NODE_NTFS_SHORT_INIT | NODE_ATTR_LIST)))
            continue;
        uint64_t written = 0;
        if (!OnPrivateCopy(*n, [&](FileNode& work) {
                if (!GetNtfsAllocatedRuns(part, work, runs))
                    return false;
                written = NodeWrittenBytes(work);
                return true;
            }))
            continue;
        // Clusters of the file before the first one it holds unwritten.
        uint64_t keep = (written + spc * 512 - 1) / (spc * 512);
        // e.g. 10000 written bytes with 8-sector clusters give keep 3: a first run of 2 clusters
        // is wholly kept, a second of 5 keeps 1 and yields its last 4 clusters (32 sectors) from
        // sector start+8.
        for (const NtfsRun& r : runs) {
            const uint64_t clusters = r.sectorCount / spc;
            const uint64_t skip = std::min(keep, clusters);
            keep -= skip;
            // Holes use up kept clusters but add nothing; runs before the partition's first sector
            // are skipped.
            if (!r.sparse && r.startSector >= part.firstSector && skip < clusters)
                out.push_back({r.startSector + skip * spc, (clusters - skip) * spc});
        }
    }
    return out;
}

// Kept with the tree the parse made, for every tree split from it: the
// half that holds only the deleted files has none of the live files whose
// unwritten clusters its map must free.
void StoreUnwrittenExtents(PartInfo& part, const NtfsVolume& vol)
{
    // Called once the tree is built, as the walk reads nodes by id.
    part.Tree().unwrittenExtents = UnwrittenExtents(part, vol.boot.sectorsPerCluster);
}

// The clusters the volume's live files allocated and never wrote are free
// in the map: as its parse found them, else as the tree's live files say.
void DropUnwrittenClusters(const PartInfo& part, kv::VolumeUseMap& map)
{
    // Cluster size in sectors; a map without a cluster size or a partition without a tree is left
    // as is.
    const uint64_t spc = map.clusterBytes / 512;
    const NodeTable* tree = part.TreeIfAny();
    if (spc == 0 || !tree)
        return;
    std::vector<kv::SectorRange> walked;
    // The walk runs only when the tree holds no stored list.
    if (!tree->unwrittenExtents)
        walked = UnwrittenExtents(part, spc);
    for (const kv::SectorRange& e : tree->unwrittenExtents ? *tree->unwrittenExtents : walked) {
        if (e.first < part.firstSector)
            continue;
        // e.g. a partition at sector 2048 and an extent at 2128 of 32 sectors with 8-sector
        // clusters clear clusters 10 to 13; bits past the map's end are left alone.
        const uint64_t first = (e.first - part.firstSector) / spc;
        for (uint64_t c = first; c < first + e.count / spc && c / 64 < map.used.size(); ++c)
            map.used[c / 64] &= ~(uint64_t{1} << (c % 64));
    }
}

// The volume's $Bitmap as the map of clusters in use, less what its live
// files allocated and never wrote.
bool NtfsUseMap(const PartInfo& part, DevHandle& dev, kv::VolumeUseMap& out)
{
    NtfsVolume vol;
    DevSectorSource src(dev);
    std::vector<uint8_t> bitmap;
    if (!VolumeFromPart(part, vol) || !LoadNtfsBitmap(nullptr, src, part, bitmap))
        return false;
    out.clusterBytes = uint64_t(vol.boot.sectorsPerCluster) * 512;
    out.used.assign(bitmap.size() / 8 + 1, 0);
    for (size_t i = 0; i < bitmap.size(); ++i)
        out.used[i / 8] |= uint64_t(bitmap[i]) << (8 * (i % 8));
    DropUnwrittenClusters(part, out);
    // A zero cluster size counts as failure, though the map has been filled.
    return out.clusterBytes != 0;
}

// A deleted record names all its runs; a place guessed from the log names
// nothing. A compressed file's place is the clusters its runs allocate (the
// holes of its units hold none).
bool NtfsDeletedPlace(const PartInfo& part, DevHandle& dev, const FileNode& node, kv::DeletedPlace& out)
{
    NtfsVolume vol;
    // Resident data, log-guessed places and directories give no place.
    if ((node.flags & (NODE_RESIDENT | NODE_LOG_GUESS)) || node.IsDir() || !VolumeFromPart(part, vol))
        return false;
    const uint64_t spc = vol.boot.sectorsPerCluster;
    std::vector<FileRun> stored;
    DevSectorSource src(dev);
    const bool own = (node.flags & NODE_OWN_RUNS) != 0;
    bool found = false;
    // Compressed files take the runs of their layout; nodes with decoded runs of their own fetch
    // them through GetNodeRuns by id; others decode their pairs, reading extension records through
    // dev.
    if (node.flags & NODE_NTFS_COMPRESSED) {
        CompressedLayout layout;
        found = OnPrivateCopy(node, [&](FileNode& work) { return GetNtfsCompressedLayout(&src, part, work, layout); });
        stored = std::move(layout.runs);
    } else {
        found = own ? GetNodeRuns(part, node.id, stored) : NodeRunsVia(&src, part, node, stored);
    }
    if (spc == 0 || !found)
        return false;
    const uint64_t total = vol.boot.TotalClusters();
    for (const FileRun& r : stored) {
        // Sparse runs hold no clusters.
        if (r.startSector > kZeroReadFirstSector || r.startSector < part.firstSector)
            continue;
        const uint64_t first = (r.startSector - part.firstSector) / spc;
        // Counts round up to whole clusters and stop at the volume's end; e.g. 20 sectors with
        // 8-sector clusters give 3 clusters.
        const uint64_t count = std::min((r.sectorCount + spc - 1) / spc, total > first ? total - first : 0);
        if (count != 0)
            out.spans.push_back({first, count});
    }
    for (const kv::ClusterSpan& s : out.spans)
        out.certain += s.count;
    out.written = kv::WrittenTime(node);
    return !out.spans.empty();
}

} // namespace

bool VolumeFromPart(const PartInfo& part, NtfsVolume& out)
{
    // The output is reset before decoding, with firstSector taken from the partition.
    out = {};
    out.firstSector = part.firstSector;
    if (!DecodeNtfsBoot(Bytes(part.bootSector, sizeof part.bootSector), out.boot))
        return false;
    // The boot sector's total is only a claim: the volume ends with its
    // partition (an undetermined size keeps the claim).
    if (part.sectorCount != 0 && part.sectorCount < kOpenEndedSectors)
        out.boot.totalSectors = std::min(out.boot.totalSectors, part.sectorCount);
    return true;
}

void ClipVolumeToSource(const SectorSource& dev, NtfsVolume& vol)
{
    const uint64_t last = dev.LastSector();
    // Open-ended sources and sources ending before the volume start leave the total alone; e.g. a
    // volume at 2048 on a source whose last sector is 1000000 keeps at most 997953 sectors.
    if (last >= kOpenEndedSectors || last < vol.firstSector)
        return;
    vol.boot.totalSectors = std::min(vol.boot.totalSectors, last + 1 - vol.firstSector);
}

MftRunMap::MftRunMap(std::span<const NtfsRun> runs) : m_runs(runs.begin(), runs.end())
{
    // m_starts holds each run's first sector within the table stream, a running sum of sector
    // counts.
    m_starts.reserve(m_runs.size());
    uint64_t at = 0;
    for (const NtfsRun& r : m_runs) {
        m_starts.push_back(at);
        // A damaged run list may claim more than 2^64 sectors: the runs
        // after that start at the top and hold nothing.
        at = r.sectorCount > UINT64_MAX - at ? UINT64_MAX : at + r.sectorCount;
    }
}

const NtfsRun* MftRunMap::Find(uint64_t tableSector, uint64_t& within) const
{
    // Each run check and each binary-search step adds to m_steps, reported as the parse's
    // mftRunSteps.
    auto holds = [&](size_t i) {
        ++m_steps;
        return tableSector >= m_starts[i] && tableSector - m_starts[i] < m_runs[i].sectorCount;
    };
    size_t at = m_runs.size();
    // The run of the look-up before, or the next one (a walk in table order).
    for (size_t i = m_last; i < m_runs.size() && i <= m_last + 1 && at == m_runs.size(); ++i)
        if (holds(i))
            at = i;
    if (at == m_runs.size()) {
        // The last run that starts at or before the sector: a run of no
        // sectors starts where the next one does and is passed over.
        size_t lo = 0, hi = m_runs.size();
        // Upper-bound search: e.g. starts 0, 100, 150 and sector 120 end with lo 2, so run 1 is
        // checked and within is 20.
        while (lo < hi) {
            ++m_steps;
            const size_t mid = lo + (hi - lo) / 2;
            if (m_starts[mid] <= tableSector)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == 0 || !holds(lo - 1))
            return nullptr;
        at = lo - 1;
    }
    // Remembering the hit makes the next sequential look-up a one- or two-check affair.
    m_last = at;
    within = tableSector - m_starts[at];
    return &m_runs[at];
}

bool MftRunMap::RecordSector(uint64_t record, uint32_t recordBytes, uint64_t& sector) const
{
    // Records under 512 bytes and record numbers above 2^44 are rejected.
    if (recordBytes < 512 || record > (~0ull >> 20))
        return false;
    const uint64_t sectors = recordBytes / 512;
    uint64_t within = 0;
    const NtfsRun* r = Find(record * sectors, within);
    // The record must lie wholly inside one non-sparse run; a record crossing runs gives false
    // here, unlike ReadMftRecordAt.
    if (!r || r->sparse || within + sectors > r->sectorCount)
        return false;
    sector = r->startSector + within;
    return true;
}

bool MftRecordSector(std::span<const NtfsRun> runs, uint64_t record, uint32_t recordBytes, uint64_t& sector)
{
    return MftRunMap(runs).RecordSector(record, recordBytes, sector);
}

FixupResult ReadMftRecordAt(SectorSource& dev, const NtfsVolume& vol, const MftRunMap& mft, uint64_t record,
                            std::vector<uint8_t>& buf, bool* readFailed)
{
    const uint32_t n = vol.RecordSectors();
    buf.assign(vol.boot.recordBytes, 0);
    if (readFailed)
        *readFailed = false;
    // Each sector is located separately, so a record spanning two runs is still read.
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t within = 0;
        const NtfsRun* r = mft.Find(record * n + i, within);
        // A sector outside the table or in a hole makes the record count as unused (BadMagic).
        if (!r || r->sparse)
            return FixupResult::BadMagic;
        // A failed read is flagged, but the remaining sectors are still read and the fixup still
        // applied.
        if (dev.Read(r->startSector + within, 1, buf.data() + size_t(i) * 512) != 1 && readFailed)
            *readFailed = true;
    }
    return ApplyFixup(std::span<uint8_t>(buf.data(), buf.size()), kMagicFile);
}

FixupResult ReadMftRecordAt(SectorSource& dev, const NtfsVolume& vol, std::span<const NtfsRun> runs, uint64_t record,
                            std::vector<uint8_t>& buf, bool* readFailed)
{
    return ReadMftRecordAt(dev, vol, MftRunMap(runs), record, buf, readFailed);
}

bool JoinDataExtents(const NtfsVolume& vol, std::vector<DataExtent> extents, std::vector<NtfsRun>& runs,
                     uint64_t& dataSize, bool* cut)
{
    runs.clear();
    dataSize = 0;
    bool wasCut = false;
    // extents is a by-value copy, so sorting does not reorder the caller's vector.
    std::sort(extents.begin(), extents.end(),
              [](const DataExtent& a, const DataExtent& b) { return a.startVcn < b.startVcn; });
    // Room for every run at once (a pair takes two bytes at least): a file
    // whose run list fills thousands of extension records has a million
    // runs, and growing the vector step by step copies them over and over
    // into fresh memory.
    size_t pairBytes = 0;
    for (const DataExtent& d : extents)
        pairBytes += d.pairs.size();
    runs.reserve(pairBytes / 2 + 1);
    uint64_t nextVcn = 0;
    // part is reused by each DecodeRunList, which empties it first.
    std::vector<NtfsRun> part;
    for (const DataExtent& d : extents) {
        // A resident extent cannot continue a run list, so joining ends there.
        if (d.resident) {
            wasCut = true;
            break;
        }
        // e.g. after an extent covering VCN 0 to 99 the next must start at VCN 100; a later start
        // is a gap and ends the join, an earlier one is skipped.
        if (d.startVcn != nextVcn) {
            if (d.startVcn < nextVcn)
                continue; // a duplicate copy of an extent already joined
            wasCut = true;
            break;
        }
        // The data size comes only from the VCN 0 extent.
        if (d.startVcn == 0)
            dataSize = d.dataSize;
        bool c = false;
        if (!DecodeRunList(Bytes(d.pairs.data(), d.pairs.size()), vol.Geo(), part, &c)) {
            wasCut = true;
            break;
        }
        uint64_t clusters = 0;
        for (const NtfsRun& r : part)
            clusters += r.clusterCount;
        runs.insert(runs.end(), part.begin(), part.end());
        // A cluster total differing from the extent's VCN range keeps its runs and continues from
        // the clusters actually decoded; only a cut run list stops the join.
        if (c || clusters != d.lastVcn - d.startVcn + 1) {
            wasCut = wasCut || c;
            if (c)
                break;
        }
        nextVcn = d.startVcn + clusters;
    }
    if (cut)
        *cut = wasCut;
    return !runs.empty();
}

bool ReadAttributeList(SectorSource& dev, const NtfsVolume& vol, const MftRecordInfo& base, std::vector<uint8_t>& out)
{
    out.clear();
    if (!base.hasAttrList)
        return false;
    // A resident list is its stored copy; an empty one fails.
    if (base.attrListResident) {
        out = base.attrList;
        return !out.empty();
    }
    if (base.attrListSize == 0 || base.attrListSize > kMaxAttrListBytes)
        return false;
    std::vector<NtfsRun> runs;
    bool cut = false;
    // A cut run list is refused, as part of the list would be missing.
    if (!DecodeRunList(Bytes(base.attrListPairs.data(), base.attrListPairs.size()), vol.Geo(), runs, &cut) || cut)
        return false;
    out.resize(base.attrListSize);
    uint64_t done = 0;
    std::vector<uint8_t> buf;
    for (const NtfsRun& r : runs) {
        if (done >= out.size())
            break;
        // Each run gives at most what is still missing, read in whole sectors; e.g. 1500 bytes
        // left and an 8-sector run read 3 sectors and copy 1500 bytes.
        const uint64_t want = std::min<uint64_t>(r.sectorCount * 512, out.size() - done);
        const uint32_t sectors = static_cast<uint32_t>((want + 511) / 512);
        buf.assign(size_t(sectors) * 512, 0);
        // Holes are not read and give zeros from the cleared buffer.
        if (!r.sparse && dev.Read(r.startSector, sectors, buf.data()) != 1)
            return false;
        std::memcpy(out.data() + done, buf.data(), want);
        done += want;
    }
    // True only when the runs covered the list's full size.
    return done == out.size();
}

bool ReadMftRecordRuns(SectorSource& dev, const NtfsVolume& vol, uint64_t sector, std::vector<NtfsRun>& runs,
                       uint64_t* dataSize)
{
    runs.clear();
    std::vector<uint8_t> buf(vol.boot.recordBytes, 0);
    // sector is the device sector of the $MFT's own record.
    if (dev.Read(sector, vol.RecordSectors(), buf.data()) != 1)
        return false;
    if (ApplyFixup(std::span<uint8_t>(buf.data(), buf.size()), kMagicFile) != FixupResult::Ok)
        return false;
    MftRecordInfo info;
    if (!DecodeMftRecord(Bytes(buf.data(), buf.size()), kRecMft, info) || info.data.empty())
        return false;
    std::vector<DataExtent> extents = info.data;
    uint64_t size = 0;
    bool cut = false;
    // The first join uses only the base record's extents; extension records they do not reach are
    // skipped below.
    JoinDataExtents(vol, extents, runs, size, &cut);
    if (runs.empty())
        return false;
    if (info.hasAttrList) {
        // A fragmented table keeps further extents in its own extension
        // records, found through the runs known so far.
        std::vector<uint8_t> list;
        if (ReadAttributeList(dev, vol, info, list)) {
            AttrListWalker walk(Bytes(list.data(), list.size()));
            AttrListEntry e;
            std::vector<uint8_t> rec;
            // Extension records are located through the runs known so far.
            const MftRunMap known(runs);
            while (walk.Next(e)) {
                const uint64_t r = RefRecord(e.recordRef);
                // Only unnamed DATA entries in other records are followed, and a record is used
                // only if its header names $MFT as its base.
                if (e.type != ATTR_DATA || e.nameLength || r == kRecMft)
                    continue;
                if (ReadMftRecordAt(dev, vol, known, r, rec) != FixupResult::Ok)
                    continue;
                MftRecordInfo ext;
                if (DecodeMftRecord(Bytes(rec.data(), rec.size()), static_cast<uint32_t>(r), ext) &&
                    RefRecord(ext.header.baseRef) == kRecMft)
                    extents.insert(extents.end(), ext.data.begin(), ext.data.end());
            }
            // All extents gathered are joined again from scratch; an unreadable list leaves the
            // first join's runs.
            JoinDataExtents(vol, extents, runs, size, &cut);
        }
    }
    if (dataSize)
        *dataSize = size;
    return !runs.empty();
}

bool FindMftRuns(SectorSource& dev, const NtfsVolume& vol, std::vector<NtfsRun>& runs, uint64_t* dataSize,
                 bool* fromMirror)
{
    const uint64_t spc = vol.boot.sectorsPerCluster;
    if (fromMirror)
        *fromMirror = false;
    // The primary copy is used when its cluster lies inside the volume and its record yields runs;
    // otherwise the mirror cluster is tried.
    if (vol.boot.mftCluster < vol.boot.TotalClusters() &&
        ReadMftRecordRuns(dev, vol, vol.firstSector + spc * vol.boot.mftCluster, runs, dataSize))
        return true;
    // fromMirror is set before the attempt, so it reads true also when the mirror fails too.
    if (fromMirror)
        *fromMirror = true;
    return vol.boot.mirrCluster < vol.boot.TotalClusters() &&
           ReadMftRecordRuns(dev, vol, vol.firstSector + spc * vol.boot.mirrCluster, runs, dataSize);
}

int ParseNtfsVolume(RunState* runState, PartInfo& part, SectorSource& dev, const kv::ParseEnv& env,
                    NtfsParseReport* report)
{
    NtfsParseReport rep;
    NtfsVolume vol;
    int result = 0;
    std::vector<NtfsRun> mftRuns;
    uint64_t mftBytes = 0;
    const bool known = VolumeFromPart(part, vol);
    ClipVolumeToSource(dev, vol);
    if (known && FindMftRuns(dev, vol, mftRuns, &mftBytes, &rep.mftFromMirror)) {
        // mftRuns is passed by value, so the local list stays for the extent bookkeeping below.
        VolumeParser parser(runState, part, dev, vol, mftRuns, mftBytes, env, rep);
        const bool ran = parser.Run();
        rep.stopped = !ran || kv::IsStopRequested(runState);
        // A stopped pass or an empty tree leaves result 0 and skips all later steps.
        if (ran && part.NodeCount() != 0) {
            StoreMftExtents(part, mftRuns);
            AddMftExtents(env.finds, mftRuns);
            // The mirror's runs too, so the scan does not rebuild its records.
            std::vector<uint8_t> rec;
            std::vector<NtfsRun> mirr;
            uint64_t sector = 0;
            // The comma expression sizes rec before its buffer goes to Read.
            if (MftRecordSector(mftRuns, kRecMftMirr, vol.boot.recordBytes, sector) &&
                dev.Read(sector, vol.RecordSectors(), (rec.assign(vol.boot.recordBytes, 0), rec.data())) == 1 &&
                ApplyFixup(std::span<uint8_t>(rec.data(), rec.size()), kMagicFile) == FixupResult::Ok) {
                MftRecordInfo info;
                uint64_t size = 0;
                if (DecodeMftRecord(Bytes(rec.data(), rec.size()), kRecMftMirr, info) &&
                    JoinDataExtents(vol, info.data, mirr, size))
                    AddMftExtents(env.finds, mirr);
            }
            // A stop request skips the log analysis and the rebuild; the result stays 0 though
            // nodes were inserted.
            if (!kv::IsStopRequested(runState)) {
                // The log analysis works on the nodes as inserted, before InitNodeTable and
                // RebuildTree build the tree.
                AnalyseLogFile(runState, part, dev, env);
                part.InitNodeTable();
                part.RebuildTree(1);
                PostProgressMessage(GetLangText(u"WaitScanData"), GetLangText(u"RebuildDir"), WString());
                // Ids are compacted only for trees of more than 2000 nodes.
                if (part.NodeCount() > 2000)
                    part.CompactNodeIds();
                // Unwritten extents are gathered last, from the final tree with its compacted ids.
                StoreUnwrittenExtents(part, vol);
                result = 1;
            }
        }
    }
    rep.stopped = rep.stopped || kv::IsStopRequested(runState);
    // The trace line is written on every path, including when the boot sector or $MFT could not be
    // read.
    TraceReport(rep);
    if (report)
        *report = rep;
    return result;
}

void RegisterNtfsParser()
{
    // Registers the parse, label and part-info operations plus the run, compressed-layout and
    // deleted-data readers under FS_NTFS.
    FileSysOps ops;
    ops.parse = ParseNtfsFs;
    ops.readLabel = ReadLabelOp;
    ops.fillPartInfo = FillNtfsPartInfo;
    RegisterFileSysOps(FS_NTFS, ops);
    RegisterNodeRunsReader(FS_NTFS, NodeRunsOp);
    RegisterCompressedLayoutReader(FS_NTFS, CompressedLayoutOp);
    kv::RegisterDeletedDataOps(FS_NTFS, {NtfsUseMap, NtfsDeletedPlace});
}

// The hook is stored atomically; null disables it.
void SetMftExtentAddedHook(MftExtentAddedFn fn) { g_extentHook.store(fn); }
MftExtentAddedFn GetMftExtentAddedHook() { return g_extentHook.load(); }

} // namespace kv::ntfs

using namespace kv::ntfs;

int ParseNtfsFileSys(RunState* runState, PartInfo& part, const kv::ParseEnv& env)
{
    // Returns 0 at once when file system parsing is off or the device cannot be opened; the device
    // is closed after the parse.
    if (!env.parseFileSys)
        return 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource src(dev);
    const int result = ParseNtfsVolume(runState, part, src, env, nullptr);
    dev.Close();
    return result;
}

bool ParseMftRecord(const PartInfo& part, std::span<const uint8_t> record, FileNode& node, bool noMetaFiles,
                    const ExtensionRecords* extensions)
{
    // The node is zeroed first so every false return leaves it empty.
    std::memset(static_cast<void*>(&node), 0, sizeof(FileNode));
    NtfsVolume vol;
    if (!VolumeFromPart(part, vol))
        return false;
    MftRecordHeader h;
    if (!DecodeMftHeader(record, h) || !h.hasRecordNumber)
        return false;
    MftRecordInfo info;
    if (!DecodeMftRecord(record, h.recordNumber, info))
        return false;
    // An extension record becomes a hidden node under its base, carrying its first data extent's
    // size and, when non-resident, its pair bytes.
    if (info.header.IsExtension()) {
        if (info.data.empty())
            return false;
        const uint64_t base = RefRecord(info.header.baseRef);
        if (base > 0xFFFFFFFFull)
            return false;
        node.id = info.recordNumber;
        node.parentId = static_cast<uint32_t>(base);
        node.flags = NODE_HIDDEN;
        const DataExtent& d = info.data.front();
        node.size = d.dataSize;
        if (!d.resident && !d.pairs.empty()) {
            node.fragments = static_cast<uint8_t*>(AllocMem(d.pairs.size(), 2102 /* kTagNtfsPairs */));
            std::memcpy(node.fragments, d.pairs.data(), d.pairs.size());
            node.runInfo = static_cast<uint32_t>(d.pairs.size());
        }
        return true;
    }
    NodeSource src;
    src.base = &info;
    src.hasName = info.hasName;
    src.name = info.name;
    src.data = info.data;
    // Extension records come from the caller's recordsOf; each is kept only if its header has a
    // record number and names this base.
    if (info.hasAttrList && extensions && extensions->dev && extensions->recordsOf) {
        std::vector<std::vector<uint8_t>> records;
        extensions->recordsOf(info.recordNumber, records);
        std::vector<ExtPiece> pieces;
        for (const std::vector<uint8_t>& r : records) {
            MftRecordHeader eh;
            MftRecordInfo ext;
            const Bytes bytes(r.data(), r.size());
            if (!DecodeMftHeader(bytes, eh) || !eh.hasRecordNumber || RefRecord(eh.baseRef) != info.recordNumber ||
                !DecodeMftRecord(bytes, eh.recordNumber, ext))
                continue;
            pieces.push_back(ExtPiece{ext.recordNumber, ext.hasName, std::move(ext.name), std::move(ext.data)});
        }
        if (!pieces.empty())
            TakeListedPieces(*extensions->dev, vol, info, pieces, src);
    }
    // The record's own sector is not known here: a resident value is placed
    // by the caller, which knows where it read the record.
    const bool ok = BuildNode(vol, nullptr, src, node, nullptr, noMetaFiles);
    if (!ok)
        ClearFileNode(&node);
    // The flag and size BuildNode skipped without a table map are set from the record's own first
    // data extent; dataStart is left to the caller.
    if (ok && !info.data.empty() && info.data.front().resident && !info.header.IsDir()) {
        node.flags |= NODE_RESIDENT;
        node.size = info.data.front().valueLength;
    }
    return ok;
}

void AddMftExtents(kv::ParseFinds* finds, const std::vector<NtfsRun>& runs)
{
    std::vector<std::pair<uint64_t, uint64_t>> added;
    kv::ParseFinds none;
    // Without finds a local set is used, so extents are only reported through the hook.
    kv::ParseFinds& into = finds ? *finds : none;
    {
        std::lock_guard<std::mutex> guard(into.lock);
        // A fragmented table has tens of thousands of extents: they are
        // looked up, not compared pairwise.
        std::set<std::pair<uint64_t, uint64_t>> known;
        for (const kv::SectorRange& e : into.mftExtents)
            known.emplace(e.first, e.count);
        // If any run of the list is already known by start and count, the whole list is taken as
        // added before and nothing happens.
        for (const NtfsRun& r : runs)
            if (known.count({r.startSector, r.sectorCount}))
                return;
        for (const NtfsRun& r : runs) {
            // Holes are not extents on disk.
            if (r.sparse)
                continue;
            into.mftExtents.push_back({r.startSector, r.sectorCount});
            added.emplace_back(r.startSector, r.sectorCount);
        }
    }
    // The hook runs after the lock is released, once per extent this call added.
    if (MftExtentAddedFn fn = g_extentHook.load())
        for (const auto& a : added)
            fn(a.first, a.second);
}

bool ReadNtfsLabel(kv::SectorSource& dev, PartInfo& part)
{
    NtfsVolume vol;
    std::vector<NtfsRun> runs;
    // The label comes from the volume record, located through freshly found $MFT runs.
    if (!VolumeFromPart(part, vol) || !FindMftRuns(dev, vol, runs))
        return false;
    std::vector<uint8_t> rec;
    if (ReadMftRecordAt(dev, vol, runs, kRecVolume, rec) != FixupResult::Ok)
        return false;
    MftRecordInfo info;
    if (!DecodeMftRecord(Bytes(rec.data(), rec.size()), kRecVolume, info))
        return false;
    WString label = info.volumeName;
    // The name is cut at its first NUL and at 259 characters; an empty result leaves part.label
    // unchanged and returns false.
    const size_t zero = label.find(u'\0');
    if (zero != WString::npos)
        label.resize(zero);
    if (label.size() > 259)
        label.resize(259);
    if (label.empty())
        return false;
    part.label = label;
    return true;
}

bool GetNtfsFreeSpace(kv::SectorSource& dev, PartInfo& part)
{
    NtfsVolume vol;
    if (!VolumeFromPart(part, vol))
        return false;
    std::vector<uint8_t> bitmap;
    if (!LoadNtfsBitmap(nullptr, dev, part, bitmap))
        return false;
    // Used sectors are used clusters times sectors per cluster; free space floors at 0, e.g. 1000
    // sectors with 1200 used gives 0.
    const uint64_t used = CountUsedClusters(bitmap, vol.boot.TotalClusters()) * vol.boot.sectorsPerCluster;
    part.freeSectors = part.sectorCount > used ? part.sectorCount - used : 0;
    return true;
}

int FillNtfsPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                     uint64_t count, PartInfo& out)
{
    out = tmpl;
    out.tree.reset();
    out.firstSector = first;
    // The boot sector's total at offset 0x28 caps the given count when nonzero; e.g. 500 against
    // 1000 gives 500, and 0 gives 1000.
    const uint64_t total = Le64(boot, 0x28);
    out.sectorCount = total && total < count ? total : count;
    std::memset(out.bootSector, 0, sizeof out.bootSector);
    // The boot copy must be in place before ReadNtfsLabel and GetNtfsFreeSpace, which decode the
    // volume from it.
    std::memcpy(out.bootSector, boot.data(), std::min<size_t>(boot.size(), sizeof out.bootSector));
    out.fileSystem = FS_NTFS;
    out.fsName = u"NTFS";
    if (DevHandle* h = dev.Handle())
        out.devicePath = h->devicePath;
    out.kind = PART_KIND_PARTITION;
    out.label.clear();
    if (!ReadNtfsLabel(dev, out))
        out.label = GetLangText(u"LocalDisk");
    FormatPartName(out.name, out);
    if (!GetNtfsFreeSpace(dev, out))
        out.freeSectors = 0;
    // Always 1: a missing label or free-space count does not fail the fill.
    return 1;
}

int MakeNtfsPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out)
{
    out = PartInfo();
    out.firstSector = first;
    // Unlike FillNtfsPartInfo, the boot sector's total is taken as is and a missing label is
    // ignored; no name or free space is set.
    out.sectorCount = Le64(boot, 0x28);
    std::memcpy(out.bootSector, boot.data(), std::min<size_t>(boot.size(), sizeof out.bootSector));
    out.fileSystem = FS_NTFS;
    if (DevHandle* h = dev.Handle())
        out.devicePath = h->devicePath;
    ReadNtfsLabel(dev, out);
    return 1;
}
