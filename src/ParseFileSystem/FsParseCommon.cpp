#include "ParseFileSystem/FsParseCommon.h"

#include <algorithm>

#include "Base/WorkMeter.h"

namespace kv {

namespace {
std::atomic<FoundNodeCounter> g_nodeCounter{nullptr};
}

void ParseFinds::Clear()
{
    std::lock_guard guard(lock);
    mftExtents.clear();
    ntfsIndexRunStarts.clear();
    fatDirSectors.clear();
    exfatDirSectors.clear();
}

void ParseFinds::MarkFatSector(uint64_t sector)
{
    std::lock_guard guard(lock);
    auto it = std::lower_bound(fatDirSectors.begin(), fatDirSectors.end(), sector);
    if (it == fatDirSectors.end() || *it != sector)
        fatDirSectors.insert(it, sector);
}

bool ParseFinds::IsFatSectorUsed(uint64_t sector) const
{
    std::lock_guard guard(lock);
    return std::binary_search(fatDirSectors.begin(), fatDirSectors.end(), sector);
}

std::vector<uint64_t> ParseFinds::FatSectors() const
{
    std::lock_guard guard(lock);
    CountWork(Work::FatHitChecks, fatDirSectors.size());
    return fatDirSectors;
}

void ParseFinds::AddExfatDirSector(uint64_t sector)
{
    std::lock_guard guard(lock);
    exfatDirSectors.insert(sector);
}

bool ParseFinds::IsExfatDirSectorKnown(uint64_t sector) const
{
    std::lock_guard guard(lock);
    return exfatDirSectors.count(sector) != 0;
}

std::vector<uint64_t> ParseFinds::ExfatDirSectors() const
{
    std::vector<uint64_t> out;
    {
        std::lock_guard guard(lock);
        out.assign(exfatDirSectors.begin(), exfatDirSectors.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void ParseFinds::SetExfatDirSectors(const std::vector<uint64_t>& sectors)
{
    std::lock_guard guard(lock);
    exfatDirSectors = std::unordered_set<uint64_t>(sectors.begin(), sectors.end());
}

void SetFoundNodeCounter(FoundNodeCounter counter) { g_nodeCounter.store(counter); }
FoundNodeCounter GetFoundNodeCounter() { return g_nodeCounter.load(); }

void CountFoundNode(uint16_t nodeFlags)
{
    if (FoundNodeCounter counter = g_nodeCounter.load())
        counter(nodeFlags);
}

} // namespace kv
