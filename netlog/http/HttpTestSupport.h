#pragma once

// Helpers for the tests and the bench that run the HTTP client against servers on loopback: free ports,
// a collector of the client's results, pumping until a condition holds, and nginx in a temporary folder.

#include "netlog/http/HttpManager.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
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

    static Result Of(const char* url, int id, TarnUtil::RefArray<unsigned char>* body, int code)
    {
        return {url, id, body != nullptr,
                body ? std::string(reinterpret_cast<const char*>(body->GetData()), body->GetCount()) : "",
                code};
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
