/*
 * Sends fixed-size usage event packets to a configured report server over TCP, and fetches web
 * text for the update check. SendEventReport builds a packet with the stored machine id and either
 * sends it at once through SendReportPacket or hands a copy to QueueReport, whose background
 * thread (SendQueuedLoop) sends and frees each copy in order. SendReportPacket decides per packet
 * whether it may go, reading the server setting anew each time, then connects with a time-out and
 * sends every byte. FetchWebText wraps libcurl with scheme, size, time and stop limits, and the
 * update notice keeps only its highest level under one mutex.
 */
#include "config/ReportChannel.h"

#include "config/ProgramVersion.h"

#include "Base/ByteOrder.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "config/IniFile.h"
#include "config/ReportServices.h"
#include "config/SysIdentity.h"
#include "platform/Paths.h"

// Set to 1 by the first packet that goes out in full; a run-end event is sent only after that.
std::atomic<int32_t> g_ReportSentOk{0};
std::atomic<int32_t> g_UpdateLevel{0};
WString g_UpdateText;
WString g_UpdateLink;
std::mutex g_UpdateNoticeLock;

namespace {

// Leaves at least one zero byte in the 1025-byte text field of the packet.
constexpr uint32_t kMaxReportTextBytes = 1024;
// A direct report runs on the window thread: an unreachable server must not
// freeze it for the system's connect time-out of minutes.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kSendTimeoutSeconds = 5;

std::mutex g_identityLock;
WString g_machineId;
std::atomic<int32_t> g_joinedImprove{0};
std::atomic<bool> g_serverErrorShown{false};

// Owns a block from AllocConfigBlock; the sender thread frees it after sending, or the test reset
// frees what is left.
struct QueuedPacket {
    uint8_t* bytes;
    uint32_t length;
};
std::mutex g_ReportQueueLock;
std::condition_variable g_ReportQueueEvent;
std::deque<QueuedPacket> g_ReportQueue;
bool g_queueStop = false;
std::mutex g_threadLock; // start and stop of the sender thread
// The sender thread. A program that leaves through exit() without having
// stopped it (Qt does so when its display goes away) has it stopped here,
// rather than ended by std::thread's destructor: defined after the state it
// uses, so that it goes first.
struct QueueThread {
    std::thread thread;
    ~QueueThread();
} g_queueThread;

// Events that go out without the improvement programme: start-up, run end,
// save summary, memory overrun and failure, expert help.
bool AllowedWithoutJoining(uint32_t code)
{
    switch (code) {
    case EVT_STARTUP:
    case EVT_RUN_END:
    case EVT_SAVE:
    case EVT_MEM_OVERRUN:
    case EVT_MEM_FAILURE:
    case EVT_NEED_EXPERT:
        return true;
    default:
        return false;
    }
}

struct ServerAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
};

