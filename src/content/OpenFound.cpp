/*
 * Copies a found file out of the device into a private temporary folder and hands it to the
 * desktop's opener, refusing programs by name before the copy and by first bytes after it.
 * OpenFoundFileFrom checks the name, makes the folder on first use, deletes earlier copies, runs
 * QuickOpenFileThread as a copy worker with the scan paused, records the copy, then asks the
 * OpenHost to open it. Two mutex-guarded globals hold the folder path and the list of copies;
 * RemoveTempOpenFolder empties both. Until SetOpenHost installs a host, Desktop falls back to one
 * that opens nothing.
 */
#include "content/OpenFound.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Base/TextUtil.h"
#include "Base/UiHooks.h"
#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "content/SafeOutput.h"
#include "platform/Paths.h"

namespace {

// One copy handed out for opening; size is the found node's size, summed against kMaxTempOpenBytes
// while the copy stays held.
struct TempOpenFile {
    std::string path;
    uint64_t size;
};

std::mutex g_TempOpenFilesLock;
std::vector<TempOpenFile> g_TempOpenFiles;
std::mutex g_tempFolderLock;
std::string g_tempFolder;

class NoDesktop : public OpenHost {
public:
    bool OpenLocalFile(const std::string&) override { return false; }
};
NoDesktop g_noDesktop;
std::atomic<OpenHost*> g_openHost{nullptr};

OpenHost& Desktop()
{
    OpenHost* h = g_openHost.load();
    return h ? *h : g_noDesktop;
}

void TellRefused()
{
    ShowMessageDlg(GetLangTextOr(u"OpenFileRefused", u"Programs, scripts and launchers found on the device are not opened. "
                                              u"Recover the file to look at it."));
}

// Reads at most 4096 bytes without following a symbolic link; an empty file gives an empty head
// and true, an open or read failure gives false.
bool ReadHead(const std::string& path, std::vector<uint8_t>& head)
{
    head.assign(4096, 0);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, head.data(), head.size());
    close(fd);
    head.resize(n > 0 ? size_t(n) : 0);
    return n >= 0;
}

} // namespace

void SetOpenHost(OpenHost* host) { g_openHost = host; }

bool IsRefusedOpenName(WStringView name)
{
    static const char16_t* const kLaunchable[] = {
        u"desktop", u"sh",  u"bash", u"zsh", u"csh",  u"ksh",  u"fish", u"run", u"bin",  u"appimage", u"exe",
        u"com",     u"bat", u"cmd",  u"scr", u"pif",  u"msi",  u"lnk",  u"js",  u"jse",  u"vbs",      u"vbe",
        u"wsf",     u"wsh", u"ps1",  u"hta", u"cpl",  u"jar",  u"py",   u"pyw", u"pl",   u"rb",       u"so",
        u"elf",     u"deb", u"rpm",  u"flatpakref", u"snap", u"command", u"action", u"workflow", u"reg"};
    const size_t dot = name.rfind(u'.');
    // A name without a dot, or ending in one ("a."), is not refused; "run.tar.SH" takes the part
    // after the last dot, "SH", which matches "sh" without case.
    if (dot == WStringView::npos || dot + 1 >= name.size())
        return false;
    const WStringView ext = name.substr(dot + 1);
    for (const char16_t* e : kLaunchable)
        if (IsSameTextNoCase(ext, e))
            return true;
    return false;
}

bool IsRefusedOpenContent(std::span<const uint8_t> head)
{
    auto starts = [&](const char* sig, size_t n) { return head.size() >= n && std::memcmp(head.data(), sig, n) == 0; };
    // A head shorter than a signature never matches it.
    if (starts("\x7F" "ELF", 4) || starts("#!", 2) || starts("MZ", 2))
        return true;
    // A launcher may start with comments or a byte-order mark.
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    // The whole head is searched, so the marker counts anywhere in the first 4096 bytes.
    return text.find("[Desktop Entry]") != std::string_view::npos;
}

bool IsFileInUse(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened (for instance already deleted) counts as not in use.
    if (fd < 0)
        return false;
    // A write lease is granted only while no other open of the file exists.
    bool inUse = false;
    // The lease is given back at once; only EAGAIN or EBUSY mean another open exists, and any
    // other failure, such as a file system without leases, counts as not in use.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    else
        inUse = errno == EAGAIN || errno == EBUSY;
    close(fd);
    return inUse;
}

std::string TempOpenFolder()
{
    std::lock_guard lock(g_tempFolderLock);
    // A failed mkdtemp leaves the cache empty, so the next call tries again.
    if (!g_tempFolder.empty())
        return g_tempFolder;
    const std::string base = kv::TempDir();
    kv::MakeDirs(base);
    std::string pattern = base + "/korvane-open-XXXXXX";
    // mkdtemp makes the folder 0700: other users cannot list or plant files.
    if (mkdtemp(pattern.data()))
        g_tempFolder = pattern;
    return g_tempFolder;
}

