/*
 * Writes a crash report from a signal handler and later sends leftover reports.
 * InstallCrashHandler opens the folder, prepares the name stem and the unwinder, and installs
 * CrashHandler for five signals on an alternate stack. SetCrashReportName and SetCrashExitingFlag
 * update state the handler reads through atomics and a double buffer. In the handler one thread
 * writes the report with helpers built only on write, and the signal is then re-raised with its
 * default action. At the next start UploadLeftoverDumps prunes the folder and sends the oldest
 * report in a packet.
 */
#include "config/CrashDump.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Base/TextUtil.h"
#include "config/ConfigIo.h"
#include "config/ProgramVersion.h"
#include "config/ReportChannel.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// 54 bytes of stem, the 9-byte "_HHMM.dmp" and a NUL fill the 64-byte name field of the packet.
constexpr size_t kStemBytes = 54;
constexpr uint16_t kDumpPacketTag = 36;
// The handler gives up after this long and lets the signal end the process.
constexpr unsigned kHandlerSeconds = 10;

// Everything the handler reads is prepared here beforehand: plain storage
// and lock-free atomics only.
int g_folderFd = -1;
// Two stem buffers, so StoreStem can fill one while the handler may read the other; g_stemIndex
// picks the current one.
char g_stems[2][kStemBytes + 1];
std::atomic<int> g_stemIndex{0};
// Seconds east of UTC, taken outside the handler so the handler needs no time-zone call.
std::atomic<long> g_utcOffset{0};
std::atomic<const std::atomic<int32_t>*> g_exiting{nullptr};
// Kernel thread id of the thread writing the report; 0 while none is.
std::atomic<pid_t> g_writer{0};
alignas(16) char g_altStack[64 * 1024];

// --- signal-safe output ---

void PutBytes(int fd, const char* p, size_t n)
{
    // Loops over partial writes and EINTR; any other error or a zero write drops the rest.
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= size_t(w);
    }
}

void PutText(int fd, const char* text) { PutBytes(fd, text, std::strlen(text)); }

void PutNumber(int fd, int64_t value)
{
    char buf[24];
    size_t at = sizeof buf;
    const bool negative = value < 0;
    // 0 - uint64_t(value) takes the magnitude without overflow, so even INT64_MIN prints; 24 bytes
    // hold its 19 digits and sign.
    uint64_t v = negative ? 0 - uint64_t(value) : uint64_t(value);
    do {
        buf[--at] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative)
        buf[--at] = '-';
    PutBytes(fd, buf + at, sizeof buf - at);
}

