#include "scan/core/ReadRing.h"

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <deque>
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
template <typename Fn> int TakeOldest(Fn&& takeSlot)
{
    {
        std::lock_guard lock(g_ScanRun.readRingLock);
        ReadRing* ring = g_ScanRun.readRing;
        if (!ring || ring->fillCount == 0)
            return 0;
        takeSlot(ring->blocks[ring->readIndex]);
        if (ring->fillCount != 1)
            ring->readIndex = (ring->readIndex + 1) % kReadRingSlots;
        --ring->fillCount;
    }
    WakeScanThreads();
    return 1;
}
} // namespace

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
        return true;
    }
    for (bool retried = false;;) {
        // A device that does not open is gone.
        uint32_t error = ENODEV;
        if (device.IsOpen() || OpenScanRegion(scan, device)) {
            if (std::exchange(retried, false) && device.io)
                device.io->LookAgain();
            error = 0;
            std::vector<kv::SectorRange> unread, untried;
            bool ok = true;
            if (pass || !left) {
                ok = device.ReadSectors(slot->data, firstLba, kBlockSectors, &error, &unread, &untried, pass) != 0;
                if (!ok && pass && !pass->passed.empty() && !IsDeviceGoneError(error)) {
                    if (left)
                        *left = BlockLeft{pass->passed, std::move(unread), std::move(untried)};
                    return false;
                }
            } else {
                // The first pass read the rest of the slot: what it left.
                unread = left->unread;
                untried = left->untried;
                for (const kv::SectorRange& r : left->passed) {
                    std::vector<kv::SectorRange> u, t;
                    uint32_t e = 0;
                    if (device.ReadSectors(slot->data + (r.first - firstLba) * kSectorBytes, r.first,
                                           uint32_t(r.count), &e, &u, &t) != 0)
                        continue;
                    unread.insert(unread.end(), u.begin(), u.end());
                    untried.insert(untried.end(), t.begin(), t.end());
                    if (error == 0 || IsDeviceGoneError(e))
                        error = e;
                    if (IsDeviceGoneError(e))
                        break;
                }
                ok = unread.empty();
                if (!ok && error == 0)
                    error = EIO;
            }
            slot->readOk = ok ? 1 : 0;
            uint64_t missing = 0, notTried = 0;
            for (const kv::SectorRange& r : unread)
                missing += r.count;
            for (const kv::SectorRange& r : untried)
                notTried += r.count;
            slot->unreadSectors = uint32_t(missing);
            slot->untriedSectors = uint32_t(notTried);
            // Unreadable sectors are zeros among the data: the block is
            // still classified, as long as some of it was read (a read that
            // started past the end gave none, and a block of which nothing
            // came is read again by a resumed scan rather than taken for
            // zeros).
            const uint64_t inDevice =
                firstLba > device.lastSector ? 0 : std::min<uint64_t>(kBlockSectors, device.lastSector - firstLba + 1);
            slot->salvaged = !ok && error != 0 && !IsDeviceGoneError(error) && missing < inDevice ? 1 : 0;
            if (ok || !IsDeviceGoneError(error))
                return true;
        }
        // The block is read again from its start, and skips start afresh.
        if (pass)
            *pass = kv::FirstPass{};
        // The device has gone, or stopped answering: the main window pauses
        // the scan and asks.
        slot->readOk = 0;
        slot->salvaged = 0;
        slot->unreadSectors = 0;
        slot->untriedSectors = 0;
        g_ScanRun.deviceError.store(error);
        GetScanHost().SendMainMessage(WM_DEVICE_READ_ERROR, runState);
        device.Close();
        // Cancel leaves the run paused until the device is back; the block
        // is read again when the run resumes, so that no block of the run is
        // skipped without a word.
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
    const auto handOn = [&](uint64_t first, ReadRingBlock*& slot) {
        if (runState.load() == RUN_STATE_STOP && g_ScanRun.endedByDevice.load())
            return false; // the device was lost in this block: nothing of it was read
        g_ScanRun.unreadSectors.fetch_add(slot->unreadSectors);
        g_ScanRun.untriedSectors.fetch_add(slot->untriedSectors);
        g_ScanRun.takenSectors.fetch_add(std::min<uint64_t>(kBlockSectors, regionEnd - std::min(regionEnd, first)));
        return runState.load() != RUN_STATE_STOP && PutWhenRoom(runState, slot);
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
            uint64_t notRead = 0;
            for (const std::vector<kv::SectorRange>* list : {&passed.passed, &passed.unread})
                for (const kv::SectorRange& r : *list)
                    notRead += r.count;
            const uint64_t inBlock = std::min<uint64_t>(kBlockSectors, regionEnd - std::min(regionEnd, block));
            if (notRead >= inBlock) {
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
    for (Kept& k : kept)
        FreeReadRingBlock(k.slot);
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

void ReportScanReadErrors()
{
    const uint32_t failures = g_BlockReadFailures.load();
    const uint32_t reads = g_BlockReadCount.load();
    const uint64_t unread = g_ScanRun.unreadSectors.load();
    const uint32_t lost = g_ScanRun.endedByDevice.load();
    const ScanSnapshotPtr scan = CurrentScan();
    WString text;
    if (lost != 0) {
        // The run ended because the device was lost: that first, and what
        // it kept from being read apart from what could not be read.
        const uint64_t untried = g_ScanRun.untriedSectors.load();
        const uint64_t region = scan->source.sectorCount;
        const uint64_t taken = std::min(region, g_ScanRun.takenSectors.load());
        const uint64_t notRead = region - taken + untried;
        text = FormatLangText(GetLangText(u"ScanDeviceStopped"),
                              {DeviceStopCause(scan->source.devicePath, lost)});
        if (unread > untried)
            text += u"\n" + FormatLangText(GetLangText(u"ScanUnreadSectors"),
                                           {kv::W(std::to_string(unread - untried)),
                                            FormatByteSize((unread - untried) * kSectorBytes)});
        text += u"\n" + FormatLangText(GetLangText(u"ScanNotReadSectors"),
                                       {kv::W(std::to_string(notRead)), FormatByteSize(notRead * kSectorBytes)});
    } else if (unread != 0) {
        // Named whatever their share: a few unreadable sectors may be the
        // boot sector or the directory a user is looking for.
        text = FormatLangText(GetLangTextOr(u"ScanUnreadSectors",
                                            u"The scan could not read %u sectors of the device (%s); "
                                            u"they were taken as zeros."),
                              {kv::W(std::to_string(unread)), FormatByteSize(unread * kSectorBytes)});
        // Sectors the reads stopped before are not known to be unreadable.
        if (const uint64_t untried = g_ScanRun.untriedSectors.load())
            text += u"\n" + FormatLangText(GetLangTextOr(u"ScanUntriedSectors",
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
