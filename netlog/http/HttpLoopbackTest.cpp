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

// A scripted HTTP server on 127.0.0.1 with a port of its own. For each request it asks the script for the
// bytes to answer; "<close>" at the end of an answer closes the connection after sending the rest.
class ScriptedServer
{
public:
    using Script = std::function<std::string(int requestNumber, const std::string& requestLine)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script))
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listen, 16);
        socklen_t length = sizeof(address);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
        for (Client& c : m_clients)
        {
            close(c.fd);
        }
        close(m_listen);
    }

    int Port() const { return m_port; }
    int Connections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted;
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    struct Client
    {
        int fd;
        std::string input;
    };

    void Serve()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_stop && std::chrono::steady_clock::now() < deadline)
        {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (Client& c : m_clients)
            {
                fds.push_back({c.fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 10) <= 0)
            {
                continue;
            }
            if (fds[0].revents & POLLIN)
            {
                int fd = accept(m_listen, nullptr, nullptr);
                if (fd >= 0)
                {
                    m_clients.push_back({fd, ""});
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_accepted;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i)
            {
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                {
                    Read(m_clients[i - 1]);
                }
            }
            for (size_t i = m_clients.size(); i-- > 0;)
            {
                if (m_clients[i].fd < 0)
                {
                    m_clients.erase(m_clients.begin() + i);
                }
            }
        }
    }

    void Read(Client& client)
    {
        char buffer[4096];
        ssize_t n = recv(client.fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
        {
            close(client.fd);
            client.fd = -1;
            return;
        }
        client.input.append(buffer, n);
        size_t end;
        while (client.fd >= 0 && (end = client.input.find("\r\n\r\n")) != std::string::npos)
        {
            std::string request = client.input.substr(0, end);
            client.input.erase(0, end + 4);
            int number;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request.substr(0, request.find("\r\n")));
                number = static_cast<int>(m_requests.size());
            }
            std::string answer = m_script(number, m_requests.back());
            bool closeAfter = answer.size() >= 7 && answer.compare(answer.size() - 7, 7, "<close>") == 0;
            if (closeAfter)
            {
                answer.resize(answer.size() - 7);
            }
            send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (closeAfter)
            {
                close(client.fd);
                client.fd = -1;
            }
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::vector<Client> m_clients;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    int m_accepted = 0;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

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
    manager.Get(Url(server.Port(), "/missing file").c_str(), 3, 4, false);
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 3; }));
    EXPECT_EQ(collector.results[0].body, "hello world");
    EXPECT_EQ(collector.results[0].code, 200);
    EXPECT_EQ(collector.results[1].body, "abcdefghi");
    EXPECT_EQ(collector.results[2].code, 404);
    EXPECT_EQ(collector.results[2].body, "gone");
    EXPECT_EQ(collector.results[2].url, Url(server.Port(), "/missing%20file"));
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests()[2], "GET /missing%20file HTTP/1.1");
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
    EXPECT_EQ(server.Connections(), 3);
    manager.SetHandler(nullptr);
}

TEST(HttpLoopbackTest, ServerThatNeverAnswersSoundlyUsesUpTheRetries)
{
    ScriptedServer server([](int, const std::string&) -> std::string { return "<close>"; });
    HttpManager::Settings settings = LoopbackSettings();
    settings.maxRetries = 2;
    HttpManager manager(settings);
    Collector collector;
    manager.SetHandler(&collector);
    manager.Get(Url(server.Port(), "/r").c_str(), 9, 4, false);
    ASSERT_TRUE(PumpUntil(manager, [&] { return collector.results.size() == 1; }));
    EXPECT_EQ(collector.results[0].id, 9);
    EXPECT_EQ(collector.results[0].code, HttpManager::ResultRetriesExceeded);
    EXPECT_FALSE(collector.results[0].hasBody);
    EXPECT_EQ(server.Requests().size(), 3u);
    manager.SetHandler(nullptr);
}
