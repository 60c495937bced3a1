// The HTTP client side by side with libcurl, both fetching from one nginx on loopback that this program
// starts with a configuration of its own in a temporary folder: an 8 MiB file, a 64 MiB file and 1000
// small files. Our client runs with the launcher's settings, pumped once per frame at 60 frames per second
// as the launcher pumps it and in a tight loop, and with its default settings in a tight loop. Time and
// process CPU per fetch; run bin/http_bench from a Release build (it skips without nginx).

#include "netlog/http/HttpManager.h"
#include "netlog/http/HttpTestSupport.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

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
        std::string bytes(size, '\0');
        uint32_t x = 2463534242u;
        for (char& c : bytes)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        m_server.AddFile(name, bytes);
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
