/*
 * Checks HttpManager against a fake TCP driver and a clock the tests set by hand, so connects,
 * incoming bytes and timeouts happen exactly when a test says so. The first two tests call the
 * static URL helpers directly. Most others queue requests with Get, let GiveTime open connections
 * and write requests, push response bytes into the connection and then compare what the collector,
 * the driver and the slots recorded. The order matters: a manager must exist before Get, and a
 * request goes out only in a pump that follows the completed connect.
 */
#include "netlog/http/HttpManager.h"
#include "netlog/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace TinyHttp;
using HttpTestSupport::Collector;
using HttpTestSupport::FakeDriver;
using HttpTestSupport::FakeSocket;
using HttpTestSupport::Result;
using TcpLibrary::IpAddress;
using TcpLibrary::TcpConnection;

namespace
{

// Milliseconds. A test adds to it to let a timeout pass. It is a global because FakeClock takes no
// argument through which it could reach the fixture.
int64_t g_now = 1000;
int64_t FakeClock()
{
    return g_now;
}

class HttpManagerTest : public ::testing::Test
{
protected:
    // Replaces the clock, the driver and the system proxy switch whatever the caller passed, so a
    // test sets only what it is about. Without the switch off, a proxy from the system could turn
    // up in driver.hosts. An existing manager is not deleted here, so a second call in one test
    // needs TearDown first.
    void Make(HttpManager::Settings settings = HttpManager::Settings())
    {
        g_now = 1000;
        settings.clock = FakeClock;
        settings.tcpDriver = &driver;
        settings.useSystemProxy = false;
        manager = new HttpManager(settings);
        manager->SetHandler(&collector);
    }
    // GoogleTest runs this after each test, and Remake runs it between cases. The null check
    // covers tests that never called Make or deleted the manager themselves, and clearing the
    // pointer keeps a second run from deleting twice.
    void TearDown() override
    {
        if (manager)
        {
            manager->SetHandler(nullptr);
            delete manager;
            manager = nullptr;
        }
    }
    // A fresh manager, driver and results for the next case of a table.
    void Remake(const HttpManager::Settings& settings = HttpManager::Settings())
    {
        // The manager goes before the driver is reset, because it still holds a pointer to that
        // driver.
        TearDown();
        driver.Reset();
        collector.results.clear();
        Make(settings);
    }
    // Pumps, completes the newest connect and pumps again so that requests go out on it.
    FakeSocket* Connect()
    {
        manager->GiveTime();
        // Needs a queued request, so that the pump above has opened a socket. Only the newest
        // socket is completed; with several hosts waiting, the older ones stay unconnected until
        // the test completes them.
        FakeSocket* socket = driver.sockets.back();
        socket->connection->OnConnectComplete();
        manager->GiveTime();
        return socket;
    }
    // Hands bytes to the connection as if they came from the network, and stops as soon as the
    // connection is gone, since a piece may make the manager close it. With the default piece the
    // first substr takes everything, and at becomes 0 + npos, the largest size_t, which ends the
    // loop. A piece of 0 would loop forever.
    void Feed(FakeSocket* socket, const std::string& bytes, size_t piece = std::string::npos)
    {
        for (size_t at = 0; at < bytes.size() && socket->connection; at += piece)
        {
            std::string part = bytes.substr(at, piece);
            socket->connection->OnReceive(reinterpret_cast<const unsigned char*>(part.data()),
                                          static_cast<int>(part.size()));
        }
    }

    FakeDriver driver;
    Collector collector;
    // Owned by the fixture and released in TearDown. It stays null in a test that builds its own
    // managers.
    HttpManager* manager = nullptr;
};

} // namespace

TEST(HttpUrlTest, PercentEncoding)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // A percent sign followed by two hex digits is an existing escape and stays as it is, letter
    // case included. Any other percent sign is itself escaped: "%2" has one digit only and becomes
    // "%252", and "%4g" becomes "%254g". New escapes use lower case digits, and bytes above 0x7f
    // are escaped one at a time, so the two bytes c3 a9 give "%c3%a9".
    const Case cases[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/x?y=1&z=~!$", "http://h/x?y=1&z=~!$"},
        {"http://h/100%", "http://h/100%25"},
        {"http://h/%20%7E%aF", "http://h/%20%7E%aF"},
        {"http://h/%2", "http://h/%252"},
        {"http://h/%zz%4g", "http://h/%25zz%254g"},
        {"http://h/\"<>#\x7f\xc3\xa9", "http://h/%22%3c%3e%23%7f%c3%a9"},
    };
    for (const Case& c : cases)
    {
        TarnUtil::StringFixed<128> out;
        HttpManager::EncodeUrl(c.in, out);
        EXPECT_STREQ(out.c_str(), c.out) << c.in;
    }
}

