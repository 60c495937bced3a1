#pragma once

#include "foundation/StringHash.h"

#include <atomic>
#include <cstdint>

namespace TarnUtil
{

// Receives the named scopes of every thread while it is installed in GlobalProfiler.
class ProfilerHandler
{
public:
    virtual ~ProfilerHandler() = default;
    virtual void BeginSample(const char* name, int nameHash, bool isStat) = 0;
    virtual void EndSample() = 0;
    virtual void AddStat(const char* name, int nameHash, int64_t value) = 0;
};

// The installed profiler, null while profiling is off. A handler stays alive while it is installed and
// until every scope that began on it has ended.
inline std::atomic<ProfilerHandler*> GlobalProfiler{nullptr};

// Times its lifetime as a sample of the installed profiler; does nothing when none is installed. The
// sample ends on the profiler it began on, and only while that one is still installed.
class ProfilerScope
{
public:
    explicit ProfilerScope(const char* name) : ProfilerScope(name, HashString(name)) {}
    // For names whose hash was worked out once.
    ProfilerScope(const char* name, int nameHash) : m_handler(GlobalProfiler.load(std::memory_order_acquire))
    {
        if (m_handler)
        {
            m_handler->BeginSample(name, nameHash, false);
        }
    }
    ~ProfilerScope()
    {
        if (m_handler && GlobalProfiler.load(std::memory_order_acquire) == m_handler)
        {
            m_handler->EndSample();
        }
    }

    ProfilerScope(const ProfilerScope&) = delete;
    ProfilerScope& operator=(const ProfilerScope&) = delete;

    bool HasBegun() const { return m_handler != nullptr; }

private:
    ProfilerHandler* m_handler;
};

// Ends the current sample on the installed profiler, if any.
inline void EndProfilerSample()
{
    if (ProfilerHandler* handler = GlobalProfiler.load(std::memory_order_acquire))
    {
        handler->EndSample();
    }
}

} // namespace TarnUtil
