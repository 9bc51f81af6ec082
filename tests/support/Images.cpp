/*
 * Builds file-system and disk images for tests by running the real formatting and partitioning
 * tools through Sh, after Need has checked that each tool, and root where asked, is present. Every
 * maker returns a Made: a filled skip or error tells the test what happened, and an empty one
 * means success. Image makers create a sparse file and then format it. Disk makers partition a
 * sparse image, then either format a separate file and copy it in with PlaceVolume or let mkfs.fat
 * write at an offset. Mtools (mtools on the image) and VolumeMount (a FUSE mount) fill volumes
 * with files.
 */
#include "support/Images.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kvtest {

// Stops at the first missing tool, so only that one is named; a missing tool is reported in place
// of missing root.
Made Need(std::initializer_list<const char*> tools, bool root)
{
    Made m;
    for (const char* tool : tools)
        if (!HaveTool(tool)) {
            m.skip = std::string("tool not installed: ") + tool;
            return m;
        }
    if (root && !IsRoot())
        m.skip = "needs root (FUSE mounts and loop devices)";
    return m;
}

// The command's output is kept only for the error text; a command that succeeds yields an empty
// Made.
Made Sh(const std::string& commandLine)
{
    Made m;
    const CmdResult r = Run(commandLine);
    if (r.exitCode != 0)
        m.error = commandLine + ": " + r.output;
    return m;
}

static Made Format(const fs::path& image, const char* tool, const std::string& command)
{
    // The tool is checked before the command runs, so a missing tool becomes a skip rather than a
    // shell failure.
    if (Made m = Need({tool}); !m.ok())
        return m;
    return Sh(command + " " + Quote(image.string()));
}

Made FormatNtfs(const fs::path& image, const std::string& options)
{
    return Format(image, "mkntfs", "mkntfs -F -Q " + options);
}

Made FormatFat(const fs::path& image, const std::string& options)
{
    return Format(image, "mkfs.fat", "mkfs.fat " + options);
}

Made FormatExfat(const fs::path& image, const std::string& options)
{
    return Format(image, "mkfs.exfat", "mkfs.exfat " + options);
}

static Made MakeFormatted(const fs::path& image, uint64_t mib, const char* tool, ImageFormatter format,
                          const std::string& options)
{
    // The tool is checked before the sparse file is made, so a skip leaves no image file behind.
    if (Made m = Need({tool}); !m.ok())
        return m;
    // mib << 20 turns MiB into bytes: 64 gives 67108864.
    MakeSparseFile(image, mib << 20);
    return format(image, options);
}

Made MakeNtfsImage(const fs::path& image, uint64_t mib, const std::string& options)
{
    return MakeFormatted(image, mib, "mkntfs", FormatNtfs, options);
}

Made MakeFatImage(const fs::path& image, uint64_t mib, const std::string& options)
{
    return MakeFormatted(image, mib, "mkfs.fat", FormatFat, options);
}

Made MakeExfatImage(const fs::path& image, uint64_t mib, const std::string& options)
{
    return MakeFormatted(image, mib, "mkfs.exfat", FormatExfat, options);
}

Made FindExfatUpcaseTable(const fs::path& image, ExfatUpcaseSpot& out)
{
    const std::vector<uint8_t> boot = ReadAt(image, 0, 512);
    // A read shorter than one sector counts as no exFAT boot sector, as does a missing "EXFAT   "
    // name at byte 3.
    if (boot.size() < 512 || std::memcmp(boot.data() + 3, "EXFAT   ", 8) != 0)
        return {"", image.string() + ": no exFAT boot sector"};
    const auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
    // Bytes 108 and 109 hold base-2 logarithms: 9 and 3 give 512-byte sectors and 4096-byte
    // clusters.
    const uint64_t sector = uint64_t(1) << boot[108], cluster = sector << boot[109];
    // The cluster heap's offset is stored in sectors at byte 88 and is turned into bytes here.
    const uint64_t heap = le32(&boot[88]) * sector;
    // Cluster numbers start at 2, so with the heap at 1 MiB and 4096-byte clusters, cluster 5
    // starts at 1 MiB + 3 * 4096.
    const auto clusterAt = [&](uint32_t c) { return heap + uint64_t(c - 2) * cluster; };
    const uint64_t root = clusterAt(le32(&boot[96]));
    const std::vector<uint8_t> entries = ReadAt(image, root, size_t(cluster));
    // Only the root folder's first cluster is scanned, in 32-byte entries, up to the first entry
    // whose type byte is zero.
    for (size_t e = 0; e + 32 <= entries.size() && entries[e] != 0; e += 32)
        if (entries[e] == 0x82) {
            out.entryOffset = root + e;
            out.tableOffset = clusterAt(le32(&entries[e + 20]));
            out.tableBytes = le32(&entries[e + 24]);
            return {};
        }
    return {"", image.string() + ": no up-case table in the root folder's first cluster"};
}

