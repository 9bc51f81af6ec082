#include "content/SafeOutput.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Base/TextUtil.h"
#include "Base/WorkCount.h"

namespace kv {

namespace {

size_t Utf8CutPoint(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    size_t end = limit;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

// The position of the extension's dot, or npos; a leading dot is no
// extension (".profile").
size_t ExtensionDot(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

// Cuts to at most `limit` bytes at a character boundary, keeping a short
// extension.
std::string FitName(const std::string& stem, const std::string& tail, size_t limit)
{
    if (stem.size() + tail.size() <= limit)
        return stem + tail;
    if (tail.size() >= limit)
        return stem.substr(0, Utf8CutPoint(stem, limit));
    return stem.substr(0, Utf8CutPoint(stem, limit - tail.size())) + tail;
}

std::atomic<OutputFaultHook*> g_outputHook{nullptr};

int HookError(OutputCall call, int fd, uint64_t offset = 0, uint64_t bytes = 0)
{
    OutputFaultHook* hook = g_outputHook.load(std::memory_order_acquire);
    return hook ? hook->BeforeOutput(call, fd, offset, bytes) : 0;
}

// The hook fails the call: true with errno set.
bool FailedByHook(OutputCall call, int fd, uint64_t offset = 0, uint64_t bytes = 0)
{
    const int error = HookError(call, fd, offset, bytes);
    if (error)
        errno = error;
    return error != 0;
}

// 0 when name is gone from dir (also when it was gone already), else the
// errno of the removal.
int Unlink(int dir, const char* name)
{
    if (FailedByHook(OutputCall::Remove, dir))
        return errno;
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : errno;
}

// The run's first folder stays reachable while any file made below it may
// still have to be removed.
std::shared_ptr<const int> SharedDescriptor(int fd)
{
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    return std::shared_ptr<const int>(new int(copy), [](const int* p) {
        close(*p);
        delete p;
    });
}

} // namespace

std::string SanitizeComponent(WStringView name)
{
    WString clean = CleanFileName(name);
    for (char16_t& c : clean)
        if (c == 0x7F)
            c = u'_';
    while (!clean.empty() && (clean.back() == u'.' || clean.back() == u' '))
        clean.pop_back();
    if (clean.empty() || clean == u"." || clean == u"..")
        return "_";
    std::string out = U8(clean);
    if (out.size() > kMaxNameBytes) {
        const size_t dot = ExtensionDot(out);
        if (dot != std::string::npos && out.size() - dot <= 32)
            out = FitName(out.substr(0, dot), out.substr(dot), kMaxNameBytes);
        else
            out.resize(Utf8CutPoint(out, kMaxNameBytes));
    }
    return out;
}

std::string NumberedName(const std::string& name, uint32_t n)
{
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = ExtensionDot(name);
    if (dot == std::string::npos)
        return FitName(name, number, kMaxNameBytes);
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return FitName(name.substr(0, dot), number + ext, kMaxNameBytes);
}

OutputOwner OutputOwnerFromEnvironment()
{
    OutputOwner out;
    if (geteuid() != 0)
        return out;
    auto number = [](const char* name, unsigned long& value) {
        const char* text = getenv(name);
        if (!text || !*text)
            return false;
        char* end = nullptr;
        errno = 0;
        value = strtoul(text, &end, 10);
        return errno == 0 && *end == 0 && value != 0 && value < 0xFFFFFFFFul;
    };
    unsigned long uid = 0, gid = 0;
    if (number("PKEXEC_UID", uid)) {
        // pkexec names the user only: the group is the user's own.
        passwd pw{}, *found = nullptr;
        char buf[4096];
        out.gid = getpwuid_r(uid_t(uid), &pw, buf, sizeof buf, &found) == 0 && found ? pw.pw_gid : gid_t(-1);
    } else if (number("SUDO_UID", uid)) {
        out.gid = number("SUDO_GID", gid) ? gid_t(gid) : gid_t(-1);
    } else {
        return out;
    }
    out.handOver = true;
    out.uid = uid_t(uid);
    return out;
}

void OutputFolder::HandOver(int fd) const
{
    if (m_owner.handOver && fchown(fd, m_owner.uid, m_owner.gid) != 0) {
        // A target that keeps no owners (FAT, exFAT) refuses: its mount
        // options decide who may read what is written there.
    }
}

OutputFolder::~OutputFolder()
{
    if (m_fd >= 0)
        close(m_fd);
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_root(std::move(other.m_root)),
      m_below(std::move(other.m_below)), m_owner(other.m_owner), m_nextNumber(std::move(other.m_nextNumber))
{
    other.m_fd = -1;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        m_root = std::move(other.m_root);
        m_below = std::move(other.m_below);
        m_owner = other.m_owner;
        m_nextNumber = std::move(other.m_nextNumber);
        other.m_fd = -1;
    }
    return *this;
}

int OutputFolder::OpenRoot(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    *this = OutputFolder();
    m_fd = fd;
    m_path = path;
    m_root = SharedDescriptor(fd);
    m_owner = OutputOwnerFromEnvironment();
    return 1;
}

int OutputFolder::OpenChild(const std::string& cleanName, OutputFolder& out) const
{
    if (m_fd < 0 || cleanName.empty() || cleanName == "." || cleanName == ".." ||
        cleanName.find('/') != std::string::npos) {
        errno = EINVAL;
        return 0;
    }
    const bool made = mkdirat(m_fd, cleanName.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        return 0;
    // O_NOFOLLOW: a symbolic link at this name fails (ELOOP) instead of
    // leading out of the output tree.
    const int fd = openat(m_fd, cleanName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (made)
        HandOver(fd); // a folder that was there stays as it was
    out = OutputFolder();
    out.m_fd = fd;
    out.m_path = m_path + "/" + cleanName;
    out.m_root = m_root;
    out.m_below = m_below + cleanName + "/";
    out.m_owner = m_owner;
    return 1;
}

int OutputFolder::CreateUniqueFile(const std::string& cleanName, int& fd, std::string& finalName) const
{
    fd = -1;
    if (m_fd < 0 || cleanName.empty() || cleanName == "." || cleanName == ".." ||
        cleanName.find('/') != std::string::npos) {
        errno = EINVAL;
        return 0;
    }
    // The numbers go on as far as the names do, so that no file is lost to
    // a name many others share. Where a name already needed a number, the
    // search starts after the last one taken: each new file then costs one
    // or two tries, not one per file of that name. Only names that needed a
    // number are remembered.
    auto hint = m_nextNumber.find(cleanName);
    WorkTally probes(Work::NameProbes);
    for (uint64_t n = hint == m_nextNumber.end() ? 0 : hint->second; n <= UINT32_MAX; ++n) {
        const std::string candidate = n == 0 ? cleanName : NumberedName(cleanName, uint32_t(n));
        probes.Add();
        const int f = openat(m_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            if (n != 0)
                m_nextNumber[cleanName] = uint32_t(std::min<uint64_t>(n + 1, UINT32_MAX));
            HandOver(f);
            fd = f;
            finalName = candidate;
            return 1;
        }
        if (errno != EEXIST)
            return 0;
    }
    errno = EEXIST;
    return 0;
}

void OutputFolder::AdoptFd(int fd, const std::string& path)
{
    *this = OutputFolder();
    m_fd = fd;
    m_path = path;
    m_root = SharedDescriptor(fd);
    m_owner = OutputOwnerFromEnvironment();
}

uint64_t OutputFolder::FreeBytes(uint64_t* unitBytes) const
{
    if (unitBytes)
        *unitBytes = 0;
    struct statvfs st;
    if (m_fd < 0 || fstatvfs(m_fd, &st) != 0)
        return UINT64_MAX;
    if (unitBytes)
        *unitBytes = st.f_frsize;
    return uint64_t(st.f_bavail) * st.f_frsize;
}

int OutputFolder::RemoveFile(const std::string& finalName) const
{
    if (m_fd < 0 || finalName.empty())
        return 1;
    if (const int error = Unlink(m_fd, finalName.c_str())) {
        errno = error;
        return 0;
    }
    return 1;
}

OutputFileRef OutputFolder::FileRef(const std::string& finalName) const
{
    OutputFileRef ref;
    ref.m_root = m_root;
    ref.m_below = m_below + finalName;
    return ref;
}

int OutputFileRef::Remove() const
{
    if (m_below.empty())
        return 1;
    if (!m_root) {
        errno = EBADF;
        return 0;
    }
    // The folders are opened again one by one without following links, as
    // they were made: a folder replaced by a link since leads nowhere.
    int dir = *m_root;
    size_t from = 0;
    int error = 0;
    for (size_t slash; (slash = m_below.find('/', from)) != std::string::npos; from = slash + 1) {
        const int next = openat(dir, m_below.substr(from, slash - from).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        error = next < 0 ? errno : 0;
        if (dir != *m_root)
            close(dir);
        if (next < 0)
            break;
        dir = next;
    }
    if (error == 0) {
        error = Unlink(dir, m_below.c_str() + from);
        if (dir != *m_root)
            close(dir);
    }
    if (error == 0 || error == ENOENT)
        return 1;
    errno = error;
    return 0;
}

int WriteAllBytes(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0) {
            errno = ENOSPC;
            return 0;
        }
        p += n;
        size -= size_t(n);
    }
    return 1;
}

int SyncOutputRange(int fd, uint64_t offset, uint64_t bytes, unsigned flags)
{
    if (FailedByHook(OutputCall::SyncRange, fd, offset, bytes))
        return -1;
    return sync_file_range(fd, off_t(offset), off_t(bytes), flags);
}

int SyncOutputFile(int fd, bool metadata)
{
    if (FailedByHook(OutputCall::SyncFile, fd))
        return -1;
    return metadata ? fsync(fd) : fdatasync(fd);
}

int SyncOutputFs(int fd)
{
    if (FailedByHook(OutputCall::SyncFs, fd))
        return -1;
    return syncfs(fd);
}

int CloseOutput(int fd)
{
    const int error = HookError(OutputCall::Close, fd);
    const int r = close(fd);
    if (error) {
        errno = error;
        return -1;
    }
    return r;
}

bool SyncUnsupported(OutputCall call, int error)
{
    switch (call) {
    case OutputCall::SyncRange: return error == ESPIPE || error == EINVAL || error == ENOSYS;
    case OutputCall::SyncFile: return error == EINVAL || error == ENOSYS;
    default: return false;
    }
}

void SetOutputFaultHook(OutputFaultHook* hook)
{
    g_outputHook = hook;
}

int SetFileTimes(int fd, int64_t unixSeconds)
{
    timespec t[2];
    t[0].tv_sec = time_t(unixSeconds);
    t[0].tv_nsec = 0;
    t[1] = t[0];
    return futimens(fd, t) == 0 ? 1 : 0;
}

} // namespace kv