TEST(HttpUrlTest, HostAndPath)
{
    struct Case
    {
        const char* url;
        bool proxy;
        const char* host;
        const char* path;
    };
    // The host keeps its port. A URL that ends after the host gets the path "/", also when the
    // proxy form asks for the whole URL as path. Without a scheme both outputs are empty.
    const Case cases[] = {
        {"http://files.example:8080/dir/a%20b.txt", false, "files.example:8080", "/dir/a%20b.txt"},
        {"http://files.example", false, "files.example", "/"},
        {"http://files.example/v.txt", true, "files.example", "http://files.example/v.txt"},
        {"http://files.example", true, "files.example", "http://files.example/"},
        {"files.example/v.txt", false, "", ""},
    };
    for (const Case& c : cases)
    {
        TarnUtil::StringFixed<128> host;
        TarnUtil::StringFixed<128> path;
        HttpManager::SplitUrl(c.url, c.proxy, host, path);
        EXPECT_STREQ(host.c_str(), c.host) << c.url;
        EXPECT_STREQ(path.c_str(), c.path) << c.url;
    }
}

TEST_F(HttpManagerTest, RequestTextAndConnectionTarget)
{
    HttpManager::Settings settings;
    settings.userAgent = "Quillon/1.0";
    Make(settings);
    manager->Get("http://files.example:8080/a b.txt", 7, 100, false);
    manager->Get("http://other.example", 8, 100, false);
    // Two hosts mean two sockets, and Connect completes the newest, so this one belongs to
    // other.example although its request was queued second. The socket for files.example is still
    // connecting, which is why nothing has been sent on it yet.
    FakeSocket* first = Connect();
    // The host is passed on as the URL has it, port included. The 80 after it is there whether or
    // not the URL names a port.
    EXPECT_EQ(driver.hosts, (std::vector<std::string>{"files.example:8080 80", "other.example 80"}));
    EXPECT_EQ(driver.sockets[0]->sent, "");
    driver.sockets[0]->connection->OnConnectComplete();
    manager->GiveTime();
    EXPECT_EQ(driver.sockets[0]->sent,
              "GET /a%20b.txt HTTP/1.1\r\nUser-Agent: Quillon/1.0\r\nHost: files.example:8080\r\n\r\n");
    EXPECT_EQ(first->sent, "GET / HTTP/1.1\r\nUser-Agent: Quillon/1.0\r\nHost: other.example\r\n\r\n");
}

TEST_F(HttpManagerTest, ProxyGetsTheWholeUrl)
{
    HttpManager::Settings settings;
    settings.proxy = "proxy.example:3128";
    Make(settings);
    manager->Get("http://files.example/v.txt", 1, 10, false);
    FakeSocket* socket = Connect();
    EXPECT_EQ(driver.hosts, std::vector<std::string>{"proxy.example:3128 80"});
    // The request line carries the full URL for the proxy, while the Host header still names the
    // target server. With no user agent set, that header is left out.
    EXPECT_EQ(socket->sent, "GET http://files.example/v.txt HTTP/1.1\r\nHost: files.example\r\n\r\n");
}

// Hosts on the no-proxy list are asked directly, with a plain path; the others through the proxy.
TEST_F(HttpManagerTest, NoProxyHostsAreReachedDirectly)
{
    HttpManager::Settings settings;
    settings.proxy = "proxy.example:3128";
    // The first entry covers hosts below internal.example, and it matches
    // files.Internal.example:8080 despite the capital letter and the port. The second covers
    // addresses whose first 8 bits are 10, such as 10.1.2.3. The blank after the comma is not part
    // of the entry.
    settings.noProxy = "internal.example, 10.0.0.0/8";
    Make(settings);
    manager->Get("http://files.Internal.example:8080/a", 1, 10, false);
    manager->Get("http://10.1.2.3/b", 2, 10, false);
    manager->Get("http://outside.example/c", 3, 10, false);
    manager->GiveTime();
    EXPECT_EQ(driver.hosts, (std::vector<std::string>{"files.Internal.example:8080 80", "10.1.2.3 80",
                                                      "proxy.example:3128 80"}));
    // Connect would complete only the last of the three sockets, so they are completed by hand
    // before the pump that sends the requests.
    for (FakeSocket* socket : driver.sockets)
    {
        socket->connection->OnConnectComplete();
    }
    manager->GiveTime();
    EXPECT_EQ(driver.sockets[0]->sent, "GET /a HTTP/1.1\r\nHost: files.Internal.example:8080\r\n\r\n");
    EXPECT_EQ(driver.sockets[1]->sent, "GET /b HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n");
    EXPECT_EQ(driver.sockets[2]->sent,
              "GET http://outside.example/c HTTP/1.1\r\nHost: outside.example\r\n\r\n");
}

