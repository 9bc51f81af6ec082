// Sector ranges and sorted sets of them. Ranges come from disks and tables
// that may hold anything, so every end is computed without wrapping: a range
// whose last sector would lie past 2^64 - 1 ends at 2^64 - 1 (End() saturates),
// which only ever leaves the top sector of the address space out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace kv {

struct SectorRange {
    uint64_t first = 0;
    uint64_t count = 0;

    // [first, end) as a range; empty when end <= first.
    static constexpr SectorRange FromEnd(uint64_t first, uint64_t end)
    {
        return SectorRange{first, end > first ? end - first : 0};
    }
    // [first, last], both inclusive, as tables state them; empty when last < first.
    static constexpr SectorRange FromLast(uint64_t first, uint64_t last)
    {
        return last < first ? SectorRange{first, 0} : FromEnd(first, last == UINT64_MAX ? last : last + 1);
    }

    constexpr bool Empty() const { return count == 0; }
    // One past the last sector, saturated.
    constexpr uint64_t End() const { return count > UINT64_MAX - first ? UINT64_MAX : first + count; }
    constexpr bool Contains(uint64_t sector) const { return sector >= first && sector - first < count; }
    // Whether other lies wholly inside (an empty range lies inside when its
    // start does, or at the end).
    constexpr bool Contains(const SectorRange& other) const
    {
        return other.first >= first && other.first <= End() && other.End() <= End();
    }
    constexpr bool Overlaps(const SectorRange& other) const
    {
        return !Empty() && !other.Empty() && first < other.End() && other.first < End();
    }
    // The sectors both hold; empty (at the later start) when they share none.
    constexpr SectorRange Intersect(const SectorRange& other) const
    {
        const uint64_t lo = std::max(first, other.first);
        return FromEnd(lo, std::min(End(), other.End()));
    }
    // Cut to end at limitEnd at the latest (a claimed size cut to what holds it).
    constexpr SectorRange Clamp(uint64_t limitEnd) const { return FromEnd(first, std::min(End(), limitEnd)); }

    constexpr bool operator==(const SectorRange&) const = default;
};

// A set of sectors kept as sorted ranges that neither overlap nor touch:
// adding joins neighbours, subtracting splits. Lookups cost one search
// whatever the number of ranges.
class SectorRangeSet {
public:
    void Add(SectorRange r);
    void Subtract(SectorRange r);
    void Clear() { m_ranges.clear(); }

    bool Empty() const { return m_ranges.empty(); }
    // The number of separate ranges.
    size_t RangeCount() const { return m_ranges.size(); }
    bool Contains(uint64_t sector) const;
    // Whether every sector of r is in the set (true for an empty r).
    bool Contains(SectorRange r) const;
    bool Overlaps(SectorRange r) const;
    // The first stretch of r that the set holds, cut to r; empty at r.End()
    // when the set holds none of r.
    SectorRange FirstHeldIn(SectorRange r) const;
    // The ranges in ascending order.
    std::vector<SectorRange> Ranges() const;
    // The parts of `within` that the set does not hold, in ascending order.
    std::vector<SectorRange> Gaps(SectorRange within) const;
    // One past the last sector held; 0 when empty.
    uint64_t End() const { return m_ranges.empty() ? 0 : m_ranges.rbegin()->second; }

private:
    std::map<uint64_t, uint64_t> m_ranges; // first -> end (exclusive, saturated)
};

} // namespace kv
