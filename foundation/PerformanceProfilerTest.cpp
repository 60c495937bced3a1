/*
 * Runs the profiler on a fake clock and checks its text report and the sample tables of its
 * snapshots. The fixture installs a fresh, enabled profiler as the global one, which the scopes in
 * the tests then reach. Most tests move the clock by hand between opening and closing scopes, so
 * each expected figure can be worked out exactly. The last test lets the clock advance by itself
 * and records from several threads while the main thread takes snapshots and resets.
 */
#include "foundation/PerformanceProfiler.h"

#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace TarnGems
{
namespace
{

// Shared through a global because the profiler takes its clock as a plain function pointer, which
// can carry no state.
std::atomic<int64_t> g_ns{0};
// Nanoseconds added by each clock read. At 0 time stands still until a test sets it.
std::atomic<int64_t> g_autoStep{0};

int64_t FakeClock()
{
    // Returns the time before the step, so with a step of 1000 successive reads give 0, 1000, 2000
    // and so on.
    return g_ns.fetch_add(g_autoStep.load());
}

// Sets an absolute time, not an advance from the present one.
void AtMicroseconds(int64_t us)
{
    g_ns = us * 1000;
}

std::string Report(const PerformanceProfiler& profiler)
{
    PerformanceProfiler::Snapshot snapshot;
    profiler.TakeSnapshot(snapshot);
    TarnUtil::IString<char> text;
    snapshot.Print(text);
    return text.c_str();
}

// Each '@' in an expected text stands for the id of the calling thread, so this fits only reports
// of samples recorded on that same thread. The id is all digits, so a replacement never adds
// another '@'.
std::string WithThreadId(std::string text)
{
    const std::string id = std::to_string(static_cast<unsigned long long>(gettid()));
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
    {
        text.replace(at, 1, id);
    }
    return text;
}

// A profiler on a fake clock, installed for the test's lifetime.
class PerformanceProfilerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The threaded test leaves its own step behind, so it is put back before each test.
        g_autoStep = 0;
        // Must come before the construction, which reads the clock for the start of the delta
        // time.
        AtMicroseconds(0);
        profiler = std::make_unique<PerformanceProfiler>(FakeClock);
        // A new profiler is disabled and would record nothing.
        profiler->SetEnabled(true);
        TarnUtil::GlobalProfiler = profiler.get();
    }
    void TearDown() override
    {
        profiler.reset();
        EXPECT_EQ(TarnUtil::GlobalProfiler.load(), nullptr); // the destructor uninstalled it
    }

    // Two frames: Update called from two parents, a stat inside Draw.
    void RunFrames()
    {
        {
            // Runs from 0 to 1000 us. Inside it Update takes 300 us and Draw takes 300 us, of
            // which the inner Update has 100.
            TarnUtil::ProfilerScope frame("Frame");
            AtMicroseconds(100);
            {
                TarnUtil::ProfilerScope update("Update");
                AtMicroseconds(400);
            }
            {
                TarnUtil::ProfilerScope draw("Draw");
                AtMicroseconds(450);
                {
                    TarnUtil::ProfilerScope update("Update");
                    AtMicroseconds(550);
                }
                // Draw is at depth 2, so the stat gets depth 3 and four blanks of indent.
                profiler->AddStat("Triangles", TarnUtil::HashString("Triangles"), 1200);
                AtMicroseconds(700);
            }
            AtMicroseconds(1000);
        }
        {
            // Runs from 1000 to 1500 us with 200 us in Update. Over both frames Frame totals 1500
            // us, of which 800 are in children, leaving 700 for itself.
            TarnUtil::ProfilerScope frame("Frame");
            {
                TarnUtil::ProfilerScope update("Update");
                AtMicroseconds(1200);
            }
            AtMicroseconds(1500);
        }
        // The last 500 us lie outside any scope, so Frame ends up with 75% of the delta and not
        // 100%.
        AtMicroseconds(2000);
    }

    std::unique_ptr<PerformanceProfiler> profiler;
};

TEST_F(PerformanceProfilerTest, ReportLayout)
{
    RunFrames();
    // Percentages are cut to whole numbers: Update has 500 of Frame's 1500 us, shown as 33%. Only
    // Update has a flat row, with 600 us over 3 calls, because the other names occur in one place
    // each.
    const std::string expected =
        "DeltaTime=2000 (all times are microseconds)\n"
        "Callstack Timing (ThreadId=@)\n"
        "    Calls     Longest        Self       Total     Average   All Child  CallStack\n"
        "    -----     -------        ----       -----     -------   --- -----  ---------\n"
        "        2        1000         700        1500         750   75%   75%  Frame\n"
        "        2         300         500         500         250   25%   33%    Update\n"
        "        1         300         200         300         300   15%   20%    Draw\n"
        "        1         100         100         100         100    5%   33%      Update\n"
        "Flat Timing (callstack agnostic)(ThreadId=@)\n"
        "    Calls     Longest        Self       Total     Average   All  FlatName\n"
        "    -----     -------        ----       -----     -------   ---  ---------\n"
        "        3         300         600         600         200   30%  Update\n"
        "Stats (ThreadId=@)\n"
        "    Calls     Largest    Smallest       Total    Average  CallStack\n"
        "    -----     -------    --------       -----    -------  ---------\n"
        "        1        1200        1200        1200       1200      Triangles\n"
        "======================================================================================\n";
    EXPECT_EQ(Report(*profiler), WithThreadId(expected));
}

