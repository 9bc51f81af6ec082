/*
 * Copies one compressed file's data to a descriptor unit by unit. Device reads go through
 * PolicyReader, which applies the run's read-error policy and adds the failed and untried sectors
 * it reports to the file's ReadLoss. Copy gets the layout from the source and opens the unit
 * reader on it. It then expands the units into the shared copy buffer and writes the buffer out
 * whenever the next unit would not fit. Holes are skipped with SkipHole, and the file's size is
 * set at the end.
 */
#include "content/CopyCompressed.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <unistd.h>

#include "Base/TextUtil.h"
#include "content/SafeOutput.h"

namespace kv {

bool SkipHole(int fd, uint64_t bytes, ProgressCopy& progress, uint64_t& written, int& error)
{
    // Seeking forward leaves the range unwritten, but written still counts it, so a later
    // truncation and the progress see the file's full length.
    if (lseek(fd, off_t(bytes), SEEK_CUR) < 0) {
        error = errno;
        return false;
    }
    written += bytes;
    progress.bytesDone += bytes;
    progress.currentDone += bytes;
    return true;
}

// The device as the units of a compressed file are read: the run's
// read-error policy, every sector that failed counted in the file's loss.
class CompressedCopy::PolicyReader final : public UnitSectorReader {
public:
    PolicyReader(CompressedCopy& copy, ReadLoss& loss) : m_copy(copy), m_loss(loss) {}
    bool Read(uint64_t first, uint32_t count, uint8_t* out, std::vector<SectorRange>& unread) override
    {
        DevHandle& dev = m_copy.m_dev;
        std::vector<SectorRange>& untried = m_copy.m_untried;
        const bool ok = (m_copy.m_job.readErrorPolicy == READ_ERROR_READ_ALL
                             ? dev.ReadSectors(out, first, count, nullptr, &unread, &untried)
                             : dev.ReadSectorsRetry(out, first, count, &unread, &untried)) != 0;
        // A failed read that reported no ranges is counted as wholly unread, so its sectors still
        // show in the loss.
        if (!ok && unread.empty())
            unread.push_back(SectorRange{first, count});
        for (const SectorRange& r : unread)
            m_loss.unreadSectors += r.count;
        for (const SectorRange& r : untried)
            m_loss.untriedSectors += r.count;
        return ok;
    }
    uint64_t LastSector() const override { return m_copy.m_dev.lastSector; }

private:
    CompressedCopy& m_copy;
    ReadLoss& m_loss;
};

CopyResult CompressedCopy::Copy(int fd, uint32_t entry, uint32_t id, uint64_t fileSize, uint8_t* buffer,
                                uint64_t& written, int& error, ReadLoss& loss, WString& damage)
{
    // If either step fails, nothing is written and the result is NoData.
    if (!m_job.source->GetCompressedLayout(entry, id, m_layout) || !m_units.Open(m_layout, fileSize))
        return CopyResult::NoData;
    ProgressCopy& p = m_job.progress.copy;
    PolicyReader reader(*this, loss);
    const bool readAll = m_job.readErrorPolicy == READ_ERROR_READ_ALL;
    const uint64_t unitBytes = m_units.UnitBytes();
    const uint64_t bufferBytes = uint64_t(kCopyChunkSectors) * kSectorBytes;
    uint64_t held = 0; // bytes of the buffer not written yet
    const auto flush = [&] {
        if (held == 0)
            return true;
        if (!WriteAllBytes(fd, buffer, size_t(held))) {
            error = errno;
            return false;
        }
        written += held;
        p.bytesDone += held;
        p.currentDone += held;
        held = 0;
        PostProgress(m_job.progress);
        return true;
    };
    uint64_t damagedUnits = 0, firstDamage = 0;
    const char* why = nullptr;
    bool endsInHole = false;
    CopyResult result = CopyResult::Ok;
    const uint64_t units = m_units.UnitCount();
    for (uint64_t u = 0; u < units; ++u) {
        if (m_job.state->load() == RUN_STATE_STOP) {
            result = CopyResult::Stopped;
            break;
        }
        // ReadUnit fills a whole unit at buffer+held, so the buffer is written out first whenever
        // that fill would pass its end.
        if (held + unitBytes > bufferBytes && !flush())
            return CopyResult::WriteFailed;
        // The last unit may be short. A 150000-byte file in 65536-byte units gives 18928 bytes for
        // unit 2, and only those bytes are added to held.
        const uint64_t bytes = std::min(unitBytes, fileSize - u * unitBytes);
        const UnitStatus st = m_units.ReadUnit(u, reader, std::span<uint8_t>(buffer + held, unitBytes));
        if (st == UnitStatus::PastRuns) {
            result = CopyResult::Short;
            break;
        }
        // Under READ_ERROR_READ_ALL, an unreadable unit is written as read and counted; under the
        // other policies, the file ends before it.
        if (st == UnitStatus::Unreadable && !readAll) {
            result = CopyResult::ReadFailed;
            break;
        }
        if (st == UnitStatus::Hole) {
            // The held data is written first, so the seek lands after it.
            if (!flush() || !SkipHole(fd, bytes, p, written, error))
                return CopyResult::WriteFailed;
            loss.readBytes += bytes;
            endsInHole = true;
            continue;
        }
        endsInHole = false;
        if (st == UnitStatus::Damaged || st == UnitStatus::Unlocated) {
            // Only the first damaged unit's offset and reason are kept; later damaged units are
            // only counted.
            if (damagedUnits++ == 0) {
                firstDamage = u * unitBytes;
                why = m_units.Why();
            }
        }
        // A unit none of whose sectors came gave nothing of the file.
        if (st != UnitStatus::Unreadable || m_units.UnreadSectors() < m_units.UnitSectors())
            loss.readBytes += bytes;
        held += bytes;
    }
    // This line is also reached after a stop, a short end or an unreadable unit, so the units
    // expanded before those are still written.
    if (!flush())
        return CopyResult::WriteFailed;
    // A file that ends in a hole has nothing written after its last seek, so the truncation sets
    // its size to written.
    if (endsInHole && ftruncate(fd, off_t(written)) != 0) {
        error = errno;
        return CopyResult::WriteFailed;
    }
    const auto num = [](uint64_t v) { return W(std::to_string(v)); };
    if (damagedUnits != 0)
        damage = u"the compressed data at byte " + num(firstDamage) + u" do not expand (" +
                 W(why ? why : "damaged") + u")" +
                 (damagedUnits > 1 ? u", and those of " + num(damagedUnits - 1) + u" more units" : u"") +
                 u"; written as far as they expand, with zeros for the rest";
    return result;
}

} // namespace kv
