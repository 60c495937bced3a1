// The HTTP client against independent servers on loopback, started here: a small server on Python's
// http.server (testdata/http_fixture.py) and nginx with a configuration of its own in a temporary folder.

#include "foundation/Clock.h"
#include "foundation/Sha256Hasher.h"
#include "netlog/http/HttpManager.h"
#include "netlog/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TinyHttp;
using HttpTestSupport::FreePort;
using HttpTestSupport::PumpUntil;
using HttpTestSupport::Result;
using HttpTestSupport::Url;

namespace
{

std::string Sha256(const void* data, size_t length)
{
    Sha256Hasher hasher;
    hasher.Update(data, static_cast<int>(length));
    const Sha256Hasher::Digest& digest = hasher.Finalize();
    std::string hex;
    char two[3];
    for (int i = 0; i < digest.GetCount(); ++i)
    {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string Sha256(const std::string& data)
{
    return Sha256(data.data(), data.size());
}

// The fixture's body of n bytes.
std::string FixtureBody(size_t n)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
    {
        out[i] = static_cast<char>(((i * 131) + (i >> 8)) & 0xff);
    }
    return out;
}

// Clock of the manager under test: the monotonic clock plus a shift that a test can add to.
int64_t g_shift = 0;
int64_t ShiftedClock()
{
    return TarnUtil::GetTimeMilliseconds() + g_shift;
}

// Keeps the results by request id.
class Collector : public HttpManagerHandler
{
public:
    void OnGetResult(HttpManager*, const char* url, int id, TarnUtil::RefArray<unsigned char>* body,
                     int code) override
    {
        results[id] = Result::Of(url, id, body, code);
    }
    std::map<int, Result> results;
};

HttpManager::Settings TestSettings()
{
    HttpManager::Settings settings;
    settings.useSystemProxy = false;
    settings.clock = ShiftedClock;
    return settings;
}

// A child process started from an argument list; ended and reaped on destruction.
class Child
{
public:
    Child(const std::vector<std::string>& args, bool pipeOut)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
        {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        if (pipeOut && pipe(fds) == 0)
        {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
            posix_spawn_file_actions_addclose(&actions, fds[1]);
        }
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (fds[1] >= 0)
        {
            close(fds[1]);
            m_out = fdopen(fds[0], "r");
        }
    }
    ~Child()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_out)
        {
            fclose(m_out);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    // The first line the child printed, without its line end.
    std::string ReadLine()
    {
        char line[256] = {};
        if (!m_out || !fgets(line, sizeof(line), m_out))
        {
            return "";
        }
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        {
            text.pop_back();
        }
        return text;
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

class PythonServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<Child>(
            std::vector<std::string>{"python3", KESTRIX_HTTP_TESTDATA "/http_fixture.py"}, true);
        ASSERT_TRUE(m_server->Started());
        m_port = std::atoi(m_server->ReadLine().c_str());
        ASSERT_GT(m_port, 0) << "the fixture did not start";
        g_shift = 0;
    }

    // Asks for each (path, size) pipelined on one connection and expects every body whole, with 200.
    void ExpectWholeBodies(HttpManager::Settings settings,
                           const std::vector<std::pair<std::string, size_t>>& requests)
    {
        settings.connectionsPerHost = 1;
        HttpManager manager(settings);
        Collector collector;
        manager.SetHandler(&collector);
        for (size_t i = 0; i < requests.size(); ++i)
        {
            manager.Get(Url(m_port, requests[i].first).c_str(), static_cast<int>(i), 1000, false);
        }
        ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == requests.size(); }));
        manager.SetHandler(nullptr);
        for (size_t i = 0; i < requests.size(); ++i)
        {
            const Result& r = collector.results[static_cast<int>(i)];
            EXPECT_EQ(r.code, 200) << requests[i].first;
            EXPECT_TRUE(r.hasBody) << requests[i].first;
            EXPECT_EQ(Sha256(r.body), Sha256(FixtureBody(requests[i].second))) << requests[i].first;
        }
    }

    std::unique_ptr<Child> m_server;
    int m_port = 0;
};

} // namespace

// Chunked bodies, bodies ended by the close and ones with a length, all pipelined on one connection: the
// requests behind a close-ended body go out again on a new connection and every body arrives whole.
TEST_F(PythonServerTest, ChunkedCloseEndedAndLengthBodies)
{
    ExpectWholeBodies(TestSettings(), {
                                          {"/chunked/300000", 300000},
                                          {"/close/250000", 250000},
                                          {"/chunked/1", 1},
                                          {"/close/0", 0},
                                          {"/length/70000", 70000},
                                          {"/close/1", 1},
                                          {"/chunked/0", 0},
                                      });
}