TEST_F(HttpManagerTest, SystemProxyIsTakenOnlyWhenAskedAndNoneIsSet)
{
    HttpManager::Settings settings;
    settings.tcpDriver = &driver;
    settings.clock = FakeClock;
    // Built directly, because Make would switch the system proxy off. The switch is left at its
    // default here, and the expected values show that the default is on.
    HttpManager withSystem(settings);
    EXPECT_STREQ(withSystem.GetSettings().proxy.c_str(), "system-proxy:3128");
    EXPECT_STREQ(withSystem.GetSettings().noProxy.c_str(), "system.internal");
    settings.proxy = "mine:1";
    HttpManager withOwn(settings);
    EXPECT_STREQ(withOwn.GetSettings().proxy.c_str(), "mine:1");
    EXPECT_STREQ(withOwn.GetSettings().noProxy.c_str(), "system.internal") << "exceptions hold for any proxy";
    settings.noProxy = "own.internal";
    HttpManager withOwnList(settings);
    EXPECT_STREQ(withOwnList.GetSettings().noProxy.c_str(), "own.internal");
    // The own list is emptied as well, so with the system settings switched off there is no source
    // left for exceptions.
    settings.useSystemProxy = false;
    settings.noProxy.Clear();
    HttpManager withoutSystem(settings);
    EXPECT_TRUE(withoutSystem.GetSettings().noProxy.IsEmpty());
}

