/*
 * Starts a client on fakes and checks that the telemetry readers pass on its identity, settings,
 * times and launch count. The fake clock is moved by hand between reads, which makes the elapsed
 * time exact.
 */
#include "launcher/components/TelemetryComponent.h"

#include "launcher/client/ClientFakes.h"
#include "launcher/client/KestrixClient.h"

#include <gtest/gtest.h>

namespace
{

TEST(TelemetryComponentTest, CommonAndSessionValuesComeFromTheApplication)
{
    Journal journal;
    FakeClock clock;
    FakeFactory factory{journal};
    factory.values = {
        {"[Settings]GameCode", "game"}, {"[Settings]Environment", "live"}, {"[Settings]Locale", "en_US"}};
    // Initialize counts the present start on top of the stored ones, so the session values below
    // report 5.
    factory.storedLaunchCount = 4;
    ClientEnvironment env;
    env.factory = &factory;
    env.clock = &clock;
    env.programPath = "/opt/kestrix/Kestrix";
    KestrixClient client(env);
    ASSERT_TRUE(client.Initialize("Logging:Password=hunter2 a=1"));

    clock.monotonicMs += 1500;
    // The clock moved 1500 ms after Initialize, so that is the elapsed time expected; the second
    // argument must come back untouched as nowSeconds.
    TelemetryCommonValues common = ReadTelemetryCommonValues(client, 1700000123);
    EXPECT_EQ(common.userId, client.GetUserId());
    EXPECT_EQ(common.systemFingerprint, client.GetSystemFingerprint());
    EXPECT_EQ(common.sessionId, client.GetSessionId());
    EXPECT_EQ(common.launcherVersion, "5.2.5.22");
    EXPECT_EQ(common.elapsedMs, 1500);
    EXPECT_EQ(common.gameCode, "game");
    EXPECT_EQ(common.gameEnvironment, "live");
    EXPECT_EQ(common.nowSeconds, 1700000123);

    // After 25 days the elapsed milliseconds stay at the largest signed 32-bit value.
    clock.monotonicMs += int64_t(25) * 24 * 3600 * 1000;
    // 25 days are 2,160,000,000 ms, above the limit of 2,147,483,647, so without the cap a 32-bit
    // value would wrap to a negative one.
    EXPECT_EQ(ReadTelemetryCommonValues(client, 0).elapsedMs, 2147483647);

    TelemetrySessionValues session;
    ReadTelemetrySessionValues(client, session);
    EXPECT_EQ(session.commandLine, "Logging:Password=hunter2 a=1") << "hidden when the row is formed";
    EXPECT_EQ(session.launchCount, 5);
    EXPECT_EQ(session.locale, "en_US");
}

} // namespace