TEST_F(PerformanceProfilerTest, ResetZeroesValuesButKeepsSamples)
{
    RunFrames();
    AtMicroseconds(5000);
    // The delta restarts at 5000 us, which makes it 3000 at the snapshot.
    profiler->Reset();
    AtMicroseconds(8000);
    // No timing rows for a thread idle since the reset; a stat without calls keeps a blank row.
    const std::string expected = "DeltaTime=3000 (all times are microseconds)\n"
                                 "Stats (ThreadId=@)\n"
                                 "    Calls     Largest    Smallest       Total    Average  CallStack\n"
                                 "    -----     -------    --------       -----    -------  ---------\n"
                                 "                                                                "
                                 "Triangles\n"
                                 "======================================================================"
                                 "================\n";
    EXPECT_EQ(Report(*profiler), WithThreadId(expected));

    PerformanceProfiler::Snapshot snapshot;
    profiler->TakeSnapshot(snapshot);
    ASSERT_EQ(snapshot.GetThreads().GetCount(), 1);
    // Frame, Update, Draw, the Update inside Draw and Triangles: the same name under two parents
    // counts twice.
    EXPECT_EQ(snapshot.GetThreads().GetFirst()->value.samples.GetCount(), 5);
}

TEST_F(PerformanceProfilerTest, EmptySnapshotAndNoInstalledProfiler)
{
    // Never filled, so it has no owner and Print replaces the old text with its message.
    PerformanceProfiler::Snapshot empty;
    TarnUtil::IString<char> text("old");
    empty.Print(text);
    EXPECT_STREQ(text.c_str(), "No profiling data");

    // TearDown still finds null here, because the destructor's exchange fails and leaves the
    // pointer as it is.
    TarnUtil::GlobalProfiler = nullptr;
    {
        TarnUtil::ProfilerScope scope("Ignored");
        EXPECT_FALSE(scope.HasBegun());
        TarnUtil::EndProfilerSample();
    }
    AtMicroseconds(10);
    // Nothing reached the profiler, so it has no thread contexts and the report is only the first
    // and the closing line.
    EXPECT_EQ(Report(*profiler), "DeltaTime=10 (all times are microseconds)\n" + std::string(86, '=') + "\n");
}

TEST_F(PerformanceProfilerTest, DisablingKeepsOpenScopesAndSkipsTheNextOnes)
{
    {
        TarnUtil::ProfilerScope open("Open");
        // Open has already picked up the enabled flag, and the thread keeps it until its depth is
        // back at 0.
        profiler->SetEnabled(false);
        {
            TarnUtil::ProfilerScope inner("Inner"); // still recorded: the thread is inside a scope
            AtMicroseconds(100);
        }
    }
    {
        // Begins at depth 0 and so finds the profiler disabled. Its depth is still counted and
        // brought back, which lets Again pick up the new flag.
        TarnUtil::ProfilerScope later("Later");
        AtMicroseconds(150);
    }
    profiler->SetEnabled(true);
    {
        TarnUtil::ProfilerScope again("Again");
        AtMicroseconds(200);
    }
    const std::string report = Report(*profiler);
    // Open lasts 100 us of a 200 us delta, hence 50%, and all of it passes inside Inner, hence a
    // self time of 0.
    EXPECT_NE(report.find("        1         100           0         100         100   50%   50%  Open\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  Inner\n"), std::string::npos);
    EXPECT_EQ(report.find("Later"), std::string::npos);
    // Again runs from 150 to 200 us, a quarter of the delta.
    EXPECT_NE(report.find("   25%   25%  Again\n"), std::string::npos) << report;
}

