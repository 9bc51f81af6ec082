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

// A device name Windows keeps for itself, before the first '.' ("CON",
// "nul.txt", "LPT1.doc", "aux.tar.gz"); volumes that follow Windows' rules
// (ntfs-3g with windows_names, SMB shares of Windows) refuse it.
bool IsReservedDeviceName(const std::string& name)
{
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
        return false;
    const std::string digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
           digit == "\u00B3";
}

// The name within `limit` bytes, keeping a short extension.
std::string CutName(const std::string& name, size_t limit)
{
    if (name.size() <= limit)
        return name;
    const size_t dot = ExtensionDot(name);
    if (dot != std::string::npos && name.size() - dot <= 32)
        return FitName(name.substr(0, dot), name.substr(dot), limit);
    return name.substr(0, Utf8CutPoint(name, limit));
}

// The volume refuses the name itself (its characters, its length, a
// reserved name), not the folder: another form of it may pass.
bool IsNameRefusal(int error)
{
    return error == EINVAL || error == EACCES || error == EILSEQ || error == ENAMETOOLONG;
}

// A name a folder may hold: not empty, ".", ".." or a path.
bool IsOneName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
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

std::string SanitizeComponent(WStringView name, bool* own)
{
    WString clean = CleanFileName(name);
    for (char16_t& c : clean)
        if (c == 0x7F)
            c = u'_';
    while (!clean.empty() && (clean.back() == u'.' || clean.back() == u' '))
        clean.pop_back();
    std::string out = clean.empty() || clean == u"." || clean == u".." ? "_" : CutName(U8(clean), kMaxAskedNameBytes);
    if (own)
        *own = W(out) == name;
    return out;
}

void SiblingNames::Add(WStringView foundName)
{
    bool own = false;
    SanitizeComponent(foundName, &own);
    if (!own)
        return;
    WString keys[NameRule::kMaxKeys];
    size_t count = 0;
    m_rule.Keys(foundName, keys, count);
    for (size_t i = 0; i < count; ++i)
        m_keys[i].insert(std::move(keys[i]));
}

bool SiblingNames::Holds(const std::string& name) const
{
    if (Empty())
        return false;
    WString keys[NameRule::kMaxKeys];
    size_t count = 0;
    m_rule.Keys(W(name), keys, count);
    for (size_t i = 0; i < count; ++i)
        if (m_keys[i].count(keys[i]) != 0)
            return true;
    return false;
}

std::string NumberedName(const std::string& name, uint32_t n, bool asFolder)
{
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = asFolder ? std::string::npos : ExtensionDot(name);
    if (dot == std::string::npos)
        return FitName(name, number, kMaxNameBytes);
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return FitName(name.substr(0, dot), number + ext, kMaxNameBytes);
}

