// The HTTP client side by side with libcurl, both fetching from one nginx on loopback that this program
// starts with a configuration of its own in a temporary folder: an 8 MiB file, a 64 MiB file and 1000
// small files. Our client runs with the launcher's settings, pumped once per frame at 60 frames per second
// as the launcher pumps it and in a tight loop, and with its default settings in a tight loop. Time and
// process CPU per fetch; run bin/http_bench from a Release build (it skips without nginx).

#include "netlog/http/HttpManager.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

constexpr int kSmallFiles = 1000;
constexpr int kSmallSize = 2048;

int FreePort()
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

bool Accepts(int port)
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

// nginx in the foreground with prefix, configuration, logs and pid in a temporary folder.
class Nginx
{
public:
    bool Start()
    {
        std::string binary;
        for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        {
            if (access(candidate, X_OK) == 0)
            {
                binary = candidate;
                break;
            }
        }
        if (binary.empty())
        {
            return false;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kx-nginx-bench-XXXXXX";
        std::vector<char> dir(pattern.begin(), pattern.end());
        dir.push_back('\0');
        if (!mkdtemp(dir.data()))
        {
            return false;
        }
        m_dir = dir.data();
        namespace fs = std::filesystem;
        fs::create_directories(m_dir + "/www/small");
        fs::create_directories(m_dir + "/temp");
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        WriteFile("large8", 8 << 20);
        WriteFile("large64", 64 << 20);
        for (int i = 0; i < kSmallFiles; ++i)
        {
            WriteFile("small/" + std::to_string(i), kSmallSize);
        }
        m_port = FreePort();
        std::ofstream conf(m_dir + "/nginx.conf");
        conf << "worker_processes 1;\npid " << m_dir << "/nginx.pid;\nerror_log " << m_dir << "/error.log;\n"
             << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
             << "  keepalive_requests 100000;\n"
             << "  client_body_temp_path " << m_dir << "/temp/body;\n  proxy_temp_path " << m_dir
             << "/temp/proxy;\n  fastcgi_temp_path " << m_dir << "/temp/fastcgi;\n  uwsgi_temp_path " << m_dir
             << "/temp/uwsgi;\n  scgi_temp_path " << m_dir << "/temp/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << m_dir << "/www;\n  }\n}\n";
        conf.close();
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
            return false;
        }
        for (int i = 0; i < 500; ++i)
        {
            if (Accepts(m_port))
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Nginx()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
    }

