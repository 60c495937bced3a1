/*
 * Lets a test read the full effect of a script call as an ordered list of texts. The three fakes
 * keep a reference to one vector owned by the test and append to it, so the order across host,
 * plug-in and view is preserved. Public fields hold the answers the fakes give, and a test may
 * change them between calls. The vector must outlive the fakes, and FakeHost is the process-wide
 * host for as long as it lives.
 */
#pragma once

// Fakes for the tests of the pages' script objects: a host, a plug-in browser object and a view that record
// what they are asked, as lines of one journal.

#include "launcher/interfaces/PatcherPlugin.h"
#include "webui/ExternalCommandInterface.h"
#include "webui/ScriptObjectHost.h"

#include <map>
#include <string>
#include <vector>

namespace ScriptObjectTest
{

// Writes arguments with a mark of their type, so that a test also notices a wrong kind: text "a",
// a 64-bit 5 and a 32-bit 7 give "a|5u64|7u".
inline std::string Join(const std::vector<TelemetryValue>& args)
{
    std::string out;
    for (const TelemetryValue& v : args)
    {
        out += out.empty() ? "" : "|";
        switch (v.kind)
        {
        case TelemetryValue::Kind::Text:
            out += v.text;
            break;
        case TelemetryValue::Kind::UInt64:
            out += std::to_string(v.unsignedNumber) + "u64";
            break;
        case TelemetryValue::Kind::UInt32:
            out += std::to_string(v.number) + "u";
            break;
        default:
            // The remaining kinds are written without a suffix and keep their sign, as in -2.
            out += std::to_string(v.number);
        }
    }
    return out;
}

class FakeHost : public ScriptObjectHost
{
public:
    // Construction installs the host, and the destructor clears the slot whoever holds it. With
    // two hosts alive, the end of either one would leave none installed, so a test should have one
    // at a time.
    explicit FakeHost(std::vector<std::string>& journal) : m_journal(journal) { ScriptObjectHost::Set(this); }
    ~FakeHost() override { ScriptObjectHost::Set(nullptr); }

    bool GetSwitch(const char* section, const char* key) const override
    {
        // Section and key are joined with a colon, so tests write "Settings:SetLoc". An entry that
        // is not in the map counts as off.
        auto found = switches.find(std::string(section) + ":" + key);
        return found != switches.end() && found->second;
    }
    std::string GetPatcherJavascriptObjectName() const override { return patcherObjectName; }
    void OnViewReady(const char* viewName) override { Add(std::string("OnViewReady(") + viewName + ")"); }
    std::string GetViewErrorText(const char* viewName) const override
    {
        auto found = viewErrors.find(viewName);
        return found == viewErrors.end() ? std::string() : found->second;
    }
    void SetWebSessionId(const char* id) override { Add(std::string("SetWebSessionId(") + id + ")"); }
    void ClearCookies() override { Add("ClearCookies"); }
    void ClearCache() override { Add("ClearCache"); }
    std::string GetLauncherVersion() const override { return "5.2.5.22"; }
    std::string GetLauncherBuildTime() const override { return "Jan 10 2013 15:14:06"; }
    std::string GetUserId() const override { return "user-id"; }
    std::string GetSystemFingerprint() const override { return "system-fp"; }
    uint64_t GetSessionId() const override { return sessionId; }
    // The two answers differ so that a test can tell from the bound value which flag the caller
    // passed.
    std::string GetPatcherVersion(bool allowFile) const override { return allowFile ? "7" : "0"; }
    PatcherBrowser* GetPatcherBrowser() const override { return plugin; }
    void SetGameInstallDirectory(const char* path) override
    {
        Add(std::string("SetGameInstallDirectory(") + path + ")");
    }
    void SendEvent(int eventId, const std::vector<TelemetryValue>& args) override
    {
        Add("event " + std::to_string(eventId) + "(" + Join(args) + ")");
    }
    void SetViewportSize(int width, int height) override
    {
        Add("SetViewportSize(" + std::to_string(width) + "," + std::to_string(height) + ")");
    }
    void SetViewportTitle(const char* title) override { Add(std::string("SetViewportTitle(") + title + ")"); }
    void CloseViewport() override { Add("CloseViewport"); }
    void MinimizeViewport() override { Add("MinimizeViewport"); }
    void MaximizeViewport() override { Add("MaximizeViewport"); }
    void StartViewportDrag() override { Add("StartViewportDrag"); }
    void StopViewportDrag() override { Add("StopViewportDrag"); }
    void SetViewportDragMode(int mode, int height) override
    {
        Add("SetViewportDragMode(" + std::to_string(mode) + "," + std::to_string(height) + ")");
    }
    void ForceCrash() override { Add("ForceCrash"); }

