// Small pieces the FAT and exFAT parsers share: little-endian reads from
// byte spans, the ParseFileSys gate, the code page of
// 8-bit names and the count of found nodes that the scan shows as progress.
#pragma once

#include <atomic>
#include <cstdint>

#include "Base/RunState.h"

namespace kv {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// The brand setting ParseFileSys is exactly "1".
bool FileSysParsingEnabled();

// Takes the base setting CodePage (an iconv name such as "CP437" or "CP936")
// into kv::SetLegacyCodePage when it is set; the default stays CP437.
void ApplyCodePageSetting();

// Found nodes are counted by kind for the scan's progress. The scan sits
// above the parsers and installs its counter (CountFoundNodeKind) here; no
// counter, no count.
using FoundNodeCounter = void (*)(uint16_t nodeFlags);
void SetFoundNodeCounter(FoundNodeCounter counter);
FoundNodeCounter GetFoundNodeCounter();
void CountFoundNode(uint16_t nodeFlags);

} // namespace kv

#include <iterator>
#include <map>

namespace kv {

// The clusters a chain walk has passed, as intervals: a revisit ends the walk
// (a cyclic chain), at a cost per step of one lookup whatever the file's size.
class ClusterIntervalSet {
public:
    bool Contains(uint64_t c) const
    {
        auto it = m_runs.upper_bound(c);
        if (it == m_runs.begin())
            return false;
        --it;
        return c < it->second;
    }
    // Adds c, which the caller has checked is not in the set.
    void Add(uint64_t c)
    {
        if (m_last != m_runs.end() && m_last->second == c) {
            // The interval after it may start at c + 1; they stay separate.
            ++m_last->second;
            return;
        }
        m_last = m_runs.emplace(c, c + 1).first;
    }

private:
    std::map<uint64_t, uint64_t> m_runs; // first -> one past the last
    std::map<uint64_t, uint64_t>::iterator m_last = m_runs.end();
};

} // namespace kv
