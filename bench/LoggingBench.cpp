// The logging service writing its local log file side by side with spdlog's basic file sink: the same
// number of lines, the same message texts (20 to 180 characters after a thread and line number), from one
// and from four producer threads. Our service runs as the launcher sets it up (files only, write-through,
// installed as the process's log handler and pumped at 60 frames a second) and is called through the log
// hook, as the launcher's code calls it. spdlog runs synchronously (its default, stdio-buffered, and
// flushed after every line, which gives the same guarantee as our write-through files: a line is in the
// operating system once its call returns) and asynchronously (its thread pool with the default queue of
// 8192 messages and one worker, blocking when full).
//
// Each run ends when the logger has been torn down, so its time includes writing out whatever was still
// buffered or queued. The file is then read back: every line must be there exactly once, whole, with its
// own text, or the run fails. Counters: lines per second over the whole run, the mean cost of one call on
// the calling thread, the median and 99th percentile of sampled single calls, and process CPU per line.
// Run bin/logging_bench from a Release build.

#include "foundation/Log.h"
#include "netlog/logging/LoggingApi.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace
{

constexpr int kLines = 200000;
constexpr int kSampleEvery = 16;
constexpr const char* kChannel = "Bench.log";

using Clock = std::chrono::steady_clock;

// The message text of line i: a deterministic length between 20 and 180 characters.
const std::vector<std::string>& Texts()
{
    static const std::vector<std::string> texts = []
    {
        std::vector<std::string> all;
        uint32_t x = 2463534242u;
        const std::string alphabet = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ=.,0123456789";
        for (int i = 0; i < 1024; ++i)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            size_t length = 20 + x % 161;
            std::string text;
            for (size_t k = 0; k < length; ++k)
            {
                text += alphabet[(x >> (k % 24)) % alphabet.size()];
            }
            all.push_back(text);
        }
        return all;
    }();
    return texts;
}

const std::string& TextOf(int line)
{
    return Texts()[static_cast<size_t>(line) % Texts().size()];
}

// One logger under test: set up on a fresh file, called by the producers, torn down until every line is
// written.
class Subject
{
public:
    virtual ~Subject() = default;
    virtual void Start(const std::string& folder) = 0;
    virtual void Log(int thread, int line, const char* text) = 0;
    virtual void Finish() = 0;
    virtual std::string Path() const = 0;
    // Where the message starts in a line of the file; npos when the line has no such place.
    virtual size_t MessageStart(const std::string& line) const = 0;
};

class OurService : public Subject
{
public:
    void Start(const std::string& folder) override
    {
        m_folder = folder;
        // As the launcher configures it once its configuration is read.
        m_api = std::make_unique<Logging::LoggingApi>(0x10000, true, false);
        m_api->SetLogDirectory(folder.c_str());
        m_api->SetConsoleLevel(0);
        m_api->SetQueueLevel(0);
        m_api->SetFileLevel(4);
        m_api->SetDefaultLogFile("Kestrix.log");
        TarnUtil::SetLogHandler(m_api.get());
        m_stop = false;
        m_pump = std::thread(
            [this]
            {
                std::unique_lock<std::mutex> lock(m_pumpMutex);
                while (!m_stop)
                {
                    lock.unlock();
                    m_api->GiveTime(500);
                    lock.lock();
                    m_pumpWake.wait_for(lock, std::chrono::milliseconds(16), [this] { return m_stop; });
                }
            });
    }
    void Log(int thread, int line, const char* text) override
    {
        TarnUtil::LogInfo(kChannel, "t%d i%d %s", thread, line, text);
    }
    void Finish() override
    {
        {
            std::lock_guard<std::mutex> lock(m_pumpMutex);
            m_stop = true;
        }
        m_pumpWake.notify_all();
        m_pump.join();
        m_api.reset();
    }
    std::string Path() const override { return m_folder + "/" + kChannel; }
    size_t MessageStart(const std::string& line) const override
    {
        size_t at = 0;
        for (int field = 0; field < 7; ++field)
        {
            at = line.find('\t', at);
            if (at == std::string::npos)
            {
                return at;
            }
            ++at;
        }
        return at;
    }

private:
    std::string m_folder;
    std::unique_ptr<Logging::LoggingApi> m_api;
    std::thread m_pump;
    std::mutex m_pumpMutex;
    std::condition_variable m_pumpWake;
    bool m_stop = false;
};

class Spdlog : public Subject
{
public:
    enum class Mode
    {
        Sync,
        SyncFlushEveryLine,
        Async,
    };
    explicit Spdlog(Mode mode) : m_mode(mode) {}

    void Start(const std::string& folder) override
    {
        m_path = folder + "/" + kChannel;
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(m_path, true);
        if (m_mode == Mode::Async)
        {
            m_pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
            m_logger = std::make_shared<spdlog::async_logger>("bench", sink, m_pool,
                                                              spdlog::async_overflow_policy::block);
        }
        else
        {
            m_logger = std::make_shared<spdlog::logger>("bench", sink);
            if (m_mode == Mode::SyncFlushEveryLine)
            {
                m_logger->flush_on(spdlog::level::trace);
            }
        }
    }
    void Log(int thread, int line, const char* text) override
    {
        m_logger->info("t{} i{} {}", thread, line, text);
    }
    void Finish() override
    {
        // The pool's destructor works off its queue before its worker ends; the sink closes its file with
        // the last reference.
        m_logger.reset();
        m_pool.reset();
    }
    std::string Path() const override { return m_path; }
    size_t MessageStart(const std::string& line) const override
    {
        size_t at = line.find("] [info] ");
        return at == std::string::npos ? at : at + 9;
    }

private:
    Mode m_mode;
    std::string m_path;
    std::shared_ptr<spdlog::details::thread_pool> m_pool;
    std::shared_ptr<spdlog::logger> m_logger;
};