private:
    void WriteFile(const std::string& name, size_t size)
    {
        std::string bytes(size, '\0');
        uint32_t x = 2463534242u;
        for (char& c : bytes)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        std::ofstream(m_dir + "/www/" + name, std::ios::binary).write(bytes.data(), bytes.size());
        std::filesystem::permissions(m_dir + "/www/" + name, std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
    }

    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// The launcher's HTTP settings.
TinyHttp::HttpManager::Settings LauncherSettings()
{
    TinyHttp::HttpManager::Settings settings;
    settings.receiveBufferSize = 0x40000;
    settings.sendBufferSize = 0x8000;
    settings.maxRequestsInFlight = 1;
    settings.maxRequestsPerConnection = 4;
    settings.idleTimeoutMs = 15000;
    settings.stallTimeoutMs = 15000;
    settings.connectionsPerHost = 2;
    settings.connectionsPerHostFew = 1;
    settings.unconnectedPenalty = 0x10000;
    return settings;
}

class Counter : public TinyHttp::HttpManagerHandler
{
public:
    void OnGetResult(TinyHttp::HttpManager*, const char*, int, TarnUtil::RefArray<unsigned char>* body,
                     int code) override
    {
        ++done;
        bytes += body ? body->GetCount() : 0;
        if (code != 200)
        {
            ++failed;
        }
    }
    int done = 0;
    int failed = 0;
    int64_t bytes = 0;
};

enum Pump
{
    Tight,
    Frame60
};

// Fetches the files with a new manager (so connections are made within the timing, as for curl).
void FetchOurs(benchmark::State& state, TinyHttp::HttpManager::Settings settings, Pump pump,
               const std::vector<std::string>& urls, int64_t expectedBytes)
{
    settings.useSystemProxy = false;
    // The 64 MiB file is above the client's default body limit.
    settings.maxResponseBytes = 0x8000000;
    for (auto _ : state)
    {
        TinyHttp::HttpManager manager(settings);
        Counter counter;
        manager.SetHandler(&counter);
        for (size_t i = 0; i < urls.size(); ++i)
        {
            manager.Get(urls[i].c_str(), static_cast<int>(i), static_cast<int>(expectedBytes / urls.size()),
                        false);
        }
        auto frame = std::chrono::steady_clock::now();
        while (counter.done < static_cast<int>(urls.size()))
        {
            manager.GiveTime();
            if (pump == Frame60)
            {
                frame += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(frame);
            }
        }
        manager.SetHandler(nullptr);
        if (counter.failed || counter.bytes != expectedBytes)
        {
            state.SkipWithError("a fetch failed or came back short");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * expectedBytes);
}

struct CurlSink
{
    bool keep;
    std::string body;
    int64_t count = 0;
};

// Keeps the body, as a caller that uses it must, or only counts it (the cost of the transfer alone).
size_t CurlWrite(char* data, size_t size, size_t count, void* user)
{
    CurlSink* sink = static_cast<CurlSink*>(user);
    if (sink->keep)
    {
        sink->body.append(data, size * count);
    }
    sink->count += static_cast<int64_t>(size * count);
    return size * count;
}

// The same files with one libcurl easy handle, reused so its connection is kept alive; like our client it
// keeps each body in memory, unless told to drop it.
void FetchCurl(benchmark::State& state, const std::vector<std::string>& urls, int64_t expectedBytes,
               bool keep)
{
    for (auto _ : state)
    {
        CURL* curl = curl_easy_init();
        int64_t bytes = 0;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        bool ok = true;
        for (const std::string& url : urls)
        {
            CurlSink sink{keep, {}, 0};
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            long code = 0;
            ok = ok && curl_easy_perform(curl) == CURLE_OK &&
                 curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
            bytes += sink.count;
        }
        curl_easy_cleanup(curl);
        if (!ok || bytes != expectedBytes)
        {
            state.SkipWithError("a curl fetch failed or came back short");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * expectedBytes);
}

struct Job
{
    const char* name;
    std::vector<std::string> urls;
    int64_t bytes;
};

void Register(const Job& job)
{
    auto add = [&](const std::string& name, auto function) -> benchmark::internal::Benchmark*
    {
        return benchmark::RegisterBenchmark((job.name + std::string("/") + name).c_str(), function)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    };
    std::vector<std::string> urls = job.urls;
    int64_t bytes = job.bytes;
    add("curl", [urls, bytes](benchmark::State& s) { FetchCurl(s, urls, bytes, true); });
    add("curl_body_dropped", [urls, bytes](benchmark::State& s) { FetchCurl(s, urls, bytes, false); });
    add("ours_default_tight", [urls, bytes](benchmark::State& s)
        { FetchOurs(s, TinyHttp::HttpManager::Settings(), Tight, urls, bytes); });
    add("ours_launcher_tight",
        [urls, bytes](benchmark::State& s) { FetchOurs(s, LauncherSettings(), Tight, urls, bytes); });
    // A frame pump takes seconds per fetch: one run is enough.
    add("ours_launcher_60fps",
        [urls, bytes](benchmark::State& s) { FetchOurs(s, LauncherSettings(), Frame60, urls, bytes); })
        ->Iterations(1);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Nginx nginx;
    if (!nginx.Start())
    {
        std::fprintf(stderr, "http_bench: nginx is not installed or did not start; nothing measured\n");
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> small;
    for (int i = 0; i < kSmallFiles; ++i)
    {
        small.push_back(nginx.Url("small/" + std::to_string(i)));
    }
    Register({"large_8MiB", {nginx.Url("large8")}, 8 << 20});
    Register({"large_64MiB", {nginx.Url("large64")}, 64 << 20});
    Register({"small_1000x2KiB", small, static_cast<int64_t>(kSmallFiles) * kSmallSize});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
