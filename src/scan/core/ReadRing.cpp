#include "scan/core/ReadRing.h"

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <sys/mman.h>

#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "device/DeviceIo.h"
#include "device/DeviceRetry.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"

ReadRingBlock* AllocReadRingBlock()
{
    // Fresh anonymous pages are zero; huge pages spare the scan thousands of
    // page faults per slot.
    void* p = ::mmap(nullptr, sizeof(ReadRingBlock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    ::madvise(p, sizeof(ReadRingBlock), MADV_HUGEPAGE);
    return static_cast<ReadRingBlock*>(p);
}

void FreeReadRingBlock(ReadRingBlock* block)
{
    if (block)
        ::munmap(block, sizeof(ReadRingBlock));
}

void CreateReadRing()
{
    FreeReadRing();
    auto* ring = new ReadRing;
    for (auto& slot : ring->blocks)
        slot = AllocReadRingBlock();
    std::lock_guard lock(g_ScanRun.readRingLock);
    g_ScanRun.readRing = ring;
}

void FreeReadRing()
{
    ReadRing* ring;
    {
        std::lock_guard lock(g_ScanRun.readRingLock);
        ring = g_ScanRun.readRing;
        g_ScanRun.readRing = nullptr;
    }
    if (!ring)
        return;
    for (auto* slot : ring->blocks)
        FreeReadRingBlock(slot);
    delete ring;
}

int PutReadRingBlock(ReadRingBlock*& buffer)
{
    {
        std::lock_guard lock(g_ScanRun.readRingLock);
        ReadRing* ring = g_ScanRun.readRing;
        if (!ring || ring->fillCount >= kReadRingSlots)
            return 0;
        // An empty ring reuses the slot used last; otherwise the next one.
        if (ring->fillCount != 0)
            ring->writeIndex = (ring->writeIndex + 1) % kReadRingSlots;
        std::swap(ring->blocks[ring->writeIndex], buffer);
        ++ring->fillCount;
    }
    WakeScanThreads();
    return 1;
}

namespace {
std::atomic<void (*)()> g_emptyRingObserver{nullptr};

template <typename Fn> int TakeOldest(Fn&& takeSlot)
{
    bool taken = false;
    {
        std::lock_guard lock(g_ScanRun.readRingLock);
        ReadRing* ring = g_ScanRun.readRing;
        if (ring && ring->fillCount != 0) {
            takeSlot(ring->blocks[ring->readIndex]);
            if (ring->fillCount != 1)
                ring->readIndex = (ring->readIndex + 1) % kReadRingSlots;
            --ring->fillCount;
            taken = true;
        }
    }
    if (!taken) {
        if (auto* observer = g_emptyRingObserver.load())
            observer();
        return 0;
    }
    WakeScanThreads();
    return 1;
}
} // namespace

void SetEmptyRingObserver(void (*observer)()) { g_emptyRingObserver.store(observer); }

int SwapReadRingBlock(ReadRingBlock*& buffer)
{
    return TakeOldest([&](ReadRingBlock*& slot) { std::swap(slot, buffer); });
}

int TakeReadRingBlock(ReadRingBlock* destination)
{
    return TakeOldest([&](ReadRingBlock*& slot) { std::memcpy(destination, slot, sizeof(ReadRingBlock)); });
}

uint64_t ScanEventGeneration()
{
    std::lock_guard lock(g_ScanRun.wakeLock);
    return g_ScanRun.wakeGeneration;
}

void WaitForScanEvent(uint64_t seen, int ms)
{
    ScanRunData& run = g_ScanRun;
    std::unique_lock lock(run.wakeLock);
    run.wakeCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return run.wakeGeneration != seen; });
}

void WakeScanThreads()
{
    {
        std::lock_guard lock(g_ScanRun.wakeLock);
        ++g_ScanRun.wakeGeneration;
    }
    g_ScanRun.wakeCv.notify_all();
}

