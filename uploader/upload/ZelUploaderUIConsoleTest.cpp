/*
 * Compares the console lines exactly, with a clock that moves only when a test advances it, so the
 * printed rates are the same on every run. Standard output is captured before the first call and
 * compared once at the end.
 */
#include "uploader/upload/ZelUploaderUIConsole.h"

#include "uploader/platform/Clock.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

class UploaderUIConsoleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda captures nothing; it gets the fixture back through context.
        m_clock.ticks = [](void* self) { return static_cast<UploaderUIConsoleTest*>(self)->m_ticks; };
        m_clock.context = this;
        zel::Platform::SetTestClock(&m_clock);
    }
    // The installed clock is a member of the fixture, so it has to be removed before the fixture
    // is destroyed.
    void TearDown() override { zel::Platform::SetTestClock(nullptr); }

    void AdvanceMilliseconds(int64_t milliseconds)
    {
        m_ticks += milliseconds * zel::Platform::GetTicksPerSecond() / 1000;
    }

    // Starts above zero because the console takes a tick count of 0 as no earlier report.
    int64_t m_ticks = 1000000000;
    ZelUploaderUIConsole m_ui;

private:
    zel::Platform::TestClock m_clock;
};

TEST_F(UploaderUIConsoleTest, ProgressShowsTheTotalsUnitAndTheRateSinceTheLastReport)
{
    testing::internal::CaptureStdout();
    m_ui.Uploading("Kestrix.dmp");
    AdvanceMilliseconds(500);
    m_ui.Progress(524288, 1500000); // 512 KiB in half a second; then 975712 bytes in one second
    AdvanceMilliseconds(1000);
    // 975712 / 1024 = 952.84, which is below 1024, so the rate stays in KB. Here done equals
    // total, which clears the last report.
    m_ui.Progress(1500000, 1500000);
    m_ui.Progress(400, 800); // no earlier report: the rate is 0 KB/s
    // The clock has not moved since the previous report, so the rate is 0 and its unit is chosen
    // as B, not the KB used when there is no report.
    m_ui.Progress(800, 800);
    EXPECT_EQ("Uploading file Kestrix.dmp\n"
              "  Uploaded 0.50MB/1.43MB (1.00MB/s)\n"
              "  Uploaded 1.43MB/1.43MB (952.84KB/s)\n"
              "  Uploaded 400.00B/800.00B (0.00KB/s)\n"
              "  Uploaded 800.00B/800.00B (0.00B/s)\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(UploaderUIConsoleTest, ReportsLines)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m_ui.Prompt("Quillon"));
    m_ui.Connecting("127.0.0.1:4443 (secure connection)");
    m_ui.UploadComplete("x.dmp");
    m_ui.Error("Unable to stat file");
    m_ui.Success();
    EXPECT_FALSE(m_ui.CallstackStatus(1, true, "queued"));
    m_ui.Finish();
    EXPECT_EQ("Connecting to 127.0.0.1:4443 (secure connection)\n"
              "  Upload complete.\n"
              "Unable to upload crash report: Unable to stat file\n"
              "Crash report succesfully uploaded.\n",
              testing::internal::GetCapturedStdout());
}

} // namespace
