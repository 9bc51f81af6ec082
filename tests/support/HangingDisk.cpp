#include "support/HangingDisk.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvtest {

namespace {

std::string Script() { return std::string(KV_TEST_SUPPORT_DIR) + "/failing_disk.py"; }

} // namespace

std::string HangingDisk::SkipReason()
{
    if (!IsRoot())
        return "needs root (FUSE mounts and loop devices)";
    for (const char* tool : {"losetup", "partx"})
        if (!HaveTool(tool))
            return std::string("tool not installed: ") + tool;
    if (Run("/usr/bin/python3 -c 'import fusepy' 2>&1").exitCode != 0)
        return "python3-fusepy is not installed";
    return {};
}

HangingDisk::HangingDisk(const fs::path& image, uint64_t hangSector)
{
    m_fuse = std::make_unique<Mount>(image, "/usr/bin/python3 " + Quote(Script()) + " {img} {dir} --hang " +
                                                std::to_string(hangSector));
    if (!m_fuse->ok()) {
        m_error = m_fuse->error();
        return;
    }
    m_loop = std::make_unique<LoopDevice>(m_fuse->dir() / "disk.img", false, true);
    if (!m_loop->ok()) {
        m_error = m_loop->error();
        return;
    }
    // Partitions a loop device kept from an earlier attach (partx adds them
    // outside the loop driver, which does not drop them at detach) go first.
    Run("partx -d " + Quote(m_loop->device()) + " 2>&1");
    const CmdResult parts = Run("partx -a " + Quote(m_loop->device()) + " 2>&1");
    if (parts.exitCode != 0) {
        m_error = "partx -a: " + parts.output;
        return;
    }
    m_ok = true;
}

HangingDisk::~HangingDisk()
{
    if (m_watch.joinable()) {
        {
            std::lock_guard lock(m_watchLock);
            m_watchEnd = true;
        }
        m_watchWake.notify_all();
        m_watch.join();
    }
    if (m_fuse && m_fuse->ok())
        Release();
    // The partition nodes go with the disk: a reader of the program may hold
    // one open for a moment after its read was answered.
    const auto hasPartitions = [this] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/sys/block/" + Name(), ec))
            if (fs::exists(e.path() / "partition"))
                return true;
        return false;
    };
    for (int i = 0; m_loop && m_loop->ok() && hasPartitions() && i < 300; ++i) {
        if (Run("partx -d " + Quote(m_loop->device()) + " 2>&1").exitCode != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    m_loop.reset();
    m_fuse.reset();
}

std::string HangingDisk::Name() const { return fs::path(device()).filename().string(); }

std::string HangingDisk::Partition(int n) const { return device() + "p" + std::to_string(n); }

uint32_t HangingDisk::HungRequests() const
{
    // Each look at the stats takes what the disk saw since the last one.
    std::ifstream in(m_fuse->dir() / "stats");
    std::stringstream text;
    text << in.rdbuf();
    m_hung += uint32_t(std::strtoul(JsonField(text.str(), "hung").c_str(), nullptr, 10));
    return m_hung;
}

void HangingDisk::Release() { std::ifstream(m_fuse->dir() / "release").get(); }

void HangingDisk::ReleaseAfter(std::chrono::seconds limit)
{
    m_watch = std::thread([this, limit] {
        std::unique_lock lock(m_watchLock);
        if (!m_watchWake.wait_for(lock, limit, [this] { return m_watchEnd; }))
            Release();
    });
}

DyingDisk::DyingDisk(const fs::path& image, const std::vector<uint64_t>& dieAt, int failMs)
{
    std::string options = " --fail-delay-ms " + std::to_string(failMs);
    for (uint64_t s : dieAt)
        options += " --die-at " + std::to_string(s);
    m_fuse = std::make_unique<Mount>(image, "/usr/bin/python3 " + Quote(Script()) + " {img} {dir}" + options);
}

void DyingDisk::Look()
{
    // Each look at the stats takes what the disk saw since the last one.
    std::ifstream in(m_fuse->dir() / "stats");
    std::stringstream text;
    text << in.rdbuf();
    m_reads += std::strtoull(JsonField(text.str(), "reads").c_str(), nullptr, 10);
    m_failed += std::strtoull(JsonField(text.str(), "failed").c_str(), nullptr, 10);
}

uint64_t DyingDisk::Reads()
{
    Look();
    return m_reads;
}

uint64_t DyingDisk::Failed()
{
    Look();
    return m_failed;
}

} // namespace kvtest