namespace {
// Sleeps while the run is paused; returns the state it left the pause with.
int WaitWhilePaused(ScanRunState& runState)
{
    for (;;) {
        const uint64_t gen = ScanEventGeneration();
        const int state = runState.load();
        if (state != RUN_STATE_PAUSE)
            return state;
        WaitForScanEvent(gen, 1000);
    }
}
} // namespace

bool OpenScanRegion(const ScanSnapshot& scan, DevHandle& device)
{
    device.Close();
    if (!scan.source.OpenDevice(device))
        return false;
    // The region as the run's start clipped it to the device: a device that
    // shrinks later shows as gone when a read falls short, and (as
    // DevHandle::ReadSectorsRetry does) it is not back until it reaches the
    // region's end again.
    if (device.lastSector < kOpenEndedSectors && device.sizeBytes / kSectorBytes <= device.lastSector) {
        device.Close();
        return false;
    }
    return true;
}

namespace {

uint64_t SectorsIn(const std::vector<kv::SectorRange>& ranges)
{
    uint64_t n = 0;
    for (const kv::SectorRange& r : ranges)
        n += r.count;
    return n;
}

// What is still to be read of a block the device was lost in: the ranges
// of notRead (passed); of those of failed, the rest stay unreadable
// (unread).
BlockLeft StillToRead(std::initializer_list<const std::vector<kv::SectorRange>*> failed,
                      std::initializer_list<const std::vector<kv::SectorRange>*> notRead)
{
    kv::SectorRangeSet bad, rest;
    for (const std::vector<kv::SectorRange>* list : failed)
        for (const kv::SectorRange& r : *list)
            bad.Add(r);
    for (const std::vector<kv::SectorRange>* list : notRead)
        for (const kv::SectorRange& r : *list) {
            bad.Subtract(r);
            rest.Add(r);
        }
    return BlockLeft{rest.Ranges(), bad.Ranges(), {}};
}

// Reads the ranges of the block (what an earlier read left) into the slot:
// what could not be read goes to unread, what was not tried also to
// untried (and counted in stopped when the run's stop kept it from being
// read); a read the device ended leaves the ranges after it untried.
// The error of the read that ended it, else of the first that failed.
uint32_t ReadRangesOfBlock(DevHandle& device, ReadRingBlock* slot, uint64_t firstLba,
                           const std::vector<kv::SectorRange>& ranges, std::vector<kv::SectorRange>& unread,
                           std::vector<kv::SectorRange>& untried, uint64_t& stopped)
{
    uint32_t error = 0;
    for (const kv::SectorRange& r : ranges) {
        if (IsDeviceGoneError(error)) {
            unread.push_back(r);
            untried.push_back(r);
            continue;
        }
        std::vector<kv::SectorRange> u, t;
        uint32_t e = 0;
        if (device.ReadSectors(slot->data + (r.first - firstLba) * kSectorBytes, r.first, uint32_t(r.count), &e, &u,
                               &t) != 0)
            continue;
        unread.insert(unread.end(), u.begin(), u.end());
        untried.insert(untried.end(), t.begin(), t.end());
        if (e == uint32_t(kv::kReadStoppedError))
            stopped += SectorsIn(t);
        if (error == 0 || IsDeviceGoneError(e))
            error = e ? e : EIO;
    }
    return error;
}

} // namespace

