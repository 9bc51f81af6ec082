#include "device/CompressedData.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "device/DevHandle.h"

namespace kv {
namespace {

constexpr int kReaderSlots = 32;
std::atomic<CompressedLayoutReader> g_layoutReaders[kReaderSlots];

// Units looked ahead for neighbours to read with the one asked for; holes
// between them cost nothing to read, but the look must end somewhere.
constexpr uint64_t kMaxLookAhead = 256;

bool IsHoleSector(uint64_t sector)
{
    return sector > kZeroReadFirstSector;
}

// Appends [first, first + count) to ranges, joined to the last one when they
// touch.
void AppendRange(std::vector<SectorRange>& ranges, uint64_t first, uint64_t count)
{
    if (!ranges.empty() && ranges.back().End() == first)
        ranges.back().count += count;
    else
        ranges.push_back(SectorRange{first, count});
}

uint64_t Overlap(const std::vector<SectorRange>& a, const SectorRange& r)
{
    uint64_t n = 0;
    for (const SectorRange& x : a)
        n += x.Intersect(r).count;
    return n;
}

} // namespace

void RegisterCompressedLayoutReader(int fileSys, CompressedLayoutReader reader)
{
    if (fileSys >= 0 && fileSys < kReaderSlots)
        g_layoutReaders[fileSys].store(reader);
}

CompressedLayoutReader GetCompressedLayoutReader(int fileSys)
{
    return fileSys >= 0 && fileSys < kReaderSlots ? g_layoutReaders[fileSys].load() : nullptr;
}

int GetNodeCompressedLayout(const PartInfo& part, uint32_t id, CompressedLayout& out)
{
    out.runs.clear();
    const FileNode* node = part.GetNode(id, 0);
    if (!node || !(node->flags & NODE_NTFS_COMPRESSED))
        return 0;
    const CompressedLayoutReader reader = GetCompressedLayoutReader(part.fileSystem);
    return reader && reader(part, *node, out) && !out.runs.empty() ? 1 : 0;
}

bool CompressedReader::Open(const CompressedLayout& layout, uint64_t fileSize)
{
    m_map.clear();
    m_clusters = m_units = 0;
    m_windowCount = 0;
    m_size = fileSize;
    m_clusterSectors = layout.clusterSectors;
    m_unitClusters = layout.unitClusters;
    m_expand = layout.expand;
    const uint64_t unitSectors = uint64_t(m_clusterSectors) * m_unitClusters;
    // A unit expands in 4 KiB pieces and is read in one window.
    if (!m_expand || unitSectors == 0 || unitSectors > kWindowSectors || unitSectors % 8 != 0)
        return false;
    m_unitBytes = uint32_t(unitSectors * kSectorBytes);
    for (const FileRun& r : layout.runs) {
        if (r.sectorCount % m_clusterSectors != 0)
            return false;
        const uint64_t clusters = r.sectorCount / m_clusterSectors;
        if (clusters == 0)
            continue;
        if (clusters > UINT64_MAX / 2 - m_clusters)
            return false; // a damaged run list claiming more clusters than any volume has
        m_map.push_back(Piece{m_clusters, clusters, r.startSector, IsHoleSector(r.startSector)});
        m_clusters += clusters;
    }
    m_units = fileSize / m_unitBytes + (fileSize % m_unitBytes != 0);
    m_packed.resize(m_unitBytes);
    return true;
}

UnitStatus CompressedReader::Place(uint64_t u, std::vector<SectorRange>& out, uint32_t& allocated)
{
    out.clear();
    allocated = 0;
    const uint64_t v0 = u * m_unitClusters;
    if (v0 >= m_clusters)
        return UnitStatus::PastRuns;
    // Clusters past the runs' end within the unit are a hole, as NTFS leaves
    // the tail of a compressed unit.
    const uint64_t vEnd = std::min(v0 + m_unitClusters, m_clusters);
    auto it = std::upper_bound(m_map.begin(), m_map.end(), v0, [](uint64_t v, const Piece& p) { return v < p.vcn; });
    --it; // the map starts at vcn 0, and v0 lies below its end
    bool sawHole = false;
    for (uint64_t v = v0; v < vEnd; ++it) {
        const uint64_t n = std::min(it->vcn + it->clusters, vEnd) - v;
        if (it->hole) {
            sawHole = true;
        } else {
            if (sawHole) {
                m_why = "its clusters follow a hole within the unit";
                return UnitStatus::Unlocated;
            }
            AppendRange(out, it->sector + (v - it->vcn) * m_clusterSectors, n * m_clusterSectors);
            allocated += uint32_t(n);
        }
        v += n;
    }
    return allocated ? UnitStatus::Ok : UnitStatus::Hole;
}

bool CompressedReader::InWindow(const std::vector<SectorRange>& pieces) const
{
    return pieces.size() == 1 && SectorRange{m_windowFirst, m_windowCount}.Contains(pieces[0]);
}

void CompressedReader::FillWindow(uint64_t u, UnitSectorReader& src, uint64_t lastWanted)
{
    const uint64_t first = m_pieces[0].first;
    uint64_t count = m_pieces[0].count;
    const uint64_t last = std::min({lastWanted, m_units - 1, u + kMaxLookAhead});
    const uint64_t deviceEnd = src.LastSector() + 1;
    for (uint64_t w = u + 1; w <= last; ++w) {
        uint32_t allocated = 0;
        const UnitStatus st = Place(w, m_next, allocated);
        if (st == UnitStatus::Hole)
            continue;
        if (st != UnitStatus::Ok || m_next.size() != 1 || m_next[0].first != first + count ||
            count + m_next[0].count > kWindowSectors || m_next[0].End() > deviceEnd)
            break;
        count += m_next[0].count;
    }
    m_why = nullptr; // a neighbour's trouble is its own
    // The window only grows: no allocation, and no clearing, per unit.
    if (m_window.size() < size_t(count) * kSectorBytes)
        m_window.resize(size_t(count) * kSectorBytes);
    m_windowUnread.clear();
    if (!src.Read(first, uint32_t(count), m_window.data(), m_windowUnread) && m_windowUnread.empty())
        m_windowUnread.push_back(SectorRange{first, count});
    m_windowFirst = first;
    m_windowCount = count;
}

UnitStatus CompressedReader::ReadUnit(uint64_t u, UnitSectorReader& src, std::span<uint8_t> out, uint64_t lastWanted)
{
    m_why = nullptr;
    m_unitUnread = m_unitSectors = m_unitGood = 0;
    uint32_t allocated = 0;
    const UnitStatus placed = u < m_units ? Place(u, m_pieces, allocated) : UnitStatus::PastRuns;
    if (placed != UnitStatus::Ok) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        return placed;
    }
    const uint64_t deviceEnd = src.LastSector() + 1;
    for (const SectorRange& p : m_pieces)
        if (p.End() > deviceEnd) {
            std::fill(out.begin(), out.end(), uint8_t{0});
            m_why = "its clusters lie past the end of the device";
            return UnitStatus::Unlocated;
        }
    m_unitSectors = allocated * m_clusterSectors;
    const size_t packedBytes = size_t(m_unitSectors) * kSectorBytes;
    std::span<const uint8_t> packed;
    if (m_pieces.size() == 1) {
        if (!InWindow(m_pieces))
            FillWindow(u, src, lastWanted);
        packed = std::span<const uint8_t>(m_window).subspan(size_t(m_pieces[0].first - m_windowFirst) * kSectorBytes,
                                                             packedBytes);
        m_unitUnread = uint32_t(Overlap(m_windowUnread, m_pieces[0]));
    } else {
        // Clusters of one unit apart from each other: each piece on its own.
        size_t at = 0;
        for (const SectorRange& p : m_pieces) {
            m_unread.clear();
            if (!src.Read(p.first, uint32_t(p.count), m_packed.data() + at, m_unread))
                m_unitUnread += uint32_t(m_unread.empty() ? p.count : Overlap(m_unread, p));
            at += size_t(p.count) * kSectorBytes;
        }
        packed = std::span<const uint8_t>(m_packed.data(), packedBytes);
    }
    // What the unit must hold: all of it, or the file's tail in the last one.
    const uint64_t need = std::min<uint64_t>(m_unitBytes, m_size - u * m_unitBytes);
    size_t expanded = m_unitBytes;
    if (allocated == m_unitClusters) {
        std::memcpy(out.data(), packed.data(), std::min(out.size(), packed.size()));
    } else {
        m_why = m_expand(packed, out.first(m_unitBytes), expanded);
        // Data that end early (a chunk header zeroed, the rest of the unit
        // lost) read as zeros for what they no longer hold: damage, not the
        // file's zeros.
        if (!m_why && expanded < need)
            m_why = need < m_unitBytes ? "its data end before the file's end" : "its data end before the unit's end";
    }
    if (m_unitUnread != 0) {
        m_why = "some of its sectors could not be read";
        return UnitStatus::Unreadable;
    }
    m_unitGood = uint32_t(std::min<uint64_t>(expanded, need));
    return m_why ? UnitStatus::Damaged : UnitStatus::Ok;
}

