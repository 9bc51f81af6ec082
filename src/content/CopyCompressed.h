// The copy-out's copy of one file's data when its runs hold it compressed
// (device/CompressedData.h), and what the copy-out's data copies share:
// how one file's data ended and what reading it met.
#pragma once

#include <cstdint>
#include <vector>

#include "content/CopyOut.h"

namespace kv {

// How the data of one file ended.
enum class CopyResult { Ok, Short, ReadFailed, Stopped, WriteFailed, NoData, Encrypted };

// What reading one file's data met.
struct ReadLoss {
    uint64_t readBytes = 0;      // bytes written that came from the device
    uint64_t unreadSectors = 0;  // sectors of the file that could not be read
    uint64_t untriedSectors = 0; // of them, those the reads did not get to try
};

// A hole stays a hole: the file offset moves on, and the size is set at the
// end when nothing is written after it.
bool SkipHole(int fd, uint64_t bytes, ProgressCopy& progress, uint64_t& written, int& error);

// A compressed file unit by unit: each read once (with its neighbours on the
// device) and expanded once into the run's copy buffer, written a buffer at a
// time; units without clusters stay holes. A unit that does not expand is
// written as far as it does and leaves the file not whole (damage says why;
// "" when every unit expanded); unreadable sectors go by the run's
// read-error policy. The layout and the reader's buffers are kept from file
// to file.
class CompressedCopy {
public:
    CompressedCopy(SaveJob& job, DevHandle& dev) : m_job(job), m_dev(dev) {}

    // buffer: the run's copy buffer of kCopyChunkSectors sectors.
    CopyResult Copy(int fd, uint32_t entry, uint32_t id, uint64_t fileSize, uint8_t* buffer, uint64_t& written,
                    int& error, ReadLoss& loss, WString& damage);

private:
    class PolicyReader;

    SaveJob& m_job;
    DevHandle& m_dev;
    CompressedLayout m_layout;          // of the current compressed file
    CompressedReader m_units;           // its units
    std::vector<SectorRange> m_untried; // of the last read: the sectors not tried
};

} // namespace kv
