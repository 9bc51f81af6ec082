/*
 * Tests the online update check: splitting a page into <p> paragraphs, parsing "build*text*link"
 * values, applying a fetched page to the soft config table, and fetching the page over https.
 * Fetches go to TlsPageServer, a loopback TLS server that answers every connection with one canned
 * reply or holds it silent. The suite creates a self-signed certificate once with the openssl
 * tool, and each test that needs it begins with KV_REQUIRE_CERT. Every test resets config, report
 * channel and link list before and after itself, sets Version to "Std" and marks the soft config
 * as loaded.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <future>

#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "config/UpdateCheck.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// An https server on the loopback address: each connection gets the canned
// answer, or (hold) is accepted and never answered.
class TlsPageServer {
public:
    // ListenOnLoopback fills m_port, which Url later reads. The serving thread starts last, once
    // the context and the listening socket exist.
    TlsPageServer(const fs::path& cert, const fs::path& key, std::string reply, bool hold = false)
        : m_reply(std::move(reply)), m_hold(hold)
    {
        // The client hangs up mid-page in the size-cap case; the server's
        // next write must fail, not kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM);
        m_listen = kvtest::ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread is joined before the socket is closed and the context freed, because Serve uses
    // both until it returns. Shutting down the socket ends any wait on it.
    ~TlsPageServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    std::string Url(const std::string& path = "/notice.html") const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int Connections() const { return m_connections.load(); }

private:
    void Serve()
    {
        std::vector<int> held;
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 50 ms poll time-out makes the loop check m_stop at least that often, so the
            // destructor's join does not hang.
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                continue;
            ++m_connections;
            // Held connections stay open until Serve returns, so the client sees an accepted
            // connection that never answers.
            if (m_hold) {
                held.push_back(c);
                continue;
            }
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                std::string head;
                char buf[4096];
                // Reads only up to the blank line that ends the request head. Any request body is
                // ignored.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    head.append(buf, size_t(n));
                }
                // The client may end a long answer early: stop writing then.
                for (size_t at = 0; at < m_reply.size();) {
                    // Writes at most 16384 bytes per call.
                    const int n = SSL_write(ssl, m_reply.data() + at, int(std::min<size_t>(m_reply.size() - at, 16384)));
                    if (n <= 0)
                        break;
                    at += size_t(n);
                }
                SSL_shutdown(ssl);
            }
            // Freed whether or not the handshake succeeded. A failed handshake, as with an
            // untrusted certificate, just closes the connection.
            SSL_free(ssl);
            close(c);
        }
        for (const int c : held)
            close(c);
    }

    std::string m_reply;
    bool m_hold;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    // Counts every accepted connection, held ones included. It is atomic because the test thread
    // reads it while Serve updates it.
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// Builds an HTTP/1.0 reply. For example, ("gone", true, "404 Not Found") gives a status line,
// Content-Type, "Content-Length: 4", a blank line and "gone". Without the length, only the closed
// connection marks the body's end.
std::string HttpReply(const std::string& body, bool withLength = true, const char* status = "200 OK")
{
    std::string head = std::string("HTTP/1.0 ") + status + "\r\nContent-Type: text/html\r\n";
    if (withLength)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

class UpdateCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the tool, s_dir stays null. Cert() and Key() need it, so tests call
        // KV_REQUIRE_CERT before either.
        if (!kvtest::HaveTool("openssl"))
            return;
        s_dir = new kvtest::TempDir("tls");
        // A self-signed certificate for the loopback address, made now.
        const auto r = kvtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                   " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                   kvtest::Quote(Key().string()) + " -out " + kvtest::Quote(Cert().string()));
        // A failed run is reported here, and the certificate check in KV_REQUIRE_CERT then fails
        // the tests that need it.
        if (r.exitCode != 0)
            ADD_FAILURE() << r.output;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static fs::path Cert() { return s_dir->path() / "cert.pem"; }
    static fs::path Key() { return s_dir->path() / "key.pem"; }

    void SetUp() override
    {
        kv::ResetConfigState();
        kv::ResetReportChannelForTest();
        kv::ResetLinkListForTest();
        g_BaseCfgTable.Set(u"Version:", u"Std");
        g_SoftCfgLoaded = 1;
    }
    void TearDown() override
    {
        kv::ResetConfigState();
        kv::ResetReportChannelForTest();
        kv::ResetLinkListForTest();
    }
    // The update check fetches the page named in Default-WebParam.
    static void SetPage(const std::string& url) { g_SoftCfgTable.Set(u"Default-WebParam:", kv::W(url)); }
    // Quick tries against the test's certificate. The time-out is far above
    // what a try needs, also on a busy machine: only a page that never
    // answers meets it.
    static UpdateCheckOptions Options(int attempts = 1, long timeoutMs = 60000)
    {
        // Starts from the defaults and changes only the tries, the wait between them, the time-out
        // and the CA file.
        UpdateCheckOptions o = DefaultUpdateCheckOptions();
        o.attempts = attempts;
        o.retryWait = std::chrono::milliseconds(10);
        o.fetch.timeoutMs = timeoutMs;
        o.fetch.caFile = Cert().string();
        return o;
    }
    static int32_t Notice(WString& text, WString& link) { return GetUpdateNotice(text, link); }

    static kvtest::TempDir* s_dir;
};
// Null until SetUpTestSuite finds the openssl tool.
kvtest::TempDir* UpdateCheck::s_dir = nullptr;

// The do/while wrapper lets the macro be used as one statement.
#define KV_REQUIRE_CERT()                                                                \
    do {                                                                                 \
        KV_REQUIRE_TOOLS("openssl");                                                     \
        ASSERT_TRUE(fs::exists(Cert()));                                                 \
    } while (0)

TEST_F(UpdateCheck, SplitParagraphs)
{
    const struct {
        const char16_t* page;
        std::vector<WString> want;
    } rows[] = {
        {u"<p>first</p>junk<p>second</p>", {u"first", u"second"}},
        {u"<p>a<p>b</p>c</p>", {u"a<p>b"}}, // a nested opener stays in the text
        {u"<p></p><p>line\r\nnext</p>", {u"", u"line\r\nnext"}},
        {u"<p>never closed", {}},
        {u"no paragraphs", {}},
    };
    for (const auto& r : rows) {
        // The vector starts non-empty, so the expectations also show that SplitParagraphs replaces
        // what was there.
        std::vector<WString> got{u"stale"};
        SplitParagraphs(r.page, got);
        EXPECT_EQ(got, r.want) << kv::U8(r.page);
    }
}

TEST_F(UpdateCheck, ParseUpdateValueTakesOnlyNewerBuildsWithTextAndLink)
{
    const struct {
        const char16_t* value;
        int32_t ok;
        const char16_t* text;
        const char16_t* link;
    } rows[] = {
        {u"1001*Please update*https://x.test/", 1, u"Please update", u"https://x.test/"},
        {u" +1002*t*https://x.test/a*b", 1, u"t", u"https://x.test/a*b"}, // the link keeps later stars
        {u"99999999999*t*l", 1, u"t", u"l"},                               // saturates, still newer
        {u"1000*t*l", 0, nullptr, nullptr},
        {u"-1*t*l", 0, nullptr, nullptr}, // no wrap-around to a huge build
        {u"1001**l", 0, nullptr, nullptr},
        {u"1001*t*", 0, nullptr, nullptr},
        {u"1001*t", 0, nullptr, nullptr},
        {u"*1001*t*l", 0, nullptr, nullptr},
        {u"1001", 0, nullptr, nullptr},
        {u"abc*t*l", 0, nullptr, nullptr},
    };
    // A build of 1001 is accepted while 1000 is not. Text and link must both be non-empty, and a
    // value with a leading star or no number is rejected.
    for (const auto& r : rows) {
        WString text, link;
        EXPECT_EQ(ParseUpdateValue(r.value, text, link), r.ok) << kv::U8(r.value);
        if (r.ok) {
            EXPECT_EQ(text, r.text);
            EXPECT_EQ(link, r.link);
        }
    }
}

TEST_F(UpdateCheck, PageSetsOnlyTheNoticeAndTheLinks)
{
    g_SoftCfgTable.Set(u"Default-Advert:", u"from the file");
    g_SoftCfgTable.Set(u"Default-WebParam:", u"https://file.test/notice.html");
    g_SoftCfgTable.Set(u"Default-NeedUpdate:", u"1001*From the file*https://file.test/");
    // The page's first paragraph starts at its first character.
    const WString page = u"<p>Default-NeedUpdate:1001*Need*https://need.test/</p>\r\n"
                         u"<p>Std-MustUpdate: 1002*Must\\nupdate*https://must.test/ </p>"
                         u"<p>Default-Advert:from the page</p>"
                         u"<p>Default-WebParam:https://elsewhere.test/</p>"
                         u"<p>Std-SaveDir:/tmp/elsewhere</p>"
                         u"<p>Default-MovFragRecovery:1</p>"
                         u"<p>Default-Link1:Home*https://home.test/</p>"
                         u"<p>Default-Link2:Text only</p>"
                         u"<p>Default-NotAKey:x</p>";
    // Paragraphs prefixed "Std-" or "Default-" are read for the "Std" version passed here.
    ParseUpdateNotice(page, u"Std");
    EXPECT_EQ(GetSoftCfg(u"NeedUpdate"), u"1001*Need*https://need.test/");
    // Only the notice and the links come from the page.
    EXPECT_EQ(GetSoftCfg(u"Advert"), u"from the file");
    EXPECT_EQ(GetSoftCfg(u"WebParam"), u"https://file.test/notice.html");
    EXPECT_EQ(GetSoftCfg(u"SaveDir"), u"");
    EXPECT_EQ(GetSoftCfg(u"MovFragRecovery"), u"");
    WString text, link;
    EXPECT_EQ(Notice(text, link), UPDATE_LEVEL_MUST); // a must-update entry goes first
    EXPECT_EQ(text, u"Must\\nupdate");
    EXPECT_EQ(link, u"https://must.test/");

    const auto links = GetLinkList();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].text, u"Home");
    EXPECT_EQ(links[0].link, u"https://home.test/");
    EXPECT_EQ(links[1].text, u"Text only");
    EXPECT_EQ(links[1].link, u"");
    // Loaded once per run.
    g_SoftCfgTable.Set(u"Default-Link3:Later", u"");
    LoadLinks();
    EXPECT_EQ(GetLinkList().size(), 2u);
}

TEST_F(UpdateCheck, NoPageNamedMeansNoFetch)
{
    // With no page named, nothing is fetched, and the result is Refused.
    EXPECT_EQ(CheckOnlineUpdate(Options()), WebFetchResult::Refused);
    WString text, link;
    EXPECT_EQ(Notice(text, link), 0);
    EXPECT_TRUE(GetLinkList().empty());
}

TEST_F(UpdateCheck, FetchOverHttpsOnly)
{
    KV_REQUIRE_CERT();
    const std::string page = "x<p>Default-NeedUpdate:1001*Need*https://need.test/</p>";
    struct Row {
        const char* what;
        std::string reply;
        bool hold; // never answers: each try ends at a time-out of 1 s
        bool trustTheCertificate;
        int attempts;
        WebFetchResult want;
        int wantConnections;
    };
    // A 200 KiB body. Both huge rows end as TooLarge after one connection, with or without a
    // Content-Length, so that result is not retried.
    const std::string huge(200 * 1024, 'x');
    const Row rows[] = {
        {"https page", HttpReply(page), false, true, 3, WebFetchResult::Ok, 1},
        {"huge page with its length", HttpReply(huge), false, true, 3, WebFetchResult::TooLarge, 1},
        {"huge page without a length", HttpReply(huge, false), false, true, 3, WebFetchResult::TooLarge, 1},
        {"empty page, tried again", HttpReply(""), false, true, 3, WebFetchResult::Failed, 3},
        {"status 404, tried again", HttpReply("gone", true, "404 Not Found"), false, true, 2,
         WebFetchResult::Failed, 2},
        {"page that never answers", "", true, true, 2, WebFetchResult::TimedOut, 2},
        {"certificate not trusted", HttpReply(page), false, false, 3, WebFetchResult::Refused, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts with a fresh report channel and a fresh server, so Connections counts
        // this row's tries only.
        kv::ResetReportChannelForTest();
        TlsPageServer server(Cert(), Key(), r.reply, r.hold);
        SetPage(server.Url());
        // Silent rows use a 1000 ms time-out, so two tries take about 2 s.
        UpdateCheckOptions options = r.hold ? Options(r.attempts, 1000) : Options(r.attempts);
        if (!r.trustTheCertificate)
            options.fetch.caFile.clear(); // the system's certificates only
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(CheckOnlineUpdate(options), r.want);
        // The tries end at their own time-out, not at the default 30 s.
        if (r.hold) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        }
        EXPECT_EQ(server.Connections(), r.wantConnections);
        WString text, link;
        // Only a successful fetch stores the page's need-update notice.
        EXPECT_EQ(Notice(text, link), r.want == WebFetchResult::Ok ? UPDATE_LEVEL_NEED : UPDATE_LEVEL_NONE);
    }
}

TEST_F(UpdateCheck, PlainHttpIsRefusedAlsoThroughARedirect)
{
    KV_REQUIRE_CERT();
    kvtest::LoopbackServer plain(HttpReply("<p>Default-NeedUpdate:1001*Need*https://need.test/</p>"));
    SetPage("http://" + plain.address() + "/notice.html");
    EXPECT_EQ(CheckOnlineUpdate(Options(3)), WebFetchResult::Refused);

    TlsPageServer redirect(Cert(), Key(),
                           "HTTP/1.0 302 Found\r\nLocation: http://" + plain.address() + "/notice.html\r\n"
                           "Content-Length: 0\r\n\r\n");
    SetPage(redirect.Url());
    EXPECT_EQ(CheckOnlineUpdate(Options(3)), WebFetchResult::Refused);
    // One connection: the redirect to http is refused, not followed or retried.
    EXPECT_EQ(redirect.Connections(), 1);

    EXPECT_TRUE(plain.Packets().empty()) << "nothing may reach the plain-http page";
    WString text, link;
    EXPECT_EQ(Notice(text, link), 0);
}

TEST_F(UpdateCheck, StopEndsAWaitingCheck)
{
    KV_REQUIRE_CERT();
    TlsPageServer silent(Cert(), Key(), "", true);
    SetPage(silent.Url());
    std::atomic<bool> stop{false};
    // Five tries with a 30 s time-out each. Setting stop after 200 ms must end the check well
    // within the 60 s wait below.
    UpdateCheckOptions options = Options(5, 30000);
    options.fetch.stop = &stop;
    auto check = std::async(std::launch::async, [&] { return CheckOnlineUpdate(options); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    // Five tries of 30 s would take 150 s.
    ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A stopped check reports Stopped, not TimedOut.
    EXPECT_EQ(check.get(), WebFetchResult::Stopped);
}

} // namespace
