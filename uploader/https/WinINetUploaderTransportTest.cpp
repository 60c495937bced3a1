/*
 * The tests drive the HTTPS transport against a test server on the loopback address and compare
 * three things: return values, the requests the server received and the calls made to the user
 * interface. Certificates are made once for the whole suite in a temporary folder, while the
 * transport, its options and the recording interface are new for each test. A test starts a
 * server, points the options at its address, connects, and only then sends messages or files. The
 * last three tests need no server, as they call the parsing and encoding functions directly.
 */
#include "uploader/https/WinINetUploaderTransport.h"

#include "uploader/https/HttpsTestServer.h"
#include "uploader/upload/ZelUploaderUI.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{

// Puts connecting, progress and error calls into one list, so that a test can check their order as
// well as their text. The other callbacks leave no entry, and expected lists therefore leave them
// out.
class RecordingUI : public ZelUploaderUI
{
public:
    bool Prompt(const char*) override { return true; }
    void Connecting(const char* server) override { calls.push_back(std::string("connecting ") + server); }
    void Uploading(const char*) override {}
    void UploadComplete(const char*) override {}
    void Progress(uint32_t done, uint32_t total) override
    {
        calls.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    }
    void Success() override {}
    void Error(const char* text) override { calls.push_back(std::string("error ") + text); }
    bool CallstackStatus(int, bool, const char*) override { return false; }
    void Finish() override {}

    std::vector<std::string> calls;
};

// Worked out at run time, because the expected URL holds the name of whichever machine runs the
// test. The buffer starts zeroed and gethostname is given one byte less than its size, so the text
// stays terminated even when the name is cut.
std::string HostNameEncoded()
{
    char name[1025] = {};
    gethostname(name, sizeof(name) - 1);
    return zelUploaderPercentEncode(name);
}

class HttpsTransportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the folder's real name over the X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zelhttps-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        s_folder = pattern;
        // Each bad certificate fails for one reason only: "wrongname" will be in the trusted
        // bundle but names another host, while "unknown" names the right address but stays out of
        // the bundle.
        ASSERT_TRUE(HttpsTest::MakeCertificate(s_folder, "good", "IP:127.0.0.1"));
        ASSERT_TRUE(HttpsTest::MakeCertificate(s_folder, "wrongname", "DNS:other.invalid"));
        ASSERT_TRUE(HttpsTest::MakeCertificate(s_folder, "unknown", "IP:127.0.0.1"));
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + s_folder + "'").c_str()); }

    void SetUp() override
    {
        // Makes libcurl ignore proxies set in the environment, since a request for the loopback
        // address sent through a proxy would not reach the test server.
        setenv("no_proxy", "*", 1);
        m_transport.SetUI(&m_ui);
        // Trusts "good" and "wrongname", never "unknown".
        const std::string bundle = s_folder + "/trusted.pem";
        // The temporary stream is destroyed at the end of this statement, which closes the file,
        // so the bundle is complete before a connection reads it. PEM certificates can simply be
        // written one after the other.
        std::ofstream(bundle) << ReadWhole(s_folder + "/good.pem") << ReadWhole(s_folder + "/wrongname.pem");
        m_transport.SetCaFile(bundle);
        // The space and the slash both need escaping, so the name shows up as "My%20App%2f1" in
        // the session request.
        m_options.applicationName = "My App/1";
        m_options.productVersion = "1.2.3.4";
        m_options.transport = ZEL_UPLOADER_TRANSPORT_HTTPS;
    }

    static std::string ReadWhole(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Starts the fixture's server and points the options at it. The address is kept in a member
    // because the options get a pointer into it, which must stay valid for later calls to Connect.
    bool Start(const HttpsTest::Answers& answers, const char* certificate = "good")
    {
        if (!m_server.Start(s_folder, certificate, answers))
        {
            return false;
        }
        m_host = m_server.Address();
        m_options.host = m_host.c_str();
        return true;
    }

    static std::string s_folder;
    HttpsTest::Server m_server;
    std::string m_host;
    RecordingUI m_ui;
    WinINetUploaderTransport m_transport;
    zelUploaderOptions m_options;
};

std::string HttpsTransportTest::s_folder;

