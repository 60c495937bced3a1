#include "launcher/program/ProcessKillTimer.h"

#include "foundation/Log.h"
#include "platform/minidump/SignalStack.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

namespace QlUtils
{
namespace System
{

ProcessKillTimer::ProcessKillTimer(const char* name) : m_name(name ? name : "") {}

ProcessKillTimer::~ProcessKillTimer()
{
    if (m_state)
    {
        TarnUtil::LogInfo(nullptr, "ProcessKillTimer %s destroyed.", m_name.c_str());
        m_state->cancelled.store(true);
    }
}

bool ProcessKillTimer::CreateTimer(int milliseconds)
{
    if (m_state)
    {
        return false;
    }
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    int64_t nanoseconds = due.tv_nsec + static_cast<int64_t>(milliseconds > 0 ? milliseconds : 0) * 1000000;
    due.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    due.tv_nsec = static_cast<long>(nanoseconds % 1000000000);

    auto state = std::make_shared<State>();
    // The system shows the first 15 bytes of a thread's name.
    const std::string threadName = m_name.substr(0, 15);
    try
    {
        // The thread owns a share of the state, so a destroyed timer object leaves it nothing dangling.
        std::thread(
            [state, due, threadName]()
            {
                Minidump::ScopedSignalStack signalStack; // an overflow here is reported too
                pthread_setname_np(pthread_self(), threadName.c_str());
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR)
                {
                }
                if (state->cancelled.load())
                {
                    return;
                }
                // The log service may be half torn down by now: the message goes straight to the error
                // stream.
                static const char message[] = "ProcessKillTimer - Timer expired, killing process.\n";
                ssize_t written = write(STDERR_FILENO, message, sizeof(message) - 1);
                (void)written;
                _exit(1);
            })
            .detach();
    }
    catch (const std::system_error& error)
    {
        TarnUtil::LogError(nullptr, "ProcessKillTimer::CreateTimer - Failed to create, name=%s, error=%s",
                           m_name.c_str(), error.what());
        return false;
    }
    m_state = state;
    return true;
}

} // namespace System
} // namespace QlUtils
