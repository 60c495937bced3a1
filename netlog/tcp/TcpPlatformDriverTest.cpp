#include "netlog/tcp/TcpPlatformDriver.h"
#include "netlog/tcp/NameResolver.h"
#include "netlog/tcp/TcpConnection.h"
#include "netlog/tcp/TcpManager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TcpLibrary;

namespace
{

uint32_t Addr(const char* dotted)
{
    return inet_addr(dotted);
}

// Answers names from a table, never from the system.
class FakeResolver : public NameResolver
{
public:
    ResolveStatus Resolve(const char* host, TarnUtil::Array<uint32_t>& out, int& error) override
    {
        ++lookups;
        error = 0;
        out.RemoveLast(out.GetCount());
        auto found = names.find(host ? host : "");
        if (found == names.end())
        {
            return ResolveStatus::HostNotFound;
        }
        for (uint32_t a : found->second)
        {
            out.Add(a);
        }
        return ResolveStatus::Ok;
    }
    bool GetHostName(TarnUtil::IString<char>& out) override
    {
        out.Assign(hostName.c_str());
        return true;
    }

    std::map<std::string, std::vector<uint32_t>> names;
    std::string hostName = "self";
    int lookups = 0;
};

class ResolverScope
{
public:
    explicit ResolverScope(NameResolver* resolver) : m_previous(SetNameResolver(resolver)) {}
    ~ResolverScope() { SetNameResolver(m_previous); }

private:
    NameResolver* m_previous;
};

std::string TextOf(const IpAddress& address)
{
    TarnUtil::StringFixed<32> text;
    address.ToText(text);
    return text.c_str();
}

// Pumps until the condition holds or five seconds have passed.
bool PumpUntil(const std::vector<TcpManager*>& managers, const std::function<bool()>& done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        for (TcpManager* manager : managers)
        {
            manager->GiveTime();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Recorder : public TcpConnectionHandler
{
public:
    void OnRoutePacket(TcpConnection*, const unsigned char* data, int length) override
    {
        received.append(reinterpret_cast<const char*>(data), length);
    }
    void ConnectComplete(TcpConnection*) override { connected = true; }
    void OnTerminated(TcpConnection* connection) override { reason = connection->GetDisconnectReason(); }

    std::string received;
    bool connected = false;
    int reason = -1;
};

// Accepts connections and echoes what they send.
class EchoServer : public TcpManagerHandler, public TcpConnectionHandler
{
public:
    void OnConnectionOpened(TcpManager*, TcpConnection* connection) override
    {
        if (refuse)
        {
            return;
        }
        connection->m_handler = this;
        connection->AddRef();
        accepted.push_back(connection);
    }
    void OnRoutePacket(TcpConnection* connection, const unsigned char* data, int length) override
    {
        connection->Send(data, length);
    }
    void OnTerminated(TcpConnection* connection) override
    {
        reasons.push_back(connection->GetDisconnectReason());
    }
    ~EchoServer() override
    {
        for (TcpConnection* c : accepted)
        {
            c->m_handler = nullptr;
            c->Release();
        }
    }

    std::vector<TcpConnection*> accepted;
    std::vector<int> reasons;
    bool refuse = false;
};

TcpManager* NewManager(int listenPort, TcpManagerHandler* handler, int framing = FramingRaw)
{
    TcpManager::Params params;
    params.listenPort = listenPort;
    params.handler = handler;
    params.framingMode = framing;
    params.maxConnections = 2;
    params.bindAddress = "127.0.0.1";
    return new TcpManager(params);
}

void Close(TcpManager* manager)
{
    manager->DisconnectAll();
    manager->Release();
}

} // namespace

TEST(IpAddressTest, TextForms)
{
    EXPECT_EQ(TextOf(IpAddress(192, 168, 0, 7, 8080)), "192.168.0.7:8080");
    EXPECT_EQ(TextOf(IpAddress(10, 0, 0, 1)), "10.0.0.1");
    EXPECT_EQ(TextOf(IpAddress(0, 1, 2, 3, 80)), "");
    IpAddress read;
    read.FromText(" 10.20.30.40: 81");
    EXPECT_EQ(read, IpAddress(10, 20, 30, 40, 81));
    read.FromText("1.2.3.4");
    EXPECT_EQ(read, IpAddress(1, 2, 3, 4, 0));
    read.FromText(nullptr);
    EXPECT_TRUE(read.IsEmpty());
}

TEST(ProxySettingTest, ParsesTheEnvironmentForm)
{
    struct Case
    {
        const char* value;
        bool ok;
        const char* out;
    };
    const Case cases[] = {
        {"http://proxy.example:3128/", true, "proxy.example:3128"},
        {"HTTP://Proxy:8080", true, "Proxy:8080"},
        {"proxy.example:3128", true, "proxy.example:3128"},
        {"  10.0.0.5  ", true, "10.0.0.5"},
        {"http://user:secret@proxy:3128", true, "proxy:3128"},
        {"http://proxy:", true, "proxy"},
        {"https://proxy:3128", false, ""},
        {"socks5://proxy:1080", false, ""},
        {"http://[::1]:3128", false, ""},
        {"http://proxy:0", false, ""},
        {"http://proxy:65536", false, ""},
        {"http://proxy:80x", false, ""},
        {"http://:3128", false, ""},
        {"prox y:80", false, ""},
        {"http=web.proxy:8080;https=secure.proxy:8443", true, "web.proxy:8080"},
        {"https=secure.proxy:8443; HTTP=http://web.proxy:8080/", true, "web.proxy:8080"},
        {"ftp=f:21 all.proxy:3128", true, "all.proxy:3128"},
        {"https=secure.proxy:8443;ftp=f:21", false, ""},
        {"http=;https=s:1", false, ""},
        {"http=bad:port", false, ""},
        {"", false, ""},
        {nullptr, false, ""},
    };
    for (const Case& c : cases)
    {
        TarnUtil::StringFixed<64> out("stale");
        EXPECT_EQ(ParseProxySetting(c.value, out), c.ok) << (c.value ? c.value : "(null)");
        EXPECT_STREQ(out.c_str(), c.out) << (c.value ? c.value : "(null)");
    }
}

namespace
{

// Unsets an environment variable for the scope and puts its value back afterwards.
class ScopedUnsetEnv
{
public:
    explicit ScopedUnsetEnv(const char* name) : m_name(name)
    {
        const char* value = getenv(name);
        m_had = value != nullptr;
        m_value = value ? value : "";
        unsetenv(name);
    }
    ~ScopedUnsetEnv()
    {
        if (m_had)
            setenv(m_name, m_value.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    std::string m_value;
};

} // namespace

TEST(ProxySettingTest, ReadsLowerCaseVariableFirst)
{
    ScopedUnsetEnv lower("http_proxy");
    ScopedUnsetEnv upper("HTTP_PROXY");
    ScopedUnsetEnv noLower("no_proxy");
    ScopedUnsetEnv noUpper("NO_PROXY");
    TcpPlatformDriver driver;
    TarnUtil::StringFixed<64> out("stale");

    EXPECT_FALSE(driver.GetProxyServer(out));
    EXPECT_TRUE(out.IsEmpty());
    setenv("HTTP_PROXY", "http://upper:1", 1);
    EXPECT_TRUE(driver.GetProxyServer(out));
    EXPECT_STREQ(out.c_str(), "upper:1");
    setenv("http_proxy", "lower:2", 1);
    EXPECT_TRUE(driver.GetProxyServer(out));
    EXPECT_STREQ(out.c_str(), "lower:2");

    EXPECT_FALSE(driver.GetNoProxy(out));
    EXPECT_TRUE(out.IsEmpty());
    setenv("NO_PROXY", "upper.test", 1);
    EXPECT_TRUE(driver.GetNoProxy(out));
    EXPECT_STREQ(out.c_str(), "upper.test");
    setenv("no_proxy", "lower.test, .local", 1);
    EXPECT_TRUE(driver.GetNoProxy(out));
    EXPECT_STREQ(out.c_str(), "lower.test, .local");
}

// Each row was checked against curl 7.88 (no_proxy set, http_proxy pointing at a second local server).
TEST(ProxySettingTest, NoProxyMatchesAsCurlDoes)
{
    struct Case
    {
        const char* list;
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "nonexample.com", false},
        {"www.example.com", "example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "www.example.com", true},
        {"example.com.", "example.com", true},
        {"example.com", "example.com.", true},
        {"foo.test..", "foo.test", false},
        {".", "foo.test", false},
        {"EXAMPLE.com", "example.COM:8080", true},
        {"*", "anything.test:81", true},
        {" *", "foo.test", false},
        {"*,", "foo.test", false},
        {"foo.test, *", "foo2.test", false},
        {"*.example.com", "www.example.com", false},
        {"example.com:8080", "example.com:8080", false},
        {"example.com:1234", "example.com", false},
        {"foo.test bar.test", "bar.test", true},
        {" foo.test ,, bar.test ", "bar.test", true},
        {"foo.test;bar.test", "bar.test", false},
        {"", "foo.test", false},
        {",,,", "foo.test", false},
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/24", "127.0.0.1", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"0.0.0.0/1", "127.0.0.1", true},
        {"128.0.0.0/1", "127.0.0.1", false},
        {"127.0.0.5/31", "127.0.0.4", true},
        {"127.0.0.5/32", "127.0.0.4", false},
        {"127.0.0.2/0", "127.0.0.1", false},
        {"127.0.0.1/abc", "127.0.0.1", true},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"127.0.0", "127.0.0.1", false},
        {".127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1:80", "127.0.0.1", false},
        {"example.com/8", "example.com", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(MatchesNoProxy(c.list, c.host), c.direct) << "[" << c.list << "] " << c.host;
    }
}

TEST(TcpPlatformDriverTest, ResolveAddress)
{
    FakeResolver resolver;
    resolver.names["files.example"] = {Addr("203.0.113.9"), Addr("203.0.113.10")};
    ResolverScope scope(&resolver);
    TcpPlatformDriver driver;
    IpAddress out;

    EXPECT_TRUE(driver.ResolveAddress(out, "192.0.2.1:8080", 80));
    EXPECT_EQ(out, IpAddress(192, 0, 2, 1, 8080));
    EXPECT_EQ(resolver.lookups, 0);

    EXPECT_TRUE(driver.ResolveAddress(out, "files.example", 80));
    EXPECT_EQ(out, IpAddress(203, 0, 113, 9, 80));

    EXPECT_FALSE(driver.ResolveAddress(out, "missing.example:80", 80));
    EXPECT_FALSE(driver.ResolveAddress(out, nullptr, 80));
    EXPECT_FALSE(driver.ResolveAddress(out, ":80", 80));
    EXPECT_FALSE(driver.ResolveAddress(out, "192.0.2.1:70000", 80));
}

TEST(TcpPlatformDriverTest, HostAddressPreference)
{
    FakeResolver resolver;
    ResolverScope scope(&resolver);
    TcpPlatformDriver driver;
    IpAddress out;

    resolver.names["self"] = {Addr("127.0.1.1"), Addr("192.168.4.2"), Addr("198.51.100.3")};
    ASSERT_TRUE(driver.GetHostAddress(out, true));
    EXPECT_EQ(out, IpAddress(192, 168, 4, 2));
    ASSERT_TRUE(driver.GetHostAddress(out, false));
    EXPECT_EQ(out, IpAddress(198, 51, 100, 3));

    resolver.names["self"] = {Addr("127.0.0.1")};
    ASSERT_TRUE(driver.GetHostAddress(out, true));
    EXPECT_EQ(out, IpAddress(127, 0, 0, 1));

    resolver.names.clear();
    EXPECT_FALSE(driver.GetHostAddress(out, true));
}

TEST(TcpLoopbackTest, ConnectByNameEchoAndPeerClose)
{
    FakeResolver resolver;
    resolver.names["echo.test"] = {Addr("127.0.0.1")};
    ResolverScope scope(&resolver);

    EchoServer server;
    TcpManager* listening = NewManager(0, &server, FramingLength);
    ASSERT_EQ(listening->GetErrorState(), TcpManager::ErrorNone);
    int port = listening->GetDriver()->GetLocalPort();
    ASSERT_GT(port, 0);

    TcpManager* client = NewManager(-1, nullptr, FramingLength);
    std::string host = "echo.test:" + std::to_string(port);
    TcpConnection* connection = client->EstablishConnection(host.c_str(), 1, 5000);
    Recorder recorder;
    connection->m_handler = &recorder;
    ASSERT_TRUE(PumpUntil({listening, client}, [&] { return recorder.connected; }));
    IpAddress peer;
    ASSERT_TRUE(connection->GetPeerAddress(peer));
    EXPECT_EQ(peer, IpAddress(127, 0, 0, 1, static_cast<uint16_t>(port)));

    std::string big(200000, 'q');
    ASSERT_TRUE(connection->Send("hello", 5));
    ASSERT_TRUE(connection->Send(big.data(), static_cast<int>(big.size())));
    ASSERT_TRUE(PumpUntil({listening, client}, [&] { return recorder.received.size() == 5 + big.size(); }));
    EXPECT_EQ(recorder.received, "hello" + big);

    ASSERT_EQ(server.accepted.size(), 1u);
    server.accepted[0]->Disconnect();
    ASSERT_TRUE(PumpUntil({listening, client}, [&] { return recorder.reason >= 0; }));
    EXPECT_EQ(recorder.reason, TcpConnection::DisconnectReasonOtherSideTerminated);
    EXPECT_EQ(server.reasons, std::vector<int>{TcpConnection::DisconnectReasonApplication});

    connection->m_handler = nullptr;
    connection->Release();
    Close(client);
    Close(listening);
}

TEST(TcpLoopbackTest, ConnectFailures)
{
    FakeResolver resolver;
    ResolverScope scope(&resolver);
    TcpManager* client = NewManager(-1, nullptr);

    // A port nobody listens on: take a free one and close it again.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    int closedPort = ntohs(address.sin_port);
    close(probe);

    struct Case
    {
        std::string host;
        std::vector<int> reasons;
    };
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(closedPort),
         {TcpConnection::DisconnectReasonConnectFail, TcpConnection::DisconnectReasonConnectionRefused}},
        {"nowhere.test", {TcpConnection::DisconnectReasonDnsFailure}},
    };
    for (const Case& c : cases)
    {
        Recorder recorder;
        TcpConnection* connection = client->EstablishConnection(c.host.c_str(), 80, 5000);
        connection->m_handler = &recorder;
        ASSERT_TRUE(PumpUntil({client}, [&] { return recorder.reason >= 0; })) << c.host;
        EXPECT_FALSE(recorder.connected);
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), recorder.reason), c.reasons.end())
            << c.host << ": " << TcpConnection::GetDisconnectReasonName(recorder.reason);
        connection->m_handler = nullptr;
        connection->Release();
    }
    EXPECT_EQ(resolver.lookups, 1);
    Close(client);
}

