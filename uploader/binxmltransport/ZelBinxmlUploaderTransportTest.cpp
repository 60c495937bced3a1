/*
 * Tests the Kivra transport against a small server on the loopback interface, and once as part of
 * a complete uploader run. A RecordingUI keeps what the transport shows, while the server keeps
 * the documents it receives, so both ends of an exchange can be compared. Cases without a server
 * look at host parsing, at the choice of server, and at connections that never come about. The
 * last test stalls the server in the middle of a dump and checks that the session folder survives
 * the failed run.
 */
#include "uploader/binxmltransport/ZelBinxmlUploaderTransport.h"

#include "uploader/binxmltransport/kivra_connect.h"

#include "crashreport/session/CrashSessionTestSupport.h"

#include "uploader/kivraclient/kivra_client.h"
#include "uploader/kivraclient/kivra_testclock.h"
#include "uploader/kivraclient/kivra_testserver.h"
#include "uploader/upload/ZelUploaderRun.h"
#include "uploader/upload/ZelUploaderUI.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

using kivra_test::Document;

namespace
{

// Keeps the calls as text in arrival order. The client may call from its own thread while the test
// reads, so the lists are locked and the getters return copies.
class RecordingUI : public ZelUploaderUI
{
public:
    bool Prompt(const char*) override { return true; }
    void Connecting(const char* server) override { Add("connecting " + std::string(server)); }
    void Uploading(const char*) override {}
    void UploadComplete(const char*) override {}
    void Progress(uint32_t done, uint32_t total) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the latest pair is kept, so progress never appears among the events that tests
        // count.
        m_lastProgress = {done, total};
    }
    void Success() override {}
    void Error(const char* text) override { Add("error " + std::string(text)); }
    bool CallstackStatus(int state, bool fresh, const char* text) override
    {
        Add("status " + std::to_string(state) + (fresh ? " fresh " : " old ") + (text ? text : "(null)"));
        // The counter falls with each call: starting at 1, the first status answers true and the
        // second false, which makes exactly one repeated request.
        return m_askAgain-- > 0;
    }
    void Finish() override {}

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    std::pair<uint32_t, uint32_t> LastProgress()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastProgress;
    }
    std::atomic<int> m_askAgain{0};

private:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
    std::pair<uint32_t, uint32_t> m_lastProgress{0, 0};
};

class BinxmlTransportTest : public ::testing::Test
{
protected:
    BinxmlTransportTest()
        : m_memory(zelKivraGetMemorySize() / 8 + 1), m_transport(m_memory.data(), m_memory.size() * 8)
    {
        m_transport.SetUI(&m_ui);
        m_options.applicationName = "TestGame";
        m_options.productVersion = "2.0";
        m_options.sessionName = "crash-42";
    }
    ~BinxmlTransportTest() override
    {
        for (const std::string& path : m_files)
            unlink(path.c_str());
    }

    std::string TempFile(const std::string& contents)
    {
        // mkstemp replaces the six X's in place, so this must be a writable array. The fixture's
        // destructor removes the file.
        char path[] = "/tmp/kivra_transportXXXXXX";
        const int fd = mkstemp(path);
        EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        close(fd);
        m_files.push_back(path);
        return path;
    }

    // The order of these members matters. The transport is declared after the memory and the UI,
    // so it is destroyed before them, and its destructor can still disconnect a client that lives
    // in the memory and reports to the UI.
    std::vector<uint64_t> m_memory;
    RecordingUI m_ui;
    zelUploaderOptions m_options;
    ZelBinxmlUploaderTransport m_transport;
    std::vector<std::string> m_files;
};

