/*
 * Pins both generators to known sequences and checks the bounds under concurrent use.
 */
#include "foundation/Random.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

// Sequences computed independently (Python) from the seeds 12345 / 12345.
TEST(RandomTest, SequencesFromFixedSeed)
{
    TarnUtil::SeedRandom(12345u, 12345u);
    // The first step turns 12345 into 1203309814, whose high half is 18361; 6 * 18361 = 110166,
    // shifted right by 16, is 1.
    EXPECT_EQ(TarnUtil::Random(6), 1u);
    EXPECT_EQ(TarnUtil::Random(100000), 61455u); // above 0xFFFF: state modulo n
    EXPECT_EQ(TarnUtil::Random(0), 0u);          // still advances the state
    EXPECT_EQ(TarnUtil::Random(0xFFFF), 44692u); // scaled by the high half
    EXPECT_EQ(TarnUtil::Random(0x10000), 28450u);
    // The five calls above leave the 64-bit state at its seed.
    EXPECT_EQ(TarnUtil::Random64(), 0xF178AAC60C8BCB82ull);
    EXPECT_EQ(TarnUtil::Random64(), 0x4C8F7994AE7672A7ull);
    EXPECT_EQ(TarnUtil::Random64(), 0x839BCBD172B71238ull);
}

TEST(RandomTest, StaysBelowBoundAcrossThreads)
{
    bool ok[4] = {true, true, true, true};
    std::thread threads[4];
    for (int t = 0; t < 4; ++t)
    {
        threads[t] = std::thread(
            [&ok, t]
            {
                for (int i = 0; i < 5000; ++i)
                {
                    // Each thread writes only its own element, and the results are read after the
                    // joins, so the array needs no lock.
                    ok[t] = ok[t] && TarnUtil::Random(6) < 6 && TarnUtil::Random(100000) < 100000 &&
                            TarnUtil::Random(0) == 0;
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    for (bool result : ok)
    {
        EXPECT_TRUE(result);
    }
}

} // namespace
