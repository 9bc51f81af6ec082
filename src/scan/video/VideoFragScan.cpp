// The MOV/MP4 fragment scan and reassembly, and what both video modes share
// (the worker's frame, the result volume).
#include "scan/video/VideoFragScan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "Base/Trace.h"
#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"
#include "scan/core/FoundTree.h"
#include "scan/core/QtAtoms.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"
#include "scan/core/SectorInfoStore.h"

using kv::qt::FourCc;

namespace {

const char16_t kWorkerName[] = u"VideoFragmentScanHandThread";

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t CeilSector(uint64_t bytes) { return bytes / 512 + (bytes % 512 ? 1 : 0); }

// The header of an H.264 or H.265 NAL unit that may begin a sample.
bool IsNalHeader(uint8_t a, uint8_t b)
{
    if (a & 0x80)
        return false;
    const uint8_t avcType = a & 0x1F, refIdc = a >> 5;
    switch (avcType) {
    case 1: return true;                                 // slice
    case 5: case 7: case 8: if (refIdc != 0) return true; break; // IDR, parameter sets
    case 6: case 9: if (refIdc == 0) return true; break;  // SEI, delimiter
    default: break;
    }
    // H.265: two bytes, the layer id 0 and a temporal id of 0 (b == 1).
    const uint8_t hevcType = a >> 1;
    return (a & 1) == 0 && b == 1 && (hevcType <= 21 || (hevcType >= 32 && hevcType <= 40));
}

// Runs a photo or moov item against the block; queued while it needs more.
FileTagItem RunBlockItem(int type, uint64_t start, uint64_t cursor, const ReadRingBlock& block)
{
    FileTagItem item;
    item.type = type;
    item.start = start;
    item.cursor = cursor;
    if (item.ReadExtent(block.firstLba, block.data, kBlockBytes) == EXTENT_NEED_DATA)
        item.QueuePending();
    return item;
}

void FindPhotoTags(const ReadRingBlock& block, uint32_t i, std::vector<SectorInfo>& entries)
{
    const uint8_t* p = block.data + i;
    int type = 0;
    if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
        switch (p[3]) {
        case 0xC4: case 0xDB: case 0xE0: case 0xE1: case 0xE9: case 0xEB: case 0xEE: case 0xFE: type = FT_JPG; break;
        default: break;
        }
    } else {
        const uint32_t v = Be32(p);
        if (v == 0x49492A00 || v == 0x49495500 || v == 0x4D4D002A || v == 0x4949524F)
            type = FT_TIF;
    }
    if (!type)
        return;
    const FileTagItem item = RunBlockItem(type, block.firstLba + i / 512, 0, block);
    SectorInfo e;
    e.kind = uint8_t(item.type);
    e.subKind = uint8_t(item.result);
    e.sector = item.start;
    e.value = item.size;
    // A pending item brings its details in when it completes.
    e.detail = item.result == EXTENT_NEED_DATA ? 0 : item.detail;
    entries.push_back(e);
}

void FindQtAtomTags(const ReadRingBlock& block, uint32_t i, std::vector<SectorInfo>& entries,
                    DeepScanProgress& progress)
{
    const uint8_t* p = block.data + i;
    const uint32_t s = Be32(p), t = Be32(p + 4);
    const uint64_t lba = block.firstLba + i / 512;
    if (i % 512 == 0 && int32_t(s) < 511 && t == FourCc("ftyp")) {
        SectorInfo e;
        e.kind = VIDEO_FTYP;
        e.sector = lba;
        e.value = uint64_t(int64_t(int32_t(s)));
        entries.push_back(e);
        ++progress.counters[COUNT_FILE_HEADERS];
    } else if (s < kv::qt::kMaxMoovBytes && t == FourCc("moov")) {
        const FileTagItem item = RunBlockItem(VIDEO_MOOV, lba, i % 512, block);
        SectorInfo e;
        e.kind = VIDEO_MOOV;
        e.subKind = uint8_t(item.result);
        e.sector = lba;
        e.detail = item.result == EXTENT_COMPLETE ? item.detail : 0;
        entries.push_back(e);
    } else if (t == FourCc("mdat")) {
        MdatRecord r;
        r.position = block.firstLba * 512 + i;
        r.size = s;
        if (s == 1) {
            if (i + 16 > kBlockBytes)
                return;
            r.size = uint64_t(Be32(p + 8)) << 32 | Be32(p + 12);
        }
        SectorInfo e;
        e.kind = VIDEO_MDAT;
        e.subKind = EXTENT_COMPLETE;
        e.sector = lba;
        e.detail = NewVideoDetail(r);
        entries.push_back(e);
    }
}

// A block with more candidates of one kind than this holds patterned data,
// not video samples: its list is dropped, so the store does not grow with
// the device by megabytes per block.
constexpr size_t kMaxBlockOffsets = 65536;

void AddOffsetList(std::vector<SectorInfo>& entries, uint8_t kind, uint64_t lba, const std::vector<uint32_t>& offsets)
{
    if (offsets.empty() || offsets.size() > kMaxBlockOffsets)
        return;
    SectorInfo e;
    e.kind = kind;
    e.subKind = EXTENT_COMPLETE;
    e.sector = lba;
    e.detail = reinterpret_cast<uintptr_t>(AppendFragEntry(nullptr, ToCountedU32Array(offsets, 1)));
    entries.push_back(e);
}