TEST_F(HttpsTransportTest, OpensASessionThenPostsMessagesAndCapturesIntoIt)
{
    ASSERT_TRUE(Start({}));
    m_options.sessionName = "night run";
    ASSERT_TRUE(m_transport.Connect(m_options, 30000));
    EXPECT_EQ(42, m_transport.SessionNumber());
    EXPECT_TRUE(m_transport.SendMessage(ZEL_EVENT_LOG, "User supplied crash callback failed"));

    // 7 is odd, so i * 7 runs through all 256 byte values, zero and line ends included, and would
    // expose a body treated as text. The size is no multiple of 4096, so the last progress step is
    // a short one: 10000 - 8192 = 1808 bytes.
    std::string dump(10000, '\0');
    for (size_t i = 0; i < dump.size(); ++i)
    {
        dump[i] = static_cast<char>(i * 7);
    }
    const std::string dumpPath = s_folder + "/Kestrix_20261218_231500.dmp";
    std::ofstream(dumpPath, std::ios::binary) << dump;
    EXPECT_TRUE(m_transport.UploadFile(ZEL_EVENT_CRASH, dumpPath.c_str()));

    const std::vector<HttpsTest::Request> requests = m_server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    // The whole query is compared as one string, which fixes the order of the parameters as well
    // as their encoding.
    EXPECT_EQ("/kivra/rest/api/event?event-type=Init&product-name=My%20App%2f1&product-version=1.2.3.4"
              "&session-name=night%20run&host-name=" +
                  HostNameEncoded(),
              requests[0].path);
    EXPECT_EQ("", requests[0].body);
    EXPECT_EQ("-", requests[0].contentType);
    EXPECT_EQ("no-cache", requests[0].pragma);
    EXPECT_EQ("zel_crashreport uploader", requests[0].userAgent);

    // The 42 from the session reply goes into the path of both later requests. For the file, only
    // the last part of its path is sent, without the folder.
    EXPECT_EQ("/kivra/rest/api/sessions/42/messages/Log", requests[1].path);
    EXPECT_EQ("text/plain", requests[1].contentType);
    EXPECT_EQ("User supplied crash callback failed", requests[1].body);

    EXPECT_EQ("/kivra/rest/api/sessions/42/captures/Crash/Kestrix_20261218_231500.dmp", requests[2].path);
    EXPECT_EQ("10000", requests[2].contentLength);
    EXPECT_EQ(dump, requests[2].body);

    // Progress is reported once before the first byte and then after each piece of up to 4096
    // bytes. The message sent before the file adds no entry.
    EXPECT_EQ(
        (std::vector<std::string>{"connecting " + m_host + " (secure connection)", "progress 0/10000",
                                  "progress 4096/10000", "progress 8192/10000", "progress 10000/10000"}),
        m_ui.calls);

    // Disconnecting sets the session number back to 0. The message after it is refused without any
    // network traffic, as the server's count stays at 3.
    m_transport.Disconnect();
    EXPECT_EQ(0, m_transport.SessionNumber());
    EXPECT_FALSE(m_transport.SendMessage(ZEL_EVENT_LOG, "after the end"));
    EXPECT_EQ(3u, m_server.Requests().size());
}

TEST_F(HttpsTransportTest, SessionRepliesThatOpenNoSession)
{
    struct Case
    {
        int status;
        const char* body;
        const char* error;
    };
    // The first two rows carry a usable session number and must still fail, so the status counts
    // before the body. The last row is a number too large for 32 bits.
    const Case cases[] = {
        {404, "sessionid=42",
         "error Server returned 404.  Server may not be running Kivra 2.6.15 or higher."},
        {500, "sessionid=42", "error HTTP request failed with status 500"},
        {200, "", "error Empty response from server"},
        {200, "sessionid=0", "error Unable to parse server response"},
        {200, "session=42", "error Unable to parse server response"},
        {200, "sessionid=99999999999", "error Unable to parse server response"},
    };
    for (const Case& c : cases)
    {
        HttpsTest::Answers answers;
        answers.sessionStatus = c.status;
        answers.sessionBody = c.body;
        // Each case gets its own server but shares the transport, so the loop also shows that a
        // failed Connect leaves the transport fit for another try.
        HttpsTest::Server server;
        ASSERT_TRUE(server.Start(s_folder, "good", answers));
        const std::string host = server.Address();
        m_options.host = host.c_str();
        m_ui.calls.clear();
        EXPECT_FALSE(m_transport.Connect(m_options, 30000)) << c.body;
        // The first call is the connecting notice, so a size of 2 means exactly one error was
        // shown.
        ASSERT_EQ(2u, m_ui.calls.size()) << c.body;
        EXPECT_EQ(c.error, m_ui.calls[1]);
        EXPECT_EQ(0, m_transport.SessionNumber());
        EXPECT_FALSE(m_transport.SendMessage(ZEL_EVENT_LOG, "x"));
        // The one request is the attempt to open the session; the message after it was never sent.
        EXPECT_EQ(1u, server.Requests().size());
    }
}

