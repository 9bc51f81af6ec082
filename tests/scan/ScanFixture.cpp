#include "ScanFixture.h"

#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/CfgTable.h"
#include "scan/EngineSetup.h"
#include "scan/ScanRun.h"
#include "scan/SectorInfoStore.h"

namespace scantest {

namespace {
// The scan's tests run on the engine as the program wires it.
class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override { InstallEngine(); }
};
[[maybe_unused]] ::testing::Environment* const g_engine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);
} // namespace

void MakeImage(const std::filesystem::path& image, uint64_t sectors)
{
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(sectors * 512)) != 0)
        throw std::runtime_error("cannot create image");
    ::close(fd);
}

void PlantSector(const std::filesystem::path& image, uint64_t lba, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> sector(512, 0);
    std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(512, bytes.size()), sector.begin());
    int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0 || ::pwrite(fd, sector.data(), 512, off_t(lba * 512)) != 512)
        throw std::runtime_error("cannot plant sector");
    ::close(fd);
}

std::vector<uint8_t> Sector(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> s(512, 0);
    std::copy(head.begin(), head.end(), s.begin());
    return s;
}

std::vector<uint8_t> SectorText(const std::string& head)
{
    std::vector<uint8_t> s(512, 0);
    std::copy(head.begin(), head.end(), s.begin());
    return s;
}

namespace {
void Put16(std::vector<uint8_t>& s, size_t at, uint16_t v)
{
    s[at] = uint8_t(v);
    s[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& s, size_t at, uint32_t v)
{
    Put16(s, at, uint16_t(v));
    Put16(s, at + 2, uint16_t(v >> 16));
}
std::vector<uint8_t> BootCommon(const char* oem, uint8_t jump)
{
    auto s = Sector({0xEB, jump, 0x90});
    std::copy(oem, oem + 8, s.begin() + 3);
    Put16(s, 11, 512);
    s[13] = 8;
    s[16] = 2;
    s[21] = 0xF8;
    Put16(s, 24, 63);
    Put16(s, 26, 255);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}
} // namespace

std::vector<uint8_t> NtfsBootSector()
{
    // mkntfs on a 64 MiB image file: no geometry, 4 KiB clusters.
    auto s = BootCommon("NTFS    ", 0x52);
    s[16] = 0;
    Put16(s, 24, 0);
    Put16(s, 26, 0);
    Put32(s, 40, 131071); // sectors
    Put32(s, 48, 4);      // $MFT cluster
    Put32(s, 56, 8191);   // $MFTMirr cluster
    s[64] = 0xF6;
    s[68] = 1;            // clusters per index buffer
    return s;
}

std::vector<uint8_t> Fat32BootSector()
{
    auto s = BootCommon("MSWIN4.1", 0x58);
    std::copy_n("FAT32   ", 8, s.begin() + 82);
    return s;
}

std::vector<uint8_t> MftRecord()
{
    auto s = SectorText("FILE0");
    Put16(s, 4, 0x30);
    Put16(s, 20, 56);
    Put32(s, 24, 0x1A0);
    Put32(s, 28, 1024);
    Put32(s, 56, 0x10);
    return s;
}

std::vector<uint8_t> PartitionTable()
{
    auto s = Sector({0xFA, 0x33, 0xC0});
    s[446 + 4] = 0x07;
    Put32(s, 446 + 8, 2048);
    Put32(s, 446 + 12, 131072);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

void LoadKeyTexts(std::initializer_list<const char16_t*> keys)
{
    for (const char16_t* key : keys)
        g_LangTable.Set(WString(key) + u":", key);
    g_LangLoaded = 1;
}

ScanSnapshotPtr UseRecord(const PartInfo& record)
{
    SetCurrentDevice(record);
    return TakeScanSnapshot();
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
    PartInfo d = Geometry(sectors, first, count ? count : sectors - first);
    d.kind = PART_KIND_IMAGE_FILE;
    d.devicePath = kv::W(image.string());
    SetCurrentDevice(d);
    g_DeepScanParamsSet = 0;
    InitDeepScanParams();
    return TakeScanSnapshot();
}

ScriptedHost::ScriptedHost() : m_previous(SetScanHost(this)) {}
ScriptedHost::~ScriptedHost() { SetScanHost(m_previous); }

void ScriptedHost::SendMainMessage(uint32_t message, ScanRunState& runState)
{
    int attempt = 0;
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back(message);
        if (message == WM_DEVICE_READ_ERROR)
            attempt = ++m_goneCount;
    }
    if (message != WM_DEVICE_READ_ERROR)
        return;
    PauseScan(runState);
    if (onDeviceGone && onDeviceGone(attempt))
        ResumeScan(runState);
}

int ScriptedHost::ShowMessage(const WString& text, const WString&, const WString&)
{
    std::lock_guard lock(m_lock);
    m_texts.push_back(kv::U8(text));
    return answer;
}

std::vector<uint32_t> ScriptedHost::Messages()
{
    std::lock_guard lock(m_lock);
    return m_messages;
}

std::vector<std::string> ScriptedHost::Texts()
{
    std::lock_guard lock(m_lock);
    return m_texts;
}

bool RunScan(ScanRunState& runState, std::chrono::seconds limit, const std::function<void(ScanRunState&)>& during)
{
    std::thread driver = StartDiskScanThread(runState);
    auto done = std::async(std::launch::async, [&] { driver.join(); });
    if (during)
        during(runState);
    if (done.wait_for(limit) != std::future_status::ready) {
        StopScan(runState);
        done.wait();
        return false;
    }
    return true;
}

std::vector<std::pair<int, uint64_t>> BlockEntries(uint32_t block)
{
    std::vector<std::pair<int, uint64_t>> out;
    if (block < g_SectorInfoBlockCount && g_SectorInfoStore[block])
        for (const SectorInfo& e : *g_SectorInfoStore[block])
            out.emplace_back(int(e.kind), uint64_t(e.sector));
    return out;
}

} // namespace scantest
