#include "foundation/RateTracker.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace TarnGems
{
namespace
{

int64_t g_now = 0;

int64_t FakeClock()
{
    return g_now;
}

// 2^32 + 4: a multiple of 10, so with a 1280 ms window (10 ms slots) offsets map to slots exactly.
constexpr int64_t kBase = 4294967300LL;
// With a 128 ms window a slot is 1 ms and the slot number is the time's low 31 bits: it wraps to 0 here.
constexpr int64_t kWrap = 6442450944LL;

struct Case
{
    const char* name;
    int windowMs;
    int64_t base;
    std::vector<std::pair<int64_t, int>> samples; // (ms after base, value)
    int64_t queryAt;                              // ms after base
    int64_t countPer1000;
    int64_t valuePer1000;
    int average;
};

TEST(RateTrackerTest, WindowsOnAFakeClock)
{
    const std::vector<Case> cases = {
        {"three samples in one window", 1000, kBase, {{0, 10}, {1, 20}, {2, 30}}, 5, 3, 60, 20},
        {"no samples", 1000, kBase, {}, 0, 0, 0, 0},
        {"idle for more than a window", 1000, kBase, {{0, 10}, {1, 20}}, 1010, 0, 0, 0},
        // 10 ms slots: a sample counts until the window has moved 128 slots past its slot.
        {"kept 127 slots later", 1280, kBase, {{0, 8}}, 1279, 0, 6, 8},
        {"kept 127 slots later, per window", 1280, kBase, {{5, 64}}, 1279, 0, 50, 64},
        {"dropped 128 slots later", 1280, kBase, {{9, 64}}, 1280, 0, 0, 0},
        // Slot 126 clears slots 1..126 only; then 127 and 128 are entered (drops slot 0's 100); a pause of
        // 3 more slots enters 129..131 and drops slot 3's sample, keeping slot 126's.
        {"window slides past the oldest slot",
         1280,
         kBase,
         {{0, 100}, {30, 1280}, {1260, 2560}},
         1280,
         1,
         3000,
         1920},
        {"later slots drop only their own samples",
         1280,
         kBase,
         {{0, 100}, {30, 1280}, {1260, 2560}},
         1310,
         0,
         2000,
         2560},
        {"same slot twice", 1280, kBase, {{0, 1280}, {9, 1280}}, 9, 1, 2000, 1280},
        // Slot numbers wrap from 0x7FFFFFFF to 0 without losing or keeping samples wrongly.
        {"across the slot wrap, kept", 128, kWrap - 1, {{0, 128}}, 5, 7, 1000, 128},
        {"across the slot wrap, dropped", 128, kWrap - 1, {{0, 128}}, 201, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_now = c.base;
        TRateTracker<128> tracker(FakeClock);
        tracker.Reset(c.windowMs);
        for (const auto& [at, value] : c.samples)
        {
            g_now = c.base + at;
            tracker.AddSample(value);
        }
        g_now = c.base + c.queryAt;
        EXPECT_EQ(tracker.GetCountRate(1000), c.countPer1000);
        EXPECT_EQ(tracker.GetValueRate(1000), c.valuePer1000);
        EXPECT_EQ(tracker.GetAverage(), c.average);
        EXPECT_EQ(tracker.GetWindowMs(), c.windowMs);
    }
}

TEST(RateTrackerTest, RatesScaleToThePeriodAsked)
{
    g_now = kBase;
    TRateTracker<128> tracker(FakeClock);
    tracker.Reset(5000);
    for (int i = 0; i < 50; ++i)
    {
        tracker.AddSample(1000);
    }
    EXPECT_EQ(tracker.GetCountRate(1000), 10);    // 50 in 5 s
    EXPECT_EQ(tracker.GetValueRate(1000), 10000); // 50000 in 5 s
    EXPECT_EQ(tracker.GetValueRate(5000), 50000);
    EXPECT_EQ(tracker.GetCountRate(1), 0); // integer division
}

TEST(RateTrackerTest, ResetForgetsSamplesAndRefusesAnEmptyWindow)
{
    g_now = kBase;
    TRateTracker<128> tracker(FakeClock);
    EXPECT_EQ(tracker.GetWindowMs(), 1000);
    tracker.AddSample(5);
    tracker.Reset(2000);
    EXPECT_EQ(tracker.GetCountRate(1000), 0);
    tracker.AddSample(5);
    EXPECT_EQ(tracker.GetAverage(), 5);
    tracker.Reset(0);
    EXPECT_EQ(tracker.GetWindowMs(), 1);
    tracker.AddSample(5);
    EXPECT_EQ(tracker.GetCountRate(1), 1);
}

} // namespace
} // namespace TarnGems