// The certificate is checked whichever transport was asked for.
TEST_F(HttpsTransportTest, RefusesServersWhoseCertificateDoesNotCheckOut)
{
    for (const char* certificate : {"wrongname", "unknown"})
    {
        // Asking for the transport without certificates must not relax the check, so both values
        // have to give the same refusal.
        for (int transport : {ZEL_UPLOADER_TRANSPORT_HTTPS, ZEL_UPLOADER_TRANSPORT_HTTPS_NO_CERTS})
        {
            HttpsTest::Server server;
            ASSERT_TRUE(server.Start(s_folder, certificate, {}));
            const std::string host = server.Address();
            m_options.host = host.c_str();
            m_options.transport = transport;
            m_ui.calls.clear();
            testing::internal::CaptureStderr();
            EXPECT_FALSE(m_transport.Connect(m_options, 30000)) << certificate;
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(2u, m_ui.calls.size());
            // A find result of 0 means the text starts with this prefix; what follows it is not
            // compared.
            EXPECT_EQ(0u, m_ui.calls[1].find("error Unable to send HTTPS request: ")) << m_ui.calls[1];
            // The connection fails during the TLS handshake, before any request, and with it the
            // product and host names, goes out.
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

TEST_F(HttpsTransportTest, FailedCapturesAndMessages)
{
    HttpsTest::Answers answers;
    answers.messageStatus = 503;
    answers.captureStatus = 500;
    ASSERT_TRUE(Start(answers));
    ASSERT_TRUE(m_transport.Connect(m_options, 30000));
    // Left unescaped, the '#' or '?' in this name would end the path part of the URL early.
    const std::string file = s_folder + "/.user log#1?x";
    std::ofstream(file, std::ios::binary) << "log";
    // Drops the connecting entry, so the list below holds only what the three failing calls
    // report.
    m_ui.calls.clear();

    EXPECT_FALSE(m_transport.SendMessage(ZEL_EVENT_LOG, "hello"));
    EXPECT_FALSE(m_transport.UploadFile(ZEL_EVENT_LOG, file.c_str()));
    EXPECT_FALSE(m_transport.UploadFile(ZEL_EVENT_LOG, (s_folder + "/missing.user").c_str()));
    // The status is known only after the body has gone out, so "progress 3/3" comes before the 500
    // error. The missing file fails before any progress is reported.
    EXPECT_EQ(
        (std::vector<std::string>{"error HTTP request failed with status 503", "progress 0/3", "progress 3/3",
                                  "error HTTP request failed with status 500", "error Unable to stat file"}),
        m_ui.calls);
}

TEST(HttpsServerTest, HostValues)
{
    struct Case
    {
        const char* value;
        bool ok;
        const char* host;
        int port;
        const char* error;
    };
    const std::string tooLong(256, 'a');
    // "publicity" shows that the prefix "public" is enough to select the public server. The
    // accepted ports end at 65534, as the rows for 0, 65534 and 65535 show.
    const Case cases[] = {
        {nullptr, true, "kivra.quillon.invalid", 443, ""},
        {"public", true, "kivra.quillon.invalid", 443, ""},
        {"publicity", true, "kivra.quillon.invalid", 443, ""},
        {"auto", true, "auto", 443, ""},
        {"myhost:8443", true, "myhost", 8443, ""},
        {"myhost:65534", true, "myhost", 65534, ""},
        {":8443", false, "", 0, "Invalid server host name: :8443"},
        {"myhost:0", false, "", 0, "Invalid server host name: myhost:0"},
        {"myhost:65535", false, "", 0, "Invalid server host name: myhost:65535"},
        {"myhost:", false, "", 0, "Invalid server host name: myhost:"},
        {"myhost:12ab", false, "", 0, "Invalid server host name: myhost:12ab"},
        {tooLong.c_str(), false, "", 0, "Invalid server host name.  Address too long.\n"},
        // Texts that would change what the URL addresses.
        {"evil@myhost:443", false, "", 0, "Invalid server host name: evil@myhost:443"},
        {"myhost/x?y#", false, "", 0, "Invalid server host name: myhost/x?y#"},
    };
    for (const Case& c : cases)
    {
        zelUploaderHttpsServer server;
        std::string error;
        const bool ok = zelUploaderParseHttpsServer(c.value, &server, &error);
        EXPECT_EQ(c.ok, ok) << (c.value != nullptr ? c.value : "(none)");
        // After a failure only the error text is compared; the empty host and port 0 in those rows
        // are fillers.
        if (c.ok)
        {
            EXPECT_EQ(c.host, server.host);
            EXPECT_EQ(c.port, server.port);
        }
        else
        {
            EXPECT_EQ(c.error, error);
        }
    }
}

TEST(HttpsServerTest, PercentEncoding)
{
    EXPECT_EQ("My%20App%2f1", zelUploaderPercentEncode("My App/1"));
    EXPECT_EQ("azAZ09$-_.+!*'()~\"", zelUploaderPercentEncode("azAZ09$-_.+!*'()~\""));
    EXPECT_EQ("%26%3d%3f%25%0a%c3%a9", zelUploaderPercentEncode("&=?%\n\xc3\xa9"));
}

// Parsing stops at the first character after the digits, but the key must stand at the very start,
// so a leading space gives 0. 2147483647 is the largest 32-bit value, and one more gives 0 instead
// of wrapping to a negative number.
TEST(HttpsServerTest, SessionReplies)
{
    EXPECT_EQ(42, zelUploaderParseSessionReply("sessionid=42"));
    EXPECT_EQ(7, zelUploaderParseSessionReply("sessionid=7\r\nmore"));
    EXPECT_EQ(2147483647, zelUploaderParseSessionReply("sessionid=2147483647"));
    EXPECT_EQ(0, zelUploaderParseSessionReply("sessionid=2147483648"));
    EXPECT_EQ(0, zelUploaderParseSessionReply("sessionid=-3"));
    EXPECT_EQ(0, zelUploaderParseSessionReply("sessionid="));
    EXPECT_EQ(0, zelUploaderParseSessionReply(" sessionid=4"));
}

} // namespace