// "a.b.c.d", "a.b.c.d:port", "[v6]" or "[v6]:port"; the caller's port when
// none is given.
bool ParseServer(const std::string& text, uint16_t defaultPort, ServerAddress& out)
{
    std::string host = text;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        std::string rest = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        // Without brackets the last colon starts the port, so an IPv6 address must be bracketed:
        // "fe80::1" splits into "fe80:" and port "1" and then fails to parse.
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    uint32_t portValue = defaultPort;
    if (!port.empty()) {
        // At most five digits keeps stoul far from overflow; "0" and "70000" are then rejected by
        // the range test.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        portValue = uint32_t(std::stoul(port));
        if (portValue == 0 || portValue > 65535)
            return false;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    // Only numeric addresses parse; a host name fails both inet_pton calls and the setting counts
    // as wrong.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(portValue));
        out.length = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(portValue));
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A connected socket, or -1 when the server does not answer in time.
int ConnectWithTimeout(const ServerAddress& server)
{
    // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
    const int s = socket(server.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return -1;
    int rc = connect(s, reinterpret_cast<const sockaddr*>(&server.addr), server.length);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        do {
            // Waits up to kConnectTimeoutMs for the socket to become writable; an interrupted poll
            // starts the wait again.
            rc = poll(&p, 1, kConnectTimeoutMs);
        } while (rc < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        // Writability alone does not mean success: SO_ERROR holds the outcome of the connect, and
        // a refused connection shows up there.
        if (rc != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            rc = -1;
        else
            rc = 0;
    }
    if (rc != 0) {
        close(s);
        return -1;
    }
    // Back to blocking for SendAll and recv, with the send and receive time-outs bounding each
    // call instead.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    timeval tv{kSendTimeoutSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

bool SendAll(int s, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE; partial
        // sends advance and repeat, and a time-out or a zero return fails the whole packet.
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void SendQueuedLoop()
{
    for (;;) {
        QueuedPacket entry{};
        {
            std::unique_lock lock(g_ReportQueueLock);
            // Stop is honoured only once the queue is empty, so the thread sends every queued
            // packet before it returns.
            g_ReportQueueEvent.wait(lock, [] { return g_queueStop || !g_ReportQueue.empty(); });
            if (g_ReportQueue.empty())
                return; // stopping with nothing left
            entry = g_ReportQueue.front();
            g_ReportQueue.pop_front();
        }
        // The lock is released before sending so QueueReport is not held up by a slow server; each
        // block is freed whether or not its send succeeded.
        if (entry.length > 7)
            SendReportPacket(entry.bytes, int(entry.length), nullptr, nullptr, kReportPort);
        kv::FreeConfigBlock(entry.bytes);
    }
}

void ReportEventForBase(int code, const WString& text)
{
    // Run end, expert help and the "Exit exception" action go out at once on the calling thread;
    // every other event is queued.
    const bool direct = code == EVT_RUN_END || code == EVT_NEED_EXPERT ||
                        (code == EVT_ACTION && text == u"Exit exception");
    SendEventReport(code, text, direct ? 0 : 1);
}

struct CurlBody {
    std::string* body;
    size_t maxBytes;
    bool tooLarge = false;
};

size_t CurlWrite(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<CurlBody*>(user);
    const size_t n = size * count;
    // Example: with a 1048576-byte cap, 1048000 bytes held and a 1000-byte chunk, 1049000 exceeds
    // the cap; returning less than n makes libcurl end with CURLE_WRITE_ERROR, which FetchWebText
    // maps to TooLarge.
    if (sink->body->size() + n > sink->maxBytes) {
        sink->tooLarge = true;
        return 0; // ends the transfer
    }
    sink->body->append(data, n);
    return n;
}

int CurlProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, mapped to Stopped; with
    // no stop flag the transfer always continues.
    return stop && stop->load() ? 1 : 0;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

void SetReportIdentity(const WString& machineId, int32_t joinedImprove)
{
    std::lock_guard lock(g_identityLock);
    g_machineId = machineId;
    g_joinedImprove = joinedImprove ? 1 : 0;
}

void MakeReportText(const WString& message, std::string& out)
{
    out.clear();
    if (message.empty())
        return;
    // Example: the message "Disk error" becomes "Disk error --" followed by kProgramVersion.
    out = kv::U8(message) + " --" + kProgramVersion;
    kv::CutUtf8(out, kMaxReportTextBytes);
}

void BuildEventReport(int code, const WString& text, const WString& machineId, uint8_t* out)
{
    // out must hold kEventReportSize bytes; zero-filling first leaves every unused byte, and the
    // ends of the id and the text, as zeros.
    std::memset(out, 0, kEventReportSize);
    std::memcpy(out, "QVX ", 4);
    const std::span<uint8_t> packet(out, kEventReportSize);
    kv::PutLe32(packet, 4, kEventReportSize);
    out[8] = REPORT_KIND_EVENT;
    out[9] = 1;
    kv::PutLe32(packet, kEventCodeOffset, uint32_t(code));
    std::string id = kv::U8(machineId);
    kv::CutUtf8(id, kEventMachineIdBytes - 1);
    std::memcpy(out + kEventMachineIdOffset, id.data(), id.size());
    std::string body;
    MakeReportText(text, body);
    std::memcpy(out + kEventTextOffset, body.data(), body.size());
}

void SendEventReport(int code, const WString& text, int queued)
{
    WString id;
    {
        std::lock_guard lock(g_identityLock);
        id = g_machineId;
    }
    if (id.empty())
        return;
    uint8_t packet[kEventReportSize];
    BuildEventReport(code, text, id, packet);
    if (queued)
        QueueReport(packet);
    else
        SendReportPacket(packet, int(kEventReportSize), nullptr, nullptr, kReportPort);
}

std::string GetReportServerSetting()
{
    std::string env = kv::EnvOr("KV_REPORT_SERVER");
    if (!env.empty())
        return env;
    kv::IniFile ini;
    if (!ini.Load(kv::JoinConfigPath(kv::ConfigProgramDir(), "Base.dat")))
        return {};
    WString value;
    ini.Get(u"Setting", IsDrevikBrand() ? u"ReportServerDrevik" : u"ReportServer", value);
    return kv::U8(kv::TrimBlanks(value));
}

int SendReportPacket(const uint8_t* packet, int length, uint8_t* reply, int* replyLength, uint16_t port)
{
    if (replyLength)
        *replyLength = 0;
    // Byte 8 is the kind, so at least the 10-byte header is needed before reading it; an event
    // also needs its 4-byte code at offset 10.
    if (!packet || length < int(sizeof(ReportPacketHeader)))
        return 0;
    const uint8_t kind = packet[8];
    if (kind == REPORT_KIND_EVENT) {
        if (length < int(kEventCodeOffset + 4))
            return 0;
        const uint32_t code = kv::ReadLe32(kv::ByteSpan(packet, size_t(length)), kEventCodeOffset);
        if (!g_joinedImprove && !AllowedWithoutJoining(code))
            return 0;
        // A run-end event goes only after an earlier packet has reached the server in this
        // process.
        if (code == EVT_RUN_END && !g_ReportSentOk)
            return 0;
    } else if (!g_joinedImprove) {
        // A crash dump holds process memory (names and contents of the
        // user's files): it goes only with the user's consent.
        return 0;
    }
    // The setting is read on every packet, so a change to the environment or to Base.dat takes
    // effect without a restart.
    const std::string setting = GetReportServerSetting();
    if (setting.empty())
        return 0;
    ServerAddress server;
    if (!ParseServer(setting, port, server)) {
        // Shown once: a wrong setting would otherwise raise a box per packet.
        if (!g_serverErrorShown.exchange(true))
            ShowMessageDlg(GetLangText(u"ServerIpErr"));
        return 0;
    }
    const int s = ConnectWithTimeout(server);
    if (s < 0)
        return 0;
    const bool sent = SendAll(s, packet, size_t(length));
    // The caller's reply buffer must hold at least 100 bytes; one recv is made, so a longer or
    // split reply is cut short, and a failed or empty receive gives a length of 0.
    if (sent && reply && replyLength) {
        ssize_t n;
        do {
            n = recv(s, reply, 100, 0);
        } while (n < 0 && errno == EINTR);
        *replyLength = n > 0 ? int(n) : 0;
    }
    close(s);
    if (!sent)
        return 0;
    g_ReportSentOk = 1;
    return 1;
}

void QueueReport(const uint8_t* packet)
{
    // The copy is made before the lock: the allocator may report (and queue)
    // a memory fault of its own.
    auto* copy = kv::AllocConfigBlock(kEventReportSize, kReportQueueTag);
    // Always copies kEventReportSize bytes, so only a full event packet may be queued.
    std::memcpy(copy, packet, kEventReportSize);
    {
        std::lock_guard lock(g_ReportQueueLock);
        g_ReportQueue.push_back({copy, kEventReportSize});
    }
    g_ReportQueueEvent.notify_one();
}

int StartReportQueueThread()
{
    std::lock_guard guard(g_threadLock);
    // A running thread makes this a no-op that still returns 1; g_threadLock serialises it with
    // StopReportQueueThread.
    if (g_queueThread.thread.joinable())
        return 1;
    {
        std::lock_guard lock(g_ReportQueueLock);
        // Cleared in case a previous stop left it set, which would make the new thread return as
        // soon as the queue empties.
        g_queueStop = false;
    }
    g_queueThread.thread = std::thread(SendQueuedLoop);
    return 1;
}

void StopReportQueueThread()
{
    std::lock_guard guard(g_threadLock);
    if (!g_queueThread.thread.joinable())
        return;
    {
        std::lock_guard lock(g_ReportQueueLock);
        g_queueStop = true;
    }
    g_ReportQueueEvent.notify_all();
    // The join waits until every queued packet has been tried, each taking up to the connect and
    // send time-outs.
    g_queueThread.thread.join();
}

namespace {
QueueThread::~QueueThread() { StopReportQueueThread(); }
} // namespace

size_t ReportQueueSize()
{
    std::lock_guard lock(g_ReportQueueLock);
    return g_ReportQueue.size();
}

void FillReportServices(BaseServices& services)
{
    services.eventReport = ReportEventForBase;
}

WebFetchResult FetchWebText(const std::string& url, const WebFetchOptions& options, std::string& body)
{
    body.clear();
    if (options.httpsOnly ? !StartsWithNoCase(url, "https://")
                          : !StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
        return WebFetchResult::Refused;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl)
        return WebFetchResult::Failed;
    CurlBody sink{&body, options.maxBytes};
    const char* protocols = options.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The same protocol list binds redirects, so with httpsOnly an https page cannot redirect to
    // plain http.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    // A body larger than the cap can make libcurl stop with CURLE_FILESIZE_EXCEEDED, also mapped
    // to TooLarge; CurlWrite enforces the cap on what actually arrives.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBytes));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!options.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // libcurl calls the transfer-info callback only with progress turned on, so this is what lets
    // the stop flag work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CurlProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.stop);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    switch (rc) {
    case CURLE_OK:
        // A completed transfer with any other status, such as 404, is Failed; body may still hold
        // that page.
        return status == 200 ? WebFetchResult::Ok : WebFetchResult::Failed;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        return sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED ? WebFetchResult::TooLarge : WebFetchResult::Failed;
    case CURLE_OPERATION_TIMEDOUT:
        return WebFetchResult::TimedOut;
    case CURLE_ABORTED_BY_CALLBACK:
        return WebFetchResult::Stopped;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return WebFetchResult::Refused;
    default:
        return WebFetchResult::Failed;
    }
}

void HttpGetText(const WString& url, WString& out)
{
    std::string body;
    if (FetchWebText(kv::U8(url), {}, body) == WebFetchResult::Ok)
        out = kv::W(body);
}

void SetUpdateNotice(int level, const WString& text, const WString& link)
{
    std::lock_guard lock(g_UpdateNoticeLock);
    // Equal or lower levels are ignored: with level 2 stored, a later 1 or 2 is dropped and 3
    // replaces it; a level of 0 or below is never stored.
    if (level <= g_UpdateLevel.load())
        return;
    g_UpdateText = text;
    g_UpdateLink = link;
    g_UpdateLevel = level;
}

int32_t GetUpdateNotice(WString& text, WString& link)
{
    std::lock_guard lock(g_UpdateNoticeLock);
    text = g_UpdateText;
    link = g_UpdateLink;
    return g_UpdateLevel.load();
}

namespace kv {

void ResetReportChannelForTest()
{
    // Stopping first lets the thread drain the queue; whatever is still left is freed below.
    StopReportQueueThread();
    {
        std::lock_guard lock(g_ReportQueueLock);
        for (auto& e : g_ReportQueue)
            FreeConfigBlock(e.bytes);
        g_ReportQueue.clear();
    }
    SetReportIdentity({}, 0);
    g_ReportSentOk = 0;
    g_serverErrorShown = false;
    std::lock_guard lock(g_UpdateNoticeLock);
    g_UpdateLevel = 0;
    g_UpdateText.clear();
    g_UpdateLink.clear();
}

} // namespace kv
