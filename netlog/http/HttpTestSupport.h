#pragma once

// Helpers for the tests, the fuzz target and the bench of the HTTP client: a scripted TCP driver, a
// collector of the client's results, and for runs against servers on loopback, free ports, pumping until a
// condition holds, a scripted server, and nginx in a temporary folder.

#include "netlog/http/HttpManager.h"
#include "netlog/tcp/TcpDriver.h"
#include "netlog/tcp/TcpManager.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace HttpTestSupport
{

// A connection of FakeDriver: keeps what the client sends; the test feeds the answers.
class FakeSocket : public TcpLibrary::TcpConnectionDriver
{
public:
    void SetConnection(TcpLibrary::TcpConnection* c) override { connection = c; }
    void GiveTime() override {}
    bool GetLocalAddress(TcpLibrary::IpAddress&) override { return false; }
    bool GetPeerAddress(TcpLibrary::IpAddress& out) override
    {
        out = peer;
        return true;
    }
    int Send(const void* data, int length) override
    {
        sent.append(static_cast<const char*>(data), length);
        return length;
    }
    int GetLocalPort() override { return 0; }

    TcpLibrary::TcpConnection* connection = nullptr;
    std::string sent;
    TcpLibrary::IpAddress peer = TcpLibrary::IpAddress(192, 0, 2, 7, 8080);
};

// Records every connection the HTTP client opens; the test completes connects and feeds responses. The
// system's proxy is "system-proxy:3128", with "system.internal" not going through it.
class FakeDriver : public TcpLibrary::TcpDriver
{
public:
    void Init(TcpLibrary::TcpManager* m, int, int, const char*) override { manager = m; }
    void GiveTime() override {}
    bool Listen(int, int) override { return true; }
    void CloseListen() override {}
    bool GetLocalAddress(TcpLibrary::IpAddress&) override { return false; }
    int GetLocalPort() override { return 0; }
    bool GetProxyServer(TarnUtil::IString<char>& out) override
    {
        out.Assign("system-proxy:3128");
        return true;
    }
    bool GetNoProxy(TarnUtil::IString<char>& out) override
    {
        out.Assign("system.internal");
        return true;
    }
    TcpLibrary::TcpConnection* Connect(const TcpLibrary::IpAddress&, int) override { return nullptr; }
    TcpLibrary::TcpConnection* ConnectByName(const char* host, int port, int timeoutMs) override
    {
        hosts.push_back(std::string(host) + " " + std::to_string(port));
        sockets.push_back(new FakeSocket());
        auto* connection = new TcpLibrary::TcpConnection(manager, sockets.back(),
                                                         TcpLibrary::TcpConnection::StatusConnecting, timeoutMs);
        manager->AddConnection(connection);
        // Held so that tests can look at a connection and its socket after it ended.
        connection->AddRef();
        held.push_back(connection);
        return connection;
    }
    bool ResolveAddress(TcpLibrary::IpAddress&, const char*, int) override { return false; }
    bool GetHostAddress(TcpLibrary::IpAddress&, bool) override { return false; }

    void Reset()
    {
        for (TcpLibrary::TcpConnection* connection : held)
        {
            connection->Release();
        }
        held.clear();
        hosts.clear();
        sockets.clear();
    }
    ~FakeDriver() override { Reset(); }

    TcpLibrary::TcpManager* manager = nullptr;
    std::vector<std::string> hosts;
    std::vector<FakeSocket*> sockets; // owned by their connections
    std::vector<TcpLibrary::TcpConnection*> held;
};

// A loopback port that nobody listened on a moment ago.
inline int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Whether a connection to the loopback port is accepted.
inline bool Accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

inline std::string Url(int port, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// One result the client handed to its handler.
struct Result
{
    std::string url;
    int id;
    bool hasBody;
    std::string body;
    int code;
    // The body's storage when it was delivered.
    int capacity;

    static Result Of(const char* url, int id, TarnUtil::RefArray<unsigned char>* body, int code)
    {
        return {url,
                id,
                body != nullptr,
                body ? std::string(reinterpret_cast<const char*>(body->GetData()), body->GetCount()) : "",
                code,
                body ? body->GetCapacity() : 0};
    }
};

// Keeps the results in the order they arrived.
class Collector : public TinyHttp::HttpManagerHandler
{
public:
    void OnGetResult(TinyHttp::HttpManager*, const char* url, int id, TarnUtil::RefArray<unsigned char>* body,
                     int code) override
    {
        results.push_back(Result::Of(url, id, body, code));
    }
    std::vector<Result> results;
};

// Pumps the manager until done answers true; false once the seconds have passed without.
inline bool PumpUntil(TinyHttp::HttpManager& manager, const std::function<bool()>& done, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        manager.GiveTime();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A scripted HTTP server on 127.0.0.1 with a port of its own. For each request it asks the script for the
// bytes to answer (none: the request stays unanswered); "<close>" at the end of an answer closes the
// connection after sending the rest. It serves for 20 seconds at the most.
class ScriptedServer
{
public:
    using Script = std::function<std::string(int requestNumber, const std::string& requestLine)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script))
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
                int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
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

// The nginx binary, or "" when it is not installed.
inline std::string FindNginx()
{
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    {
        if (access(candidate, X_OK) == 0)
        {
            return candidate;
        }
    }
    return "";
}

// nginx on a free loopback port with its prefix, configuration, logs and pid in a temporary folder that it
// serves www/ of; never a daemon. Ended and its folder removed on destruction.
class LoopbackNginx
{
public:
    LoopbackNginx()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kx-nginx-XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (!mkdtemp(dir.data()))
        {
            return;
        }
        m_dir = dir.data();
        std::filesystem::create_directories(m_dir + "/www");
        std::filesystem::create_directories(m_dir + "/temp");
        // The worker may run as another user: it must be able to read the files.
        std::filesystem::permissions(
            m_dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
    }
    ~LoopbackNginx()
    {
        Stop();
        if (!m_dir.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    LoopbackNginx(const LoopbackNginx&) = delete;
    LoopbackNginx& operator=(const LoopbackNginx&) = delete;

    // Starts binary with httpLines inside the configuration's http block and serverLines inside its one
    // server block, on a new free port for each of the attempts; true once it accepts connections.
    bool Start(const std::string& binary, const std::string& httpLines, const std::string& serverLines,
               int attempts = 3)
    {
        for (int attempt = 0; attempt < attempts && !m_dir.empty(); ++attempt)
        {
            m_port = FreePort();
            WriteConfig(httpLines, serverLines);
            std::vector<std::string> args = {
                binary, "-p",         m_dir, "-c", m_dir + "/nginx.conf", "-e", m_dir + "/error.log",
                "-g",   "daemon off;"};
            std::vector<char*> argv;
            for (std::string& a : args)
            {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            {
                m_pid = -1;
                continue;
            }
            for (int i = 0; i < 500; ++i)
            {
                if (Accepts(m_port))
                {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            Stop();
        }
        return false;
    }

    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    // Writes a file under www/ that the worker can read; its folders must exist.
    void AddFile(const std::string& path, const std::string& bytes) const
    {
        std::ofstream(m_dir + "/www/" + path, std::ios::binary).write(bytes.data(), bytes.size());
        std::filesystem::permissions(m_dir + "/www/" + path, std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
    }

private:
    void WriteConfig(const std::string& httpLines, const std::string& serverLines)
    {
        std::ofstream conf(m_dir + "/nginx.conf");
        conf << "worker_processes 1;\n"
             << "pid " << m_dir << "/nginx.pid;\n"
             << "error_log " << m_dir << "/error.log;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  client_body_temp_path " << m_dir << "/temp/body;\n"
             << "  proxy_temp_path " << m_dir << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << m_dir << "/temp/fastcgi;\n"
             << "  uwsgi_temp_path " << m_dir << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << m_dir << "/temp/scgi;\n"
             << httpLines << "  server {\n"
             << "    listen 127.0.0.1:" << m_port << ";\n"
             << "    root " << m_dir << "/www;\n"
             << serverLines << "  }\n"
             << "}\n";
    }
    void Stop()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

} // namespace HttpTestSupport