// Interim answers before the final one, trailers after the last chunk and chunked bodies under a wrong
// Content-Length, pipelined on one connection: every request gets its own answer, whole, and no
// connection breaks (no retries are allowed).
TEST_F(PythonServerTest, InterimAnswersTrailersAndBothFramings)
{
    HttpManager::Settings settings = TestSettings();
    settings.maxRetries = 0;
    ExpectWholeBodies(settings, {
                                    {"/interim-length/70000", 70000},
                                    {"/interim-chunked/200000", 200000},
                                    {"/trailer/150000", 150000},
                                    {"/interim-length/0", 0},
                                    {"/trailer/0", 0},
                                    {"/both/90000", 90000},
                                    {"/interim-chunked/1", 1},
                                    {"/length/5000", 5000},
                                });
}

// A reset in the middle of a body: the process lives on and the request is answered on a new connection.
TEST_F(PythonServerTest, ResetInTheMiddleOfABodyIsRetried)
{
    HttpManager manager(TestSettings());
    Collector collector;
    manager.SetHandler(&collector);
    manager.Get(Url(m_port, "/reset/200000?key=r1").c_str(), 1, 200000, false);
    manager.Get(Url(m_port, "/length/5000").c_str(), 2, 5000, false);
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 2; }));
    EXPECT_EQ(collector.results[1].code, 200);
    EXPECT_EQ(Sha256(collector.results[1].body), Sha256(FixtureBody(200000)));
    EXPECT_EQ(Sha256(collector.results[2].body), Sha256(FixtureBody(5000)));
    manager.SetHandler(nullptr);
}

// A server that stops in the middle of a body: once neither side has moved for the stall time the
// connection is dropped and the request is sent again.
TEST_F(PythonServerTest, StalledBodyIsDroppedAndRetried)
{
    HttpManager::Settings settings = TestSettings();
    settings.connectionsPerHost = 1;
    settings.stallTimeoutMs = 5000;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    const int size = 100000;
    manager.Get(Url(m_port, "/stall/100000?key=s1").c_str(), 1, size, false);
    const HttpManager::HttpConnection* slot = nullptr;
    // The half body has arrived once the slot's outstanding bytes drop to the other half.
    ASSERT_TRUE(PumpUntil(manager,
                          [&]
                          {
                              slot = manager.FindSlot(("127.0.0.1:" + std::to_string(m_port)).c_str(), 0);
                              return slot && slot->GetCost() == size - size / 2;
                          }));
    for (int i = 0; i < 20; ++i)
    {
        manager.GiveTime();
    }
    EXPECT_TRUE(collector.results.empty());
    g_shift += 5000;
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 1; }));
    EXPECT_EQ(collector.results[1].code, 200);
    EXPECT_EQ(Sha256(collector.results[1].body), Sha256(FixtureBody(size)));
    manager.SetHandler(nullptr);
}

// Nobody listens: the connection is never reported as made and the request ends after its retries.
TEST(HttpRefusedTest, RefusedConnectIsNeverConnected)
{
    HttpManager::Settings settings = TestSettings();
    settings.maxRetries = 2;
    settings.connectionsPerHost = 1;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    int port = FreePort();
    std::string host = "127.0.0.1:" + std::to_string(port);
    manager.Get(Url(port, "/x").c_str(), 1, 10, false);
    bool everConnected = false;
    ASSERT_TRUE(PumpUntil(manager,
                          [&]
                          {
                              const HttpManager::HttpConnection* slot = manager.FindSlot(host.c_str(), 0);
                              everConnected = everConnected || !slot->GetCachedAddress().IsEmpty() ||
                                              (slot->GetTcpConnection() &&
                                               slot->GetTcpConnection()->GetStatus() ==
                                                   TcpLibrary::TcpConnection::StatusConnected);
                              return collector.results.size() == 1;
                          }));
    EXPECT_FALSE(everConnected);
    EXPECT_EQ(collector.results[1].code, HttpManager::ResultRetriesExceeded);
    manager.SetHandler(nullptr);
}

