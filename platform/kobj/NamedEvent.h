#pragma once

#include <string>

namespace Kobj
{

// A manual-reset event shared by every process of this user that opens the same name. The state is one
// byte in the object's file ('1' set, '0' not set). Every open object keeps a shared flock on the file, so
// the file lives exactly as long as someone holds the event: the last holder to close removes it, and a
// file left behind by holders that died is taken as a new event. Opening and the last close are serialized
// across processes by a short lock of their own (an open-file-description lock on the same file).
//
// There is no blocking wait: a waiter polls IsSet, which reads the current state from a shared mapping of
// the file (no system call; a write by any holder is seen at once), or from the file itself where the
// mapping could not be made.
//
// A process that forks must not use, in the child, events it had opened before the fork (the child shares
// the parent's open file and its lock).
class NamedEvent
{
public:
    // Opens the event of that name, creating it with the given state when no other holder has it open; an
    // event that is already open elsewhere keeps its state.
    NamedEvent(const std::string& name, bool initiallySet);
    ~NamedEvent();

    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // False when the event could not be opened; Error and ErrorCode (an errno value, 0 when none applies)
    // then tell why, and every other call fails.
    bool IsValid() const { return m_fd >= 0; }
    const std::string& Error() const { return m_error; }
    int ErrorCode() const { return m_errorCode; }
    const std::string& Name() const { return m_name; }

    bool Set();
    bool Reset();
    // True when the event is valid and set.
    bool IsSet() const;

private:
    bool WriteState(char state);

    std::string m_name;
    std::string m_path;
    std::string m_error;
    int m_errorCode = 0;
    int m_fd = -1;
    // The state byte as the file's shared mapping shows it; null when the file is read instead.
    const volatile char* m_state = nullptr;
};

} // namespace Kobj
