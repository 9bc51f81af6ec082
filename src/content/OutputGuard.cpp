#include "content/OutputGuard.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace kv {

namespace {

constexpr int kMaxDepth = 16; // stacked devices and images deeper than this are not real

std::string SysBlockDir(dev_t dev)
{
    const std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    char buf[PATH_MAX];
    if (!realpath(link.c_str(), buf))
        return {};
    return buf;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string ReadLine(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

bool DevFromText(const std::string& text, dev_t& out)
{
    unsigned ma = 0, mi = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &ma, &mi) != 2)
        return false;
    out = makedev(ma, mi);
    return true;
}

std::vector<std::string> SubDirs(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

// The backing file of a loop device folder ("" when none).
std::string LoopBackingFile(const std::string& sysDir)
{
    std::string file = ReadLine(sysDir + "/loop/backing_file");
    return file;
}

void CollectPath(const std::string& path, StorageSet& out, int depth);
void CollectFileSystem(dev_t dev, StorageSet& out, int depth);
void CollectMount(const MountEntry& mount, StorageSet& out, int depth);

// Everything a write to this block device reaches: the device, the devices
// below it (device-mapper, md) and the image file of a loop device.
void CollectBlockDown(dev_t dev, StorageSet& out, int depth)
{
    if (depth > kMaxDepth || !out.blocks.insert(dev).second)
        return;
    const std::string dir = SysBlockDir(dev);
    if (dir.empty())
        return;
    if (Exists(dir + "/partition")) {
        // The data of a partition of a loop device lies in the loop's file.
        const std::string disk = dir.substr(0, dir.rfind('/'));
        const std::string backing = LoopBackingFile(disk);
        if (!backing.empty())
            CollectPath(backing, out, depth + 1);
    }
    const std::string backing = LoopBackingFile(dir);
    if (!backing.empty())
        CollectPath(backing, out, depth + 1);
    for (const std::string& slave : SubDirs(dir + "/slaves")) {
        dev_t d;
        if (DevFromText(ReadLine("/sys/class/block/" + slave + "/dev"), d))
            CollectBlockDown(d, out, depth + 1);
    }
}

// A path named by a mount or a loop device: a block device, an image file
// whose own file system is followed in turn, or a folder (a FUSE file
// system over another one).
void CollectPath(const std::string& path, StorageSet& out, int depth)
{
    struct stat st;
    if (depth > kMaxDepth || path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0) {
        out.unknown = true;
        return;
    }
    if (S_ISBLK(st.st_mode)) {
        CollectBlockDown(st.st_rdev, out, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
        if (out.files.insert({st.st_dev, st.st_ino}).second)
            CollectFileSystem(st.st_dev, out, depth + 1);
    } else if (S_ISDIR(st.st_mode)) {
        CollectFileSystem(st.st_dev, out, depth + 1);
    } else {
        out.unknown = true;
    }
}

// The storage of a mounted file system by its device number.
void CollectFileSystem(dev_t dev, StorageSet& out, int depth)
{
    if (depth > kMaxDepth)
        return;
    if (major(dev) != 0) {
        CollectBlockDown(dev, out, depth);
        return;
    }
    // Anonymous device numbers (FUSE, btrfs, overlay, tmpfs): the mount
    // says what lies below.
    if (!out.blocks.insert(dev).second)
        return;
    MountEntry mount;
    if (!FindMount(dev, mount)) {
        out.unknown = true;
        return;
    }
    CollectMount(mount, out, depth + 1);
}

bool IsOneOf(const std::string& text, std::initializer_list<const char*> list)
{
    for (const char* item : list)
        if (text == item)
            return true;
    return false;
}

// A value of a comma-separated option list ("upperdir=/x,..."); a comma
// inside a value is escaped with a backslash.
std::string OptionValue(const std::string& options, const std::string& key)
{
    std::string item;
    for (size_t i = 0; i <= options.size(); ++i) {
        if (i + 1 < options.size() && options[i] == '\\' && options[i + 1] == ',') {
            item += ',';
            ++i;
        } else if (i == options.size() || options[i] == ',') {
            if (item.compare(0, key.size() + 1, key + "=") == 0)
                return item.substr(key.size() + 1);
            item.clear();
        } else {
            item += options[i];
        }
    }
    return {};
}

// Every device of the multi-device btrfs file system that holds `member`.
void AddBtrfsDevices(const std::string& member, StorageSet& out, int depth)
{
    struct stat st;
    if (stat(member.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return;
    const std::string dir = SysBlockDir(st.st_rdev);
    const std::string name = dir.substr(dir.rfind('/') + 1);
    for (const std::string& fs : SubDirs("/sys/fs/btrfs")) {
        const std::string devices = "/sys/fs/btrfs/" + fs + "/devices";
        if (!Exists(devices + "/" + name))
            continue;
        for (const std::string& d : SubDirs(devices)) {
            dev_t dev;
            if (DevFromText(ReadLine("/sys/class/block/" + d + "/dev"), dev))
                CollectBlockDown(dev, out, depth + 1);
        }
    }
}

void CollectMount(const MountEntry& m, StorageSet& out, int depth)
{
    // Memory holds these, and a network share is no local disk: neither can
    // be the device being recovered.
    if (IsOneOf(m.fsType, {"tmpfs", "ramfs", "hugetlbfs", "devtmpfs"}) ||
        IsOneOf(m.fsType, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs", "ceph", "afs",
                           "fuse.sshfs", "fuse.glusterfs", "fuse.rclone"}))
        return;
    if (m.fsType == "overlay") {
        // Writes land in the upper folder; without one nothing is written.
        const std::string upper = UnescapeMountField(OptionValue(m.superOptions, "upperdir"));
        if (!upper.empty())
            CollectPath(upper, out, depth + 1);
        return;
    }
    CollectPath(m.source, out, depth + 1);
    if (m.fsType == "btrfs")
        AddBtrfsDevices(m.source, out, depth + 1);
}

void AddWholeDisk(dev_t dev, StorageSet& out)
{
    std::string dir = SysBlockDir(dev);
    if (dir.empty())
        return;
    if (Exists(dir + "/partition"))
        dir = dir.substr(0, dir.rfind('/'));
    dev_t disk;
    if (!DevFromText(ReadLine(dir + "/dev"), disk))
        return;
    out.blocks.insert(disk);
    for (const std::string& sub : SubDirs(dir)) {
        dev_t part;
        if (Exists(dir + "/" + sub + "/partition") && DevFromText(ReadLine(dir + "/" + sub + "/dev"), part))
            out.blocks.insert(part);
    }
    const std::string backing = LoopBackingFile(dir);
    struct stat st;
    if (!backing.empty() && stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out.files.insert({st.st_dev, st.st_ino});
}

void AddSourcePath(const WString& path, StorageSet& out)
{
    if (path.empty())
        return;
    struct stat st;
    if (stat(U8(path).c_str(), &st) != 0)
        return;
    if (S_ISBLK(st.st_mode))
        AddWholeDisk(st.st_rdev, out);
    else if (S_ISREG(st.st_mode))
        out.files.insert({st.st_dev, st.st_ino});
}

} // namespace

bool StorageSet::Intersects(const StorageSet& other) const
{
    for (dev_t d : blocks)
        if (other.blocks.count(d))
            return true;
    for (const auto& f : files)
        if (other.files.count(f))
            return true;
    return false;
}

bool FindMount(dev_t dev, MountEntry& out, const std::string& mountinfoPath)
{
    for (MountEntry& m : ReadMountInfo(mountinfoPath))
        if (m.major == major(dev) && m.minor == minor(dev)) {
            out = std::move(m);
            return true;
        }
    return false;
}

void CollectMountStorage(const MountEntry& mount, StorageSet& out)
{
    CollectMount(mount, out, 0);
}

bool CollectFolderStorage(int folderFd, StorageSet& out)
{
    struct stat st;
    if (fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    CollectFileSystem(st.st_dev, out, 0);
    return true;
}

void CollectSourceStorage(const PartInfo& source, StorageSet& out)
{
    AddSourcePath(source.devicePath, out);
    AddSourcePath(source.volumePath, out);
    if (source.kind == PART_KIND_IMAGE_FILE)
        AddSourcePath(source.sourcePath, out);
}

OutputFolderCheck CheckOutputFolder(int folderFd, const PartInfo& source)
{
    StorageSet target;
    if (!CollectFolderStorage(folderFd, target))
        return OUTPUT_FOLDER_MISSING;
    StorageSet src;
    CollectSourceStorage(source, src);
    if (target.Intersects(src))
        return OUTPUT_FOLDER_ON_SOURCE;
    // Storage that cannot be followed may be the disk being recovered; an
    // image file source is only ever reached through its own file.
    return target.unknown && !src.blocks.empty() ? OUTPUT_FOLDER_UNKNOWN : OUTPUT_FOLDER_OK;
}

OutputFolderCheck CheckOutputFolder(const std::string& folder, const PartInfo& source)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return OUTPUT_FOLDER_MISSING;
    const OutputFolderCheck result = CheckOutputFolder(fd, source);
    close(fd);
    return result;
}

} // namespace kv