void RemoveTempOpenFolder()
{
    std::string folder;
    {
        std::lock_guard lock(g_tempFolderLock);
        // Taking the path out under the lock lets a later TempOpenFolder make a fresh folder; the
        // list is cleared because its paths lay in the removed folder.
        folder.swap(g_tempFolder);
    }
    {
        std::lock_guard lock(g_TempOpenFilesLock);
        g_TempOpenFiles.clear();
    }
    if (folder.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec); // symbolic links are removed, not followed
}

void AddTempFile(const std::string& path, uint64_t size)
{
    std::lock_guard lock(g_TempOpenFilesLock);
    g_TempOpenFiles.push_back({path, size});
}

int CloseTempFiles()
{
    uint32_t remaining = 0;
    uint64_t remainingBytes = 0;
    {
        std::lock_guard lock(g_TempOpenFilesLock);
        std::vector<TempOpenFile> kept;
        for (TempOpenFile& f : g_TempOpenFiles) {
            struct stat st;
            // A copy that lstat no longer finds is dropped from the list; one kept open elsewhere
            // or that unlink cannot remove is kept and counted.
            if (lstat(f.path.c_str(), &st) == 0 && (IsFileInUse(f.path) || (unlink(f.path.c_str()) != 0 && errno != ENOENT))) {
                ++remaining;
                remainingBytes += f.size;
                kept.push_back(std::move(f));
            }
        }
        g_TempOpenFiles.swap(kept);
    }
    // Counted after the deletions: with 11 copies still held, 11 > 10 refuses the open.
    if (remaining > kMaxTempOpenFiles || remainingBytes > kMaxTempOpenBytes) {
        ShowMessageDlg(GetLangText(u"CloseTempFileToOpenNew"));
        return 0;
    }
    return 1;
}

int QuickOpenFileThread(SaveJob* job)
{
    ThreadScope scope(u"QuickOpenFileThread");
    BeginItemCopy(*job);
    SendEventReport(EVT_ACTION, u"Quick open file", 1);
    kv::OutputFolder folder;
    DevHandle dev;
    if (folder.OpenRoot(kv::U8(job->folder)) && job->device.OpenDeviceRetry(dev)) {
        SaveOneFile(*job, dev, folder);
    }
    // Close and FinishCopyWorker run even when the folder or device did not open, so the worker
    // always finishes.
    dev.Close();
    FinishCopyWorker(*job, true);
    return 0;
}

int OpenFoundFileFrom(const CopySource& source, uint32_t entry, uint32_t id)
{
    if (!CheckScanEndedFor(GetLangText(u"Open")))
        return OPEN_REFUSED;
    CopyNode node;
    if (!source.GetNode(entry, id, node) || node.IsDir())
        return OPEN_FAILED;
    if (IsRefusedOpenName(node.name)) {
        TellRefused();
        return OPEN_REFUSED;
    }
    const std::string folder = TempOpenFolder();
    if (folder.empty())
        return OPEN_FAILED;
    // Earlier copies go before the new copy is written.
    if (!CloseTempFiles())
        return OPEN_REFUSED;

    auto job = std::make_shared<SaveJob>();
    job->folder = kv::W(folder);
    job->entry = entry;
    job->nodeId = id;
    job->fileExistsPolicy = FILE_EXISTS_OVERWRITE;
    job->readErrorPolicy = READ_ERROR_EMPTY_FILE;
    job->device = source.Device();
    job->source = &source;
    CopyHost& host = GetCopyHost();
    const int paused = host.PauseScan();
    const int done = RunCopyWorker(job, QuickOpenFileThread);
    // The scan resumes only when PauseScan reported that it had paused it.
    if (paused)
        host.ResumeScan();

    const std::string path = job->writtenName.empty() ? std::string() : folder + "/" + job->writtenName;
    // Recorded even when the copy failed, so a partial file is deleted by a later CloseTempFiles.
    if (!path.empty())
        AddTempFile(path, node.size);
    // Only a complete copy is opened: an emptied or short one (a stop, a read
    // error) would show as the file's content.
    if (!done || path.empty() || job->outcome.filesSaved != 1)
        return OPEN_FAILED;
    std::vector<uint8_t> head;
    if (!ReadHead(path, head))
        return OPEN_FAILED;
    // The content check catches programs under a harmless name; the unlinked copy stays listed
    // until lstat no longer finds it.
    if (IsRefusedOpenContent(head) || Desktop().IsLaunchable(path)) {
        unlink(path.c_str());
        TellRefused();
        return OPEN_REFUSED;
    }
    return Desktop().OpenLocalFile(path) ? OPEN_DONE : OPEN_FAILED;
}

int OpenFoundFile(uint32_t entry, uint32_t id)
{
    return OpenFoundFileFrom(ResultSetCopySource(), entry, id);
}