CompressedReader::RangeResult CompressedReader::ReadRange(UnitSectorReader& src, uint64_t offset,
                                                          std::span<uint8_t> out, const RunState* stop)
{
    RangeResult res;
    const uint64_t end = offset < m_size ? std::min<uint64_t>(m_size, offset + out.size()) : offset;
    bool whole = true;
    const auto notWhole = [&](uint64_t at, const char* why) {
        if (!whole)
            return;
        whole = false;
        res.goodBytes = at - offset;
        res.why = why;
    };
    const uint64_t ub = m_unitBytes;
    uint64_t u = end > offset ? offset / ub : m_units;
    const uint64_t lastUnit = end > offset ? (end - 1) / ub : 0;
    uint64_t done = offset; // the range is placed up to here
    for (; u <= lastUnit && u < m_units; ++u) {
        if (IsStopRequested(stop)) {
            res.stopped = true;
            notWhole(done, "stopped");
            break;
        }
        const uint64_t start = u * ub;
        const uint64_t lo = std::max(start, offset);
        const uint64_t hi = std::min(start + ub, end);
        // A unit that the range holds whole expands in place.
        const bool direct = start >= offset && start + ub <= offset + out.size();
        if (!direct)
            m_scratch.resize(ub);
        const std::span<uint8_t> target = direct ? out.subspan(size_t(start - offset), size_t(ub))
                                                 : std::span<uint8_t>(m_scratch.data(), size_t(ub));
        const UnitStatus st = ReadUnit(u, src, target, lastUnit);
        if (!direct)
            std::memcpy(out.data() + (lo - offset), m_scratch.data() + (lo - start), size_t(hi - lo));
        res.unreadSectors += m_unitUnread;
        if (st == UnitStatus::PastRuns) {
            res.shortRuns = true;
            notWhole(lo, "its data end before its size");
            break;
        }
        if (st == UnitStatus::Damaged || st == UnitStatus::Unlocated)
            res.damaged = true;
        // What a damaged unit expanded is the file's, and shown as such.
        if (st != UnitStatus::Ok && st != UnitStatus::Hole)
            notWhole(std::clamp(start + m_unitGood, lo, hi), m_why);
        done = hi;
    }
    // Past what was placed (a stop, the runs' end) and past the file's size.
    std::fill(out.begin() + ptrdiff_t(done - offset), out.end(), uint8_t{0});
    res.bytes = end - offset;
    if (whole)
        res.goodBytes = res.bytes;
    return res;
}

} // namespace kv