std::vector<std::string> NameFormsAfterRefusal(const std::string& cleanName)
{
    std::string windows = IsReservedDeviceName(cleanName) ? "_" + cleanName : cleanName;
    std::string ascii;
    for (size_t i = 0; i < windows.size(); ++i) {
        const uint8_t c = uint8_t(windows[i]);
        if (c < 0x80)
            ascii += char(c);
        else if ((c & 0xC0) != 0x80)
            ascii += '_'; // one per character
    }
    std::vector<std::string> forms;
    for (std::string form : {CutName(windows, kMaxNameBytes), CutName(windows, 143), CutName(ascii, 143)})
        if (form != cleanName && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    return forms;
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
    : m_fd(other.m_fd), m_parked(other.m_parked), m_parkedDev(other.m_parkedDev), m_parkedIno(other.m_parkedIno),
      m_link(std::move(other.m_link)), m_root(std::move(other.m_root)), m_owner(other.m_owner),
      m_nextNumber(std::move(other.m_nextNumber))
{
    other.m_fd = -1;
    other.m_parked = false;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = other.m_fd;
        m_parked = other.m_parked;
        m_parkedDev = other.m_parkedDev;
        m_parkedIno = other.m_parkedIno;
        m_link = std::move(other.m_link);
        m_root = std::move(other.m_root);
        m_owner = other.m_owner;
        m_nextNumber = std::move(other.m_nextNumber);
        other.m_fd = -1;
        other.m_parked = false;
    }
    return *this;
}

std::string OutputFolder::Path() const
{
    const Link* first = m_link.get();
    while (first && first->parent)
        first = first->parent.get();
    if (!first)
        return {};
    std::string below = Below();
    if (below.empty())
        return first->name;
    below.pop_back();
    return first->name + "/" + below;
}

std::string OutputFolder::Name() const
{
    return m_link ? m_link->name : std::string();
}

std::string OutputFolder::Below() const
{
    // Built when asked (a file's reference, a message): a deep tree keeps
    // one name per folder, not one path.
    std::vector<const Link*> chain;
    for (const Link* l = m_link.get(); l && l->parent; l = l->parent.get())
        chain.push_back(l);
    std::string below;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        below += (*it)->name + "/";
    return below;
}

int OutputFolder::OpenRoot(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    AdoptFd(fd, path);
    return 1;
}

int OutputFolder::PlaceName(const std::string& cleanName, bool asFolder, bool own, const SiblingNames* siblings,
                            const std::function<int(const std::string&)>& make, std::string& finalName) const
{
    if (m_fd < 0 || !IsOneName(cleanName)) {
        errno = EINVAL;
        return 0;
    }
    // The numbers go on as far as the names do, so that no file is lost to
    // a name many others share. Where a name already needed a number, the
    // search starts after the last one taken: each new file then costs one
    // or two tries, not one per file of that name. Only names that needed a
    // number are remembered. A name the volume refuses gives way to its
    // other forms, each numbered in the same way. A sibling's own name is
    // passed over as if taken: made or not yet, it is that sibling's.
    const bool checkSiblings = siblings && !siblings->Empty();
    std::vector<std::string> forms{cleanName};
    int error = 0;
    WorkTally probes(Work::NameProbes);
    for (size_t k = 0; k < forms.size(); ++k) {
        const std::string& form = forms[k];
        // A folder looks from the start: a name that is already a folder is
        // entered, not passed over.
        auto hint = asFolder ? m_nextNumber.end() : m_nextNumber.find(form);
        const uint64_t from = hint == m_nextNumber.end() ? 0 : hint->second;
        // An item's own name is tried first wherever the numbers stand: a
        // changed name that needed them passed over it.
        const bool ownName = own && k == 0;
        error = EEXIST;
        for (uint64_t n = ownName ? 0 : from; n <= UINT32_MAX && error == EEXIST;
             n = n == 0 ? std::max<uint64_t>(from, 1) : n + 1) {
            const std::string candidate = n == 0 ? form : NumberedName(form, uint32_t(n), asFolder);
            if (checkSiblings && !(ownName && n == 0) && siblings->Holds(candidate))
                continue;
            probes.Add();
            error = make(candidate);
            if (error == 0) {
                if (n != 0 && !asFolder)
                    m_nextNumber[form] = uint32_t(std::min<uint64_t>(n + 1, UINT32_MAX));
                finalName = candidate;
                return 1;
            }
        }
        if (!IsNameRefusal(error))
            break;
        if (k == 0)
            for (std::string& other : NameFormsAfterRefusal(cleanName))
                forms.push_back(std::move(other));
    }
    errno = error;
    return 0;
}

int OutputFolder::OpenChild(const std::string& cleanName, OutputFolder& out, bool own,
                            const SiblingNames* siblings) const
{
    int fd = -1;
    bool made = false;
    const auto make = [&](const std::string& name) {
        made = mkdirat(m_fd, name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            return errno;
        // O_NOFOLLOW: a symbolic link at this name fails (ELOOP) instead of
        // leading out of the output tree. An entry that is no folder, or one
        // that cannot be entered, leaves the name to it.
        fd = openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return 0;
        return errno == ENOTDIR || errno == ELOOP || errno == EACCES ? EEXIST : errno;
    };
    std::string finalName;
    if (!PlaceName(cleanName, true, own, siblings, make, finalName))
        return 0;
    if (made)
        HandOver(fd); // a folder that was there stays as it was
    out = OutputFolder();
    out.m_fd = fd;
    out.m_link = std::make_shared<const Link>(Link{m_link, finalName});
    out.m_root = m_root;
    out.m_owner = m_owner;
    return 1;
}

int OutputFolder::CreateUniqueFile(const std::string& cleanName, int& fd, std::string& finalName, bool own,
                                   const SiblingNames* siblings) const
{
    fd = -1;
    const auto make = [&](const std::string& name) {
        fd = openat(m_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0 ? 0 : errno;
    };
    if (!PlaceName(cleanName, false, own, siblings, make, finalName))
        return 0;
    HandOver(fd);
    return 1;
}

int OutputFolder::Park()
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return 0;
    m_parkedDev = st.st_dev;
    m_parkedIno = st.st_ino;
    close(m_fd);
    m_fd = -1;
    m_parked = true;
    return 1;
}

int OutputFolder::Unpark(const OutputFolder& child)
{
    if (!m_parked || child.m_fd < 0) {
        errno = EBADF;
        return 0;
    }
    const int fd = openat(child.m_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return 0;
    if (fstat(fd, &st) != 0 || st.st_dev != m_parkedDev || st.st_ino != m_parkedIno) {
        close(fd);
        errno = ESTALE;
        return 0;
    }
    m_fd = fd;
    m_parked = false;
    return 1;
}

void OutputFolder::AdoptFd(int fd, const std::string& path)
{
    *this = OutputFolder();
    m_fd = fd;
    m_link = std::make_shared<const Link>(Link{nullptr, path});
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
    ref.m_below = Below() + finalName;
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
