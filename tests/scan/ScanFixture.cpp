/*
 * Helpers that let the scan tests drive the real scan code: a single shared record standing in for
 * the chosen target, a host that records messages and notices, and drivers that run the scan in
 * its threads or block by block. UseImage or UseRecord set the record and take a snapshot; RunScan
 * and ClassifyImage take one again when they start, so they use whatever record was set last. A
 * global environment installs the engine before any test, and the host's recordings sit behind a
 * mutex because the scan thread appends to them while the test thread reads.
 */
#include "ScanFixture.h"

#include <cstring>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/EngineSetup.h"
#include "scan/ScanRun.h"
#include "scan/carve/CarvedResults.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/PartAssembly.h"

namespace scantest {

namespace {
// The scan's tests run on the engine as the program wires it.
class EngineEnvironment : public ::testing::Environment {
public:
    // Installs the engine once, before the first test of the binary runs.
    void SetUp() override { InstallEngine(); }
};
// Registered during static initialization; gtest owns the environment, and the pointer is kept
// only so the call is made.
[[maybe_unused]] ::testing::Environment* const g_engine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);
} // namespace

void LoadKeyTexts(kvtest::ScopedSettings& settings, std::initializer_list<const char16_t*> keys)
{
    for (const char16_t* key : keys)
        settings.Lang(key, key);
}

PartInfo& Record()
{
    // One record for the whole binary; every helper reads and writes this object, so a change to
    // it reaches each later snapshot until it is set again.
    static PartInfo record;
    return record;
}

ScanSnapshotPtr UseRecord(const PartInfo& record)
{
    Record() = record;
    return TakeScanSnapshot(Record());
}

PartInfo Geometry(uint64_t deviceSectors, uint64_t first, uint64_t count)
{
    PartInfo d;
    d.deviceSectors = deviceSectors;
    d.firstSector = first;
    d.sectorCount = count;
    return d;
}

ScanSnapshotPtr UseImage(const std::filesystem::path& image, uint64_t first, uint64_t count)
{
    const uint64_t sectors = std::filesystem::file_size(image) / 512;
    // A count of 0 means to the end of the image; e.g. an 81940-sector image from 2048 gives 79892
    // sectors. The file size is truncated to whole sectors.
    PartInfo d = Geometry(sectors, first, count ? count : sectors - first);
    d.kind = PART_KIND_IMAGE_FILE;
    d.devicePath = kv::W(image.string());
    Record() = d;
    // Cleared so InitDeepScanParams fills in defaults for this record instead of keeping
    // parameters an earlier test set.
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(Record());
    return TakeScanSnapshot(Record());
}

// Installs this host and keeps the one it replaces, which the destructor puts back, so nested
// hosts must end in reverse order of creation.
ScriptedHost::ScriptedHost() : m_previous(SetScanHost(this)) {}
ScriptedHost::~ScriptedHost() { SetScanHost(m_previous); }

void ScriptedHost::SendMainMessage(uint32_t message, ScanRunState& runState)
{
    // The attempt number is taken under the same lock as the record, so device errors get
    // consecutive numbers starting at 1.
    int attempt = 0;
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back(message);
        if (message == WM_DEVICE_READ_ERROR)
            attempt = ++m_goneCount;
    }
    // Called outside the lock, so a callback may call Messages or Texts without deadlocking on the
    // non-recursive mutex.
    if (onMessage)
        onMessage(message, runState);
    if (message != WM_DEVICE_READ_ERROR)
        return;
    // A device error always pauses the run; without onDeviceGone, or when it answers false, the
    // run stays paused until the test stops it.
    PauseScan(runState);
    if (onDeviceGone && onDeviceGone(attempt))
        ResumeScan(runState);
}

int ScriptedHost::ShowMessage(const WString& text, const WString&, const WString&)
{
    std::lock_guard lock(m_lock);
    // Kept as UTF-8 so tests can search it with std::string.
    m_texts.push_back(kv::U8(text));
    return answer;
}

std::vector<uint32_t> ScriptedHost::Messages()
{
    std::lock_guard lock(m_lock);
    // Returned as a copy taken under the lock, so the caller reads a stable list while the scan
    // thread keeps appending.
    return m_messages;
}

std::vector<std::string> ScriptedHost::Texts()
{
    std::lock_guard lock(m_lock);
    return m_texts;
}

namespace {

// The sanitizers' Debug builds scan several times slower (ThreadSanitizer ten
// times), more so on a loaded machine; the limit is only there to end a run
// that never ends.
#if defined(__has_feature)
#define KV_HAS_FEATURE(x) __has_feature(x)
#else
#define KV_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || KV_HAS_FEATURE(thread_sanitizer)
// The factor multiplies every RunScan limit; e.g. the 60 s default becomes 600 s under
// ThreadSanitizer.
constexpr int kLimitScale = 10;
#elif defined(__SANITIZE_ADDRESS__) || KV_HAS_FEATURE(address_sanitizer)
constexpr int kLimitScale = 5;
#else
constexpr int kLimitScale = 1;
#endif

} // namespace

