// One 64 MiB file fetched from a loopback nginx that this program starts, once as a static file (framed by
// Content-Length) and once as a server-side-include page that includes it (chunked, in pieces of 32 KiB
// to 64 KiB), by our client and by libcurl. Both keep the body in memory, as a caller that uses it must;
// curl also runs with the body dropped, for the cost of the transfer alone. Time and process CPU per
// fetch; run bin/http_chunked_bench from a Release build (it skips without nginx).

#include "netlog/http/HttpManager.h"
#include "netlog/http/HttpTestSupport.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

constexpr int64_t kSize = 64 << 20;

// nginx with the file under www/ and the page that includes it under www/ssi/. Files are read into
// buffers (no sendfile) on both paths, so the server does the same work for either framing.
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
        std::filesystem::create_directories(m_server.Dir() + "/www/ssi");
        std::string bytes(kSize, '\0');
        uint32_t x = 2463534242u;
        for (char& c : bytes)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        m_server.AddFile("large64", bytes);
        m_server.AddFile("ssi/large64.html", "<!--# include virtual=\"/large64\" -->");
        return m_server.Start(binary, "  access_log off;\n  sendfile off;\n",
                              "    location /ssi/ { ssi on; }\n", 1);
    }
    std::string Url(const std::string& path) const { return HttpTestSupport::Url(m_server.Port(), path); }

private:
    HttpTestSupport::LoopbackNginx m_server;
};

class Counter : public TinyHttp::HttpManagerHandler
{
public:
    void OnGetResult(TinyHttp::HttpManager*, const char*, int, TarnUtil::RefArray<unsigned char>* body,
                     int code) override
    {
        done = true;
        ok = code == 200 && body && body->GetCount() == kSize;
    }
    bool done = false;
    bool ok = false;
};

// A new manager per fetch, so the connection is made within the timing, as for curl.
void FetchOurs(benchmark::State& state, const std::string& url)
{
    TinyHttp::HttpManager::Settings settings;
    settings.useSystemProxy = false;
    settings.maxResponseBytes = static_cast<int>(kSize);
    for (auto _ : state)
    {
        TinyHttp::HttpManager manager(settings);
        Counter counter;
        manager.SetHandler(&counter);
        manager.Get(url.c_str(), 1, static_cast<int>(kSize), false);
        while (!counter.done)
        {
            manager.GiveTime();
        }
        manager.SetHandler(nullptr);
        if (!counter.ok)
        {
            state.SkipWithError("the fetch failed or came back short");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

struct CurlSink
{
    bool keep;
    std::string body;
    int64_t count = 0;
};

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

void FetchCurl(benchmark::State& state, const std::string& url, bool keep)
{
    for (auto _ : state)
    {
        CURL* curl = curl_easy_init();
        CurlSink sink{keep, {}, 0};
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWrite);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        long code = 0;
        bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 &&
                  sink.count == kSize;
        curl_easy_cleanup(curl);
        if (!ok)
        {
            state.SkipWithError("the curl fetch failed or came back short");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Nginx nginx;
    if (!nginx.Start())
    {
        std::fprintf(stderr,
                     "http_chunked_bench: nginx is not installed or did not start; nothing measured\n");
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string length = nginx.Url("/large64");
    const std::string chunked = nginx.Url("/ssi/large64.html");
    auto add = [](const char* name, auto function)
    {
        benchmark::RegisterBenchmark(name, function)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    };
    add("64MiB_length/ours", [length](benchmark::State& s) { FetchOurs(s, length); });
    add("64MiB_chunked/ours", [chunked](benchmark::State& s) { FetchOurs(s, chunked); });
    add("64MiB_length/curl", [length](benchmark::State& s) { FetchCurl(s, length, true); });
    add("64MiB_chunked/curl", [chunked](benchmark::State& s) { FetchCurl(s, chunked, true); });
    add("64MiB_chunked/curl_body_dropped", [chunked](benchmark::State& s) { FetchCurl(s, chunked, false); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