void PutHex(int fd, uint64_t value)
{
    char buf[18];
    buf[0] = '0';
    buf[1] = 'x';
    // Always 16 zero-padded digits, so 0x1f prints as 0x000000000000001f.
    for (int i = 0; i < 16; ++i)
        buf[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
    PutBytes(fd, buf, sizeof buf);
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

// stem + "_HHMM.dmp" with the local time of now.
void MakeDumpName(char* out, size_t size)
{
    const char* stem = g_stems[g_stemIndex.load()];
    size_t n = std::strlen(stem);
    // Keeps room for the 10-byte tail (9 characters and a NUL). With the 70-byte buffer and a stem
    // of at most 54 bytes this never cuts.
    if (n + 10 > size)
        n = size - 10;
    std::memcpy(out, stem, n);
    // Example: with an offset of 3600 and a UTC time of day of 23:30, seconds is
    // (84600+3600)%86400 = 1800, giving "_0030.dmp". A negative sum is brought back into 0..86399.
    long seconds = long((time(nullptr) + g_utcOffset.load()) % 86400);
    if (seconds < 0)
        seconds += 86400;
    const long hour = seconds / 3600, minute = seconds / 60 % 60;
    const char tail[] = {'_', char('0' + hour / 10), char('0' + hour % 10), char('0' + minute / 10),
                         char('0' + minute % 10), '.', 'd', 'm', 'p', 0};
    std::memcpy(out + n, tail, sizeof tail);
}

void WriteReport(int sig, const siginfo_t* info, pid_t thread)
{
    if (g_folderFd < 0)
        return;
    char name[kStemBytes + 16];
    MakeDumpName(name, sizeof name);
    // Relative to the folder descriptor taken at install time; O_TRUNC replaces an older report of
    // the same minute.
    const int fd = openat(g_folderFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    PutText(fd, "Korvane crash report\nVersion: ");
    PutText(fd, kProgramVersion);
    PutText(fd, "  Build: ");
    PutNumber(fd, kProgramBuild);
    PutText(fd, "\nSignal: ");
    PutNumber(fd, sig);
    PutText(fd, " (");
    PutText(fd, SignalName(sig));
    PutText(fd, ")  Code: ");
    PutNumber(fd, info ? info->si_code : 0);
    // The address is printed for the fault signals only, not for SIGABRT.
    if (info && sig != SIGABRT) {
        PutText(fd, "  Address: ");
        PutHex(fd, reinterpret_cast<uintptr_t>(info->si_addr));
    }
    PutText(fd, "\nThread: ");
    PutNumber(fd, thread);
    PutText(fd, "\nBacktrace:\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    // fsync before close, so the report is on disk before the process dies.
    fsync(fd);
    close(fd);
}

// Lets the signal take its default course once the handler returns.
void DieOf(int sig)
{
    struct sigaction action {};
    // The default action is restored so the re-raised signal ends the process instead of entering
    // this handler again.
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig); // pending until the handler returns: the signal is blocked in it
}

void CrashHandler(int sig, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    const pid_t self = pid_t(syscall(SYS_gettid));
    pid_t writer = 0;
    // The first thread to swap 0 for its id writes the report. A second crash on that same thread
    // re-raises at once, and any other crashing thread waits in pause until the process ends.
    if (!g_writer.compare_exchange_strong(writer, self)) {
        if (writer == self) { // crashed while writing the report
            DieOf(sig);
            return;
        }
        // Another thread writes its report; the process ends with it.
        for (;;)
            pause();
    }
    alarm(kHandlerSeconds);
    const std::atomic<int32_t>* exiting = g_exiting.load();
    // No report while the closing flag is set; with no flag pointer, reports are always written.
    if (!(exiting && exiting->load() != 0))
        WriteReport(sig, info, self);
    DieOf(sig);
    errno = savedErrno;
}

long LocalUtcOffset()
{
    const time_t now = time(nullptr);
    struct tm local {};
    // tm_gmtoff is the local offset in seconds; 0 when localtime_r fails.
    return localtime_r(&now, &local) ? local.tm_gmtoff : 0;
}

void StoreStem(const std::string& stem)
{
    // The handler reads the other buffer while this one is written.
    const int next = 1 - g_stemIndex.load();
    const size_t n = std::min(stem.size(), kStemBytes);
    std::memcpy(g_stems[next], stem.data(), n);
    g_stems[next][n] = 0;
    // The index flips only after the NUL is written, so the handler sees the old or the new stem
    // whole. The UTC offset is refreshed with it.
    g_stemIndex.store(next);
    g_utcOffset.store(LocalUtcOffset());
}

} // namespace

bool InstallCrashHandler(const std::string& folder)
{
    if (g_folderFd >= 0)
        close(g_folderFd);
    // On failure this leaves -1 and the handler writes nothing, but the signal handlers are still
    // installed below.
    g_folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Until SetCrashReportName, the stem has an empty brand and machine id, i.e. "<build>6_0_".
    StoreStem(MakeDumpFileStem({}, false, {}));
    // The first backtrace loads the unwinder (and allocates): done now, not
    // in the handler.
    void* warm[2];
    backtrace(warm, 2);
    // A stack overflow leaves no stack for the handler: it runs on its own.
    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = CrashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The handled signal itself stays blocked while the handler runs, since SA_NODEFER is not set;
    // DieOf's raise relies on that.
    sigemptyset(&action.sa_mask);
    for (const int sig : kCrashSignals)
        sigaction(sig, &action, nullptr);
    return g_folderFd >= 0;
}

std::string MakeDumpFileStem(const WString& brand, bool pomrelGroup, const WString& machineId)
{
    // When the flag is set, only the first unit of the brand is kept.
    const WString shownBrand = pomrelGroup ? brand.substr(0, 1) : brand;
    // Build 123, brand "Std" and machine id "ab" give "123Std6_0_ab", cut to 54 bytes by
    // kv::CutUtf8.
    std::string stem = std::to_string(kProgramBuild) + kv::U8(kv::CleanFileName(shownBrand)) + "6_0_" +
                       kv::U8(kv::CleanFileName(machineId));
    kv::CutUtf8(stem, kStemBytes);
    return stem;
}

void SetCrashReportName(const std::string& stem) { StoreStem(stem); }

void SetCrashExitingFlag(const std::atomic<int32_t>* exiting) { g_exiting.store(exiting); }

bool IsDumpFileName(const std::string& name)
{
    // "<digits>...6_0_..._HHMM.dmp", at most 63 bytes (it fits the packet).
    constexpr size_t kTail = 9; // "_HHMM.dmp"
    // The shortest accepted name is 14 bytes, such as "16_0__0931.dmp", and the longest is 63, so
    // it fits the 64-byte name field with its NUL.
    if (name.size() < 1 + 4 + kTail || name.size() >= kDumpNameBytes || name[0] < '0' || name[0] > '9')
        return false;
    const size_t tail = name.size() - kTail;
    if (name[tail] != '_' || name.compare(tail + 5, 4, ".dmp") != 0)
        return false;
    for (size_t i = tail + 1; i < tail + 5; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return name.find("6_0_") != std::string::npos && name.find('/') == std::string::npos;
}

std::vector<std::string> FindDumpFiles(const std::string& folder)
{
    struct Found {
        struct timespec time;
        std::string path;
    };
    std::vector<Found> found;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return {};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsDumpFileName(name))
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat, so a link is skipped rather than followed.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.push_back({st.st_mtim, path});
    }
    closedir(dir);
    // Oldest modification first, with the path breaking ties so the order is the same on every
    // run.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.time.tv_sec != b.time.tv_sec)
            return a.time.tv_sec < b.time.tv_sec;
        if (a.time.tv_nsec != b.time.tv_nsec)
            return a.time.tv_nsec < b.time.tv_nsec;
        return a.path < b.path;
    });
    std::vector<std::string> paths;
    for (Found& f : found)
        paths.push_back(std::move(f.path));
    return paths;
}

