/*
 * Keeps a std::map from each range's first sector to its exclusive end, with ranges that neither
 * overlap nor touch. Add merges with neighbours and Subtract splits, so every lookup finds at most
 * one candidate range through upper_bound.
 */
#include "Base/SectorRange.h"

#include <iterator>

namespace kv {

void SectorRangeSet::Add(SectorRange r)
{
    if (r.Empty())
        return;
    const uint64_t first = r.first;
    uint64_t end = r.End();
    // next is the first range starting after r; the one before it, if any, is the only one that
    // can already cover r's start.
    auto next = m_ranges.upper_bound(first);
    if (next != m_ranges.begin()) {
        auto prev = std::prev(next);
        // >= joins touching ranges too: with {[10,20)}, adding [20,25) grows the range to [10,25).
        if (prev->second >= first) {
            // r overlaps or continues the range before it: grow that one in
            // place (a walk that adds one cluster after another costs no
            // allocation) and take in the ranges it now reaches.
            if (end <= prev->second)
                return;
            prev->second = end;
            while (next != m_ranges.end() && next->first <= prev->second) {
                prev->second = std::max(prev->second, next->second);
                next = m_ranges.erase(next);
            }
            return;
        }
    }
    // r starts a new range; every following range starting at or before r's end is absorbed, and
    // its end kept if it reaches further.
    while (next != m_ranges.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = m_ranges.erase(next);
    }
    m_ranges.emplace_hint(next, first, end);
}

void SectorRangeSet::Subtract(SectorRange r)
{
    if (r.Empty() || m_ranges.empty())
        return;
    const uint64_t first = r.first, end = r.End();
    auto it = m_ranges.upper_bound(first);
    // Steps back when the range before the cut's start reaches into the cut.
    if (it != m_ranges.begin() && std::prev(it)->second > first)
        it = std::prev(it);
    while (it != m_ranges.end() && it->first < end) {
        const uint64_t s = it->first, e = it->second;
        it = m_ranges.erase(it);
        // The parts of a removed range outside the cut go back: {[10,30)} minus [15,20) leaves
        // [10,15) and [20,30).
        if (s < first)
            m_ranges.emplace_hint(it, s, first);
        if (e > end)
            it = m_ranges.emplace_hint(it, end, e);
    }
}

bool SectorRangeSet::Contains(uint64_t sector) const
{
    auto it = m_ranges.upper_bound(sector);
    if (it == m_ranges.begin())
        return false;
    return sector < std::prev(it)->second;
}

bool SectorRangeSet::Contains(SectorRange r) const
{
    if (r.Empty())
        return true;
    auto it = m_ranges.upper_bound(r.first);
    if (it == m_ranges.begin())
        return false;
    --it;
    // Since ranges never touch, all of r must lie inside the single range that holds its first
    // sector.
    return r.first < it->second && r.End() <= it->second;
}

bool SectorRangeSet::Overlaps(SectorRange r) const
{
    if (r.Empty())
        return false;
    auto it = m_ranges.upper_bound(r.first);
    if (it != m_ranges.begin() && std::prev(it)->second > r.first)
        return true;
    return it != m_ranges.end() && it->first < r.End();
}

SectorRange SectorRangeSet::FirstHeldIn(SectorRange r) const
{
    const uint64_t end = r.End();
    auto it = m_ranges.upper_bound(r.first);
    if (it != m_ranges.begin() && std::prev(it)->second > r.first)
        --it;
    if (r.Empty() || it == m_ranges.end() || it->first >= end)
        return SectorRange{end, 0};
    return SectorRange::FromEnd(std::max(it->first, r.first), std::min(it->second, end));
}

std::vector<SectorRange> SectorRangeSet::Ranges() const
{
    std::vector<SectorRange> out;
    out.reserve(m_ranges.size());
    for (const auto& [first, end] : m_ranges)
        out.push_back(SectorRange::FromEnd(first, end));
    return out;
}

std::vector<SectorRange> SectorRangeSet::Gaps(SectorRange within) const
{
    std::vector<SectorRange> out;
    uint64_t cursor = within.first;
    const uint64_t end = within.End();
    auto it = m_ranges.upper_bound(cursor);
    // Starts at the range holding or preceding the cursor, so a range covering within.first moves
    // the cursor past it.
    if (it != m_ranges.begin())
        --it;
    // Example: within [0,100) with {[10,20),[50,60)} gives [0,10), [20,50) and [60,100).
    for (; it != m_ranges.end() && it->first < end; ++it) {
        if (it->first > cursor)
            out.push_back(SectorRange::FromEnd(cursor, it->first));
        cursor = std::max(cursor, it->second);
    }
    if (cursor < end)
        out.push_back(SectorRange::FromEnd(cursor, end));
    return out;
}

} // namespace kv