TEST(TcpLoopbackTest, PeerResetIsReportedWithoutSignal)
{
    // A plain socket server that aborts the connection (linger 0 gives a reset).
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(server, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);

    TcpManager* client = NewManager(-1, nullptr);
    std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    TcpConnection* connection = client->EstablishConnection(host.c_str(), 80, 5000);
    Recorder recorder;
    connection->m_handler = &recorder;
    ASSERT_TRUE(PumpUntil({client}, [&] { return recorder.connected; }));
    int accepted = accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    linger abort = {1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(accepted);
    ASSERT_TRUE(PumpUntil({client},
                          [&]
                          {
                              connection->Send("x", 1);
                              return recorder.reason >= 0;
                          }));
    EXPECT_EQ(recorder.reason, TcpConnection::DisconnectReasonConnectionReset);
    connection->m_handler = nullptr;
    connection->Release();
    Close(client);
    close(server);
}

// A server that answers and then closes with a request of ours unread resets the connection; a send that
// meets the reset must not lose the answer that arrived before it.
TEST(TcpLoopbackTest, AnswerBeforeAResetThatASendMetIsDelivered)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(server, 4), 0);
    socklen_t length = sizeof(address);
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);

    TcpManager* client = NewManager(-1, nullptr);
    std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    TcpConnection* connection = client->EstablishConnection(host.c_str(), 80, 5000);
    Recorder recorder;
    connection->m_handler = &recorder;
    ASSERT_TRUE(PumpUntil({client}, [&] { return recorder.connected; }));
    int accepted = accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(connection->Send("request", 7));
    const std::string answer(100000, 'a');
    ASSERT_EQ(send(accepted, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Once the client has acknowledged the whole answer it sits in the client's socket.
    for (int unacknowledged = 1; unacknowledged > 0;)
    {
        ASSERT_EQ(ioctl(accepted, SIOCOUTQ, &unacknowledged), 0);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the answer was not acknowledged";
        std::this_thread::yield();
    }
    close(accepted);
    // Send until a send meets the reset (the first ones after the close may still go out).
    while (connection->GetDriver()->Send("x", 1) > 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no send met the reset";
        std::this_thread::yield();
    }
    ASSERT_TRUE(PumpUntil({client}, [&] { return recorder.reason >= 0; }));
    EXPECT_EQ(recorder.received.size(), answer.size());
    EXPECT_TRUE(recorder.received == answer);
    EXPECT_EQ(recorder.reason, TcpConnection::DisconnectReasonConnectionReset);
    connection->m_handler = nullptr;
    connection->Release();
    Close(client);
    close(server);
}

TEST(TcpLoopbackTest, AcceptedConnectionsBeyondTheLimitOrWithoutHandlerAreRefused)
{
    EchoServer server;
    TcpManager* listening = NewManager(0, &server);
    int port = listening->GetDriver()->GetLocalPort();
    TcpManager* client = NewManager(-1, nullptr);
    std::string host = "127.0.0.1:" + std::to_string(port);

    std::vector<Recorder> recorders(3);
    std::vector<TcpConnection*> connections;
    for (Recorder& recorder : recorders)
    {
        connections.push_back(client->EstablishConnection(host.c_str(), 80, 5000));
        connections.back()->m_handler = &recorder;
        ASSERT_TRUE(PumpUntil({listening, client}, [&] { return recorder.connected; }));
        // Let the listener see this one before the next connect.
        ASSERT_TRUE(PumpUntil({listening, client},
                              [&] {
                                  return server.accepted.size() + server.reasons.size() +
                                             (recorder.reason >= 0) >=
                                         connections.size();
                              }));
    }
    // maxConnections 2: the third accepted connection is refused.
    ASSERT_TRUE(PumpUntil({listening, client}, [&] { return recorders[2].reason >= 0; }));
    EXPECT_EQ(recorders[2].reason, TcpConnection::DisconnectReasonOtherSideTerminated);
    EXPECT_EQ(server.accepted.size(), 2u);

    server.refuse = true;
    server.accepted[0]->Disconnect();
    Recorder late;
    TcpConnection* refused = client->EstablishConnection(host.c_str(), 80, 5000);
    refused->m_handler = &late;
    ASSERT_TRUE(PumpUntil({listening, client}, [&] { return late.reason >= 0; }));
    EXPECT_EQ(late.reason, TcpConnection::DisconnectReasonOtherSideTerminated);
    EXPECT_EQ(server.accepted.size(), 2u);

    for (TcpConnection* c : connections)
    {
        c->m_handler = nullptr;
        c->Release();
    }
    refused->m_handler = nullptr;
    refused->Release();
    Close(client);
    Close(listening);
}

TEST(TcpLoopbackTest, ListenFailureSetsTheErrorState)
{
    EchoServer server;
    TcpManager* first = NewManager(0, &server);
    int port = first->GetDriver()->GetLocalPort();
    // Address reuse lets a second socket bind a port only when the first is not listening on it.
    TcpManager* second = NewManager(port, &server);
    EXPECT_EQ(second->GetErrorState(), TcpManager::ErrorListening);
    EXPECT_EQ(second->GetDriver(), nullptr);
    EXPECT_EQ(second->EstablishConnection("127.0.0.1", 80, 100), nullptr);
    Close(second);
    Close(first);
}

namespace
{

// Holds the lookup of "slow.test" until opened; records the order of what happens.
class GateResolver : public NameResolver
{
public:
    ResolveStatus Resolve(const char* host, TarnUtil::Array<uint32_t>& out, int& error) override
    {
        error = 0;
        Note(std::string("lookup ") + host);
        if (std::string(host) == "slow.test")
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_open; });
        }
        out.RemoveLast(out.GetCount());
        out.Add(Addr("127.0.0.1"));
        Note(std::string("answered ") + host);
        return ResolveStatus::Ok;
    }
    bool GetHostName(TarnUtil::IString<char>& out) override
    {
        out.Assign("self");
        return true;
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void Note(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        events.push_back(event);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
    std::vector<std::string> events;
};

} // namespace

// The lookup worker calls into the driver, so it is stopped while the driver is whole: the manager waits
// for the lookup in progress before it is gone, and lookups still queued never run.
TEST(TcpLookupTest, ManagerStopsTheLookupWorkerBeforeItGoes)
{
    GateResolver resolver;
    ResolverScope scope(&resolver);
    TcpPlatformDriver driver;
    TcpManager::Params params;
    params.driver = &driver;
    TcpManager* manager = new TcpManager(params);
    TcpConnection* slow = manager->EstablishConnection("slow.test", 80, 0);
    TcpConnection* queued = manager->EstablishConnection("queued.test", 80, 0);
    resolver.WaitEntered();

    std::thread owner(
        [&]
        {
            slow->Release();
            queued->Release();
            Close(manager);
            resolver.Note("manager gone");
        });
    // Gives the owner time to reach the manager's destruction before the lookup may end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resolver.Open();
    owner.join();
    EXPECT_EQ(resolver.Events(),
              (std::vector<std::string>{"lookup slow.test", "answered slow.test", "manager gone"}));
}
