// Per-block and per-sector classification of the normal scan worker, and the
// sector fill map.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/core/ExtentEngine.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanTypes.h"

// Classifies one block and files its entries in the store. Returns 1.
int HandReadBlock(ScanRunState& runState, const ScanSnapshot& scan, const ReadRingBlock& block,
                  DeepScanProgress& record);
// The per-sector loop: entries in sector order; mftHits counts MFT records.
void HandNewReadData(ScanRunState& runState, DeepScanProgress& record, const ScanSnapshot& scan,
                     const ReadRingBlock& block, std::vector<SectorInfo>& entries, int& mftHits);
void AddFileTagSectorInfo(DeepScanProgress& record, std::vector<SectorInfo>& entries, uint64_t sector,
                          const FileTagItem& item);
// Appends a structure entry with its detail; 0 when the structure gave none.
int AddStructSectorInfo(const ScanSnapshot& scan, std::vector<SectorInfo>& entries, int indexInBlock,
                        const uint8_t* sector, const uint8_t* blockEnd, uint64_t lba, int kind);
void QueueGptPartBlocks(const ScanSnapshot& scan);

// One byte per sector of a device of 512 MiB to about 41 GiB: how far the
// sector is filled (0 empty; else the 16-bit words up to the last non-zero
// one, 256 stored as 255).
struct SectorFillMap {
    std::vector<uint8_t> values;
    uint64_t firstSector = 0;
};
// For the region of the run's snapshot.
void InitSectorFillMap();
uint8_t SectorFillValue(const uint8_t* sector);
uint8_t SetSectorFill(uint64_t sector, const uint8_t* bytes);
int CheckFileEndBySectorFill(uint64_t firstSector, uint64_t size);