int32_t UploadDumpFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    // Empty or oversized files are deleted unsent, so they never hold up later reports.
    if (st.st_size <= 0 || uint64_t(st.st_size) >= kMaxDumpBytes) {
        close(fd);
        unlink(path.c_str());
        return 0;
    }
    const uint32_t size = uint32_t(st.st_size);
    // A 1000-byte report gives a 1074-byte packet: 4 fixed bytes, the total in 4 little-endian
    // bytes, the kind at 8, the value 1 at 9, the name at 10 and the report at 74.
    const uint32_t total = size + kDumpDataOffset;
    uint8_t* packet = kv::AllocConfigBlock(total, kDumpPacketTag);
    std::memcpy(packet, "QVX ", 4);
    for (int i = 0; i < 4; ++i)
        packet[4 + i] = uint8_t(total >> (8 * i));
    packet[8] = REPORT_KIND_DUMP;
    packet[9] = 1;
    std::string name = path.substr(path.rfind('/') + 1);
    // Cut to 63 bytes; the rest of the 64-byte field stays zero from the zero-filled block, so the
    // name ends in a NUL.
    kv::CutUtf8(name, kDumpNameBytes - 1);
    std::memcpy(packet + kDumpNameOffset, name.data(), name.size());
    size_t got = 0;
    // A short read leaves got below size, so the packet is not sent and the file stays.
    while (got < size) {
        const ssize_t n = read(fd, packet + kDumpDataOffset + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(fd);
    // A report that is not sent stays for a later start (only the newest
    // few are kept).
    const int32_t sent = got == size && SendReportPacket(packet, int(total), nullptr, nullptr, kReportPort) ? 1 : 0;
    kv::FreeConfigBlock(packet);
    if (sent)
        unlink(path.c_str());
    return sent;
}

void UploadLeftoverDumps(const std::string& folder)
{
    std::vector<std::string> paths = FindDumpFiles(folder);
    // Deletes from the front (the oldest) until at most kMaxKeptDumps remain. Only the oldest
    // remaining report is then sent, one per start, and a successful send also calls
    // SendEventReport.
    while (paths.size() > kMaxKeptDumps) {
        unlink(paths.front().c_str());
        paths.erase(paths.begin());
    }
    if (!paths.empty() && UploadDumpFile(paths.front()))
        SendEventReport(EVT_ACTION, u"Exit exception", 0);
}