TEST_F(PerformanceProfilerTest, RecursionAndSwappedNestingKeepTheirOwnRows)
{
    // XOR keys repeat: Deep inside Deep gives key 0, three deep gives the top key again; A in B and B in
    // A share a key. Each must still be its own row under its real parent.
    std::vector<std::unique_ptr<TarnUtil::ProfilerScope>> scopes;
    // Held on the heap, so that 30 scopes can be open at once without 30 nested blocks.
    for (int i = 0; i < 30; ++i)
    {
        scopes.push_back(std::make_unique<TarnUtil::ProfilerScope>("Deep"));
    }
    AtMicroseconds(30);
    // Taking them off the back closes the innermost first, as the profiler expects; clearing the
    // vector promises no such order.
    while (!scopes.empty())
    {
        scopes.pop_back();
    }
    {
        TarnUtil::ProfilerScope a("A");
        TarnUtil::ProfilerScope b("B");
        AtMicroseconds(40);
    }
    {
        TarnUtil::ProfilerScope b("B");
        TarnUtil::ProfilerScope a("A");
        AtMicroseconds(50);
    }
    AtMicroseconds(100);

    PerformanceProfiler::Snapshot snapshot;
    profiler->TakeSnapshot(snapshot);
    const auto& samples = snapshot.GetThreads().GetFirst()->value.samples;
    // 30 levels of Deep plus two samples for each of the two A and B nestings.
    ASSERT_EQ(samples.GetCount(), 34);
    int depth = 0;
    const PerformanceProfiler::SampleEntry* entry = samples.GetFirst();
    // Each level opened at 0 and closed at 30 us, so all have the same total. The loop leaves
    // entry at the first sample after the chain, where the next loop goes on.
    for (; depth < 30; ++depth, entry = entry->orderNext)
    {
        EXPECT_EQ(entry->depth, depth + 1);
        EXPECT_EQ(entry->GetCount(), 1u);
        EXPECT_EQ(entry->GetTotal(), 30000);
    }
    // In call-tree order: A with B inside it, then B with A inside it.
    const char* names[] = {"A", "B", "B", "A"};
    const int depths[] = {1, 2, 1, 2};
    for (int i = 0; i < 4; ++i, entry = entry->orderNext)
    {
        TarnUtil::IString<char> name;
        profiler->GetName(entry->nameHash, name);
        EXPECT_STREQ(name.c_str(), names[i]);
        EXPECT_EQ(entry->depth, depths[i]);
        EXPECT_EQ(entry->GetCount(), 1u);
    }

    const std::string report = Report(*profiler);
    // 30 levels deep: 58 blanks of indent, capped at 50.
    EXPECT_NE(report.find("   30%  100%  " + std::string(50, ' ') + "Deep\n"), std::string::npos) << report;
    // A run of 51 blanks after a percentage would mean that the cap on the indent was passed.
    EXPECT_EQ(report.find("%  " + std::string(51, ' ')), std::string::npos);
}

TEST_F(PerformanceProfilerTest, ChildrenFollowTheirParentsEarlierDescendants)
{
    auto scope = [](const char* name) { return std::make_unique<TarnUtil::ProfilerScope>(name); };
    {
        auto root = scope("Root");
        // The returned pointer is not kept, so the scope closes at the end of the statement. Those
        // held in a variable stay open to the end of their block.
        scope("First");
        {
            auto second = scope("Second");
            scope("Leaf");
        }
    }
    {
        auto root = scope("Root");
        scope("Third"); // seen later: goes after Second's subtree, still under Root
    }
    scope("Other");
    PerformanceProfiler::Snapshot snapshot;
    profiler->TakeSnapshot(snapshot);
    std::string order;
    // Reads the samples themselves and not the report, so it does not matter that the clock never
    // moves and all times are 0.
    for (auto* e = snapshot.GetThreads().GetFirst()->value.samples.GetFirst(); e; e = e->orderNext)
    {
        TarnUtil::IString<char> name;
        profiler->GetName(e->nameHash, name);
        order += std::to_string(e->depth) + name.c_str() + " ";
        if (e->parent)
        {
            EXPECT_EQ(e->parent->depth, e->depth - 1);
        }
    }
    // The number before each name is its depth.
    EXPECT_EQ(order, "1Root 2First 2Second 3Leaf 2Third 1Other ");
}

TEST_F(PerformanceProfilerTest, EndsGoOnlyToTheProfilerTheScopeBeganOn)
{
    PerformanceProfiler other(FakeClock);
    other.SetEnabled(true);
    {
        TarnUtil::ProfilerScope scope("First");
        TarnUtil::GlobalProfiler = &other;
        // This thread has no context on the other profiler, and EndSample returns before changing
        // anything.
        TarnUtil::EndProfilerSample(); // nothing open on the other profiler: ignored
    }
    {
        TarnUtil::ProfilerScope scope("OnOther");
        AtMicroseconds(10);
    }
    // Put back before other is destroyed, whose destructor then leaves the pointer alone because
    // it no longer names that profiler.
    TarnUtil::GlobalProfiler = profiler.get();
    EXPECT_NE(Report(other).find("  OnOther\n"), std::string::npos);
    // The first profiler's sample stays open and so is not reported.
    EXPECT_EQ(Report(*profiler).find("First"), std::string::npos);
}

