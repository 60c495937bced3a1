/*
 * Runs the main body and its kill timer in child processes, because an expired timer takes its
 * whole process with it, and checks the command-line joining in the test process itself. The main
 * body gets fake components and a stop request that is always set, so that the teardown is what
 * decides the outcome. The child's exit code carries the result back to the parent, with separate
 * codes for failed checks.
 */
#include "launcher/program/KestrixMain.h"

#include "launcher/client/ClientFakes.h"
#include "launcher/program/ProcessKillTimer.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// A factory whose configured logging service never finishes its flush.
class BlockingFactory : public FakeFactory
{
public:
    explicit BlockingFactory(Journal& journal) : FakeFactory(journal, false), m_journal(journal)
    {
        config = true;
    }
    std::unique_ptr<LoggingServiceInterface> CreateLoggingService(const LoggingServiceSetup& setup) override
    {
        auto service = std::make_unique<FakeLogging>(m_journal, setup.logDirectory);
        service->onFlush = []
        {
            // pause returns after each handled signal, so without the loop a signal would let the
            // flush finish.
            for (;;)
            {
                pause();
            }
        };
        return service;
    }

private:
    Journal& m_journal;
};

// Runs the main body in a death-test child, which a stop request ends after Run has begun, and ends the
// child with its result (7 when the byte pool was not released).
[[noreturn]] void RunMainBody(bool blockTeardown, int killTimerMs)
{
    Journal journal;
    FakeClock clock;
    FakeFactory factory(journal);
    BlockingFactory blocking(journal);
    bool poolReleased = false;
    MainEnvironment env;
    env.factory = blockTeardown ? static_cast<ClientComponentFactory*>(&blocking) : &factory;
    env.clock = &clock;
    env.stopRequested = [] { return true; };
    env.killTimerMs = killTimerMs;
    env.releaseBytePool = [&] { poolReleased = true; };
    int code = KestrixMainBody(env);
    // _exit leaves the child without running destructors or exit handlers, so nothing can change
    // the code after this point.
    _exit(poolReleased ? code : 7);
}

class KestrixMainTest : public ::testing::Test
{
protected:
    // The threadsafe style starts the test binary anew for the child instead of only forking it,
    // which matters for code that starts threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KestrixMainTest, NormalRunExitsWithZeroAndReleasesTheBytePool)
{
    EXPECT_EXIT(RunMainBody(false, 3000), ::testing::ExitedWithCode(0), "");
}

TEST_F(KestrixMainTest, OverrunningTeardownIsEndedByTheKillTimerWithOne)
{
    EXPECT_EXIT(RunMainBody(true, 200), ::testing::ExitedWithCode(1), "ProcessKillTimer - Timer expired");
}

TEST_F(KestrixMainTest, ArmedKillTimerEndsTheProcess)
{
    EXPECT_EXIT(
        {
            QlUtils::System::ProcessKillTimer timer("KestrixMain_CleanupTimer");
            if (!timer.CreateTimer(50) || timer.CreateTimer(50))
            {
                // Reached when the first arming fails or the second one succeeds; 3 keeps both
                // apart from the timer's own 1.
                _exit(3);
            }
            for (;;)
            {
                pause();
            }
        },
        ::testing::ExitedWithCode(1), "killing process");
}

TEST(CommandLineFromArgumentsTest, JoinsArgumentsWithoutTheProgramPath)
{
    // The first element is the program path, so a lone path gives an empty text. A value that
    // already has quotes does not get a second pair.
    struct Case
    {
        std::vector<const char*> argv;
        const char* expected;
    } cases[] = {
        {{"/bin/Kestrix"}, ""},
        {{"/bin/Kestrix", "a=1"}, "a=1"},
        {{"/bin/Kestrix", "a=1", "Display:WindowWidth=1200"}, "a=1 Display:WindowWidth=1200"},
        {{"/bin/Kestrix", "WorkingDirectory=/tmp/my demo"}, "WorkingDirectory=\"/tmp/my demo\""},
        {{"/bin/Kestrix", "url=\"x y\""}, "url=\"x y\""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CommandLineFromArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
    }
}

} // namespace
