/*
 * Checks the report channel against a loopback server. Event reports become fixed-size packets,
 * and joining the improvement programme decides which ones are sent. Queued reports wait for a
 * sender thread, while run-end reports go straight out. Refused or unparsable addresses are
 * handled, dumps are sent whole, and the tests cover the HTTP notice fetch and update notice
 * levels. Each test points the channel at a server with UseServer and sets the machine identifier
 * and the joined flag with SetReportIdentity. It then reads what arrived with WaitFor.
 * g_ReportSentOk is global state: a run-end report is only sent once an earlier send has
 * succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Base/BaseServices.h"
#include "Base/UiHooks.h"
#include "ConfigFixture.h"
#include "config/ReportChannel.h"
#include "config/ReportServices.h"
#include "support/Bytes.h"
#include "support/LoopbackServer.h"

namespace {

using kvtest::Bytes;
using kvtest::LoopbackServer;

// Stands in for the user interface and only counts message dialogs, so a test can check how often
// the user would have been told something.
class CountingHooks : public UiHooks {
public:
    int ShowMessageDlg(const WString&, const WString&, const WString&) override
    {
        ++shown;
        return 0;
    }
    std::atomic<int> shown{0};
};

// The event code of a report packet.
uint32_t EventOf(const Bytes& packet) { return uint32_t(kvtest::GetLe(packet, 10, 4)); }

// The fixture supplies UseServer and the shared report setup.
class ReportChannel : public cfgtest::ReportFixture {
protected:
    // Makes the next run-end report eligible, as after any earlier success.
    void MarkSentOnce() { g_ReportSentOk = 1; }
};

// Lays out the packet: "QVX " at 0, a little-endian total length of 1104 at 4, bytes 8 and 9, the
// event code at 10, the identifier at 14 and the text at 79. The text field therefore runs from 79
// to 1103, which is 1025 bytes.
TEST_F(ReportChannel, EventPacketLayoutByteForByte)
{
    LoopbackServer server;
    UseServer(server.address());
    SetReportIdentity(u"MACHINE-ID-1234", 1);
    SendEventReport(EVT_SAVE, u"KV copy data", 0);
    SendEventReport(EVT_STARTUP, u"", 0);
    SendEventReport(EVT_SAVE, WString(2000, u'x'), 0);
    // 400 three-byte characters: the cut must not split one.
    SendEventReport(EVT_SAVE, WString(400, u'\u20AC'), 0);
    // WaitFor returns the packets that arrived, so the size check below catches a short count.
    const auto packets = server.WaitFor(4);
    ASSERT_EQ(packets.size(), 4u);

    Bytes expected(kEventReportSize, 0);
    std::memcpy(expected.data(), "QVX ", 4);
    expected[4] = 0x50; // 1104 = 0x450
    expected[5] = 0x04;
    // The dump test writes a report kind at byte 8; an event packet carries 1 there.
    expected[8] = 1;
    expected[9] = 1;
    expected[10] = EVT_SAVE;
    const std::string id = "MACHINE-ID-1234";
    std::memcpy(expected.data() + 14, id.data(), id.size());
    // The program's version is appended to the message as " --1.0.0".
    const std::string text = "KV copy data --1.0.0";
    std::memcpy(expected.data() + 79, text.data(), text.size());
    EXPECT_EQ(packets[0], expected);

    EXPECT_EQ(EventOf(packets[1]), uint32_t(EVT_STARTUP));
    EXPECT_TRUE(std::all_of(packets[1].begin() + 79, packets[1].end(), [](uint8_t b) { return b == 0; }))
        << "an empty message gives an all-zero text field";

    // 2000 characters are cut to 1024 bytes, which drops the version suffix and leaves byte 1103
    // as the terminating zero.
    ASSERT_EQ(packets[2].size(), kEventReportSize);
    EXPECT_EQ(std::string(packets[2].begin() + 79, packets[2].begin() + 79 + 1024), std::string(1024, 'x'));
    EXPECT_EQ(packets[2][1103], 0);

    // 1024 / 3 gives 341 whole characters (1023 bytes). A 342nd would need bytes 1023 to 1025, so
    // it is dropped rather than split.
    const std::string euro = "\xE2\x82\xAC";
    std::string cut;
    for (int i = 0; i < 341; ++i)
        cut += euro;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[3].data()) + 79), cut);
}

// Without joining, only codes 0, 1, 3, 18, 19 and 27 are sent. MarkSentOnce keeps the run-end rule
// from dropping any of them.
TEST_F(ReportChannel, ImprovementProgrammeFilter)
{
    LoopbackServer server;
    UseServer(server.address());
    const int codes[] = {0, 1, 2, 3, 12, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 27, 28};
    const std::vector<uint32_t> withoutJoining = {0, 1, 3, 18, 19, 27};
    SetReportIdentity(u"ID", 0);
    MarkSentOnce();
    for (int code : codes)
        SendEventReport(code, u"t", 0);
    auto packets = server.WaitFor(withoutJoining.size());
    std::vector<uint32_t> got;
    for (const auto& p : packets)
        got.push_back(EventOf(p));
    EXPECT_EQ(got, withoutJoining);

    // Joined: every code goes.
    SetReportIdentity(u"ID", 1);
    for (int code : codes)
        SendEventReport(code, u"t", 0);
    // The server keeps every packet it has received, so the count adds the six from before to all
    // seventeen codes.
    packets = server.WaitFor(withoutJoining.size() + std::size(codes));
    EXPECT_EQ(packets.size(), withoutJoining.size() + std::size(codes));

    // No identifier: nothing is built.
    SetReportIdentity(u"", 1);
    SendEventReport(EVT_SAVE, u"t", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Packets().size(), withoutJoining.size() + std::size(codes));
}

// A run end before any success is dropped and leaves the flag at 0. The startup report succeeds
// and sets it, so the second run end goes out.
TEST_F(ReportChannel, RunEndNeedsAnEarlierSuccess)
{
    LoopbackServer server;
    UseServer(server.address());
    SetReportIdentity(u"ID", 1);
    SendEventReport(EVT_RUN_END, u"end", 0);
    EXPECT_EQ(g_ReportSentOk.load(), 0);
    SendEventReport(EVT_STARTUP, u"start", 0);
    EXPECT_EQ(g_ReportSentOk.load(), 1);
    SendEventReport(EVT_RUN_END, u"end", 0);
    const auto packets = server.WaitFor(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(EventOf(packets[0]), uint32_t(EVT_STARTUP));
    EXPECT_EQ(EventOf(packets[1]), uint32_t(EVT_RUN_END));
}

// FillReportServices routes kv::BaseEventReport to the channel, so reports made through the base
// services reach the queue or the socket.
TEST_F(ReportChannel, QueueKeepsOrderAndDirectReportsBypassIt)
{
    LoopbackServer server;
    UseServer(server.address());
    SetReportIdentity(u"ID", 1);
    BaseServices services;
    FillReportServices(services);
    SetBaseServices(services);

    // Without the sender thread, queued reports wait; a run end goes at once.
    kv::BaseEventReport(EVT_SCAN_MINUTE, u"Scan minute: 3");
    kv::BaseEventReport(EVT_MEM_BIG, u"Mem big: 3072(MB)");
    EXPECT_EQ(ReportQueueSize(), 2u);
    MarkSentOnce();
    kv::BaseEventReport(EVT_RUN_END, u"ID: 1");
    auto packets = server.WaitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(EventOf(packets[0]), uint32_t(EVT_RUN_END));

    // Once started, the thread sends the two reports already queued before the five new ones. A
    // last argument of 1 queues them behind those two, so packets 1 to 7 come in queue order after
    // the earlier run end.
    ASSERT_EQ(StartReportQueueThread(), 1);
    for (int i = 0; i < 5; ++i)
        SendEventReport(EVT_ACTION, u"step " + kv::W(std::to_string(i)), 1);
    StopReportQueueThread(); // sends what is queued, then ends
    packets = server.WaitFor(8);
    ASSERT_EQ(packets.size(), 8u);
    EXPECT_EQ(EventOf(packets[1]), uint32_t(EVT_SCAN_MINUTE));
    EXPECT_EQ(EventOf(packets[2]), uint32_t(EVT_MEM_BIG));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[3 + i].data()) + 79),
                  "step " + std::to_string(i) + " --1.0.0");
    EXPECT_EQ(ReportQueueSize(), 0u);
}

// Every failure returns 0 and leaves g_ReportSentOk unset, so a run-end report can never follow a
// failed send.
TEST_F(ReportChannel, FailuresAreNotSuccesses)
{
    SetReportIdentity(u"ID", 1);
    uint8_t packet[kEventReportSize];
    BuildEventReport(EVT_STARTUP, u"x", u"ID", packet);

    // No server configured: nothing leaves the machine.
    EXPECT_EQ(SendReportPacket(packet, kEventReportSize, nullptr, nullptr, kReportPort), 0);

    // Refused connection.
    int port;
    {
        // The server is destroyed at the end of the block, so its port is closed and the
        // connection is refused.
        LoopbackServer gone;
        port = gone.port();
    }
    UseServer("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(SendReportPacket(packet, kEventReportSize, nullptr, nullptr, kReportPort), 0);
    EXPECT_EQ(g_ReportSentOk.load(), 0);

    // An address that does not parse: one message for the run, no packet.
    CountingHooks hooks;
    UiHooks* old = SetUiHooks(&hooks);
    // A host name, a three-part address, a port above 65535 and an unclosed bracket are all
    // rejected. Across all four, the user sees a single message.
    for (const char* bad : {"report.example.org:7000", "1.2.3:7000", "127.0.0.1:99999", "[::1"}) {
        UseServer(bad);
        EXPECT_EQ(SendReportPacket(packet, kEventReportSize, nullptr, nullptr, kReportPort), 0) << bad;
    }
    SetUiHooks(old);
    EXPECT_EQ(hooks.shown.load(), 1);
}

// Builds a 300 KiB dump with the same header as an event. Byte 8 marks it as a dump, and it only
// leaves when the joined flag is 1, arriving byte for byte.
TEST_F(ReportChannel, DumpPacketsNeedConsentAndGoWhole)
{
    LoopbackServer server;
    UseServer(server.address());
    Bytes dump(300 * 1024);
    for (size_t i = 0; i < dump.size(); ++i)
        dump[i] = uint8_t(i * 7);
    std::memcpy(dump.data(), "QVX ", 4);
    const uint32_t len = uint32_t(dump.size());
    std::memcpy(dump.data() + 4, &len, 4);
    dump[8] = REPORT_KIND_DUMP;
    dump[9] = 1;

    SetReportIdentity(u"ID", 0);
    EXPECT_EQ(SendReportPacket(dump.data(), int(dump.size()), nullptr, nullptr, kReportPort), 0);
    SetReportIdentity(u"ID", 1);
    EXPECT_EQ(SendReportPacket(dump.data(), int(dump.size()), nullptr, nullptr, kReportPort), 1);
    const auto packets = server.WaitFor(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], dump);
}

// The page replaces out only when the answer is 200. A 404 or a file: address leaves out as it
// was.
TEST_F(ReportChannel, HttpGetTextKeepsTheWholePageOnlyFor200)
{
    const std::string body = "MustUpdate-Std:1001*Please update*https://example.org/\r\nNeedUpdate-Std:x\r\n";
    LoopbackServer ok("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    WString out = u"before";
    HttpGetText(kv::W("http://" + ok.address() + "/notice.txt"), out);
    EXPECT_EQ(out, kv::W(body));
    const auto requests = ok.WaitFor(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::string(requests[0].begin(), requests[0].begin() + 20), "GET /notice.txt HTTP");

    LoopbackServer missing("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    out = u"kept";
    HttpGetText(kv::W("http://" + missing.address() + "/"), out);
    EXPECT_EQ(out, u"kept");

    HttpGetText(u"file:///etc/hostname", out);
    EXPECT_EQ(out, u"kept");
}

// A lower level is ignored, and an equal level does not replace the text already held. Only a
// higher level replaces both the text and the link.
TEST_F(ReportChannel, UpdateNoticeKeepsTheHighestLevel)
{
    SetUpdateNotice(2, u"need", u"https://a/");
    SetUpdateNotice(1, u"lower", u"");
    SetUpdateNotice(2, u"same", u"");
    WString text, link;
    EXPECT_EQ(GetUpdateNotice(text, link), 2);
    EXPECT_EQ(text, u"need");
    SetUpdateNotice(3, u"must", u"https://b/");
    EXPECT_EQ(GetUpdateNotice(text, link), 3);
    EXPECT_EQ(link, u"https://b/");
}

} // namespace