TEST_F(BinxmlTransportTest, UploadsToAGivenHostAndAsksForTheCallstackAgainWhenTheInterfaceSaysSo)
{
    kivra_test::Server server;
    server.answer = [](const Document& d) -> std::vector<unsigned char>
    {
        // Event type 0 is the opening session document and 33 a callstack request. The message and
        // the file get an empty reply.
        if (d.Number("eventtype") == 0)
            return kivra_test::SessionReply(5);
        if (d.Number("eventtype") == 33)
            return kivra_test::StatusReply("Queued", "waiting");
        return {};
    };
    server.Start();
    // The options hold only a pointer, so the string has to live in a variable for as long as they
    // are used.
    const std::string host = server.HostText();
    m_options.host = host.c_str();
    const std::string dump(20000, 'D');
    const std::string path = TempFile(dump);
    // One repeat means two callstack requests, which brings the documents to five: session,
    // message, file, request and repeated request.
    m_ui.m_askAgain = 1;

    ASSERT_TRUE(m_transport.Connect(m_options, 30000));
    // The percent signs would be taken for conversions if the text were used as a format; the
    // server must receive them as they are.
    EXPECT_TRUE(m_transport.SendMessage(1, "50% of %s and %d"));
    EXPECT_TRUE(m_transport.UploadFile(8, path.c_str()));
    m_transport.RequestCallstack();
    // The fifth document is sent only after the first status has come back, so disconnecting
    // without this wait could lose it.
    ASSERT_TRUE(server.WaitForDocuments(5));
    m_transport.Wait(5000);
    m_transport.Disconnect();

    const std::vector<Document> docs = server.Documents();
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_EQ(docs[0].texts.at("productname"), "TestGame");
    EXPECT_EQ(docs[0].texts.at("productversion"), "2.0");
    EXPECT_EQ(docs[0].texts.at("sessionname"), "crash-42");
    EXPECT_EQ(docs[0].Number("productid"), 0u);
    EXPECT_EQ(docs[1].texts.at("message"), "50% of %s and %d");
    EXPECT_EQ(docs[1].Number("linenumber"), 0xFFFFFFFFu); // no line number without a file name
    EXPECT_EQ(docs[2].Number("eventtype"), 8u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 20,000
    // characters.
    EXPECT_TRUE(docs[2].texts.at("data") == dump);
    EXPECT_EQ(docs[3].Number("eventtype"), 33u);
    EXPECT_EQ(docs[4].Number("eventtype"), 33u);
    const std::vector<std::string> events = m_ui.Events();
    ASSERT_EQ(events.size(), 3u);
    // The UI is given the name without the port, although the client connects with both.
    EXPECT_EQ(events[0], "connecting 127.0.0.1");
    EXPECT_EQ(events[1], "status 1 fresh waiting");
    EXPECT_EQ(events[2], "status 1 fresh waiting");
    EXPECT_EQ(m_ui.LastProgress().first, m_ui.LastProgress().second);
}

TEST_F(BinxmlTransportTest, HostValuesGiveNameAndPort)
{
    struct Case
    {
        const char* text;
        const char* name;
        unsigned port;
    };
    // Covers both sides of the upper port limit, port 0, trailing text, an empty port and a name
    // that itself contains a colon. Where the port is unusable the name is still cut at the colon.
    const Case cases[] = {
        {"myhost:0", "myhost", 15081}, {"myhost", "myhost", 15081}, {"10.1.2.3:2000", "10.1.2.3", 2000},
        {"h:65534", "h", 65534},       {"h:65535", "h", 15081},     {"h:12x", "h", 15081},
        {"a:b:99", "a:b", 99},         {"h:", "h", 15081},
    };
    for (const Case& c : cases)
    {
        std::string name;
        unsigned port = 0;
        ZelBinxmlUploaderTransport::ParseHost(c.text, &name, &port);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    std::string name;
    unsigned port = 0;
    // The port is read before the name is shortened, so 80 survives although the colon lies at
    // position 300, beyond the 255 characters that are kept.
    ZelBinxmlUploaderTransport::ParseHost((std::string(300, 'n') + ":80").c_str(), &name, &port);
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(port, 80u);
}

std::mutex g_resolverLock;
std::vector<std::string> g_resolved;

// Fails each lookup and notes the name. The lock is there because the client may resolve names on
// its own thread.
int RefusingResolver(void*, const char* name, uint32_t*)
{
    std::lock_guard<std::mutex> guard(g_resolverLock);
    g_resolved.push_back(name);
    return ZEL_SOCKET_ERR_BAD_ADDRESS;
}

TEST_F(BinxmlTransportTest, ConnectShowsWhichServerItTries)
{
    kivra_test::FastClock clock;
    // No lookup and no broadcast leaves this machine: names fail, discovery asks a silent loopback port.
    zelSocketSetResolver(&RefusingResolver, nullptr);
    // Start() is not called on this server; only its port number is used.
    kivra_test::Server silent;
    zelKivraSetDiscoveryTarget(INADDR_LOOPBACK, silent.Port());
    // A null host and any text beginning with "public" choose the public server, and "autodetect"
    // matches through its first four letters.
    const char* hosts[] = {nullptr, "public-ish", "autodetect"};
    const char* shown[] = {"connecting public kivra server", "connecting public kivra server",
                           "connecting autodetected kivra server"};
    for (int i = 0; i < 3; ++i)
    {
        m_options.host = hosts[i];
        // Nothing answers within the 50 ms given here; the client is dropped again at once.
        m_transport.Connect(m_options, 50);
        m_transport.Disconnect();
        const std::vector<std::string> events = m_ui.Events();
        ASSERT_GE(events.size(), 1u);
        // A failed Connect adds the server it tried and then the error, so the last two events
        // belong to this round and earlier rounds don't disturb the check.
        EXPECT_EQ(events[events.size() - 2], shown[i]);
        EXPECT_EQ(events.back(), "error Error: Unable to connect to server.\n");
    }
    // The discovery target and the resolver are set outside any object and would stay in force for
    // later tests, so both are put back.
    zelKivraSetDiscoveryTarget(0, 0);
    zelSocketSetResolver(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(g_resolverLock);
    ASSERT_FALSE(g_resolved.empty());
    // The resolver was asked about the public host and nothing else, so neither the fallback text
    // "public-ish" nor discovery led to a lookup of its own.
    for (const std::string& name : g_resolved)
        EXPECT_EQ(name, zelKivraPublicHost());
}

TEST_F(BinxmlTransportTest, AServerThatNeverAnswersFailsAfterTheRunsTimeOut)
{
    kivra_test::FastClock clock;
    m_options.host = "127.0.0.1:1";
    const int64_t started = clock.Milliseconds();
    EXPECT_FALSE(m_transport.Connect(m_options, 30000));
    // Strictly more than the limit, because Connect gives up only once the elapsed time has passed
    // it.
    EXPECT_GT(clock.Milliseconds() - started, 30000);
    const std::vector<std::string> events = m_ui.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "connecting 127.0.0.1");
    EXPECT_EQ(events[1], "error Error: Unable to connect to server.\n");
    // After the timeout the client still exists but has no connection, and the upload must come
    // back with a failure.
    EXPECT_FALSE(m_transport.UploadFile(8, "/nonexistent/x.dmp"));
}

TEST_F(BinxmlTransportTest, ErrorsOfTheClientAreShown)
{
    const std::string version(40, 'v');
    m_options.productVersion = version.c_str();
    m_options.host = "127.0.0.1:1";
    // The 40-character version makes the creation of the client fail, so this returns without
    // entering the polling loop.
    EXPECT_FALSE(m_transport.Connect(m_options, 30000));
    EXPECT_EQ(m_ui.Events().back(), "error Error: Unable to create zelKivra object. Error code 1\n");
    // No client was stored by the failed Connect, so the message is turned down before anything is
    // sent.
    EXPECT_FALSE(m_transport.SendMessage(1, "no client"));

    kivra_test::Server server;
    server.Start();
    const std::string host = server.HostText();
    m_options.host = host.c_str();
    m_options.productVersion = "1";
    // The same transport and memory work again after a failed creation, once the version is short
    // enough.
    ASSERT_TRUE(m_transport.Connect(m_options, 30000));
    // The connection is up here, so the failure comes from the file itself, and the UI text
    // carries the path and the client's name for the error.
    EXPECT_FALSE(m_transport.UploadFile(8, "/nonexistent/kivra/x.dmp"));
    EXPECT_EQ(m_ui.Events().back(),
              "error Failed to upload /nonexistent/kivra/x.dmp because of kivra error FILE_ERROR");
}

TEST_F(BinxmlTransportTest, ASecondTransportIsReported)
{
    std::vector<uint64_t> memory(zelKivraGetMemorySize() / 8 + 1);
    testing::internal::CaptureStderr();
    {
        // The fixture's own transport is the first one. The braces destroy the second before the
        // output is read, so the comparison also shows that its destruction prints nothing.
        ZelBinxmlUploaderTransport second(memory.data(), memory.size() * 8);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error:  No more than one zel_kivra transport may exist at a time\n");
}

// A whole uploader run over the binary-XML transport against a service that accepts the dump's first bytes
// and then stops reading, with the connection left open.
class StalledServiceRunTest : public CrashSessionFixture
{
protected:
    // The run creates its transport and UI through this factory, so the test has no handle on
    // either. The errors therefore go to a vector that belongs to the test and outlives the run.
    class Factory : public ZelUploaderFactory
    {
    public:
        explicit Factory(std::vector<std::string>* errors) : m_errors(errors) {}
        ZelUploaderTransport* CreateTransport(const zelUploaderOptions&, void* memory, size_t size) override
        {
            return new ZelBinxmlUploaderTransport(memory, size);
        }
        ZelUploaderUI* CreateUI(const zelUploaderOptions&) override { return new UI(m_errors); }

    private:
        class UI : public RecordingUI
        {
        public:
            explicit UI(std::vector<std::string>* errors) : m_errors(errors) {}
            // Replaces the recording of the base class, so errors arrive as plain text without the
            // "error " prefix.
            void Error(const char* text) override { m_errors->push_back(text); }

        private:
            std::vector<std::string>* m_errors;
        };
        std::vector<std::string>* m_errors;
    };
};

TEST_F(StalledServiceRunTest, TheRunEndsWithTheTransportsFailureAndKeepsTheFolder)
{
    kivra_test::Server server;
    server.answer = [](const Document& d)
    { return d.Number("eventtype") == 0 ? kivra_test::SessionReply(3) : std::vector<unsigned char>{}; };
    // The server stops reading after 30,000 bytes of a 16 MiB dump, and the small receive buffer
    // below leaves little room for more. The sender is soon stuck with most of the file unsent,
    // while the connection stays open.
    server.stallAfterBytes = 30000;
    server.receiveBuffer = 4096;
    server.Start();
    char root[kCrashSessionPathSize];
    ASSERT_TRUE(zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)));
    const std::string folder = Root0() + "Kestrix-00000000000004d2.session";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string dump = folder + "/Kestrix_12182026_231500.dmp";
    WriteFile(dump, std::string(16 << 20, 'D')); // far more than both ends' socket buffers hold
    WriteFile(folder + "/.has_core", "");

    kivra_test::FastClock clock;
    zelUploaderOptions options;
    options.applicationName = "Quillon";
    options.sessionPath = folder.c_str();
    const std::string host = server.HostText();
    options.host = host.c_str();
    options.noUI = 1;
    std::vector<std::string> errors;
    Factory factory(&errors);
    std::vector<uint64_t> memory(zelKivraGetMemorySize() / 8 + 1);
    const int64_t started = clock.Milliseconds();
    zelUploaderRun(options, memory.data(), memory.size() * 8, factory);

    // The run has to wait at least a minute on the test clock before it gives up on the stalled
    // connection.
    EXPECT_GE(clock.Milliseconds() - started, 60000);
    // Exactly one message is expected, the one from UploadFile(), which shows that connecting
    // worked and that the run adds no error of its own.
    EXPECT_EQ(
        (std::vector<std::string>{"Failed to upload " + dump + " because of kivra error NOT_CONNECTED"}),
        errors);
    // A failed upload must leave the dump and the marker file in place, so the session is not
    // lost.
    EXPECT_TRUE(Exists(dump));
    EXPECT_TRUE(Exists(folder + "/.has_core"));
}

} // namespace