// Queues the block's sample-length item: it reads the 65535 sectors from
// the block's start (four blocks, less where the scanned region ends first)
// once the window holds them; the placeholder entry takes its chains then.
void QueueMdatRunTag(uint64_t L, std::vector<SectorInfo>& entries)
{
    FileTagItem item;
    item.type = VIDEO_MDAT_RUN;
    item.start = L;
    item.result = EXTENT_NEED_DATA;
    const uint64_t bytes = std::min<uint64_t>(kMdatRunReadBytes, item.BytesToRegionEnd(0)) / 512 * 512;
    if (bytes == 0)
        return;
    item.readLength = uint32_t(bytes);
    item.firstNeeded = L;
    item.lastNeeded = L + bytes / 512 - 1;
    item.QueuePending();
    SectorInfo e;
    e.kind = VIDEO_MDAT_RUN;
    e.subKind = EXTENT_INVALID;
    e.sector = L;
    entries.push_back(e);
}

} // namespace

bool WalkSampleLenChain(const uint8_t* bytes, uint64_t size, uint64_t p, bool padded, std::vector<uint32_t>& chain,
                        size_t cap)
{
    auto length = [&](uint64_t at, uint64_t& n) {
        if (at > size || size - at < 4)
            return false;
        const int32_t v = int32_t(Be32(bytes + at));
        n = uint64_t(v);
        return v > kMinSampleLength && v < kMaxSampleLength;
    };
    auto span = [padded](uint64_t n) { return padded ? (n + 4 + 7) / 8 * 8 : n + 4; };
    bool added = false;
    uint64_t a = 0, b = 0, c = 0;
    // A record counts only while the next two are records too: one length
    // that looks right is common in any data, three in a row are not.
    while (chain.size() < cap && length(p, a) && length(p + span(a), b) && length(p + span(a) + span(b), c)) {
        chain.push_back(uint32_t(p));
        added = true;
        p = padded ? (p + a + 4 + 7) / 8 * 8 : p + a + 4;
    }
    return added;
}

ExtentReadResult ReadMdatRunExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t windowBytes)
{
    ExtentReadResult r = EXTENT_INVALID;
    const kv::ByteSpan bytes = item.ViewWindowBytes(w, window, windowBytes, item.readLength, r);
    if (r != EXTENT_READ_OK)
        return r;
    const uint8_t* d = bytes.data();
    const uint64_t n = bytes.size();
    const uint64_t starts = std::min<uint64_t>(kMdatRunStarts, n);
    const int32_t product = CurrentScan()->options.productCode % 100;
    const bool padded = product == 4 || product == 18; // cameras that pad samples to 8 bytes
    // Positions already in a kept chain: a walk from one of them would only
    // repeat that chain's tail.
    std::vector<uint64_t> visited(kMdatRunStarts / 64);
    std::vector<uint32_t> chain;
    FragEntryList* chains = nullptr;
    size_t stored = 0;
    for (uint64_t p = 0; p < starts && p + 4 <= n && stored < kMaxBlockOffsets; ++p) {
        if (visited[p / 64] >> (p % 64) & 1)
            continue;
        const int32_t v = int32_t(Be32(d + p));
        if (v <= kMinSampleLength || v >= kMaxSampleLength)
            continue;
        chain.clear();
        const size_t cap = kMaxBlockOffsets - stored;
        WalkSampleLenChain(d, n, p, false, chain, cap);
        if (chain.size() < kMinChainRecords && padded)
            WalkSampleLenChain(d, n, p, true, chain, cap);
        if (chain.size() < kMinChainRecords)
            continue;
        for (uint32_t q : chain)
            if (q < kMdatRunStarts)
                visited[q / 64] |= uint64_t(1) << (q % 64);
        chains = AppendFragEntry(chains, ToCountedU32Array(chain, kMinChainRecords));
        stored += chain.size();
    }
    item.detail = reinterpret_cast<uintptr_t>(chains);
    return chains ? EXTENT_COMPLETE : EXTENT_INVALID;
}

int RunVideoWorker(ScanRunState& runState, void (*hand)(ScanRunState&), bool (*found)(PartInfoList&))
{
    ThreadScope scope(kWorkerName);
    hand(runState);
    AskSaveScanData();
    EndDiskScan(runState.load());
    BuildScanResults(runState, found);
    return 0;
}

