#pragma once

#include "foundation/String.h"

#include <memory>

namespace Kobj
{
class NamedEvent;
}

// A named manual-reset event through which another process (a game, the updater program) signals the
// launcher. Its name is "Global\" and the kernel-object name of the short name on a path, so the other
// process builds the same name from the same user identifier and path. The launcher only reads the state;
// the other process sets it.
class ProcessSyncEvent
{
public:
    ProcessSyncEvent();
    ~ProcessSyncEvent();

    ProcessSyncEvent(const ProcessSyncEvent&) = delete;
    ProcessSyncEvent& operator=(const ProcessSyncEvent&) = delete;

    // Creates or opens the event; one that another process holds open keeps its state, a new one starts
    // with initiallySet. A second call replaces the event of the first.
    bool Create(const char* name, const char* path, bool initiallySet);
    // True when the event exists and is set.
    bool IsSet() const;

    const char* GetName() const { return m_name.c_str(); }

private:
    TarnUtil::StringFixed<64> m_name;
    std::unique_ptr<Kobj::NamedEvent> m_event;
};