bool ReadScanBlock(ScanRunState& runState, const ScanSnapshot& scan, DevHandle& device, uint64_t firstLba,
                   ReadRingBlock* slot, kv::FirstPass* pass, BlockLeft* left)
{
    slot->firstLba = firstLba;
    if (scan.source.sectorCount == 0) {
        // A region of no sectors (it began past the device's end): nothing
        // to read, and no device to wait for.
        std::memset(slot->data, 0, sizeof slot->data);
        slot->readOk = 0;
        slot->salvaged = 0;
        slot->unreadSectors = 0;
        slot->untriedSectors = 0;
        slot->stoppedSectors = 0;
        return true;
    }
    const uint64_t regionEnd = scan.source.firstSector + scan.source.sectorCount;
    const uint64_t inDevice = std::min<uint64_t>(kBlockSectors, regionEnd - std::min(regionEnd, firstLba));
    // What is still to be read once the device was lost in this block: the
    // slot keeps what came before, and only the rest is read when it is
    // back (read again, a sector of a disk failing at random may fail).
    BlockLeft rest;
    bool lost = false;
    for (bool retried = false;;) {
        // A device that does not open is gone.
        uint32_t error = ENODEV;
        std::vector<kv::SectorRange> unread, untried;
        if (device.IsOpen() || OpenScanRegion(scan, device)) {
            if (std::exchange(retried, false) && device.io)
                device.io->LookAgain();
            error = 0;
            bool ok = true;
            // Sectors the run's stop kept from being read: what a read it
            // ended did not try.
            uint64_t stopped = 0;
            const BlockLeft* from = lost ? &rest : pass ? nullptr : left;
            if (!from) {
                ok = device.ReadSectors(slot->data, firstLba, kBlockSectors, &error, &unread, &untried, pass) != 0;
                const bool byStop = error == uint32_t(kv::kReadStoppedError);
                if (!ok && pass && !pass->passed.empty() && !IsDeviceGoneError(error)) {
                    if (left)
                        *left = BlockLeft{pass->passed, std::move(unread), std::move(untried), byStop};
                    return false;
                }
                if (byStop)
                    stopped = SectorsIn(untried);
                if (pass && IsDeviceGoneError(error)) {
                    // What the pass left is still to be read too.
                    unread.insert(unread.end(), pass->passed.begin(), pass->passed.end());
                    untried.insert(untried.end(), pass->passed.begin(), pass->passed.end());
                }
            } else {
                // Only what was left of the slot is read into it.
                unread = from->unread;
                untried = from->untried;
                stopped = from->stopped ? SectorsIn(from->untried) : 0;
                error = ReadRangesOfBlock(device, slot, firstLba, from->passed, unread, untried, stopped);
                ok = unread.empty();
                // Sectors an earlier read could not read are a failure of
                // the block even when all the rest read now: the block is
                // salvaged, not lost whole.
                if (!ok && error == 0)
                    error = EIO;
            }
            slot->readOk = ok ? 1 : 0;
            const uint64_t missing = SectorsIn(unread), notTried = SectorsIn(untried);
            slot->unreadSectors = uint32_t(missing);
            slot->untriedSectors = uint32_t(notTried);
            slot->stoppedSectors = uint32_t(std::min(stopped, notTried));
            // Unreadable sectors are zeros among the data: the block is
            // still classified, as long as some of it was read (a read that
            // started past the end gave none, and a block of which nothing
            // came is read again by a resumed scan rather than taken for
            // zeros).
            slot->salvaged = !ok && error != 0 && !IsDeviceGoneError(error) && missing < inDevice ? 1 : 0;
            if (ok || !IsDeviceGoneError(error))
                return true;
            // The sectors not tried are what is still to be read; those
            // tried and failed stay unreadable.
            rest = StillToRead({&unread}, {&untried});
            lost = true;
        } else if (!lost) {
            // Nothing was read yet: all that was to be read still is (the
            // block, or what the first pass left of it).
            if (pass || !left) {
                std::memset(slot->data, 0, sizeof slot->data);
                rest = BlockLeft{{kv::SectorRange{firstLba, inDevice}}, {}, {}};
            } else {
                rest = StillToRead({&left->unread}, {&left->passed, &left->untried});
            }
            lost = true;
        }
        if (pass)
            *pass = kv::FirstPass{};
        // The device has gone, or stopped answering: the main window pauses
        // the scan and asks. Meanwhile the slot holds what was read of the
        // block, and the rest is neither read nor known to be unreadable.
        const uint64_t notRead = SectorsIn(rest.passed);
        const uint64_t failed = SectorsIn(rest.unread);
        slot->readOk = 0;
        slot->unreadSectors = uint32_t(failed + notRead);
        slot->untriedSectors = uint32_t(notRead);
        slot->stoppedSectors = 0;
        slot->salvaged = failed + notRead < inDevice ? 1 : 0;
        g_ScanRun.deviceError.store(error);
        GetScanHost().SendMainMessage(WM_DEVICE_READ_ERROR, runState);
        device.Close();
        // Cancel leaves the run paused until the device is back; the rest
        // of the block is read when the run resumes, so that no block of
        // the run is skipped without a word.
        if (WaitWhilePaused(runState) == RUN_STATE_STOP) {
            g_ScanRun.endedByDevice.store(error);
            return true;
        }
        // The user says it is back: a device given up for failing every
        // read is looked at again.
        retried = true;
    }
}