class CapturingLog : public TarnUtil::LogHandler
{
public:
    void OnLog(int level, const char* channel, const char* format, va_list args) override
    {
        char text[8192];
        // Formatted at once, because the argument list is valid only during the call. Text longer
        // than the buffer is cut off but still terminated.
        vsnprintf(text, sizeof(text), format, args);
        lines.push_back({level, channel, text});
    }
    struct Line
    {
        int level;
        std::string channel;
        std::string text;
    };
    std::vector<Line> lines;
};

TEST_F(PerformanceProfilerTest, LogSnapshotWritesTheReportOnItsChannelAndResets)
{
    RunFrames();
    CapturingLog log;
    TarnUtil::LogHandler* previous = TarnUtil::GetLogHandler();
    TarnUtil::SetLogHandler(&log);
    profiler->LogSnapshot("#Profiler.log", true);
    // Restored before the assertions, since a failing ASSERT leaves the test early and log is a
    // local object that must not stay installed.
    TarnUtil::SetLogHandler(previous);

    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, TarnUtil::LogLevelInfo);
    EXPECT_EQ(log.lines[0].channel, "#Profiler.log");
    // Searching backwards from position 0 can match only at the start of the text.
    EXPECT_EQ(log.lines[0].text.rfind("DeltaTime=2000 ", 0), 0u);
    EXPECT_NE(log.lines[0].text.find("Frame\n"), std::string::npos);
    // The reset leaves Frame with no calls, which drops its row.
    EXPECT_EQ(Report(*profiler).find("Frame"), std::string::npos);
}

TEST_F(PerformanceProfilerTest, ThreadsRecordTheirOwnSamplesWhileOthersSnapshot)
{
    // Every clock read moves time by 1 us, so scopes get a length although no thread sets the
    // clock.
    g_autoStep = 1000;
    constexpr int kThreads = 4;
    constexpr int kFrames = 300;
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                // Holds the workers back until all are created, so that their recording overlaps.
                while (!go)
                {
                }
                for (int i = 0; i < kFrames; ++i)
                {
                    TarnUtil::ProfilerScope outer("Worker");
                    {
                        TarnUtil::ProfilerScope inner(i % 2 ? "Odd" : "Even");
                    }
                    profiler->AddStat("Items", TarnUtil::HashString("Items"), i);
                }
                ++done;
            });
    }
    go = true;
    while (done < kThreads)
    {
        // The text is discarded; the point is to take snapshots while the workers add and update
        // samples.
        Report(*profiler);
    }
    for (auto& thread : threads)
    {
        thread.join();
    }

    PerformanceProfiler::Snapshot snapshot;
    profiler->TakeSnapshot(snapshot);
    // The main thread is not among them, because taking a snapshot creates no context for the
    // caller.
    ASSERT_EQ(snapshot.GetThreads().GetCount(), kThreads);
    std::set<uint64_t> ids;
    for (auto* node = snapshot.GetThreads().GetFirst(); node; node = node->next)
    {
        ids.insert(node->value.threadId);
        const auto* worker = node->value.samples.GetFirst();
        ASSERT_NE(worker, nullptr);
        EXPECT_EQ(worker->GetCount(), static_cast<uint64_t>(kFrames));
        // Odd comes last, as it is first seen in the second frame, after Items was added in the
        // first.
        EXPECT_EQ(node->value.samples.GetCount(), 4); // Worker, Even, Items, Odd
        int64_t children = 0;
        for (auto* e = worker->orderNext; e; e = e->orderNext)
        {
            EXPECT_EQ(e->parent, worker);
            if (e->isStat)
            {
                EXPECT_EQ(e->GetCount(), static_cast<uint64_t>(kFrames));
                // The values 0 to 299 add up to 300 * 299 / 2 = 44850.
                EXPECT_EQ(e->GetTotal(), kFrames * (kFrames - 1) / 2);
                EXPECT_EQ(e->GetLongest(), kFrames - 1);
                EXPECT_EQ(e->GetShortest(), 0);
            }
            else
            {
                EXPECT_EQ(e->GetCount(), static_cast<uint64_t>(kFrames / 2));
                children += e->GetTotal();
            }
        }
        // Exact even with threads interleaving, because EndSample adds one measured value both to
        // the child and to its parent.
        EXPECT_EQ(worker->GetChildTotal(), children);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));

    // Resets and snapshots racing with recording threads.
    std::thread racer(
        [&]
        {
            for (int i = 0; i < 200; ++i)
            {
                TarnUtil::ProfilerScope scope("Racer");
            }
        });
    for (int i = 0; i < 50; ++i)
    {
        profiler->Reset();
        // No figures are checked here, since they depend on how the threads interleave.
        Report(*profiler);
    }
    // The racer uses the installed profiler, so it must finish before TearDown destroys it.
    racer.join();
}

} // namespace
} // namespace TarnGems
