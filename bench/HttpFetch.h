#pragma once

// Fetches for the HTTP benchmarks: our client and libcurl, each keeping the bodies in memory (or curl only
// counting them), with the failure of any fetch reported as the benchmark's error.

#include "netlog/http/HttpManager.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace HttpFetch
{

// size bytes of a xorshift sequence: files that compress no better than real downloads.
inline std::string PseudoRandomBytes(size_t size)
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
    return bytes;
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
inline void FetchOurs(benchmark::State& state, TinyHttp::HttpManager::Settings settings, Pump pump,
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
inline size_t CurlWrite(char* data, size_t size, size_t count, void* user)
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
inline void FetchCurl(benchmark::State& state, const std::vector<std::string>& urls, int64_t expectedBytes,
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

} // namespace HttpFetch