bool RunScan(ScanRunState& runState, std::chrono::seconds limit, const std::function<void(ScanRunState&)>& during)
{
    limit *= kLimitScale;
    TakeScanSnapshot(Record());
    std::thread driver = StartDiskScanThread(runState);
    // Joining on another thread gives a future that can be waited on with a time-out, which
    // std::thread::join cannot do.
    auto done = std::async(std::launch::async, [&] { driver.join(); });
    if (during)
        during(runState);
    // On time-out the run is stopped and still joined before returning false, so no scan thread
    // outlives the call or its reference to runState.
    if (done.wait_for(limit) != std::future_status::ready) {
        StopScan(runState);
        done.wait();
        return false;
    }
    return true;
}

void ClassifyImage(ScanRunState& runState)
{
    // The run's snapshot of the record and parameters.
    const ScanSnapshotPtr scan = TakeScanSnapshot(Record());
    const PartInfo& t = scan->source;
    // Fresh store, extent window, tag matcher and lists, so classification starts from nothing an
    // earlier test left.
    CreateSectorInfoStore();
    FreeExtentWindow();
    InitExtentWindow();
    kv::scan::ResetFileTagMatcher();
    g_ScanRun.handledPartStarts.clear();
    ClearDeepAnalysisLists(); // as a scan start does
    const int fd = ::open(scan->devicePath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ReadRingBlock* block = AllocReadRingBlock();
    DeepScanProgress record;
    // Steps in whole blocks from sector 0 up to the region's end, so a region that starts inside
    // the image is still classified from the image start.
    for (uint64_t f = 0; f < t.firstSector + t.sectorCount; f += kBlockSectors) {
        // Zeroed first because pread returns short at the image end and leaves the rest untouched;
        // zeros past the end match what the device read gives.
        std::memset(block->data, 0, kBlockBytes);
        ASSERT_GE(::pread(fd, block->data, kBlockBytes, off_t(f * 512)), 0);
        block->firstLba = f;
        // Every block is marked fully read; this path never produces failing sectors.
        block->readOk = 1;
        HandReadBlock(runState, *scan, *block, record);
    }
    FreeReadRingBlock(block);
    ::close(fd);
    FreeExtentWindow();
    // The end of a run forgets the partitions met during it, so the final
    // results build them all again (EndDiskScan).
    g_ScanRun.handledPartStarts.clear();
}

PartInfoList DeepScan(const std::filesystem::path& image)
{
    UseImage(image);
    ScanRunState runState{RUN_STATE_RUN};
    ClassifyImage(runState);
    PartInfoList results;
    // Expects 1 from HandFoundInfo; the results are returned even when it differs.
    EXPECT_EQ(HandFoundInfo(runState, results), 1);
    return results;
}

PartInfoList ScanToResults(const std::filesystem::path& image, std::vector<std::string>* texts)
{
    // Live volumes are parsed as the program does.
    kvtest::ScopedOptions options;
    // Set for this scan only; ScopedOptions puts the option back when the function returns.
    options.Set(&kv::EngineOptions::parseFileSys, true);
    UseImage(image);
    // Local, so its notices are the ones this run showed, and the previous host is back once the
    // function returns.
    ScriptedHost host;
    ScanRunState rs{RUN_STATE_RUN};
    EXPECT_TRUE(RunScan(rs, std::chrono::seconds(120)));
    if (texts)
        *texts = host.Texts();
    // The end step once more, as the run left it: its results went to the
    // result set.
    PartInfoList results;
    // The run left the state done; it is set back to run, and the handled starts are cleared, so
    // the end step builds every partition once more.
    rs.store(RUN_STATE_RUN);
    g_ScanRun.handledPartStarts.clear();
    HandFoundInfo(rs, results);
    return results;
}

StoreCleanup::~StoreCleanup() { FreeSectorInfoStore(); }

std::vector<std::pair<int, uint64_t>> BlockEntries(uint32_t block)
{
    std::vector<std::pair<int, uint64_t>> out;
    // An out-of-range or never-handled block gives an empty list, the same as a handled block with
    // no entries.
    if (block < g_ScanRun.sectorInfoBlockCount && g_ScanRun.sectorInfoStore[block])
        for (const SectorInfo& e : *g_ScanRun.sectorInfoStore[block])
            out.emplace_back(int(e.kind), uint64_t(e.sector));
    return out;
}

} // namespace scantest
