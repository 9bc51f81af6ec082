// The extent readers of the two structure kinds the signature matcher finds:
// the first sector of a FAT32 allocation table (228), measured up to where
// its second copy begins, and an exFAT directory (231), read in 4 KiB steps
// until its entry sets end (its key built by the rebuild, ScanHooks.h).
#pragma once

#include <cstdint>

#include "scan/core/ExtentEngine.h"

// Registers both with the dispatcher (done once by the engine).
void RegisterStructExtentReaders();

ExtentReadResult ReadFatTableExtent(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                                    uint64_t windowBytes);
ExtentReadResult ReadExfatDirExtent(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                                    uint64_t windowBytes);
ExtentReadResult MeasureFatTableCopy(const uint8_t* bytes, uint64_t byteCount, FileTagItem& item);
