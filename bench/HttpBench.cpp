// The HTTP client side by side with libcurl, both fetching from one nginx on loopback that this program
// starts with a configuration of its own in a temporary folder: an 8 MiB file, a 64 MiB file and 1000
// small files. Our client runs with the launcher's settings, pumped once per frame at 60 frames per second
// as the launcher pumps it and in a tight loop, and with its default settings in a tight loop. Time and
// process CPU per fetch; run bin/http_bench from a Release build (it skips without nginx).

#include "netlog/http/HttpManager.h"
#include "bench/HttpFetch.h"
#include "netlog/http/HttpTestSupport.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using namespace HttpFetch;

constexpr int kSmallFiles = 1000;
constexpr int kSmallSize = 2048;

// nginx serving the bench's files: two large ones and the small ones.
class Nginx
{
public:
    bool Start()
    {
        std::string binary = HttpTestSupport::FindNginx();
        if (binary.empty() || m_server.Dir().empty())
        {
            return false;
        }
        std::filesystem::create_directories(m_server.Dir() + "/www/small");
        WriteFile("large8", 8 << 20);
        WriteFile("large64", 64 << 20);
        for (int i = 0; i < kSmallFiles; ++i)
        {
            WriteFile("small/" + std::to_string(i), kSmallSize);
        }
        return m_server.Start(binary, "  access_log off;\n  sendfile on;\n  keepalive_requests 100000;\n", "",
                              1);
    }
    std::string Url(const std::string& path) const
    {
        return HttpTestSupport::Url(m_server.Port(), "/" + path);
    }

private:
    void WriteFile(const std::string& name, size_t size)
    {
        m_server.AddFile(name, PseudoRandomBytes(size));
    }

    HttpTestSupport::LoopbackNginx m_server;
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
