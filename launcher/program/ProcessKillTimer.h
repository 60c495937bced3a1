#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace QlUtils
{
namespace System
{

// Guards a teardown: once armed, a thread of its own ends the process with exit code 1 when the delay
// passes on the monotonic clock before the process has ended by itself. It ends the process with _exit,
// so no static destructor or exit handler runs while the main thread may still be tearing down.
class ProcessKillTimer
{
public:
    explicit ProcessKillTimer(const char* name);
    // Disarms a timer that has not fired yet.
    ~ProcessKillTimer();

    ProcessKillTimer(const ProcessKillTimer&) = delete;
    ProcessKillTimer& operator=(const ProcessKillTimer&) = delete;

    // Arms the timer once; false when it is already armed or its thread could not be started.
    bool CreateTimer(int milliseconds);
    const std::string& GetName() const { return m_name; }

private:
    struct State
    {
        std::atomic<bool> cancelled{false};
    };

    std::string m_name;
    std::shared_ptr<State> m_state;
};

} // namespace System
} // namespace QlUtils
