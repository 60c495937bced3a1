/*
 * Runs DnsRequest against an in-memory resolver and log, so the outcomes do not depend on a
 * network. The fixture installs both fakes process-wide before creating the request and puts the
 * earlier ones back in TearDown. The table and failure tests go through Lookup, which starts a
 * request, waits for its thread and collects the outcome; the hand-over test makes these calls
 * itself to look at the state between them.
 */
#include "netlog/tcp/DnsRequest.h"

#include "foundation/Log.h"
#include "netlog/tcp/NameResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace QlUtils;

namespace
{

// Picks its answer by host name and keeps the hosts asked for in order. It is called on the
// request's thread, hence the mutex.
class FakeResolver : public TcpLibrary::NameResolver
{
public:
    TcpLibrary::ResolveStatus Resolve(const char* host, TarnUtil::Array<uint32_t>& out, int& error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        looked.push_back(host);
        error = 0;
        if (std::string(host) == "empty.test")
            return TcpLibrary::ResolveStatus::NoData;
        if (std::string(host) == "broken.test")
        {
            error = -3;
            return TcpLibrary::ResolveStatus::Failed;
        }
        if (std::string(host) == "game.test")
        {
            // Two addresses, to show that the result uses the first.
            out.Add(inet_addr("198.51.100.20"));
            out.Add(inet_addr("198.51.100.21"));
            return TcpLibrary::ResolveStatus::Ok;
        }
        return TcpLibrary::ResolveStatus::HostNotFound;
    }
    bool GetHostName(TarnUtil::IString<char>&) override { return false; }

    std::mutex mutex;
    std::vector<std::string> looked;
};

class LogCapture : public TarnUtil::LogHandler
{
public:
    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char text[256];
        vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Owns copies of the texts, since the pointers given to the handler lead into the request and
// their contents change with its next Resolve.
struct Outcome
{
    bool success;
    std::string input;
    std::string result;
};

class Handler : public DnsRequestHandler
{
public:
    void OnResolveName(DnsRequest*, bool success, const char* input, const char* result) override
    {
        outcomes.push_back({success, input, result});
    }
    std::vector<Outcome> outcomes;
};

class DnsRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous = TcpLibrary::SetNameResolver(&resolver);
        previousLog = TarnUtil::GetLogHandler();
        TarnUtil::SetLogHandler(&log);
        request = new DnsRequest();
        request->m_handler = &handler;
    }
    void TearDown() override
    {
        // A lookup still running uses the resolver and the log, so it has to end before they are
        // replaced and the fixture's members go away.
        request->Wait(-1);
        request->Release();
        TarnUtil::SetLogHandler(previousLog);
        TcpLibrary::SetNameResolver(previous);
    }
    Outcome Lookup(const char* text)
    {
        handler.outcomes.clear();
        EXPECT_TRUE(request->Resolve(text));
        EXPECT_TRUE(request->Wait(5000));
        request->GiveTime();
        // The second call must add nothing: the count below would be 2 if a result were delivered
        // twice.
        request->GiveTime();
        EXPECT_EQ(handler.outcomes.size(), 1u) << text;
        return handler.outcomes.empty() ? Outcome{} : handler.outcomes[0];
    }

    FakeResolver resolver;
    TcpLibrary::NameResolver* previous = nullptr;
    LogCapture log;
    TarnUtil::LogHandler* previousLog = nullptr;
    Handler handler;
    DnsRequest* request = nullptr;
};

} // namespace

// Dotted addresses must bypass the resolver; for the others, looked shows the host as Run cut it.
TEST_F(DnsRequestTest, ResultsByInput)
{
    struct Case
    {
        const char* input;
        bool success;
        const char* result;
        const char* looked; // what reached the resolver, null for nothing
    };
    const Case cases[] = {
        {"203.0.113.5:5000", true, "203.0.113.5:5000", nullptr},
        {"203.0.113.5", true, "203.0.113.5", nullptr},
        {"game.test:4000", true, "198.51.100.20:4000", "game.test"},
        {"game.test", true, "198.51.100.20", "game.test"},
        {"a:b:77", false, "", "a:b"},
        {":4000", false, "", ":4000"},
        {"nowhere.test:1", false, "", "nowhere.test"},
    };
    for (const Case& c : cases)
    {
        resolver.looked.clear();
        Outcome outcome = Lookup(c.input);
        EXPECT_EQ(outcome.success, c.success) << c.input;
        EXPECT_EQ(outcome.input, c.input);
        EXPECT_EQ(outcome.result, c.result) << c.input;
        EXPECT_EQ(resolver.looked, c.looked ? std::vector<std::string>{c.looked} : std::vector<std::string>{})
            << c.input;
    }
}

// The leading 2 is the level the handler receives from LogError. The port 80 is missing from the
// text because Run has cut it off by then, and only the general failure carries the resolver's
// error number.
TEST_F(DnsRequestTest, FailuresAreLoggedByKind)
{
    Lookup("nowhere.test");
    Lookup("empty.test:80");
    Lookup("broken.test");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"2 DNS: Failed to resolve host nowhere.test",
                                                   "2 DNS: No record found empty.test",
                                                   "2 DNS: Failed broken.test (-3)"}));
}

TEST_F(DnsRequestTest, SecondResolveWaitsForTheHandOver)
{
    ASSERT_TRUE(request->Resolve("game.test"));
    ASSERT_TRUE(request->Wait(5000));
    // The thread has ended but its result has not been handed over, so this is refused. The
    // refusal must leave m_input alone, which the input check below confirms.
    EXPECT_FALSE(request->Resolve("203.0.113.5"));
    request->GiveTime();
    ASSERT_EQ(handler.outcomes.size(), 1u);
    EXPECT_EQ(handler.outcomes[0].input, "game.test");
    EXPECT_TRUE(request->Resolve("203.0.113.5"));
    request->Wait(5000);
    request->GiveTime();
    ASSERT_EQ(handler.outcomes.size(), 2u);
    EXPECT_EQ(handler.outcomes[1].result, "203.0.113.5");
}

// m_delivered starts out true and m_started false, so GiveTime returns without calling the
// handler.
TEST_F(DnsRequestTest, NothingBeforeAResolve)
{
    request->GiveTime();
    EXPECT_TRUE(handler.outcomes.empty());
}