    // Keyed as "section:key".
    std::map<std::string, bool> switches;
    // Keyed by view name; a view without an entry has no error text.
    std::map<std::string, std::string> viewErrors;
    std::string patcherObjectName;
    uint64_t sessionId = 0;
    // Not owned. Null stands for an application that has not created the patcher object.
    PatcherBrowser* plugin = nullptr;

private:
    void Add(const std::string& line) const { m_journal.push_back(line); }
    std::vector<std::string>& m_journal;
};

// Plays the browser patcher object. Initialize, SetParameter, Run, OpenStream and Query are
// recorded; the handler, Tick and Reserved leave no line, so calls to them cannot be seen in a
// test.
class FakePlugin : public PatcherBrowser
{
public:
    explicit FakePlugin(std::vector<std::string>& journal) : m_journal(journal) {}
    ~FakePlugin() override = default;

    bool Initialize() override
    {
        m_journal.push_back("plugin.Initialize");
        return initializeResult;
    }
    void SetHandler(PatcherBrowserHandler*) override {}
    void Tick() override {}
    void Reserved() override {}
    void SetParameter(const char* name, const char* value) override
    {
        m_journal.push_back(std::string("plugin.SetParameter(") + name + "," + value + ")");
    }
    void Run() override { m_journal.push_back("plugin.Run"); }
    bool OpenStream(const char* url) override
    {
        m_journal.push_back(std::string("plugin.OpenStream(") + url + ")");
        return openStreamResult;
    }
    // Answers from the table; an answer of "<fill>" writes the whole buffer without a terminator.
    void Query(const char* request, char* buffer, int size) override
    {
        m_journal.push_back(std::string("plugin.Query(") + request + ")");
        // Looks the request up with count first, because indexing alone would add an empty entry
        // for each unknown request.
        std::string answer = answers.count(request) ? answers[request] : "";
        if (answer == "<fill>")
        {
            // Writes all size bytes, so a caller that reads the result as a C string has to end
            // the buffer itself.
            std::fill(buffer, buffer + size, 'z');
            return;
        }
        // Copies at most size - 1 characters and ends the text right after them. With a size of 4,
        // "Linux" becomes "Lin" and the terminator goes to index 3. The size must be at least 1,
        // as 0 - 1 would wrap to a huge length.
        answer.copy(buffer, static_cast<size_t>(size) - 1);
        buffer[std::min(answer.size(), static_cast<size_t>(size) - 1)] = '\0';
    }

    std::map<std::string, std::string> answers;
    // What Initialize and OpenStream answer; the call is recorded either way.
    bool initializeResult = true;
    bool openStreamResult = true;

private:
    std::vector<std::string>& m_journal;
};

// Records property changes and scripts only. Each line starts with the view's name, so that a test
// with two views can tell which of them was addressed.
class FakeView : public ExternalCommandInterface
{
public:
    FakeView(const char* name, std::vector<std::string>& journal) : m_name(name), m_journal(journal) {}
    const char* GetViewName() const override { return m_name.c_str(); }
    void RegisterViewCommand(const char*) override {}
    void RegisterViewCommand(const char*, const char*) override {}
    void CallExternalObjectMethod(const char*, const char*, const ScriptArgumentList&) override {}
    void SetExternalObjectProperty(const char* object, const char* property, const char* value) override
    {
        m_journal.push_back(m_name + ".property " + object + "." + property + "=" + value);
    }
    // Leaves the output string as it was.
    void GetExternalObjectProperty(const char*, const char*, TarnUtil::IString<char>&) override {}
    void ExecuteScript(const char* text) override { m_journal.push_back(m_name + ".script " + text); }

private:
    std::string m_name;
    std::vector<std::string>& m_journal;
};

} // namespace ScriptObjectTest
