// The usage-report channel: fixed event packets sent over TCP to the report
// server, either at once on the calling thread or through a queue that one
// background thread empties, and the web text fetch of the update check
// with the store of its most urgent notice.
//
// Nothing leaves the machine unless a report server is configured: the base
// setting ReportServer (ReportServerDrevik for that brand) in Base.dat, or
// the environment variable KV_REPORT_SERVER, as "address[:port]" (an IPv4
// address, or an IPv6 one in brackets). The shipped settings name none.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Utf.h"

enum ReportKind : uint8_t {
    REPORT_KIND_EVENT = 1,
    REPORT_KIND_DUMP = 2,
};

enum ReportEventCode : int {
    EVT_STARTUP = 0,
    EVT_RUN_END = 1,
    EVT_RECOVER_ALL = 2,
    EVT_SAVE = 3,
    EVT_CLONE = 12,
    EVT_SCAN_START = 12, // a scan starts (the disk clone's start in the clone edition)
    EVT_MEM_BAD_HEADER = 16,
    EVT_MEM_BAD_GUARD = 17,
    EVT_MEM_OVERRUN = 18,
    EVT_MEM_FAILURE = 19,
    EVT_MEM_BIG = 20,
    EVT_SCAN_MINUTE = 22,
    EVT_SCAN_READ_ERRORS = 23,
    EVT_RECOVER_READ_ERRORS = 24,
    EVT_CANON_FRAGMENTS = 25,
    EVT_VIDEO_REBUILT = 26,
    EVT_NEED_EXPERT = 27,
    EVT_ACTION = 28,
};

#pragma pack(push, 1)
// The first 10 bytes of every packet.
struct ReportPacketHeader {
    char magic[4];   // "QVX "
    uint32_t length; // whole packet, header included (little-endian)
    uint8_t kind;    // ReportKind
    uint8_t version; // 1
};
#pragma pack(pop)
static_assert(sizeof(ReportPacketHeader) == 10, "the report header is 10 bytes");

// EventReport layout: header, u32 code at 10, machine id at 14 (65 bytes),
// text at 79 (1025 bytes); 1104 bytes in all, zero-filled.
constexpr uint32_t kEventReportSize = 1104;
constexpr uint32_t kEventCodeOffset = 10;
constexpr uint32_t kEventMachineIdOffset = 14;
constexpr uint32_t kEventMachineIdBytes = 65;
constexpr uint32_t kEventTextOffset = 79;
constexpr uint32_t kEventTextBytes = 1025;
constexpr uint16_t kReportPort = 7000;
constexpr uint16_t kReportQueueTag = 286;

// The machine identifier and the improvement-programme flag of the
// application object; the start-up step sets them. An empty identifier sends
// nothing.
void SetReportIdentity(const WString& machineId, int32_t joinedImprove);

// Builds an EventReport and queues it (queued != 0) or sends it at once.
void SendEventReport(int code, const WString& text, int queued);
// message + " --" + "1.0.0" in UTF-8, cut to 1024 bytes at a character
// boundary; empty for an empty message.
void MakeReportText(const WString& message, std::string& out);
// The 1104 bytes of an event packet.
void BuildEventReport(int code, const WString& text, const WString& machineId, uint8_t* out);
// Sends one packet (a connect time-out, every byte sent); 1 only when the
// whole packet went. With a reply buffer, one receive of up to 100 bytes.
int SendReportPacket(const uint8_t* packet, int length, uint8_t* reply, int* replyLength, uint16_t port);
// Queues a copy of a 1104-byte event packet for the sender thread.
void QueueReport(const uint8_t* packet);

// The sender thread. Start once at start-up; Stop (tests, shut-down) lets it
// send what is queued, then joins it.
int StartReportQueueThread();
void StopReportQueueThread();
// Packets waiting in the queue.
size_t ReportQueueSize();

extern std::atomic<int32_t> g_ReportSentOk;

// The configured server ("" when none); the environment comes first.
std::string GetReportServerSetting();

// How a web fetch ended.
enum class WebFetchResult {
    Ok,       // status 200; the body is complete
    Refused,  // the address or a redirect is not allowed, or the certificate fails
    Failed,   // no answer, a broken transfer or a status other than 200
    TimedOut, // the transfer outlasted its time-out
    TooLarge, // the body outgrew the cap; the transfer was ended
    Stopped,  // the stop flag ended the transfer
};

struct WebFetchOptions {
    bool httpsOnly = false;         // a plain-http address or redirect is refused
    long timeoutMs = 30000;         // the whole transfer, connection included
    size_t maxBytes = 1u << 20;     // a longer body ends the transfer
    std::string caFile;             // certificates trusted in place of the system's
    const std::atomic<bool>* stop = nullptr; // ends the transfer when it turns true
};

// Fetches a page with libcurl (http and https only; no decompression, at
// most three redirects) into body.
WebFetchResult FetchWebText(const std::string& url, const WebFetchOptions& options, std::string& body);

// Fetches a text page (http or https, status 200 only); the body as UTF-8
// text. Leaves out untouched when the page cannot be read.
void HttpGetText(const WString& url, WString& out);

// The update notice: a higher level replaces a lower one.
extern std::atomic<int32_t> g_UpdateLevel;
extern WString g_UpdateText;
extern WString g_UpdateLink;
extern std::mutex g_UpdateNoticeLock; // guards the two texts
void SetUpdateNotice(int level, const WString& text, const WString& link);
// A consistent copy of the stored notice.
int32_t GetUpdateNotice(WString& text, WString& link);

namespace kv {
// For tests: drops the identity, the "sent once" flag and the queue.
void ResetReportChannelForTest();
} // namespace kv
