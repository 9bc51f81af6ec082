// Counts of the work done by steps whose cost must grow with their input and
// no faster: the length readers' walks, the end-of-scan sweeps, the result
// set's totals and the search for a free output name. Tests read them at two
// input sizes to show that a step stays linear; the program never reads
// them. Counting is a relaxed atomic add, done per record or per call, never
// per sector.
#pragma once

#include <cstdint>

namespace kv {

enum class Work : uint8_t {
    ReaderSteps,    // records, segments, objects and table entries a length reader walks
    NestedTagTests, // tags compared by the nested-file drop
    EmptyRunBlocks, // blocks the empty-run lookup passes
    ViewCountSteps, // links and folders the classified views' totals visit
    TreeWalkIds,    // ids a result query's walk marks, or prepares to mark
    NameProbes,     // names tried for a new output file
    FatHitChecks,   // FAT directory hits and marked sectors compared by the rebuild
    Count
};

void CountWork(Work kind, uint64_t amount = 1) noexcept;
uint64_t WorkDone(Work kind) noexcept;
void ResetWork() noexcept;

} // namespace kv
