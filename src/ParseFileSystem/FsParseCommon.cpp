/*
 * Implements the locked store of the sectors that parsing explains, and the hook that counts found
 * nodes. FAT marks go into a vector kept sorted up to fatSortedCount and merged only when needed.
 * exFAT directory sectors go into a hash set, with a trial list that can take a trial's additions
 * back out. Work counters record how many elements each reordering touched.
 */
#include "ParseFileSystem/FsParseCommon.h"

#include <algorithm>

#include "Base/WorkCount.h"

namespace kv {

namespace {
std::atomic<FoundNodeCounter> g_nodeCounter{nullptr};
}

void ParseFinds::Clear()
{
    std::lock_guard guard(lock);
    mftExtents.clear();
    ntfsIndexRuns.clear();
    fatDirSectors.clear();
    fatSortedCount = 0;
    exfatDirSectors.clear();
    exfatTrial = false;
    exfatTrialAdded.clear();
}

void ParseFinds::MarkFatSector(uint64_t sector)
{
    std::lock_guard guard(lock);
    // Marks come in walk order, which is not sector order (folders made
    // first and filled later lie far apart): they are appended and put in
    // order when read, or when the unsorted tail has grown as long as the
    // sorted part, so repeated marks of one sector cannot pile up.
    fatDirSectors.push_back(sector);
    uint64_t moved = 1;
    // Example: with 5000 sorted sectors, the tail is merged in once it passes 5000 entries; with
    // fewer than 1024 sorted, it waits for 1025. moved counts the appended mark plus what the sort
    // touched.
    if (fatDirSectors.size() - fatSortedCount > std::max<size_t>(fatSortedCount, 1024))
        moved += SortFatSectorsLocked();
    AddWork(Work::SectorMarksMoved, moved);
}

size_t ParseFinds::SortFatSectorsLocked() const
{
    // Callers hold lock. The method is const so the read paths can sort, which is why both members
    // are mutable.
    if (fatSortedCount == fatDirSectors.size())
        return 0;
    const auto mid = fatDirSectors.begin() + static_cast<std::ptrdiff_t>(fatSortedCount);
    std::sort(mid, fatDirSectors.end());
    std::inplace_merge(fatDirSectors.begin(), mid, fatDirSectors.end());
    // Merging the sorted tail into the sorted head and then dropping repeats keeps the vector
    // ascending, with each sector once.
    fatDirSectors.erase(std::unique(fatDirSectors.begin(), fatDirSectors.end()), fatDirSectors.end());
    fatSortedCount = fatDirSectors.size();
    return fatSortedCount;
}

bool ParseFinds::IsFatSectorUsed(uint64_t sector) const
{
    std::lock_guard guard(lock);
    AddWork(Work::SectorMarksMoved, SortFatSectorsLocked());
    return std::binary_search(fatDirSectors.begin(), fatDirSectors.end(), sector);
}

std::vector<uint64_t> ParseFinds::FatSectors() const
{
    std::lock_guard guard(lock);
    AddWork(Work::SectorMarksMoved, SortFatSectorsLocked());
    AddWork(Work::FatHitChecks, fatDirSectors.size());
    return fatDirSectors;
}

void ParseFinds::AddExfatDirSector(uint64_t sector)
{
    std::lock_guard guard(lock);
    // Only sectors new to the set join the trial list, so taking a trial back never removes a
    // sector that was known before it began.
    if (exfatDirSectors.insert(sector).second && exfatTrial)
        exfatTrialAdded.push_back(sector);
}

void ParseFinds::BeginExfatTrial()
{
    std::lock_guard guard(lock);
    exfatTrial = true;
    exfatTrialAdded.clear();
}

void ParseFinds::EndExfatTrial(bool takeBack)
{
    std::lock_guard guard(lock);
    if (takeBack) {
        for (uint64_t sector : exfatTrialAdded)
            exfatDirSectors.erase(sector);
        AddWork(Work::KnownSectorsSet, exfatTrialAdded.size());
    }
    exfatTrial = false;
    exfatTrialAdded.clear();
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
    // Earlier trial additions are forgotten, but the trial flag stays as it was.
    exfatTrialAdded.clear();
    AddWork(Work::KnownSectorsSet, sectors.size());
}

void SetFoundNodeCounter(FoundNodeCounter counter) { g_nodeCounter.store(counter); }
FoundNodeCounter GetFoundNodeCounter() { return g_nodeCounter.load(); }

void CountFoundNode(uint16_t nodeFlags)
{
    // The counter is loaded on each call, so a counter installed or cleared on another thread
    // takes effect at the next count.
    if (FoundNodeCounter counter = g_nodeCounter.load())
        counter(nodeFlags);
}

} // namespace kv