// Every line of the run exactly once, whole and with its own text; an empty text when all is well.
std::string Verify(const Subject& subject, int threads, int linesPerThread)
{
    std::ifstream in(subject.Path(), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<std::vector<char>> seen(static_cast<size_t>(threads),
                                        std::vector<char>(static_cast<size_t>(linesPerThread), 0));
    int count = 0;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            return "the file ends inside a line";
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        size_t at = subject.MessageStart(line);
        int t = -1;
        int i = -1;
        int used = 0;
        if (at == std::string::npos || std::sscanf(line.c_str() + at, "t%d i%d%n", &t, &i, &used) != 2 ||
            used == 0 || line.size() <= at + static_cast<size_t>(used) || line[at + used] != ' ' || t < 0 ||
            t >= threads || i < 0 || i >= linesPerThread ||
            line.compare(at + static_cast<size_t>(used) + 1, std::string::npos, TextOf(i)) != 0)
        {
            return "torn or foreign line: " + line.substr(0, 120);
        }
        if (seen[static_cast<size_t>(t)][static_cast<size_t>(i)]++)
        {
            return "line written twice: " + line.substr(0, 120);
        }
        ++count;
    }
    if (count != threads * linesPerThread)
    {
        return std::to_string(threads * linesPerThread - count) + " lines lost";
    }
    return {};
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Run(benchmark::State& state, const std::function<std::unique_ptr<Subject>()>& make)
{
    const int threads = static_cast<int>(state.range(0));
    const int perThread = kLines / threads;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kestrix-logging-bench-" + std::to_string(getpid()));
    Texts();

    double callSeconds = 0;
    std::vector<uint32_t> samples;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    for (auto _ : state)
    {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::unique_ptr<Subject> subject = make();
        subject->Start(folder.string());

        std::vector<double> loopSeconds(static_cast<size_t>(threads));
        std::vector<std::vector<uint32_t>> threadSamples(static_cast<size_t>(threads));
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t)
        {
            producers.emplace_back(
                [&, t]
                {
                    std::vector<uint32_t>& mine = threadSamples[static_cast<size_t>(t)];
                    mine.reserve(static_cast<size_t>(perThread / kSampleEvery + 1));
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire))
                    {
                    }
                    Clock::time_point begin = Clock::now();
                    for (int i = 0; i < perThread; ++i)
                    {
                        const char* text = TextOf(i).c_str();
                        if (i % kSampleEvery == 0)
                        {
                            Clock::time_point before = Clock::now();
                            subject->Log(t, i, text);
                            mine.push_back(static_cast<uint32_t>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before)
                                    .count()));
                        }
                        else
                        {
                            subject->Log(t, i, text);
                        }
                    }
                    loopSeconds[static_cast<size_t>(t)] =
                        std::chrono::duration<double>(Clock::now() - begin).count();
                });
        }
        while (ready.load() < threads)
        {
        }
        double cpuBefore = ProcessCpuSeconds();
        Clock::time_point begin = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& producer : producers)
        {
            producer.join();
        }
        subject->Finish();
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        cpuSeconds += ProcessCpuSeconds() - cpuBefore;
        wallSeconds += seconds;
        state.SetIterationTime(seconds);

        for (int t = 0; t < threads; ++t)
        {
            callSeconds += loopSeconds[static_cast<size_t>(t)];
            samples.insert(samples.end(), threadSamples[static_cast<size_t>(t)].begin(),
                           threadSamples[static_cast<size_t>(t)].end());
        }
        std::string error = Verify(*subject, threads, perThread);
        subject.reset();
        std::filesystem::remove_all(folder);
        if (!error.empty())
        {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    double lines = static_cast<double>(perThread) * threads * static_cast<double>(state.iterations());
    std::sort(samples.begin(), samples.end());
    auto percentile = [&samples](double p)
    {
        return samples.empty() ? 0.0
                               : static_cast<double>(samples[static_cast<size_t>(p * (samples.size() - 1))]);
    };
    state.counters["lines/s"] = lines / wallSeconds;
    state.counters["call_ns"] = callSeconds * 1e9 / lines;
    state.counters["p50_ns"] = percentile(0.50);
    state.counters["p99_ns"] = percentile(0.99);
    state.counters["cpu_ns/line"] = cpuSeconds * 1e9 / lines;
}

void Register(const char* name, std::function<std::unique_ptr<Subject>()> make)
{
    benchmark::RegisterBenchmark(name, [make](benchmark::State& state) { Run(state, make); })
        ->Arg(1)
        ->Arg(4)
        ->ArgName("threads")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char** argv)
{
    Register("Ours/WriteThrough", [] { return std::make_unique<OurService>(); });
    Register("Spdlog/Sync", [] { return std::make_unique<Spdlog>(Spdlog::Mode::Sync); });
    Register("Spdlog/SyncFlushEveryLine",
             [] { return std::make_unique<Spdlog>(Spdlog::Mode::SyncFlushEveryLine); });
    Register("Spdlog/Async", [] { return std::make_unique<Spdlog>(Spdlog::Mode::Async); });
    // Five runs of each, in random order, so that a change in the machine's load falls on all of them
    // alike; flags given on the command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions.data(), interleaving.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
