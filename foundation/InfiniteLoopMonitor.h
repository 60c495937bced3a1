#pragma once

#include "foundation/Clock.h"
#include "foundation/String.h"
#include "foundation/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace TarnGems
{

// A watchdog thread for a main loop that must keep turning. The loop calls GiveTime once per frame; when
// no heartbeat arrives for longer than the time-out, the monitor crashes the process so that the crash
// handler records the hung state. Creating the trigger file asks for the same crash; the file is deleted
// first, so that the next run does not crash again.
class InfiniteLoopMonitor : public TarnUtil::Thread
{
public:
    using CrashAction = std::function<void()>;

    // timeoutMs 0 or less switches the hang check off, an empty trigger path the file check. The clock
    // and the crash action are replaceable for tests.
    InfiniteLoopMonitor(int timeoutMs, const char* triggerFilePath, int pollMs,
                        TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds,
                        CrashAction crash = nullptr);

    // The heartbeat: records the clock's time, which the monitor thread reads at its next poll. May be
    // called from any thread. The crash therefore comes once the time-out has passed since the last
    // heartbeat itself, at the latest one poll period later.
    void GiveTime();

    // One round of checks, as the thread makes it every poll period: true when it called the crash
    // action. The thread's first round comes one poll period after it starts, by the monitor's clock, so
    // that a trigger file left from before the start crashes only once the crash handler is in place.
    bool Poll();

    // The trigger file name for a product: "<name>.crash.txt" in the working directory. Path separators
    // in the name become '_', so that the name cannot point the file (which is deleted) elsewhere.
    static void FormatTriggerFileName(const char* productName, TarnUtil::IString<char>& out);

    int GetTimeoutMs() const { return m_timeoutMs; }
    int GetPollMs() const { return m_pollMs; }
    const char* GetTriggerFilePath() const { return m_triggerFile.c_str(); }

protected:
    void Run() override;
    // Waits up to waitMs before the thread reads the clock again; a stop request may cut it short.
    virtual void WaitBetweenPolls(int waitMs);

private:
    void Crash();

    int m_timeoutMs;
    std::atomic<int64_t> m_lastHeartbeatMs; // written by the heartbeat's thread, read by the monitor's
    TarnUtil::IString<char> m_triggerFile;
    bool m_checkFile;
    int m_pollMs;
    TarnUtil::MillisecondClock m_clock;
    CrashAction m_crash;
};

} // namespace TarnGems
