// The script host of one document: a JavaScript heap with the page globals (window, document, console,
// dialogs, timers, location, navigator) and the view's registered objects.
#pragma once

#include "platform/webengine/WebEngine.h"

#include <csetjmp>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace WebEngineImpl
{

// What page script asks of its view.
class ScriptClient
{
public:
    virtual ~ScriptClient() = default;
    virtual void ScriptConsole(const std::string& message, int line, const std::string& source) = 0;
    virtual void ScriptTitle(const std::string& title) = 0;
    // Shows a dialog; returns true when it was answered with OK (text: the prompt's reply).
    virtual bool ScriptDialog(int flags, const std::string& message, const std::string& defaultText,
                              std::string& text) = 0;
    virtual void ScriptNavigate(const std::string& url) = 0; // already resolved against the document
    virtual void ScriptOpen(const std::string& url) = 0;
    virtual std::string ScriptGetCookie() = 0;
    virtual void ScriptSetCookie(const std::string& text) = 0;
    virtual void ScriptCallback(const std::string& object, const std::string& method,
                                const std::vector<WebEngine::JSValue>& args) = 0;
    virtual long long ScriptNow() = 0;
};

class ScriptHost
{
public:
    // Upper bound of one document's script heap; a page that needs more kills its host.
    static constexpr size_t kMemoryLimit = 64u * 1024 * 1024;
    // Longest run of script per entry (a script, a timer, an event, a call from the program), in
    // milliseconds of the client's clock; time spent in the client's dialogs and callbacks does not count.
    // A script past it is aborted with an uncatchable RangeError, reported like any uncaught error.
    static constexpr long long kTimeLimitMs = 2000;

    ScriptHost(ScriptClient& client, const std::string& documentUrl, const std::string& title,
               const std::string& userAgent, const std::string& language);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Every call returns false once the host has died (fatal error or memory exhausted); a dead host
    // does nothing more.
    bool Run(const std::string& code, const std::string& source);
    bool CreateObject(const std::string& name);
    bool SetProperty(const std::string& object, const std::string& name, const WebEngine::JSValue& value);
    bool BindCallback(const std::string& object, const std::string& name);
    bool CallFunction(const std::string& object, const std::string& function,
                      const std::vector<WebEngine::JSValue>& args);
    // Runs an element's onclick script as a handler (this: the element, event: the click); prevented
    // tells whether it returned false or called event.preventDefault().
    bool Click(const std::string& handler, const std::string& source, const std::string& tag,
               bool& prevented);
    // "DOMContentLoaded" (document and window listeners) or "load" (window listeners and onload).
    bool FireEvent(const std::string& type);
    // Runs the timers due at now that existed when the call began; does not enter the script heap when no
    // timer is due.
    bool RunTimers(long long now);
    bool Dead() const { return m_dead; }
    void SetReadyState(const std::string& state);

    // Internal: allocation accounting and the fatal-error exit.
    void* Allocate(size_t size);
    void* Reallocate(void* ptr, size_t size);
    void Release(void* ptr);
    [[noreturn]] void Fatal(const char* message);
    // Internal: the interpreter's time-out check, and the restart of the limit after a client call.
    bool TimedOut();
    void RestartTimeLimit();
    // Internal: a timer was set that falls due at due; after a run of the timers, the earliest one left.
    void TimerDue(double due);
    void TimersLeft(double earliestDue);

    ScriptClient& Client() { return m_client; }
    const std::string& DocumentUrl() const { return m_documentUrl; }

private:
    bool Enter(const std::function<void()>& body);
    // Calls the prelude's internal function name with the values pushed by pushArgs.
    void CallInternal(const char* name, const std::function<int()>& pushArgs);

    ScriptClient& m_client;
    std::string m_documentUrl;
    void* m_context = nullptr;
    bool m_dead = false;
    bool m_fatal = false;
    bool m_exhausted = false;
    int m_depth = 0;
    size_t m_used = 0;
    long long m_deadline = 0;
    bool m_timedOut = false;
    // No timer falls due before this time of the client's clock.
    double m_nextTimerDue = std::numeric_limits<double>::infinity();
    std::jmp_buf m_jump;
};

} // namespace WebEngineImpl
