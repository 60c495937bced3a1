// One 64 MiB file fetched from a loopback nginx that this program starts, once as a static file (framed by
// Content-Length) and once as a server-side-include page that includes it (chunked, in pieces of 32 KiB
// to 64 KiB), by our client and by libcurl. Both keep the body in memory, as a caller that uses it must;
// curl also runs with the body dropped, for the cost of the transfer alone. Time and process CPU per
// fetch; run bin/http_chunked_bench from a Release build (it skips without nginx).

#include "bench/HttpFetch.h"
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
        m_server.AddFile("large64", HttpFetch::PseudoRandomBytes(kSize));
        m_server.AddFile("ssi/large64.html", "<!--# include virtual=\"/large64\" -->");
        return m_server.Start(binary, "  access_log off;\n  sendfile off;\n",
                              "    location /ssi/ { ssi on; }\n", 1);
    }
    std::string Url(const std::string& path) const { return HttpTestSupport::Url(m_server.Port(), path); }

private:
    HttpTestSupport::LoopbackNginx m_server;
};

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
    using HttpFetch::FetchCurl;
    using HttpFetch::FetchOurs;
    add("64MiB_length/ours",
        [length](benchmark::State& s) { FetchOurs(s, {}, HttpFetch::Tight, {length}, kSize); });
    add("64MiB_chunked/ours",
        [chunked](benchmark::State& s) { FetchOurs(s, {}, HttpFetch::Tight, {chunked}, kSize); });
    add("64MiB_length/curl", [length](benchmark::State& s) { FetchCurl(s, {length}, kSize, true); });
    add("64MiB_chunked/curl", [chunked](benchmark::State& s) { FetchCurl(s, {chunked}, kSize, true); });
    add("64MiB_chunked/curl_body_dropped",
        [chunked](benchmark::State& s) { FetchCurl(s, {chunked}, kSize, false); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