// Every cut of the response into TCP chunks gives the same result.
TEST_F(HttpManagerTest, ResponsesReassembleAcrossAnySplit)
{
    struct Case
    {
        const char* name;
        std::string response;
        // Tells an empty body from none at all: "Content-Length: 0" gives true with an empty
        // string, a 204 without a length gives false.
        bool hasBody;
        std::string body;
        int code;
    };
    // Rows worth tracing: "nope" with a length of 3 delivers "nop", and the byte left over neither
    // changes the result nor closes the connection. The sizes 4 and 5 give the 9 bytes
    // "abcdefghi", with the text after the semicolon ignored. "0001" followed by a tab is a chunk
    // of 1 byte. The 304 is finished at its blank line and does not wait for the 500 bytes it
    // announces. An unusable status line still delivers the body, but with ResultNotHttp as the
    // code.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", 200},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\n\r\n",
         true, "abcdefghi", 200},
        {"zero length", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", true, "", 200},
        {"no length", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", false, "", 204},
        {"status kept with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnope", true, "nop",
         404},
        {"kept alive in HTTP/1.0", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
         true, "ok", 200},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         true, "ok", 200},
        {"trailers dropped",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3\r\nabc\r\n"
         "0;last\r\nX-Sum: 900150983cd24fb0\r\nX-More: a\r\n\r\n",
         true, "abc", 200},
        {"chunk extensions and blanks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 "
         ";a=\"x;y\"\r\nab\r\n0001\t\r\nc\r\n0\r\n\r\n",
         true, "abc", 200},
        {"bare line ends in chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\n0\n\n",
         true, "ab", 200},
        {"chunked as the last of several codings",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-custom\r\ntransfer-encoding: "
         "Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         true, "ab", 200},
        {"folded header",
         "HTTP/1.1 200 OK\r\nX-Long: one\r\n "
         "two\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         true, "z", 200},
        {"one length repeated", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
         true, "abc", 200},
        {"304 announcing a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 500\r\n\r\n", true, "",
         304},
        {"not 1.0 or 1.1", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", true, "ok",
         HttpManager::ResultNotHttp},
        {"status not a number", "HTTP/1.1 abc\r\nContent-Length: 2\r\n\r\nok", true, "ok",
         HttpManager::ResultNotHttp},
        {"header name inside another", "HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\nContent-Length: 1\r\n\r\nz",
         true, "z", 200},
    };
    // A fixed seed gives the same cuts in each run, so a split number printed by a failure can be
    // run again.
    std::mt19937 random(7);
    for (const Case& c : cases)
    {
        // Cuts: every place for a cut in two, then single bytes, then a few random schedules.
        std::vector<std::vector<size_t>> schedules;
        // A response of n bytes has n - 1 cuts in two. The 38 bytes of "zero length" give 37 of
        // them, one schedule of single bytes and 8 random ones, 46 runs in total. In a failure
        // message, split 0 is the cut after the first byte and split 37 is the single bytes.
        for (size_t split = 1; split < c.response.size(); ++split)
        {
            schedules.push_back({split, c.response.size() - split});
        }
        schedules.push_back(std::vector<size_t>(c.response.size(), 1));
        for (int round = 0; round < 8; ++round)
        {
            std::vector<size_t> pieces;
            for (size_t left = c.response.size(); left > 0;)
            {
                // Pieces are 1 to 12 bytes long and never longer than what is left, so they add up
                // to exactly the response size.
                size_t n = std::min<size_t>(left, 1 + random() % 12);
                pieces.push_back(n);
                left -= n;
            }
            schedules.push_back(pieces);
        }
        for (size_t split = 0; split < schedules.size(); ++split)
        {
            // A fresh manager for each schedule keeps a half-read response of one cut from
            // affecting the next.
            Remake();
            manager->Get("http://h/r", 1, 10, false);
            FakeSocket* socket = Connect();
            size_t at = 0;
            for (size_t n : schedules[split])
            {
                Feed(socket, c.response.substr(at, n));
                at += n;
            }
            // An ASSERT, because the checks below read results[0], which must exist.
            ASSERT_EQ(collector.results.size(), 1u) << c.name << " split " << split;
            const Result& r = collector.results[0];
            EXPECT_EQ(r.hasBody, c.hasBody) << c.name;
            EXPECT_EQ(r.body, c.body) << c.name << " split " << split;
            EXPECT_EQ(r.code, c.code) << c.name;
            EXPECT_EQ(r.url, "http://h/r");
            EXPECT_NE(socket->connection, nullptr) << c.name << ": the connection stays";
        }
    }
}

TEST_F(HttpManagerTest, PipelinedResponsesInOneChunk)
{
    Make();
    manager->Get("http://h/a", 1, 10, true);
    manager->Get("http://h/b", 2, 10, true);
    manager->Get("http://h/c", 3, 10, true);
    FakeSocket* socket = Connect();
    // The three requests are written back to back on one connection before any answer has arrived.
    // From here on, answers can be matched to requests by order alone.
    EXPECT_EQ(socket->sent, "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
                            "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    // Each request gets its own answer: the interim answer and the trailer belong to the answers they
    // are part of.
    Feed(socket, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nB\r\n0\r\nX-Sum: 1\r\n\r\n"
                 "HTTP/1.1 304 Not Modified\r\n\r\n");
    ASSERT_EQ(collector.results.size(), 3u);
    EXPECT_EQ(collector.results[0].id, 1);
    EXPECT_EQ(collector.results[0].code, 200);
    EXPECT_EQ(collector.results[0].body, "A");
    EXPECT_EQ(collector.results[1].id, 2);
    EXPECT_EQ(collector.results[1].body, "B");
    EXPECT_EQ(collector.results[2].id, 3);
    EXPECT_EQ(collector.results[2].code, 304);
    EXPECT_FALSE(collector.results[2].hasBody);
    EXPECT_NE(socket->connection, nullptr);
}

// Answers after which the connection cannot be trusted or will not be kept by the server: the answer is
// delivered, nothing is sent behind it meanwhile, and the connection is closed after it; the requests
// already sent behind it go out again on a new connection, uncharged.
TEST_F(HttpManagerTest, ResponsesThatEndTheConnection)
{
    // The response is kept in two parts so that a second request can be queued after the header
    // but before the body.
    struct Case
    {
        const char* name;
        std::string header;
        std::string body;
        std::string delivered;
    };
    // In the first row the length of 100 is ignored and the chunks decide, giving "abc", but a
    // response with both headers still costs the connection. "x, Close" shows that the word is
    // found inside a list and in any letter case. HTTP/1.0 needs an explicit keep-alive to stay
    // open, and chunks in HTTP/1.0 end the connection even with one.
    const Case cases[] = {
        {"chunked with a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"chunked in HTTP/1.0",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"close announced", "HTTP/1.1 200 OK\r\nConnection: x, Close\r\nContent-Length: 3\r\n\r\n", "abc",
         "abc"},
        {"HTTP/1.0 not kept alive", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", "abc", "abc"},
    };
    for (const Case& c : cases)
    {
        Remake();
        manager->Get("http://h/A", 1, 10, true);
        FakeSocket* socket = Connect();
        // Kept aside because socket->connection becomes null on a close, while the status is asked
        // of the connection object itself.
        TcpConnection* tcp = socket->connection;
        Feed(socket, c.header);
        // Queued while the answer to A is half read. The header alone must already stop further
        // sending, or B would go out on a connection that is about to close.
        manager->Get("http://h/B", 2, 10, true);
        manager->GiveTime();
        EXPECT_EQ(socket->sent, "GET /A HTTP/1.1\r\nHost: h\r\n\r\n") << c.name << ": nothing sent behind it";
        Feed(socket, c.body);
        ASSERT_EQ(collector.results.size(), 1u) << c.name;
        EXPECT_EQ(collector.results[0].body, c.delivered) << c.name;
        EXPECT_EQ(tcp->GetStatus(), TcpConnection::StatusDisconnected) << c.name;
        const HttpManager::HttpConnection* slot = manager->FindSlot("h", 0);
        ASSERT_EQ(slot->GetPendingCount(), 1) << c.name;
        EXPECT_EQ(slot->GetPending(0)->m_retryCount, 0) << c.name;
        // The pump inside Connect opens the new connection, so this is a different socket from the
        // one above.
        FakeSocket* again = Connect();
        EXPECT_EQ(again->sent, "GET /B HTTP/1.1\r\nHost: h\r\n\r\n") << c.name;
    }

    // A request pipelined behind such an answer is moved back without a charge either.
    Remake();
    manager->Get("http://h/A", 1, 10, true);
    manager->Get("http://h/B", 2, 10, true);
    FakeSocket* socket = Connect();
    Feed(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nA");
    ASSERT_EQ(collector.results.size(), 1u);
    const HttpManager::HttpConnection* slot = manager->FindSlot("h", 0);
    ASSERT_EQ(slot->GetPendingCount(), 1);
    EXPECT_EQ(slot->GetPending(0)->m_retryCount, 0);
}

// A body with neither a length nor chunks runs to the server's close, whatever the split; requests already
// sent behind it go out again on a new connection without being charged, and none is sent behind it
// meanwhile.
TEST_F(HttpManagerTest, BodyWithoutLengthEndsAtTheServersClose)
{
    // The body looks like a complete response itself. If the manager ended A's body too early,
    // this text would be taken for the answer to B.
    const std::string response = "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nHTTP/1.1 200 OK\r\n\r\nrest";
    for (size_t split = 1; split < response.size(); ++split)
    {
        TearDown();
        driver.Reset();
        collector.results.clear();
        HttpManager::Settings settings;
        // With two requests in flight, A and B are sent and C is still queued. The close therefore
        // has to bring back one sent request and keep one unsent request behind it.
        settings.maxRequestsInFlight = 2;
        Make(settings);
        manager->Get("http://h/A", 1, 10, true);
        manager->Get("http://h/B", 2, 10, true);
        manager->Get("http://h/C", 3, 10, true);
        FakeSocket* socket = Connect();
        Feed(socket, response.substr(0, split));
        Feed(socket, response.substr(split));
        manager->GiveTime();
        ASSERT_EQ(manager->FindSlot("h", 0)->GetSentCount(), 2) << "C waits behind the open-ended body";
        EXPECT_TRUE(collector.results.empty());
        // The close by the other side is the only end mark of this body, so the result appears
        // during this call and not before it. A reset at the same point must not deliver; the next
        // test covers that.
        socket->connection->DisconnectWithReason(TcpConnection::DisconnectReasonOtherSideTerminated, 0);
        ASSERT_EQ(collector.results.size(), 1u) << split;
        EXPECT_EQ(collector.results[0].id, 1);
        EXPECT_EQ(collector.results[0].code, 200);
        EXPECT_EQ(collector.results[0].body, "HTTP/1.1 200 OK\r\n\r\nrest") << split;
        const HttpManager::HttpConnection* slot = manager->FindSlot("h", 0);
        ASSERT_EQ(slot->GetPendingCount(), 2);
        EXPECT_EQ(slot->GetPending(0)->m_retryCount, 0);
        // B and C with 10 bytes each, the sizes given to Get. The 10 of A are gone because A was
        // delivered.
        EXPECT_EQ(slot->GetQueuedBytes(), 20);
    }
    // Continues with the manager of the last split. B and C fit the limit of two and go out
    // together, in their old order.
    FakeSocket* again = Connect();
    EXPECT_EQ(again->sent, "GET /B HTTP/1.1\r\nHost: h\r\n\r\nGET /C HTTP/1.1\r\nHost: h\r\n\r\n");
}

// A body without a length that a reset, a stall or the size limit cuts short is never delivered as whole.
TEST_F(HttpManagerTest, BodyWithoutLengthCutShortIsRetried)
{
    HttpManager::Settings settings;
    // The 8 digits fed below fill the limit exactly and are still accepted, so the connection is
    // open when each of the three ways is tried. The ninth byte is the one that breaks the limit.
    settings.maxResponseBytes = 8;
    settings.stallTimeoutMs = 100;
    for (const char* how : {"reset", "stall", "limit"})
    {
        Remake(settings);
        manager->Get("http://h/A", 1, 10, false);
        FakeSocket* socket = Connect();
        TcpConnection* tcp = socket->connection;
        Feed(socket, "HTTP/1.1 200 OK\r\n\r\n12345678");
        if (std::string(how) == "reset")
        {
            tcp->DisconnectWithReason(TcpConnection::DisconnectReasonConnectionReset, 0);
        }
        else if (std::string(how) == "stall")
        {
            // Reaching the stall limit exactly is enough: the last bytes came at 1000 and the pump
            // runs at 1100.
            g_now += 100;
            manager->GiveTime();
        }
        else
        {
            Feed(socket, "9");
        }
        EXPECT_EQ(tcp->GetStatus(), TcpConnection::StatusDisconnected) << how;
        EXPECT_TRUE(collector.results.empty()) << how;
        ASSERT_EQ(manager->FindSlot("h", 0)->GetPendingCount(), 1) << how;
        // Unlike a request that merely waited behind another, A was the one being answered, so the
        // failure is charged to it.
        EXPECT_EQ(manager->FindSlot("h", 0)->GetPending(0)->m_retryCount, 1) << how;
    }
}

// Input from the peer that cannot be a sound response breaks the connection; the request is retried.
TEST_F(HttpManagerTest, MalformedResponsesDropTheConnection)
{
    // No line end follows the 65536 letters, so the header never completes. The connection has to
    // be dropped because of the size, without waiting for the end.
    const std::string longHeader = "HTTP/1.1 200 OK\r\nX: " + std::string(0x10000, 'a');
    // Two trailer lines, each below 0x10000 bytes, that come to 32768 + 2 + 32769 = 65539 bytes
    // together. The second is not ended either, so the response stays incomplete.
    const std::string longTrailer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
                                    std::string(0x8000, 'b') + "\r\n" + std::string(0x8001, 'c');
    // The length 52428801 and the chunk size 3200001 in hex are the same number, one byte above 50
    // MiB, and are refused with the default settings. Two lengths that differ are refused, while
    // equal ones pass in the split test above. A 101 is refused too, although other interim
    // answers are skipped.
    const char* cases[] = {
        "<html>not http</html>",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 52428801\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3200001\r\nab",
        longHeader.c_str(),
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd",
        "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
        // "0x10" is no chunk size; read up to the 'x' it would be the last chunk, and the body cut short.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5xyz\r\nabcde\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nabcde\r\n0\r\n\r\n",
        // More data than the chunk announced.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\n0\r\n\r\n",
        longTrailer.c_str(),
    };
    for (const char* response : cases)
    {
        Remake();
        manager->Get("http://h/r", 1, 10, false);
        FakeSocket* socket = Connect();
        TcpConnection* tcp = socket->connection;
        Feed(socket, response);
        EXPECT_EQ(tcp->GetStatus(), TcpConnection::StatusDisconnected) << std::string(response).substr(0, 60);
        EXPECT_TRUE(collector.results.empty());
        const HttpManager::HttpConnection* slot = manager->FindSlot("h", 0);
        ASSERT_EQ(slot->GetPendingCount(), 1);
        // The charge keeps a server that answers with rubbish from being asked without end: each
        // failure brings the request closer to maxRetries.
        EXPECT_EQ(slot->GetPending(0)->m_retryCount, 1);
    }
}

// A body that arrives in many small pieces, chunked or ended by the close, changes its storage a number
// of times that grows with the logarithm of its size (each change may copy it), not once per piece, and
// is delivered without spare room.
TEST_F(HttpManagerTest, BodiesInManyPiecesGrowGeometrically)
{
    const int pieces = 3000;
    const std::string piece(100, 'x');
    for (bool chunked : {true, false})
    {
        Remake();
        manager->Get("http://h/r", 1, 10, false);
        FakeSocket* socket = Connect();
        Feed(socket,
             chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n");
        const HttpManager::HttpConnection* slot = manager->FindSlot("h", 0);
        int changes = 0;
        int capacity = 0;
        for (int i = 0; i < pieces; ++i)
        {
            // The chunk size is hex: 64 is 100, the length of piece. The two must change together.
            Feed(socket, chunked ? "64\r\n" + piece + "\r\n" : piece);
            // Read after each piece, while the request is still the first sent one. The capacity
            // starts from 0, so the first allocation counts as a change. Trimming at the end
            // happens after the last reading and is not counted.
            int now = slot->GetSent(0)->m_body->GetCapacity();
            changes += now != capacity ? 1 : 0;
            capacity = now;
        }
        if (chunked)
        {
            Feed(socket, "0\r\n\r\n");
        }
        else
        {
            socket->connection->DisconnectWithReason(TcpConnection::DisconnectReasonOtherSideTerminated, 0);
        }
        ASSERT_EQ(collector.results.size(), 1u) << chunked;
        EXPECT_EQ(collector.results[0].body.size(), static_cast<size_t>(pieces) * piece.size());
        EXPECT_EQ(collector.results[0].capacity, pieces * static_cast<int>(piece.size())) << chunked;
        // The body has 3000 * 100 = 300000 bytes, and log2 of that is about 18.2. Growing once per
        // piece would give up to 3000 changes.
        EXPECT_LE(changes, 20) << chunked << ": no more than about log2 of the size";
    }
}

TEST_F(HttpManagerTest, ChunkedBodyAboveTheLimitAcrossChunks)
{
    HttpManager::Settings settings;
    settings.maxResponseBytes = 6;
    Make(settings);
    manager->Get("http://h/r", 1, 10, false);
    FakeSocket* socket = Connect();
    // Neither chunk is above the limit of 6, but 4 + 3 = 7 is. The size line of the second chunk
    // is enough to close the connection; none of its data has arrived.
    Feed(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\n");
    EXPECT_EQ(socket->connection, nullptr);
    EXPECT_TRUE(collector.results.empty());
}

TEST_F(HttpManagerTest, ResetMovesPipelinedRequestsBackAndChargesTheFirst)
{
    Make();
    manager->Get("http://h/A", 1, 10, true);
    manager->Get("http://h/B", 2, 10, true);
    manager->Get("http://h/C", 3, 10, true);
    manager->Get("http://h/D", 4, 10, true);
    FakeSocket* socket = Connect();
    ASSERT_EQ(manager->FindSlot("h", 0)->GetSentCount(), 4);
    Feed(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA");
    // Only 3 of the 5 announced bytes, so B is half answered when the reset comes.
    Feed(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\npar");
    socket->connection->DisconnectWithReason(TcpConnection::DisconnectReasonConnectionReset, 0);
    const HttpManager::HttpConnection* slot = manager->FindSlot("h", 0);
    ASSERT_EQ(slot->GetPendingCount(), 3);
    EXPECT_STREQ(slot->GetPending(0)->m_url.c_str(), "http://h/B");
    EXPECT_STREQ(slot->GetPending(1)->m_url.c_str(), "http://h/C");
    EXPECT_STREQ(slot->GetPending(2)->m_url.c_str(), "http://h/D");
    // B is first in line after A was answered and carries the charge. C and D only waited behind
    // it and go back uncharged.
    EXPECT_EQ(slot->GetPending(0)->m_retryCount, 1);
    EXPECT_EQ(slot->GetPending(1)->m_retryCount, 0);
    // The partial "par" is thrown away; otherwise the repeated answer would be added to it.
    EXPECT_EQ(slot->GetPending(0)->m_body, nullptr);
    EXPECT_EQ(slot->GetQueuedBytes(), 30);
    EXPECT_TRUE(slot->GetCachedAddress().IsEmpty()) << "a reset forgets the address";

    // The next pump reconnects; the retried requests go out again, in order.
    FakeSocket* again = Connect();
    // The host name again and not an address, because the reset cleared the cached one.
    EXPECT_EQ(driver.hosts.back(), "h 80");
    EXPECT_EQ(again->sent, "GET /B HTTP/1.1\r\nHost: h\r\n\r\nGET /C HTTP/1.1\r\nHost: h\r\n\r\n"
                           "GET /D HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST_F(HttpManagerTest, RetriesUsedUpGiveResultTwo)
{
    HttpManager::Settings settings;
    // With no retries allowed, the first charge already ends A. B was only waiting behind it, so
    // it is not charged and is sent on the next connection.
    settings.maxRetries = 0;
    Make(settings);
    manager->Get("http://h/A", 1, 10, true);
    manager->Get("http://h/B", 2, 10, true);
    FakeSocket* socket = Connect();
    socket->connection->DisconnectWithReason(TcpConnection::DisconnectReasonConnectionReset, 0);
    // Checked without another pump: the result is reported from inside the disconnect.
    ASSERT_EQ(collector.results.size(), 1u);
    EXPECT_EQ(collector.results[0].url, "http://h/A");
    EXPECT_EQ(collector.results[0].code, HttpManager::ResultRetriesExceeded);
    EXPECT_FALSE(collector.results[0].hasBody);
    FakeSocket* again = Connect();
    EXPECT_EQ(again->sent, "GET /B HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST_F(HttpManagerTest, ConnectionThatNeverWorksEndsAfterTheRetries)
{
    HttpManager::Settings settings;
    settings.maxRetries = 2;
    Make(settings);
    manager->Get("http://h/A", 1, 10, false);
    // One first try and two retries make three connections. The third failure takes the count
    // above maxRetries = 2, and the result is reported instead of a fourth try.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        manager->GiveTime();
        // The connect was never completed, so failures before any request is sent are charged as
        // well.
        driver.sockets.back()->connection->DisconnectWithReason(TcpConnection::DisconnectReasonDnsFailure, 0);
    }
    EXPECT_EQ(driver.sockets.size(), 3u);
    ASSERT_EQ(collector.results.size(), 1u);
    EXPECT_EQ(collector.results[0].code, HttpManager::ResultRetriesExceeded);
}

TEST_F(HttpManagerTest, CachedAddressIsUsedForTheNextConnection)
{
    HttpManager::Settings settings;
    settings.idleTimeoutMs = 100;
    Make(settings);
    manager->Get("http://h/A", 1, 10, false);
    FakeSocket* socket = Connect();
    Feed(socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(manager->FindSlot("h", 0)->GetCachedAddress(), IpAddress(192, 0, 2, 7, 8080));
    // The idle limit has to be exceeded, not just reached: at 1100 the connection is exactly 100
    // ms idle and stays, at 1101 it is closed.
    g_now += 100;
    manager->GiveTime();
    EXPECT_NE(socket->connection, nullptr) << "not idle for more than 100 ms yet";
    g_now += 1;
    manager->GiveTime();
    EXPECT_EQ(socket->connection, nullptr) << "idle connection closed";
    manager->Get("http://h/B", 2, 10, false);
    manager->GiveTime();
    // The address takes the place of the name "h". An idle close keeps the cached address, whereas
    // a reset forgets it.
    EXPECT_EQ(driver.hosts.back(), "192.0.2.7:8080 80");
}

TEST_F(HttpManagerTest, StalledConnectionIsClosedAndItsRequestRetried)
{
    HttpManager::Settings settings;
    settings.stallTimeoutMs = 5000;
    Make(settings);
    manager->Get("http://h/A", 1, 10, false);
    FakeSocket* socket = Connect();
    // The stall limit acts when it is reached: 4999 ms leaves the connection open, 5000 ms closes
    // it. The idle limit above needs one millisecond more than its value.
    g_now += 4999;
    manager->GiveTime();
    EXPECT_NE(socket->connection, nullptr);
    g_now += 1;
    manager->GiveTime();
    EXPECT_EQ(socket->connection, nullptr);
    EXPECT_EQ(driver.sockets.size(), 2u) << "reopened at once for the retry";
    EXPECT_EQ(manager->FindSlot("h", 0)->GetPending(0)->m_retryCount, 1);
}

TEST_F(HttpManagerTest, ConnectionIsReopenedAfterItsRequestCount)
{
    HttpManager::Settings settings;
    // The third request stays queued although the connection is open, since two have already been
    // sent on it.
    settings.maxRequestsPerConnection = 2;
    Make(settings);
    for (int i = 0; i < 3; ++i)
    {
        manager->Get("http://h/x", i, 10, true);
    }
    FakeSocket* socket = Connect();
    EXPECT_EQ(manager->FindSlot("h", 0)->GetSentCount(), 2);
    Feed(socket, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Both answers are in, so this one pump closes the used-up connection and opens the next for
    // the third request, which has no result yet.
    manager->GiveTime();
    EXPECT_EQ(socket->connection, nullptr);
    EXPECT_EQ(driver.sockets.size(), 2u);
    EXPECT_EQ(collector.results.size(), 2u);
}

TEST_F(HttpManagerTest, SlotChoiceByCost)
{
    HttpManager::Settings settings;
    settings.connectionsPerHost = 2;
    Make(settings);
    // Equal costs: index 0.
    manager->Get("http://h/1", 1, 100, false);
    EXPECT_EQ(manager->FindSlot("h", 0)->GetPendingCount(), 1);
    EXPECT_EQ(manager->FindSlot("h", 1)->GetPendingCount(), 0);
    // Index 0 unconnected with 100 queued bytes costs more than the empty index 1.
    manager->Get("http://h/2", 2, 100, false);
    EXPECT_EQ(manager->FindSlot("h", 1)->GetPendingCount(), 1);

    // Once index 0 is connected, its outstanding bytes stay below the penalty of an unconnected slot.
    TearDown();
    driver.Reset();
    Make(settings);
    manager->Get("http://h/1", 1, 100, false);
    // Only index 0 has a request, so it is the only slot that opens a socket, and the newest
    // socket is its own.
    Connect();
    manager->Get("http://h/2", 2, 100, false);
    // The 100 bytes of the request already sent and the 100 of the one just queued: both count
    // until they are answered.
    EXPECT_EQ(manager->FindSlot("h", 0)->GetQueuedBytes(), 200);
    // A huge request on the connected slot pushes the next one to the other slot.
    manager->Get("http://h/3", 3, 0x20000, false);
    // Index 0 now holds 200 + 131072 = 131272 bytes, which costs more than the penalty of the
    // unconnected index 1.
    manager->Get("http://h/4", 4, 100, false);
    EXPECT_EQ(manager->FindSlot("h", 1)->GetPendingCount(), 1);
}

TEST_F(HttpManagerTest, DestructionRunsNoCallbacks)
{
    Make();
    manager->Get("http://h/A", 1, 10, false);
    manager->Get("http://h/B", 2, 10, false);
    Connect();
    // Unlike in TearDown, the handler is still set here, so a result reported during destruction
    // would reach the collector. Both requests are unanswered at this point and are dropped
    // without one.
    delete manager;
    // Keeps TearDown from deleting the manager a second time.
    manager = nullptr;
    EXPECT_TRUE(collector.results.empty());
}

TEST_F(HttpManagerTest, FileAddressesAnswerFromInsideGet)
{
    Make();
    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/httpfileXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string full = std::string(dir) + "/v.txt";
    std::string empty = std::string(dir) + "/empty.txt";
    FILE* f = fopen(full.c_str(), "wb");
    fputs("1234", f);
    fclose(f);
    fclose(fopen(empty.c_str(), "wb"));

    // No pump follows these calls, so the results must exist when Get returns. The scheme is
    // matched in any letter case, and the result names the bare path without it.
    manager->Get(("FILE://" + full).c_str(), 1, 0, false);
    manager->Get(("file://" + empty).c_str(), 2, 0, false);
    manager->Get(("file://" + std::string(dir) + "/missing").c_str(), 3, 0, false);
    manager->Get(("file://" + std::string(dir)).c_str(), 4, 0, false);
    manager->Get("file:///dev/zero", 5, 0, false);
    ASSERT_EQ(collector.results.size(), 5u);
    EXPECT_EQ(collector.results[0].url, full);
    EXPECT_EQ(collector.results[0].body, "1234");
    EXPECT_EQ(collector.results[0].code, 200);
    // An empty file, a missing one, a directory and a device all end as 404 with no bytes.
    // /dev/zero never reaches an end, so reading it until end of file would not return.
    for (int i = 1; i < 5; ++i)
    {
        EXPECT_EQ(collector.results[i].code, 404) << i;
        EXPECT_TRUE(collector.results[i].body.empty());
    }
    EXPECT_TRUE(driver.hosts.empty());
    // rmdir removes only an empty directory, so the files go first.
    unlink(full.c_str());
    unlink(empty.c_str());
    rmdir(dir);
}