namespace {

void HandMovScanData(ScanRunState& runState)
{
    const ScanSnapshotPtr scan = CurrentScan();
    DeepScanProgress record;
    ProcessSectorInfo(*scan, record);
    PublishProgress(record);
    const bool live = scan->params.ShowWhileScanning != 0;
    DrainReadRing(runState, [&](const ReadRingBlock& block) {
        // A block that could not be read stays unscanned (a resumed scan
        // reads it again) rather than scanned as zeros and marked done; one
        // that lacks only its unreadable sectors is scanned.
        if (ReadRingBlockUsable(block))
            ScanMovFragBlock(block, record, live);
    });
}

// ---------------------------------------------------------------- reassembly

struct MoovEntry {
    SectorInfo entry;
    MoovRecord record;
    std::vector<uint64_t> q;
};

std::vector<uint64_t> CollectFragPositions(const std::vector<SectorInfo>& records, int kind)
{
    std::vector<uint64_t> out, values;
    for (const SectorInfo& e : records) {
        if (e.kind != kind || e.subKind != EXTENT_COMPLETE || !e.detail)
            continue;
        values.clear();
        FragEntryValues(VideoDetail<uint8_t>(e), values);
        for (uint64_t v : values)
            out.push_back(e.sector * 512 + v);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The candidates that the anchor tries of one match, and the nearest-
// candidate searches of one clip's gaps, look at in all: a moov's sample
// count and the candidates' spacing come from the card, and a crafted pair
// would make either quadratic. The tries and searches of a whole rebuild
// look at no more than kLooksPerCandidate for each candidate of the card:
// a card of many moovs whose samples are nowhere cannot make every one of
// them walk the lists.
constexpr uint64_t kMaxMatchLooks = uint64_t(1) << 28;
constexpr uint64_t kMaxGapLooks = uint64_t(1) << 26;
constexpr uint64_t kLooksPerCandidate = 1024;
constexpr uint64_t kMinRebuildLooks = uint64_t(1) << 20;

// One candidate list: ascending device positions without repeats. The
// positions a clip takes are struck out rather than erased (each strike
// costs a search, not a pass over the list), and the list keeps its
// positions by residue modulo 512 as well, so that an anchor try looks only
// at positions that can hold the sample.
class CandidateList {
public:
    explicit CandidateList(std::vector<uint64_t> positions)
        : m_y(std::move(positions)), m_struck(m_y.size(), 0), m_live(m_y.size()), m_buckets(512), m_struckIn(512, 0)
    {
        for (size_t i = 0; i < m_y.size(); ++i)
            m_buckets[m_y[i] % 512].push_back(uint32_t(i));
    }

    size_t Live() const { return m_live; }
    uint64_t At(size_t i) const { return m_y[i]; }
    bool Struck(size_t i) const { return m_struck[i] != 0; }
    // Whether value is still in the list at or after index from; at: its
    // index, or where it would be.
    bool Contains(size_t from, uint64_t value, size_t& at) const
    {
        auto it = std::lower_bound(m_y.begin() + std::ptrdiff_t(std::min(from, m_y.size())), m_y.end(), value);
        at = size_t(it - m_y.begin());
        return it != m_y.end() && *it == value && !m_struck[at];
    }
    // The indexes of the positions with this residue, in order; struck ones
    // among them are to be passed over (at most as many as are left).
    const std::vector<uint32_t>& Residue(uint64_t r) const { return m_buckets[r % 512]; }
    size_t LiveWithResidue(uint64_t r) const { return m_buckets[r % 512].size() - m_struckIn[r % 512]; }

    void Strike(const std::vector<uint64_t>& values)
    {
        size_t at = 0;
        for (uint64_t v : values) {
            if (!Contains(0, v, at))
                continue;
            m_struck[at] = 1;
            --m_live;
            const size_t r = v % 512;
            // A bucket sheds its struck indexes once they are half of it, so
            // walking it costs at most twice what it still holds.
            if (++m_struckIn[r] * 2 > m_buckets[r].size()) {
                std::erase_if(m_buckets[r], [&](uint32_t i) { return m_struck[i] != 0; });
                m_struckIn[r] = 0;
            }
        }
    }

private:
    std::vector<uint64_t> m_y;
    std::vector<uint8_t> m_struck;
    size_t m_live;
    std::vector<std::vector<uint32_t>> m_buckets;
    std::vector<size_t> m_struckIn;
};

// The first candidate x with four consecutive samples from a at their
// spacing in the file.
bool MatchChunkOffsets(const std::vector<uint64_t>& q, size_t a, const CandidateList& Y, size_t& xOut,
                       uint64_t& looks)
{
    for (uint32_t x : Y.Residue(q[a])) {
        if (Y.Struck(x))
            continue;
        if (looks == 0)
            return false;
        --looks;
        size_t at = x;
        bool all = true;
        for (size_t k = 1; k <= 3 && all; ++k) {
            if (q[a + k] < q[a]) {
                all = false;
                break;
            }
            all = Y.Contains(at + 1, Y.At(x) + (q[a + k] - q[a]), at);
        }
        if (all) {
            xOut = x;
            return true;
        }
    }
    return false;
}

// MatchSampleOffsets on a list, looking at no more candidates than looks
// (which it lowers by what it used).
bool MatchSamples(const std::vector<uint64_t>& q, const CandidateList& Y, std::vector<uint64_t>& s,
                  uint64_t& rebuildLooks)
{
    const size_t n = q.size();
    s.assign(n, 0);
    size_t a = 1, failures = 0;
    uint64_t looks = std::min(kMaxMatchLooks, rebuildLooks);
    const uint64_t allowed = looks;
    bool matched = true;
    while (a + 6 < n) {
        size_t x = 0;
        if (MatchChunkOffsets(q, a, Y, x, looks)) {
            s[a] = Y.At(x);
            size_t refSample = a, refCandidate = x, misses = 0;
            for (size_t b = a + 1; b < n && misses < 15; ++b) {
                if (q[b] < q[refSample]) {
                    ++misses;
                    continue;
                }
                const uint64_t expected = Y.At(refCandidate) + (q[b] - q[refSample]);
                size_t at = 0;
                if (Y.Contains(refCandidate + 1, expected, at)) {
                    s[b] = expected;
                    refSample = b;
                    refCandidate = at;
                    misses = 0;
                } else {
                    ++misses;
                }
            }
            a = refSample + 1;
            failures = 0;
        } else {
            if (++failures > 50 || looks == 0) {
                matched = false;
                break;
            }
            a += 3;
        }
    }
    rebuildLooks -= allowed - looks;
    return matched;
}

// The samples the match passed over (fragments too short for an anchor of
// four, the head and the tail of the file) go, in order of preference, with
// the sample before them, with the next matched one (or the moov's fragment
// after the last), or where they and the sample after them are candidates at
// their spacing, nearest to where the sample before would put them. Bases
// are device position - file offset, modulo 2^64 (a fragment may lie lower
// on the device than its file offsets); headBase is where the file starts,
// tailBase where a moov after the mdat puts its fragment (if any).
void FillSampleGaps(const std::vector<uint64_t>& q, const std::vector<uint64_t>& matched, const CandidateList& Y,
                    uint64_t headBase, std::optional<uint64_t> tailBase, std::vector<uint64_t>& s,
                    uint64_t& rebuildLooks)
{
    const size_t n = q.size();
    auto inY = [&](uint64_t v) {
        size_t at = 0;
        return Y.Contains(0, v, at);
    };
    // The nearest-candidate searches of one clip look at this many
    // candidates in all; then the samples left go where the sample before
    // puts them.
    uint64_t looks = std::min(kMaxGapLooks, rebuildLooks);
    const uint64_t allowed = looks;
    size_t next = 0;
    for (size_t j = 0; j < n; ++j) {
        if (matched[j])
            continue;
        const uint64_t prevBase = j == 0 ? headBase : s[j - 1] - q[j - 1];
        if (next <= j)
            for (next = j + 1; next < n && !matched[next];)
                ++next;
        const std::optional<uint64_t> nextBase = next >= n ? tailBase : matched[next] - q[next];
        if (inY(prevBase + q[j])) {
            s[j] = prevBase + q[j];
            continue;
        }
        if (nextBase && inY(*nextBase + q[j])) {
            s[j] = *nextBase + q[j];
            continue;
        }
        std::optional<uint64_t> best;
        uint64_t bestDistance = UINT64_MAX;
        const size_t live = Y.LiveWithResidue(q[j]);
        if (j + 1 < n && q[j + 1] > q[j] && live <= looks) {
            looks -= live;
            const uint64_t expected = prevBase + q[j];
            for (uint32_t x : Y.Residue(q[j])) {
                if (Y.Struck(x))
                    continue;
                const uint64_t y = Y.At(x);
                const uint64_t d = y > expected ? y - expected : expected - y;
                if (d < bestDistance && inY(y + (q[j + 1] - q[j]))) {
                    best = y;
                    bestDistance = d;
                }
            }
        }
        s[j] = best ? *best : (j == 0 ? s[0] : prevBase + q[j]);
    }
    rebuildLooks -= allowed - looks;
}

} // namespace

int MovFragScanHandThread(ScanRunState* runState)
{
    return RunVideoWorker(*runState, &HandMovScanData, &HandFoundMovInfo);
}

void AddBlockPhotoFiles(const std::vector<SectorInfo>& entries)
{
    const ScanSnapshotPtr scan = CurrentScan();
    g_ResultSet.AddScanFinds([&](PartInfo& findFile) {
        for (const SectorInfo& e : entries) {
            if (e.subKind != EXTENT_COMPLETE)
                continue;
            if (e.kind == VIDEO_MOOV && e.detail) {
                const auto* moov = reinterpret_cast<const MoovRecord*>(uintptr_t(e.detail));
                std::vector<uint64_t> offsets;
                FragEntryValues(reinterpret_cast<const FragEntryList*>(uintptr_t(moov->sampleOffsets)), offsets);
                if (offsets.empty() || offsets.back() == 0)
                    continue;
                const uint64_t size = offsets.back();
                InsertRebuiltVideo(findFile, FT_MOV, {{e.sector, CeilSector(size)}}, size, moov->creationTime,
                                   MakeVideoFileName(e.sector, moov->creationTime, scan->options));
            } else if (e.kind < kFirstNonFileKind && IsPhotoType(e.kind) && e.value != 0) {
                AddFoundFile(findFile, e.sector, e.value, e.kind,
                             reinterpret_cast<const FoundFileMeta*>(uintptr_t(e.detail)), false);
            }
        }
    });
}

void ScanMovFragBlock(const ReadRingBlock& block, DeepScanProgress& progress, bool live)
{
    const uint8_t* d = block.data;
    const uint64_t L = block.firstLba;
    std::vector<SectorInfo> entries, lists;
    std::vector<uint32_t> boxSizes, len2, startCodes, nalLengths;
    const ScanSnapshotPtr scan = CurrentScan();
    const kv::EngineOptions& options = scan->options;
    const bool sizes20 = options.videoSample20, value2 = options.videoSample02, codes01 = options.videoSample01;
    if (options.videoSampleSize)
        QueueMdatRunTag(L, lists);
    for (uint32_t i = 0; i <= kBlockBytes - 4; ++i) {
        if (i % 512 == 0)
            FindPhotoTags(block, i, entries);
        const uint32_t v = Be32(d + i);
        if (v == 0)
            continue;
        if (i + 8 <= kBlockBytes)
            FindQtAtomTags(block, i, entries, progress);
        auto add = [i](std::vector<uint32_t>& list) {
            if (list.size() <= kMaxBlockOffsets)
                list.push_back(i);
        };
        if (sizes20 && i % 4 == 0 && (v == 32 || v == 36 || v == 40))
            add(boxSizes);
        if (value2 && v == 2)
            add(len2);
        if (codes01 && (v >> 8) == 1)
            add(startCodes);
        if (v >= 16 && v < 0x200000 && i + 6 <= kBlockBytes && IsNalHeader(d[i + 4], d[i + 5]))
            add(nalLengths);
    }
    AddOffsetList(lists, VIDEO_NAL_LEN_OFFSETS, L, nalLengths);
    AddOffsetList(lists, VIDEO_BOX_SIZE_OFFSETS, L, boxSizes);
    AddOffsetList(lists, VIDEO_LEN2_OFFSETS, L, len2);
    AddOffsetList(lists, VIDEO_START_CODE_OFFSETS, L, startCodes);
    // The lists sit at the block's first sector: in front, so the block's
    // entries stay in sector order.
    entries.insert(entries.begin(), lists.begin(), lists.end());
    if (live)
        AddBlockPhotoFiles(entries);
    const uint64_t k = L / kBlockSectors;
    SetBlockSectorInfo(entries, k);
    // After the block's entries are stored: an item of this block that the
    // block itself completes (the scanned region ends in it) lands on them.
    if (PrunePendingTags(L))
        FeedExtentWindow(d, L);
    if (k < g_ScanRun.blockStateCount)
        SetBlockState(k, BLOCK_DONE);
    progress.doneSectors += kBlockSectors;
    PublishProgress(progress);
}

PartInfo MakeVideoResultVolume()
{
    return MakeFoundFilesVolume(GetLangText(u"VideoFile"), CurrentScan()->source.devicePath);
}

bool InsertRebuiltVideo(PartInfo& result, int type, const std::vector<VideoExtent>& extents, uint64_t size,
                        uint32_t time, const WString& name, int32_t firstOffset)
{
    EnsureTypeFolder(result, type);
    FileNode node{};
    node.parentId = uint32_t(type);
    node.type = uint8_t(type);
    node.flags = NODE_IN_USE | NODE_OWN_RUNS;
    node.runInfo = uint32_t(extents.size());
    node.dataStart = extents.front().start;
    node.size = size;
    node.createTime = node.modifyTime = time;
    node.filesBelow = firstOffset;
    auto* frag = static_cast<uint8_t*>(AllocMem(extents.size() * 16, kMemTagScanDetail));
    std::string trace = "FileFrag(LBA,Size): ";
    for (size_t i = 0; i < extents.size(); ++i) {
        std::memcpy(frag + i * 16, &extents[i].start, 8);
        std::memcpy(frag + i * 16 + 8, &extents[i].count, 8);
        char buf[48];
        std::snprintf(buf, sizeof buf, "[0x%llx,0x%llx]", (unsigned long long)extents[i].start,
                      (unsigned long long)extents[i].count);
        trace += buf;
    }
    ::TraceText(kv::W(trace));
    node.fragments = frag;
    node.SetName(name);
    if (result.InsertNode(node, 1))
        return true;
    FreeMem(node.name);
    FreeMem(frag);
    return false;
}

bool MatchSampleOffsets(const std::vector<uint64_t>& q, const std::vector<uint64_t>& Y, std::vector<uint64_t>& s)
{
    uint64_t looks = kMaxMatchLooks;
    return MatchSamples(q, CandidateList(Y), s, looks);
}

bool ExtendMatchEnds(const std::vector<uint64_t>& q, std::vector<uint64_t>& s)
{
    const size_t n = q.size();
    size_t f = n, l = 0, matched = 0;
    for (size_t i = 0; i < n; ++i)
        if (s[i]) {
            f = std::min(f, i);
            l = i;
            ++matched;
        }
    if (matched == 0 || matched < n / 4 || f > 50)
        return false;
    // Modulo 2^64, like every position of a run lower on the device than
    // its file offsets.
    for (size_t i = 0; i < f; ++i)
        s[i] = s[f] + q[i] - q[f];
    for (size_t i = l + 1; i < n; ++i)
        s[i] = s[l] + q[i] - q[l];
    return true;
}

WString MakeVideoFileName(uint64_t firstSector, uint32_t t, const kv::EngineOptions& options)
{
    const kv::DateTimeFields f = kv::UnpackDateTime(t);
    const size_t mp4 = options.localName.find(u"MP4");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u_%02u%02u_%X.%s", f.year, f.month, f.day, f.hour, f.minute,
                  unsigned(firstSector & 0xFFFF), mp4 != WString::npos && mp4 > 0 ? "mp4" : "mov");
    return kv::W(buf);
}

namespace {

// The ftyp and mdat records by what the search for a clip's pair asks
// them, so that each clip's search costs a few lookups, not a walk over
// every record (a card may hold as many ftyps and mdats as moovs).
class PairIndex {
public:
    PairIndex(const std::vector<SectorInfo>& ftyps, const std::vector<SectorInfo>& mdats)
        : m_ftyps(ftyps), m_mdats(mdats)
    {
        for (uint32_t f = 0; f < ftyps.size(); ++f)
            m_ftypBySector.push_back({uint64_t(ftyps[f].sector), f});
        std::sort(m_ftypBySector.begin(), m_ftypBySector.end());
        for (uint32_t k = 0; k < mdats.size(); ++k) {
            const MdatRecord r = Mdat(k);
            m_mdatBySector.push_back({uint64_t(mdats[k].sector), k});
            m_mdatByPosition.push_back({uint64_t{r.position}, k});
            m_rising = m_rising && (k == 0 || Mdat(k - 1).position < r.position);
            size_t last = 0;
            if (LastFtypIn(mdats[k].sector, last))
                m_bySize.push_back({r.size, k, uint32_t(last)});
        }
        std::sort(m_mdatBySector.begin(), m_mdatBySector.end());
        std::sort(m_mdatByPosition.begin(), m_mdatByPosition.end());
        std::sort(m_bySize.begin(), m_bySize.end());
    }

