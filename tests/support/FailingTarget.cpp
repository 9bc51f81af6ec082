/*
 * Builds an ext4 volume whose writes fail by stacking three layers: a sparse image formatted by
 * mkfs.ext4, failing_target.py serving it as a FUSE file, and a loop device over that file mounted
 * at m_mnt. The constructor stops at the first step that fails, leaving m_error set and ok()
 * false. TearDown undoes the layers in reverse order. Reopen drops the FUSE and loop layers and
 * mounts the image file directly.
 */
#include "support/FailingTarget.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kvtest {

namespace {

std::string Script()
{
    return std::string(KV_TEST_SUPPORT_DIR) + "/failing_target.py";
}

// The number after "key:" in the tool's output, or 0.
uint64_t Field(const std::string& text, const std::string& key)
{
    // strtoull skips the spaces dumpe2fs puts after the key, so "Block size:     4096" gives 4096;
    // a missing key gives 0.
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

} // namespace

std::string FailingExt4::SkipReason()
{
    if (!IsRoot())
        return "needs root (FUSE mounts and loop devices)";
    for (const char* tool : {"mkfs.ext4", "losetup", "debugfs", "dumpe2fs"})
        if (!HaveTool(tool))
            return std::string("tool not installed: ") + tool;
    // A failed import gives a non-zero exit, so a missing module becomes a skip rather than a
    // failed test.
    if (Run("/usr/bin/python3 -c 'import fusepy' 2>&1").exitCode != 0)
        return "python3-fusepy is not installed";
    return {};
}

FailingExt4::FailingExt4(uint64_t bytes, const Faults& faults)
{
    m_image = m_tmp / "disk.img";
    m_fuse = m_tmp / "disk";
    m_mnt = m_tmp / "volume";
    fs::create_directories(m_fuse);
    fs::create_directories(m_mnt);
    MakeSparseFile(m_image, bytes);
    const std::string image = Quote(m_image.string());
    if (CmdResult made = Run("mkfs.ext4 -q " + image + " 2>&1"); made.exitCode != 0) {
        m_error = "mkfs.ext4: " + made.output;
        return;
    }
    std::string args;
    if (faults.failAfterBytes)
        args += " --fail-after " + std::to_string(faults.failAfterBytes);
    if (faults.badDataArea) {
        // Everything past mkfs's tables but the journal: what files and
        // folders are given.
        const uint64_t blockBytes = Field(Run("dumpe2fs -h " + image + " 2>/dev/null").output, "Block size:");
        const uint64_t journalBlocks =
            Field(Run("dumpe2fs -h " + image + " 2>/dev/null").output, "Total journal blocks:");
        // Inode 8 is ext4's journal; bmap gives the physical block of its first logical block, and
        // the range below takes the journal as one run from there.
        const uint64_t journalStart = std::strtoull(Run("debugfs -R 'bmap <8> 0' " + image + " 2>/dev/null").output.c_str(), nullptr, 10);
        if (!blockBytes || !journalBlocks || !journalStart) {
            m_error = "cannot find the journal of the new volume";
            return;
        }
        // All values are in 512-byte sectors; with 4096-byte blocks and the journal at block 8192
        // for 1024 blocks, jFirst is 65536 and jEnd 73728, so the bad areas are 32768:65536 and
        // 73728 to the image's end.
        const uint64_t first = (16u << 20) / 512, jFirst = journalStart * blockBytes / 512,
                       jEnd = (journalStart + journalBlocks) * blockBytes / 512;
        args += " --bad " + std::to_string(first) + ":" + std::to_string(jFirst) + " --bad " + std::to_string(jEnd) +
                ":" + std::to_string(bytes / 512);
    }
    if (CmdResult fuse = Run("/usr/bin/python3 " + Quote(Script()) + " " + image + " " + Quote(m_fuse.string()) + args +
                             " 2>&1");
        fuse.exitCode != 0) {
        m_error = "failing_target.py: " + fuse.output;
        return;
    }
    // Set before the loop device is made, so TearDown unmounts the FUSE layer even when losetup or
    // mount fails.
    m_fuseMounted = true;
    // The loop device opens the file that failing_target.py exposes, not the image itself, so
    // every write passes through the script's faults.
    m_loop = std::make_unique<LoopDevice>(m_fuse / "disk.img", false, false);
    if (!m_loop->ok()) {
        m_error = "losetup: " + m_loop->error();
        return;
    }
    const std::string options = faults.mountOptions.empty() ? "" : "-o " + faults.mountOptions + " ";
    if (CmdResult mounted = Run("mount " + options + Quote(m_loop->device()) + " " + Quote(m_mnt.string()) + " 2>&1");
        mounted.exitCode != 0) {
        m_error = "mount: " + mounted.output;
        return;
    }
    m_mounted = true;
}

FailingExt4::~FailingExt4()
{
    TearDown();
}

void FailingExt4::TearDown()
{
    // Top layer first: the loop device holds the FUSE file open, and the FUSE mount cannot go
    // while it does; a busy mount falls back to a lazy unmount.
    if (m_mounted && Run("umount " + Quote(m_mnt.string()) + " 2>&1").exitCode != 0)
        Run("umount -l " + Quote(m_mnt.string()));
    m_mounted = false;
    m_loop.reset();
    if (m_fuseMounted && Run("fusermount -u " + Quote(m_fuse.string()) + " 2>&1").exitCode != 0)
        Run("umount -l " + Quote(m_fuse.string()));
    m_fuseMounted = false;
}

uint64_t FailingExt4::FailedWrites() const
{
    std::ifstream in(m_fuse / "stats");
    std::stringstream text;
    text << in.rdbuf();
    // A missing stats file or field yields an empty string, which reads as 0.
    return std::strtoull(JsonField(text.str(), "failed").c_str(), nullptr, 10);
}

bool FailingExt4::IsReadOnly() const
{
    struct statvfs st {};
    if (::statvfs(m_mnt.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY))
        return true;
    // A volume that aborted its journal refuses changes before it says so.
    const fs::path probe = m_mnt / ".kv-probe";
    if (::mkdir(probe.c_str(), 0700) == 0) {
        ::rmdir(probe.c_str());
        return false;
    }
    // Only EROFS counts; mkdir failing for any other reason reports the volume as writable.
    return errno == EROFS;
}

bool FailingExt4::Reopen()
{
    TearDown();
    // Without the FUSE layer no write fails, and mounting ext4 replays its journal, so dir() shows
    // what the failing disk actually kept.
    const CmdResult mounted = Run("mount -o loop " + Quote(m_image.string()) + " " + Quote(m_mnt.string()) + " 2>&1");
    if (mounted.exitCode != 0) {
        m_error = "mount: " + mounted.output;
        return false;
    }
    m_mounted = true;
    return true;
}

} // namespace kvtest