namespace {
// Puts the block into the ring, waiting for room; false when the run was
// stopped meanwhile.
bool PutWhenRoom(ScanRunState& runState, ReadRingBlock*& buffer)
{
    for (;;) {
        const uint64_t gen = ScanEventGeneration();
        if (PutReadRingBlock(buffer))
            return true;
        if (runState.load() == RUN_STATE_STOP)
            return false;
        WaitForScanEvent(gen, 100);
    }
}
// After a stop: puts the block for a clone's worker, which takes them
// until the reader is done (DrainLostBlocks).
void PutLostBlock(ReadRingBlock*& buffer)
{
    for (;;) {
        const uint64_t gen = ScanEventGeneration();
        if (!g_ScanRun.takesLostBlocks.load() || PutReadRingBlock(buffer))
            return;
        WaitForScanEvent(gen, 100);
    }
}

// A block that the first pass left in part, as a stop leaves it: what the
// pass left is neither read nor known to be unreadable; after the user's
// stop (byStop) it was not read because of the stop, as was what the pass
// did not try when the stop ended it.
void MarkLeftNotRead(ReadRingBlock* slot, const BlockLeft& left, uint64_t inDevice, bool byStop)
{
    kv::SectorRangeSet missing, notTried;
    for (const std::vector<kv::SectorRange>* list : {&left.passed, &left.unread})
        for (const kv::SectorRange& r : *list)
            missing.Add(r);
    for (const std::vector<kv::SectorRange>* list : {&left.passed, &left.untried})
        for (const kv::SectorRange& r : *list)
            notTried.Add(r);
    const uint64_t n = SectorsIn(missing.Ranges());
    slot->readOk = 0;
    slot->unreadSectors = uint32_t(n);
    slot->untriedSectors = uint32_t(SectorsIn(notTried.Ranges()));
    slot->stoppedSectors =
        byStop ? uint32_t(SectorsIn(left.passed) + (left.stopped ? SectorsIn(left.untried) : 0)) : 0;
    slot->salvaged = n < inDevice ? 1 : 0;
}
} // namespace