    MdatRecord Mdat(size_t k) const { return *VideoDetail<MdatRecord>(m_mdats[k]); }

    // The ftyp and mdat of a clip whose first sample lies at b (file offset
    // a); the first rule that applies decides.
    bool Find(const MoovEntry& m, uint64_t a, uint64_t b, int32_t product, size_t& ftypIndex, size_t& mdatIndex) const
    {
        // The moov right after the ftyp.
        for (auto it = FirstIn(m_ftypBySector, m.entry.sector);
             it != m_ftypBySector.end() && it->first == m.entry.sector; ++it) {
            const size_t f = it->second;
            if (m_ftyps[f].value != m.record.position % 512)
                continue;
            ftypIndex = f;
            if (b < a)
                return false;
            const uint64_t want = (b - a) + m_ftyps[f].value + m.record.atomSize;
            const auto at = FirstIn(m_mdatByPosition, want);
            if (at != m_mdatByPosition.end() && at->first == want) {
                mdatIndex = at->second;
                return true;
            }
            return product % 100 == 16 && LastMdatBelow(b, mdatIndex);
        }
        // The mdat right after the ftyp.
        if (b >= a) {
            const uint64_t startLba = (b - a) / 512;
            const auto k = FirstIn(m_mdatBySector, startLba);
            const auto f = FirstIn(m_ftypBySector, startLba);
            if (k != m_mdatBySector.end() && k->first == startLba && f != m_ftypBySector.end() &&
                f->first == startLba) {
                ftypIndex = f->second;
                mdatIndex = k->second;
                return true;
            }
        }
        // The closest mdat that shares its sector with an ftyp: the smallest
        // excess over the last sample's offset, the first on equal excess.
        const uint64_t l = m.q.back();
        if (l == UINT64_MAX)
            return false;
        const auto it = std::lower_bound(m_bySize.begin(), m_bySize.end(), SizeEntry{l + 1, 0, 0});
        if (it == m_bySize.end() || it->size - l >= 0x1000000)
            return false;
        mdatIndex = it->mdat;
        ftypIndex = it->lastFtyp;
        return true;
    }

private:
    using Keyed = std::pair<uint64_t, uint32_t>; // (key, record index)
    struct SizeEntry {
        uint64_t size;
        uint32_t mdat, lastFtyp;
        bool operator<(const SizeEntry& o) const { return size != o.size ? size < o.size : mdat < o.mdat; }
    };