namespace
{

// nginx whose /few/ closes each connection after three requests and whose /ssi/ pages are chunked (server
// side includes of files in /files/) with a trailer line. The access log names each request's connection
// and its number on it.
class Nginx
{
public:
    explicit Nginx(const std::string& binary)
    {
        if (m_server.Dir().empty())
        {
            return;
        }
        std::filesystem::create_directories(m_server.Dir() + "/www/few");
        std::filesystem::create_directories(m_server.Dir() + "/www/ssi");
        std::filesystem::create_directories(m_server.Dir() + "/www/files");
        m_ready = m_server.Start(binary,
                                 "  log_format kx '$connection $connection_requests $request_uri';\n"
                                 "  access_log " +
                                     m_server.Dir() +
                                     "/access.log kx;\n"
                                     "  keepalive_requests 10000;\n",
                                 "    location /few/ { keepalive_requests 3; }\n"
                                 "    location /ssi/ { ssi on; add_trailer X-Uri $request_uri always; }\n");
    }

    bool Ready() const { return m_ready; }
    int Port() const { return m_server.Port(); }
    // Writes a file under www/ and answers its SHA-256.
    std::string AddFile(const std::string& path, const std::string& bytes)
    {
        m_server.AddFile(path, bytes);
        return Sha256(bytes);
    }
    // A page under /ssi/ whose body is the file under /files/ with the same name; answers its SHA-256.
    std::string AddIncludedPage(const std::string& name, const std::string& bytes)
    {
        m_server.AddFile("files/" + name, bytes);
        m_server.AddFile("ssi/" + name + ".html", "<!--# include virtual=\"/files/" + name + "\" -->");
        return Sha256(bytes);
    }
    // The raw answer to a GET of path on a connection of its own.
    std::string Fetch(const std::string& path) const
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(Port()));
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        {
            std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[65536];
            for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
            {
                answer.append(buffer, n);
            }
        }
        close(fd);
        return answer;
    }
    // (connection serial, request number on it) of every logged request whose path begins with prefix.
    std::vector<std::pair<long, long>> Log(const std::string& prefix) const
    {
        std::vector<std::pair<long, long>> out;
        std::ifstream in(m_server.Dir() + "/access.log");
        long connection = 0;
        long number = 0;
        std::string path;
        while (in >> connection >> number >> path)
        {
            if (path.compare(0, prefix.size(), prefix) == 0)
            {
                out.emplace_back(connection, number);
            }
        }
        return out;
    }

private:
    HttpTestSupport::LoopbackNginx m_server;
    bool m_ready = false;
};

// Pumps until count results have arrived from the server on the loopback port; answers the most requests
// that were in flight at once on one slot of the host, or -1 when the results did not all arrive.
int PumpUntilAnswered(HttpManager& manager, const Collector& collector, size_t count, int port)
{
    std::string host = "127.0.0.1:" + std::to_string(port);
    int mostInFlight = 0;
    bool answered =
        PumpUntil(manager,
                  [&]
                  {
                      for (int index = 0; index < manager.GetSettings().connectionsPerHost; ++index)
                      {
                          if (const HttpManager::HttpConnection* slot = manager.FindSlot(host.c_str(), index))
                          {
                              mostInFlight = std::max(mostInFlight, slot->GetSentCount());
                          }
                      }
                      return collector.results.size() == count;
                  });
    return answered ? mostInFlight : -1;
}

class NginxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string binary = HttpTestSupport::FindNginx();
        if (binary.empty())
        {
            GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
        }
        m_nginx = std::make_unique<Nginx>(binary);
        ASSERT_TRUE(m_nginx->Ready()) << "nginx did not start";
        g_shift = 0;
    }

    std::unique_ptr<Nginx> m_nginx;
};

std::string RandomBytes(std::mt19937& random, size_t n)
{
    std::string out(n, '\0');
    for (char& c : out)
    {
        c = static_cast<char>(random());
    }
    return out;
}

} // namespace