// --- mtools -------------------------------------------------------------

Mtools::Mtools(const fs::path& image, uint64_t firstSector)
    : m_image(Quote(image.string() + (firstSector ? "@@" + std::to_string(firstSector * 512) : std::string())))
{
}

Made Mtools::operator()(const std::string& tool, const std::string& args) const
{
    // A missing mtools command gives a skip, as for the formatters.
    if (Made m = Need({tool.c_str()}); !m.ok())
        return m;
    // No check of the drive geometry; names in UTF-8.
    return Sh("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + tool + " -i " + m_image + " " + args);
}

Made Mtools::CopyTree(const fs::path& folder, const std::vector<std::string>& thenDelete) const
{
    std::string all;
    // Each top-level entry of the folder goes to one recursive mcopy, so the folder's contents
    // land in the volume's root, not the folder itself.
    for (const auto& e : fs::directory_iterator(folder))
        all += " " + Quote(e.path().string());
    if (Made m = (*this)("mcopy", "-s" + all + " ::/"); !m.ok())
        return m;
    // With nothing to delete, mdel is not run.
    if (thenDelete.empty())
        return {};
    std::string gone;
    for (const std::string& path : thenDelete)
        gone += " " + Quote("::/" + path);
    return (*this)("mdel", gone);
}

// --- mounts -------------------------------------------------------------

VolumeMount::VolumeMount(const fs::path& image, MountFs kind)
{
    // NTFS is mounted by ntfs-3g straight from the file; exFAT goes through a loop device first.
    if (kind == MountFs::Ntfs || kind == MountFs::NtfsWindowsNames) {
        if (m_made = Need({"ntfs-3g"}, true); !m_made.ok())
            return;
        m_mount = std::make_unique<Mount>(
            image, kind == MountFs::Ntfs ? "ntfs-3g {img} {dir}" : "ntfs-3g -o windows_names {img} {dir}");
    } else {
        if (m_made = Need({"mount.exfat-fuse", "losetup"}, true); !m_made.ok())
            return;
        m_loop = std::make_unique<LoopDevice>(image, false, false);
        if (!m_loop->ok()) {
            m_made.error = "losetup: " + m_loop->error();
            return;
        }
        m_mount = std::make_unique<Mount>(m_loop->device(), "mount.exfat-fuse {img} {dir} >/dev/null 2>&1");
    }
    // A failed mount is recorded in m_made, which CopyTree checks before writing anything.
    if (!m_mount->ok())
        m_made.error = m_mount->error();
}

VolumeMount::~VolumeMount() { Unmount(); }

const fs::path& VolumeMount::dir() const
{
    // The static empty path is returned when no mount was made, so the reference stays valid.
    static const fs::path none;
    return m_mount ? m_mount->dir() : none;
}

void VolumeMount::Unmount()
{
    // The mount goes before the loop device so the file system is unmounted while its device is
    // still attached.
    m_mount.reset();
    m_loop.reset();
}

Made VolumeMount::CopyTree(const fs::path& folder, const std::vector<std::string>& thenDelete)
{
    if (!m_made.ok())
        return m_made;
    // "/." copies the folder's contents, hidden entries included; sync writes them out before the
    // deletions.
    if (Made m = Sh("cp -r " + Quote(folder.string()) + "/. " + Quote(dir().string()) + " && sync"); !m.ok())
        return m;
    for (const std::string& path : thenDelete)
        fs::remove(dir() / path);
    // Flushes the deletions; the result of this sync is not checked.
    Run("sync");
    return {};
}

// --- disks --------------------------------------------------------------

static std::string SfdiskScript(const std::vector<DiskPart>& parts)
{
    // A partition with zero sectors gets no size, so sfdisk runs it to the end of the disk: {2048,
    // 0, 0x07} becomes "start=2048, type=7".
    std::string script = "label: dos\n";
    char line[96];
    for (const DiskPart& p : parts) {
        if (p.sectors)
            std::snprintf(line, sizeof line, "start=%llu, size=%llu, type=%x\n",
                          static_cast<unsigned long long>(p.start), static_cast<unsigned long long>(p.sectors), p.type);
        else
            std::snprintf(line, sizeof line, "start=%llu, type=%x\n", static_cast<unsigned long long>(p.start), p.type);
        script += line;
    }
    return script;
}

Made MakeMbrDiskByScript(const fs::path& image, uint64_t sectors, const std::string& sfdiskScript)
{
    if (Made m = Need({"sfdisk"}); !m.ok())
        return m;
    MakeSparseFile(image, sectors * 512);
    // The script sits beside the image and is removed whether sfdisk succeeded or not.
    const fs::path script = image.string() + ".sfdisk";
    WriteAll(script, sfdiskScript.data(), sfdiskScript.size());
    Made m = Sh("sfdisk -q --no-reread " + Quote(image.string()) + " < " + Quote(script.string()));
    fs::remove(script);
    return m;
}

Made MakeMbrDisk(const fs::path& image, uint64_t sectors, const std::vector<DiskPart>& parts)
{
    return MakeMbrDiskByScript(image, sectors, SfdiskScript(parts));
}

Made MakeGptDisk(const fs::path& image, uint64_t sectors, const std::vector<DiskPart>& parts)
{
    if (Made m = Need({"sgdisk"}); !m.ok())
        return m;
    MakeSparseFile(image, sectors * 512);
    std::string args;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // sgdisk's end sector is inclusive: start 2048 with 1000 sectors ends at 3047; "0" leaves
        // the end to sgdisk's default.
        const std::string end = parts[i].sectors ? std::to_string(parts[i].start + parts[i].sectors - 1) : "0";
        args += " -n" + n + ":" + std::to_string(parts[i].start) + ":" + end + " -t" + n + ":0700";
    }
    return Sh("sgdisk" + args + " " + Quote(image.string()));
}