    static std::vector<Keyed>::const_iterator FirstIn(const std::vector<Keyed>& v, uint64_t key)
    {
        return std::lower_bound(v.begin(), v.end(), Keyed{key, 0});
    }
    bool LastFtypIn(uint64_t sector, size_t& f) const
    {
        auto it = std::upper_bound(m_ftypBySector.begin(), m_ftypBySector.end(), Keyed{sector, UINT32_MAX});
        if (it == m_ftypBySector.begin() || (it - 1)->first != sector)
            return false;
        f = (it - 1)->second;
        return true;
    }
    // The last mdat (in store order) that lies below b by less than 1 MiB.
    bool LastMdatBelow(uint64_t b, size_t& mdatIndex) const
    {
        if (m_rising) {
            // In store order they rise: the last below b is the highest.
            auto it = FirstIn(m_mdatByPosition, b);
            if (it == m_mdatByPosition.begin() || b - (it - 1)->first >= 0x100000)
                return false;
            mdatIndex = (it - 1)->second;
            return true;
        }
        bool found = false;
        for (size_t k = 0; k < m_mdats.size(); ++k)
            if (Mdat(k).position < b && b - Mdat(k).position < 0x100000) {
                mdatIndex = k;
                found = true;
            }
        return found;
    }

    const std::vector<SectorInfo>& m_ftyps;
    const std::vector<SectorInfo>& m_mdats;
    std::vector<Keyed> m_ftypBySector, m_mdatBySector, m_mdatByPosition;
    std::vector<SizeEntry> m_bySize;
    bool m_rising = true;
};

// A moov joined with its last bytes, as the scan would have recorded it
// had it been whole.
bool MoovEntryOf(uint64_t position, const std::vector<uint8_t>& whole, MoovEntry& m, kv::qt::MoovInfo& info)
{
    if (!kv::qt::ParseMoov(whole, info))
        return false;
    m = MoovEntry{};
    m.entry.kind = VIDEO_MOOV;
    m.entry.subKind = EXTENT_COMPLETE;
    m.entry.sector = position / 512;
    m.record.position = position;
    m.record.atomSize = uint32_t(whole.size());
    m.record.creationTime = info.creationTime ? TimeToPackedDateTime(kv::qt::CreationTimeToUnix(info.creationTime)) : 0;
    m.record.durationSeconds = info.durationSeconds;
    m.q.assign(info.sampleOffsets.begin(), info.sampleOffsets.end());
    return true;
}

// Lays out the clip of a moov cut by a break inside it, from the moov joined
// with its last bytes where the clips laid out leave off (its tables whole
// again). Only a clip whose moov ends its file can take those bytes as its
// last run; another is dropped when `dropOthers`, else kept as laid out.
// Null when the moov could not be joined or its clip not laid out.
template <class Lay>
VideoClipLayout* LayJoinedMoov(kv::SectorSource& device, uint64_t lba, const std::vector<VideoClipLayout>& layouts,
                               Lay& lay, bool dropOthers, MoovTailBudget& budget)
{
    uint64_t position = 0;
    std::vector<uint8_t> whole;
    MoovEntry m;
    kv::qt::MoovInfo info;
    if (!JoinCutMoov(device, lba, layouts, position, whole, &budget) || !MoovEntryOf(position, whole, m, info))
        return nullptr;
    VideoClipLayout* clip = lay(m);
    if (!clip)
        return nullptr;
    if (clip->cutMoov.empty()) {
        if (dropOthers) {
            clip->runs.clear();
            budget.open.reset();
        }
        return clip;
    }
    clip->sampleSizes = std::move(info.sampleSizes);
    return clip;
}

} // namespace

uint32_t MatchMoovMdat(PartInfo& result, kv::SectorSource* card)
{
    std::vector<SectorInfo> records;
    CopySectorInfoToList(records, 1);
    std::vector<SectorInfo> ftyps, mdats;
    std::vector<MoovEntry> moovs;
    for (const SectorInfo& e : records) {
        if (e.kind == VIDEO_FTYP)
            ftyps.push_back(e);
        else if (e.kind == VIDEO_MDAT && e.detail)
            mdats.push_back(e);
        else if (e.kind == VIDEO_MOOV && e.subKind == EXTENT_COMPLETE && e.detail) {
            MoovEntry m;
            m.entry = e;
            m.record = *VideoDetail<MoovRecord>(e);
            FragEntryValues(reinterpret_cast<const FragEntryList*>(uintptr_t(m.record.sampleOffsets)), m.q);
            if (!m.q.empty())
                moovs.push_back(std::move(m));
        }
    }
    // Length-prefixed NAL units first: they are where H.264/H.265 samples
    // begin; then the patterns of particular cameras.
    std::vector<CandidateList> lists;
    uint64_t candidates = 0;
    for (int kind : {VIDEO_NAL_LEN_OFFSETS, VIDEO_MDAT_RUN, VIDEO_START_CODE_OFFSETS, VIDEO_LEN2_OFFSETS,
                     VIDEO_BOX_SIZE_OFFSETS}) {
        lists.emplace_back(CollectFragPositions(records, kind));
        candidates += lists.back().Live();
    }
    if (candidates == 0)
        return 0;
    uint64_t looks = std::max(kMinRebuildLooks, candidates * kLooksPerCandidate);
    const PairIndex pairs(ftyps, mdats);
    std::stable_sort(moovs.begin(), moovs.end(),
                     [](const MoovEntry& a, const MoovEntry& b) { return a.q.back() < b.q.back(); });
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& source = scan->source;
    // What the steps below read of the card again (each moov where it was
    // found, samples at the joins, the last bytes of cut moovs) stays within
    // a multiple of the card, however its pieces overlap.
    std::optional<BudgetedSectorSource> budgeted;
    if (card)
        budgeted.emplace(*card, kRebuildReadsPerCardSector * (card->LastSector() + 1));
    kv::SectorSource* device = budgeted ? &*budgeted : nullptr;
    MoovTailBudget tails;
    // Where one fragment ends and the next begins is chosen for all clips
    // together: on a card written in turn, one clip's fragment ends where
    // another's begins.
    std::vector<VideoClipLayout> layouts;
    std::vector<uint32_t> times;
    auto lay = [&](const MoovEntry& m, const std::vector<uint8_t>* moovBytes = nullptr) -> VideoClipLayout* {
        const std::vector<uint64_t>& q = m.q;
        const size_t n = q.size();
        std::vector<uint64_t> s, matched;
        CandidateList* used = nullptr;
        for (CandidateList& list : lists) {
            if (list.Live() < n / 2 || !MatchSamples(q, list, s, looks))
                continue;
            matched = s;
            if (ExtendMatchEnds(q, s)) {
                used = &list;
                break;
            }
        }
        if (!used)
            return nullptr;
        size_t f = 0, k = 0;
        const bool found = pairs.Find(m, q[0], s[0], scan->options.productCode, f, k);
        if (found) {
            const uint64_t fileStart = ftyps[f].sector * 512;
            const MdatRecord md = pairs.Mdat(k);
            // A moov after the mdat: its own place tells where the tail of
            // the file went.
            std::optional<uint64_t> tailBase;
            if (md.position >= fileStart && md.position / 512 == ftyps[f].sector)
                tailBase = m.record.position - (md.position - fileStart + md.size);
            FillSampleGaps(q, matched, *used, fileStart, tailBase, s, looks);
        }
        // The positions this clip took cannot begin another clip's samples.
        std::vector<uint64_t> taken = s;
        std::sort(taken.begin(), taken.end());
        taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
        used->Strike(taken);
        VideoClipLayout layout;
        if (!found || !PlanVideoRuns(ftyps[f].sector, ftyps[f].value, m.record, m.entry.sector, pairs.Mdat(k), q, s,
                                     device, layout, moovBytes))
            return nullptr;
        layouts.push_back(std::move(layout));
        tails.open.reset();
        const uint32_t created = m.record.creationTime; // a packed field: copied, never bound
        times.push_back(created);
        return &layouts.back();
    };
    ProgressInfo info{};
    info.phase = PHASE_VIDEO_REBUILD;
    info.counts.total = uint32_t(moovs.size());
    // Clips whose moov a break cut are laid out once the others are: their
    // moov's last bytes lie where those leave off. Each moov is read once
    // for both: whether it holds together, and the sizes of its samples.
    std::vector<const MoovEntry*> cut;
    std::vector<uint8_t> moovBytes;
    for (size_t i = 0; i < moovs.size(); ++i) {
        info.counts.done = uint32_t(i);
        ::PostProgress(info);
        if (!device) {
            lay(moovs[i]);
            continue;
        }
        if (MoovHoldsWhereFound(*device, moovs[i].record, moovBytes))
            lay(moovs[i], &moovBytes);
        else
            cut.push_back(&moovs[i]);
    }
    moovBytes = {};
    ResolveVideoJoins(layouts, device);
    if (device) {
        const size_t before = layouts.size();
        for (const MoovEntry* m : cut)
            if (!LayJoinedMoov(*device, m->entry.sector, layouts, lay, false, tails))
                lay(*m); // as the scan parsed it
        // Moovs the scan could not parse at all.
        std::vector<uint64_t> lbas;
        for (const SectorInfo& e : records)
            if (e.kind == VIDEO_MOOV && e.subKind != EXTENT_COMPLETE)
                lbas.push_back(uint64_t{e.sector});
        std::sort(lbas.begin(), lbas.end());
        lbas.erase(std::unique(lbas.begin(), lbas.end()), lbas.end());
        for (uint64_t lba : lbas)
            LayJoinedMoov(*device, lba, layouts, lay, true, tails);
        if (layouts.size() > before)
            ResolveVideoJoins(layouts, device);
    }
    for (size_t i = 0; i < layouts.size(); ++i) {
        const std::vector<VideoExtent> extents = VideoLayoutExtents(layouts[i], source.deviceSectors);
        if (extents.empty())
            continue;
        InsertRebuiltVideo(result, FT_MOV, extents, layouts[i].fileBytes, times[i],
                           MakeVideoFileName(extents.front().start, times[i], scan->options));
    }
    return result.CountLiveNodes();
}

namespace {

void AddFoundPhotoFiles(PartInfo& result)
{
    std::vector<SectorInfo> records;
    CopySectorInfoToList(records, 1);
    for (const SectorInfo& e : records)
        if (e.kind < kFirstNonFileKind && IsPhotoType(e.kind) && e.subKind != EXTENT_INVALID &&
            e.subKind != EXTENT_NEED_DATA && e.value != 0)
            AddFoundFile(result, e.sector, e.value, e.kind, reinterpret_cast<const FoundFileMeta*>(uintptr_t(e.detail)),
                         e.subKind == EXTENT_TRUNCATED);
}

} // namespace

bool HandFoundMovInfo(PartInfoList& out)
{
    ::PostProgressMessage(GetLangText(u"ReassemVideo"), GetLangText(u"HandFoundInfo"), WString());
    PartInfo result = MakeVideoResultVolume();
    {
        DevHandle handle;
        std::optional<kv::DevSectorSource> device;
        if (CurrentScan()->source.OpenDevice(handle))
            device.emplace(handle);
        MatchMoovMdat(result, device ? &*device : nullptr);
        handle.Close();
    }
    AddFoundPhotoFiles(result);
    PruneTypeFolders(result);
    if (result.CountLiveNodes() == 0)
        return false;
    out.push_back(result);
    return true;
}

ExtentReadResult ReadMoovExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    ExtentReadResult r;
    const kv::ByteSpan head = item.ViewWindowBytes(w, window, b, 8, r);
    if (r != EXTENT_READ_OK)
        return r == EXTENT_NEED_DATA ? EXTENT_NEED_DATA : EXTENT_INVALID;
    const uint32_t size = kv::ReadBe32(head, 0);
    if (size < 8 || size >= kv::qt::kMaxMoovBytes)
        return EXTENT_INVALID;
    const kv::ByteSpan atom = item.ViewWindowBytes(w, window, b, size, r);
    if (r != EXTENT_READ_OK)
        return r == EXTENT_NEED_DATA ? EXTENT_NEED_DATA : EXTENT_INVALID;
    if (atom.size() < size)
        return EXTENT_INVALID; // cut by the region's end
    kv::qt::MoovInfo info;
    if (!kv::qt::ParseMoov(atom, info))
        return EXTENT_INVALID;
    MoovRecord rec;
    rec.position = item.start * 512 + item.cursor;
    rec.atomSize = size;
    rec.creationTime = info.creationTime ? TimeToPackedDateTime(kv::qt::CreationTimeToUnix(info.creationTime)) : 0;
    rec.durationSeconds = info.durationSeconds;
    rec.sampleOffsets =
        reinterpret_cast<uintptr_t>(AppendFragEntry(nullptr, ToCountedU32Array(info.sampleOffsets, 5)));
    item.detail = NewVideoDetail(rec);
    item.size = size;
    return EXTENT_COMPLETE;
}

void RegisterVideoExtentReaders()
{
    RegisterExtentReader(VIDEO_MOOV, &ReadMoovExtent);
    RegisterExtentReader(VIDEO_MDAT_RUN, &ReadMdatRunExtent);
    RegisterExtentReader(VIDEO_MTS_FRAG, &ReadMtsExtent);
}