// Many files over two kept-alive connections with requests pipelined on them; every body checked.
TEST_F(NginxTest, KeepAliveAndPipelining)
{
    std::mt19937 random(11);
    std::vector<std::string> hashes;
    for (int i = 0; i < 60; ++i)
    {
        size_t size = i == 0 ? 0 : i == 1 ? 3 * 1024 * 1024 : random() % 40000;
        hashes.push_back(m_nginx->AddFile("f" + std::to_string(i), RandomBytes(random, size)));
    }
    HttpManager::Settings settings = TestSettings();
    settings.connectionsPerHost = 2;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    for (int i = 0; i < 60; ++i)
    {
        manager.Get(Url(m_nginx->Port(), "/f" + std::to_string(i)).c_str(), i, 20000, false);
    }
    manager.Get(Url(m_nginx->Port(), "/missing").c_str(), 60, 100, false);
    int mostInFlight = PumpUntilAnswered(manager, collector, 61, m_nginx->Port());
    ASSERT_GE(mostInFlight, 0) << "not all answered";
    for (int i = 0; i < 60; ++i)
    {
        EXPECT_EQ(collector.results[i].code, 200) << i;
        EXPECT_EQ(Sha256(collector.results[i].body), hashes[i]) << i;
    }
    EXPECT_EQ(collector.results[60].code, 404);
    EXPECT_GT(mostInFlight, 1) << "requests were pipelined";
    manager.SetHandler(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::set<long> connections;
    for (const auto& [connection, number] : m_nginx->Log("/"))
    {
        connections.insert(connection);
    }
    EXPECT_EQ(m_nginx->Log("/").size(), 61u);
    EXPECT_LE(connections.size(), 2u) << "both slots kept their connection alive";
}

// Chunked pages with a trailer line, pipelined between plain files on two kept-alive connections: every
// body checked, and the trailers cost no connection.
TEST_F(NginxTest, ChunkedPagesWithTrailersKeepTheConnection)
{
    std::mt19937 random(13);
    std::vector<std::string> urls;
    std::vector<std::string> hashes;
    for (int i = 0; i < 24; ++i)
    {
        size_t size = i == 0 ? 0 : i == 1 ? 2 * 1024 * 1024 + 17 : random() % 300000;
        std::string name = "p" + std::to_string(i);
        if (i % 3 == 2)
        {
            hashes.push_back(m_nginx->AddFile("files/" + name, RandomBytes(random, size)));
            urls.push_back("/files/" + name);
        }
        else
        {
            hashes.push_back(m_nginx->AddIncludedPage(name, RandomBytes(random, size)));
            urls.push_back("/ssi/" + name + ".html");
        }
    }
    // The fixture is what the test needs: chunked, with trailers.
    std::string raw = m_nginx->Fetch("/ssi/p1.html");
    ASSERT_NE(raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << raw.substr(0, 300);
    ASSERT_NE(raw.find("\r\n0\r\nX-Uri: /ssi/p1.html\r\n\r\n"), std::string::npos);

    HttpManager::Settings settings = TestSettings();
    settings.connectionsPerHost = 2;
    settings.maxRetries = 0;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    for (size_t i = 0; i < urls.size(); ++i)
    {
        manager.Get(Url(m_nginx->Port(), urls[i]).c_str(), static_cast<int>(i), 100000, false);
    }
    int mostInFlight = PumpUntilAnswered(manager, collector, urls.size(), m_nginx->Port());
    ASSERT_GE(mostInFlight, 0) << "not all answered";
    for (size_t i = 0; i < urls.size(); ++i)
    {
        EXPECT_EQ(collector.results[static_cast<int>(i)].code, 200) << urls[i];
        EXPECT_EQ(Sha256(collector.results[static_cast<int>(i)].body), hashes[i]) << urls[i];
    }
    EXPECT_GT(mostInFlight, 1) << "requests were pipelined";
    manager.SetHandler(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first line is the fixture check's own connection.
    std::vector<std::pair<long, long>> log = m_nginx->Log("/");
    ASSERT_EQ(log.size(), urls.size() + 1);
    std::set<long> connections;
    for (size_t i = 1; i < log.size(); ++i)
    {
        connections.insert(log[i].first);
    }
    EXPECT_LE(connections.size(), 2u) << "both slots kept their connection alive";
}

// A server that closes every connection after three requests, with requests pipelined behind them: the
// unanswered ones go out again on new connections until all are answered.
TEST_F(NginxTest, ServerThatClosesAfterAFewRequests)
{
    std::mt19937 random(12);
    std::vector<std::string> hashes;
    for (int i = 0; i < 20; ++i)
    {
        hashes.push_back(
            m_nginx->AddFile("few/f" + std::to_string(i), RandomBytes(random, random() % 100000)));
    }
    HttpManager::Settings settings = TestSettings();
    settings.connectionsPerHost = 1;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    for (int i = 0; i < 20; ++i)
    {
        manager.Get(Url(m_nginx->Port(), "/few/f" + std::to_string(i)).c_str(), i, 1000, false);
    }
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 20; }));
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(collector.results[i].code, 200) << i;
        EXPECT_EQ(Sha256(collector.results[i].body), hashes[i]) << i;
    }
    manager.SetHandler(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::map<long, long> perConnection;
    for (const auto& [connection, number] : m_nginx->Log("/few/"))
    {
        perConnection[connection] = std::max(perConnection[connection], number);
    }
    EXPECT_GE(perConnection.size(), 7u);
    for (const auto& [connection, most] : perConnection)
    {
        EXPECT_LE(most, 3) << "connection " << connection;
    }
}