Made PlaceVolume(const fs::path& disk, const fs::path& volume, uint64_t firstSector)
{
    Made m;
    const int in = ::open(volume.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
    // The volume is copied in 1 MiB chunks; an all-zero chunk is not written, so the disk keeps
    // its hole there.
    std::vector<uint8_t> buf(1 << 20);
    // The loop runs only when both files opened; a read of 0 bytes ends it at end of file.
    for (off_t at = 0; in >= 0 && out >= 0;) {
        const ssize_t n = ::pread(in, buf.data(), buf.size(), at);
        if (n <= 0) {
            if (n < 0)
                m.error = "cannot read " + volume.string();
            break;
        }
        const bool zeros = std::all_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b == 0; });
        // The disk offset is in bytes: first sector 2048 puts the volume's byte 0 at 1048576.
        if (!zeros && ::pwrite(out, buf.data(), size_t(n), off_t(firstSector * 512) + at) != n) {
            m.error = "cannot write " + disk.string();
            break;
        }
        at += n;
    }
    // Open failures are reported after the loop so the message names the file that failed.
    if (in < 0 || out < 0)
        m.error = "cannot open " + (in < 0 ? volume : disk).string();
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return m;
}

Made MakeNtfsIn(const fs::path& disk, uint64_t firstSector, uint64_t sectors)
{
    if (Made m = Need({"mkntfs"}); !m.ok())
        return m;
    // The temporary volume file is removed whether or not it was placed.
    const fs::path volume = disk.string() + ".ntfs";
    MakeSparseFile(volume, sectors * 512);
    // -p records the partition's start as the volume's hidden sectors.
    Made m = Sh("mkntfs -F -Q -p " + std::to_string(firstSector) + " " + Quote(volume.string()));
    if (m.ok())
        m = PlaceVolume(disk, volume, firstSector);
    fs::remove(volume);
    return m;
}

Made MakeFatIn(const fs::path& disk, uint64_t firstSector, uint64_t sectors, const std::string& options)
{
    if (Made m = Need({"mkfs.fat"}); !m.ok())
        return m;
    // mkfs.fat counts the volume in KiB blocks.
    return Sh("mkfs.fat " + options + " --offset=" + std::to_string(firstSector) + " " + Quote(disk.string()) + " " +
              std::to_string(sectors / 2));
}

} // namespace kvtest
