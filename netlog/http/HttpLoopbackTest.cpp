/*
 * Sends HttpManager through real sockets to a scripted server, whose function picks each answer
 * from the request line or the request's number. One connection per host puts all requests of a
 * test on one slot, which fixes the order of results and makes the number of connections something
 * to check. PumpUntil gives the manager time until the Collector holds the expected results.
 * Bodies with a length, chunked bodies, broken answers that are retried and retries running out
 * are covered.
 */
#include "netlog/http/HttpManager.h"
#include "netlog/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TinyHttp;
using namespace HttpTestSupport;

namespace
{

// The system's proxy is left out so that the requests reach the loopback server directly on any
// machine.
HttpManager::Settings LoopbackSettings()
{
    HttpManager::Settings settings;
    settings.useSystemProxy = false;
    settings.connectionsPerHost = 1;
    return settings;
}

} // namespace

TEST(HttpLoopbackTest, LengthChunkedAndPipelinedOverOneConnection)
{
    ScriptedServer server(
        [](int, const std::string& line) -> std::string
        {
            if (line.find("/length") != std::string::npos)
                return "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
            if (line.find("/chunked") != std::string::npos)
                return "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                       "chunked\r\n\r\n4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n";
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
        });
    HttpManager manager(LoopbackSettings());
    Collector collector;
    manager.SetHandler(&collector);
    manager.Get(Url(server.Port(), "/length").c_str(), 1, 11, false);
    manager.Get(Url(server.Port(), "/chunked").c_str(), 2, 9, false);
    // The space has to be sent as %20, and the result reports the encoded address, not the one
    // passed in.
    manager.Get(Url(server.Port(), "/missing file").c_str(), 3, 4, false);
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 3; }));
    EXPECT_EQ(collector.results[0].body, "hello world");
    EXPECT_EQ(collector.results[0].code, 200);
    // The chunks of 4 and 5 bytes join to the nine letters, with no size line or line end left in
    // the body.
    EXPECT_EQ(collector.results[1].body, "abcdefghi");
    EXPECT_EQ(collector.results[2].code, 404);
    EXPECT_EQ(collector.results[2].body, "gone");
    EXPECT_EQ(collector.results[2].url, Url(server.Port(), "/missing%20file"));
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests()[2], "GET /missing%20file HTTP/1.1");
    // The collector is destroyed before the manager, being declared after it, so the manager must
    // not keep pointing at it.
    manager.SetHandler(nullptr);
}

TEST(HttpLoopbackTest, ClosedEarlyAndMalformedAnswersAreRetried)
{
    // The first answer stops in the middle of its body, the second is no HTTP, the third is sound.
    ScriptedServer server(
        [](int number, const std::string&) -> std::string
        {
            if (number == 1)
                return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf<close>";
            // Its first four bytes are "SSH-" and not "HTTP", which is enough for the parser to
            // drop the connection.
            if (number == 2)
                return "SSH-2.0-nonsense\r\n\r\n";
            return "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfull";
        });
    HttpManager manager(LoopbackSettings());
    Collector collector;
    manager.SetHandler(&collector);
    manager.Get(Url(server.Port(), "/r").c_str(), 1, 4, false);
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 1; }));
    EXPECT_EQ(collector.results[0].body, "full");
    EXPECT_EQ(collector.results[0].code, 200);
    // Each broken answer costs its connection, so two failures and one success need three. The
    // "half" of the first attempt must not appear in the final body.
    EXPECT_EQ(server.Connections(), 3);
    manager.SetHandler(nullptr);
}

TEST(HttpLoopbackTest, ServerThatNeverAnswersSoundlyUsesUpTheRetries)
{
    ScriptedServer server([](int, const std::string&) -> std::string { return "<close>"; });
    HttpManager::Settings settings = LoopbackSettings();
    // Two retries on top of the first attempt make the three requests counted below; the third
    // failure is the one that exceeds the limit.
    settings.maxRetries = 2;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    manager.Get(Url(server.Port(), "/r").c_str(), 9, 4, false);
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 1; }));
    EXPECT_EQ(collector.results[0].id, 9);
    EXPECT_EQ(collector.results[0].code, HttpManager::ResultRetriesExceeded);
    // A request that is given up reports no body at all, as opposed to an empty one.
    EXPECT_FALSE(collector.results[0].hasBody);
    EXPECT_EQ(server.Requests().size(), 3u);
    manager.SetHandler(nullptr);
}
