/*
 * Prints the course of an upload as lines on standard output and flushes after each one, so a
 * reader on a pipe sees it at once. Uploading starts a measurement that Progress continues: both
 * store a tick count and a byte count, and the next rate covers only what was sent after them. A
 * report whose done has reached total ends the measurement, so Uploading must come before the next
 * file if its first rate is to be measured.
 */
#include "uploader/upload/ZelUploaderUIConsole.h"
#include "uploader/ui/ZelUploaderText.h"

#include "uploader/platform/Clock.h"

#include <cstdio>

namespace
{

// The largest of B, KB, MB and GB that the value reaches at least once.
void ChooseUnit(double value, double* divisor, const char** unit)
{
    static const char* const kUnits[] = {"B", "KB", "MB", "GB"};
    *divisor = 1.0;
    *unit = kUnits[0];
    // 1500000 reaches 1024 and 1048576 but not the step after, so it becomes 1.43 MB. Values under
    // 1024, zero included, stay in B, and GB is the last unit however large the value.
    for (int i = 1; i <= 3 && value / (*divisor * 1024.0) >= 1.0; ++i)
    {
        *divisor *= 1024.0;
        *unit = kUnits[i];
    }
}

} // namespace

bool ZelUploaderUIConsole::Prompt(const char*)
{
    return true;
}

void ZelUploaderUIConsole::Connecting(const char* server)
{
    std::printf("Connecting to %s\n", zelUploaderConsoleText(server ? server : "").c_str());
    std::fflush(stdout);
}

void ZelUploaderUIConsole::Uploading(const char* fileName)
{
    m_lastTicks = zel::Platform::GetTicks();
    m_lastDone = 0;
    std::printf("Uploading file %s\n", zelUploaderConsoleText(fileName ? fileName : "").c_str());
    std::fflush(stdout);
}

void ZelUploaderUIConsole::UploadComplete(const char*)
{
    std::printf("  Upload complete.\n");
    std::fflush(stdout);
}

void ZelUploaderUIConsole::Progress(uint32_t done, uint32_t total)
{
    double totalDivisor;
    const char* totalUnit;
    // The unit of the total serves for done as well, so the two figures compare directly.
    ChooseUnit(static_cast<double>(total), &totalDivisor, &totalUnit);

    const int64_t now = zel::Platform::GetTicks();
    double rate = 0.0;
    double rateDivisor = 1024.0;
    const char* rateUnit = "KB";
    // Without an earlier report there is no time span to divide by, and the line shows 0.00KB/s.
    if (m_lastTicks != 0)
    {
        const int64_t perMillisecond = zel::Platform::GetTicksPerSecond() / 1000;
        const int64_t elapsed = now - m_lastTicks;
        // Rounds up, so a fraction of a millisecond counts as one; a clock that stood still gives
        // 0 and skips the division.
        const int64_t elapsedMs = elapsed <= 0 ? 0 : (elapsed + perMillisecond - 1) / perMillisecond;
        if (elapsedMs > 0)
        {
            const double sent = static_cast<double>(done) - static_cast<double>(m_lastDone);
            rate = static_cast<double>(static_cast<int64_t>(sent / (static_cast<double>(elapsedMs) * 0.001)));
        }
        ChooseUnit(rate, &rateDivisor, &rateUnit);
    }
    std::printf("  Uploaded %.2f%s/%.2f%s (%.2f%s/s)\n", done / totalDivisor, totalUnit, total / totalDivisor,
                totalUnit, rate / rateDivisor, rateUnit);
    std::fflush(stdout);
    if (done < total)
    {
        m_lastTicks = now;
        m_lastDone = done;
    }
    else
    {
        m_lastTicks = 0;
        m_lastDone = 0;
    }
}

void ZelUploaderUIConsole::Success()
{
    std::printf("Crash report succesfully uploaded.\n");
    std::fflush(stdout);
}

void ZelUploaderUIConsole::Error(const char* text)
{
    std::printf("Unable to upload crash report: %s\n", zelUploaderConsoleText(text ? text : "").c_str());
    std::fflush(stdout);
}

bool ZelUploaderUIConsole::CallstackStatus(int, bool, const char*)
{
    return false;
}

void ZelUploaderUIConsole::Finish() {}