int ReadDiskScanData(ScanRunState& runState)
{
    const ScanSnapshotPtr scan = CurrentScan();
    const uint64_t regionEnd = scan->source.firstSector + scan->source.sectorCount;
    DevHandle device;
    // An open failure is met by the device-gone dialogue of the first read.
    OpenScanRegion(*scan, device);
    // While the device hangs, reads wait for it until the run is stopped.
    device.stop = &runState;
    g_BlockReadCount.store(0);
    g_BlockReadFailures.store(0);
    g_ScanRun.unreadSectors.store(0);
    g_ScanRun.untriedSectors.store(0);
    g_ScanRun.passedSectors.store(0);
    g_ScanRun.endedByDevice.store(0);
    g_ScanRun.takenSectors.store(0);
    ReadRingBlock* buffer = AllocReadRingBlock();
    // Hands a block on; false when the run ends here.
    const auto inRegion = [&](uint64_t first) {
        return std::min<uint64_t>(kBlockSectors, regionEnd - std::min(regionEnd, first));
    };
    const auto stopped = [&] { return runState.load() == RUN_STATE_STOP; };
    const auto lost = [&] { return stopped() && g_ScanRun.endedByDevice.load(); };
    // A scan classifies nothing of a block in hand at a stop; a clone keeps
    // what was read of the blocks it holds (every sector the device
    // delivered), handed on after the stop.
    const bool keepsRead = g_ScanRun.takesLostBlocks.load() != 0;
    const auto handOn = [&](uint64_t first, ReadRingBlock*& slot) {
        // What the user's stop kept from being read is neither unreadable
        // nor lost to the device: it was not reached, as the rest of the
        // region. Sectors that failed before it still count.
        const uint32_t byStop = lost() ? 0 : std::min(slot->stoppedSectors, slot->untriedSectors);
        if (stopped() && !keepsRead) {
            if (!lost())
                g_ScanRun.unreadSectors.fetch_add(slot->unreadSectors - slot->untriedSectors);
            return false;
        }
        // Nothing of it read: the stop came before its first sector.
        if (byStop >= inRegion(first))
            return false;
        g_ScanRun.unreadSectors.fetch_add(slot->unreadSectors - byStop);
        g_ScanRun.untriedSectors.fetch_add(slot->untriedSectors - byStop);
        g_ScanRun.takenSectors.fetch_add(inRegion(first));
        if (!stopped() && PutWhenRoom(runState, slot))
            return true;
        if (keepsRead)
            PutLostBlock(slot);
        return false;
    };
    // The first pass over the run's blocks, then the blocks it left. A block
    // it left keeps what it read (a few at a time; the oldest is finished
    // when more come): what it left is read into it, and no sector the pass
    // read is tried again, which a disk failing at random would fail anew.
    // The others (where it read nothing, or too many wait) are read whole.
    struct Kept {
        uint64_t block;
        ReadRingBlock* slot;
        BlockLeft left;
    };
    std::deque<Kept> kept;
    const auto finish = [&](Kept& k) {
        ReadScanBlock(runState, *scan, device, k.block, k.slot, nullptr, &k.left);
        g_ScanRun.passedSectors.fetch_sub(kBlockSectors);
        const bool goOn = handOn(k.block, k.slot);
        FreeReadRingBlock(k.slot);
        k.slot = nullptr;
        return goOn;
    };
    kv::FirstPass pass;
    std::vector<uint64_t> left;
    bool firstPass = true, ended = false;
    size_t next = 0;
    uint64_t block = 0;
    while (!ended) {
        if (firstPass && !GetNextScanBlock(block)) {
            firstPass = false;
            for (; !kept.empty() && !ended; kept.pop_front())
                ended = !finish(kept.front());
            continue;
        }
        if (!firstPass) {
            if (next == left.size())
                break;
            block = left[next++];
        }
        int state = runState.load();
        if (state == RUN_STATE_PAUSE)
            state = WaitWhilePaused(runState);
        if (state == RUN_STATE_STOP)
            break;
        BlockLeft passed;
        if (!ReadScanBlock(runState, *scan, device, block, buffer, firstPass ? &pass : nullptr,
                           firstPass ? &passed : nullptr)) {
            g_ScanRun.passedSectors.fetch_add(kBlockSectors);
            if (SectorsIn(passed.passed) + SectorsIn(passed.unread) >= inRegion(block)) {
                left.push_back(block);
                continue;
            }
            kept.push_back(Kept{block, std::exchange(buffer, AllocReadRingBlock()), std::move(passed)});
            if (kept.size() > kKeptPassedBlocks) {
                ended = !finish(kept.front());
                kept.pop_front();
            }
            continue;
        }
        if (!firstPass)
            g_ScanRun.passedSectors.fetch_sub(kBlockSectors);
        ended = !handOn(block, buffer);
    }
    // Blocks a stop left waiting for the end pass: a clone writes what was
    // read of them, and their sectors that failed count.
    for (Kept& k : kept) {
        if (k.slot && stopped()) {
            MarkLeftNotRead(k.slot, k.left, inRegion(k.block), !lost());
            handOn(k.block, k.slot);
        }
        FreeReadRingBlock(k.slot);
    }
    FreeReadRingBlock(buffer);
    // What the first pass left and a stop kept from reading is not read.
    g_ScanRun.passedSectors.store(0);
    ReportScanReadErrors();
    device.Close();
    // A run paused when its last block was read finishes once resumed;
    // ending the reader while paused would leave the worker waiting.
    WaitWhilePaused(runState);
    int expected = RUN_STATE_RUN;
    runState.compare_exchange_strong(expected, RUN_STATE_DONE);
    g_ScanRun.readerDone.store(1);
    WakeScanThreads();
    return 1;
}

WString SectorCountText(const WString& key, uint64_t sectors, const char16_t* fallback)
{
    return FormatLangText(GetCountLangText(key, sectors, fallback),
                          {kv::W(std::to_string(sectors)), FormatByteSize(sectors * kSectorBytes)});
}

ScanReadLoss ScanReadLossNow()
{
    const uint64_t unread = g_ScanRun.unreadSectors.load();
    if (g_ScanRun.endedByDevice.load() == 0)
        return {unread, 0};
    // What the lost device kept from being read is said apart from what
    // could not be read: the rest of the region, and what was not tried.
    const uint64_t untried = g_ScanRun.untriedSectors.load();
    const ScanSnapshotPtr scan = CurrentScan();
    const uint64_t region = scan ? scan->source.sectorCount : 0;
    const uint64_t taken = std::min(region, g_ScanRun.takenSectors.load());
    return {unread - std::min(unread, untried), region - taken + untried};
}

void ReportScanReadErrors()
{
    const uint32_t failures = g_BlockReadFailures.load();
    const uint32_t reads = g_BlockReadCount.load();
    const ScanReadLoss loss = ScanReadLossNow();
    const uint32_t lost = g_ScanRun.endedByDevice.load();
    const ScanSnapshotPtr scan = CurrentScan();
    WString text;
    if (lost != 0) {
        // The run ended because the device was lost: that first.
        text = FormatLangText(GetLangText(u"ScanDeviceStopped"),
                              {DeviceStopCause(scan->source.devicePath, lost)});
        if (loss.unread)
            text += u"\n" + SectorCountText(u"ScanUnreadSectors", loss.unread);
        text += u"\n" + SectorCountText(u"ScanNotReadSectors", loss.notRead);
    } else if (loss.unread != 0) {
        // Named whatever their share: a few unreadable sectors may be the
        // boot sector or the directory a user is looking for.
        text = SectorCountText(u"ScanUnreadSectors", loss.unread,
                               u"The scan could not read %u sectors of the device (%s); they were taken as zeros.");
        // Sectors the reads stopped before are not known to be unreadable.
        if (const uint64_t untried = g_ScanRun.untriedSectors.load())
            text += u"\n" + FormatLangText(GetCountLangText(u"ScanUntriedSectors", untried,
                                                            u"%u of them were not tried: the device stopped answering, "
                                                            u"went away or ended early."),
                                           {kv::W(std::to_string(untried))});
    } else if (failures != 0 && uint64_t(failures) * 20 >= reads) {
        text = FormatLangText(GetLangText(u"ScanEncountErr"),
                              {kv::W(std::to_string(failures)), FormatByteSize(uint64_t(failures) * kBlockBytes)});
    } else {
        return;
    }
    if (scan->source.removable)
        text += u"\n" + GetLangText(u"MaybeUsbPoorContact");
    GetScanHost().ShowMessage(text);
    ::SendEventReport(EVT_SCAN_READ_ERRORS,
                      kv::W("Disk scan error: " + std::to_string(failures) + " / " + std::to_string(reads)), 1);
}
