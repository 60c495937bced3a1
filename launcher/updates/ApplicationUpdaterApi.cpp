/*
 * Hands application updates over to a separate updater program. Initialize works out the updater's
 * path, and the lock names, event creation and launch all build on that path.
 * RequestApplicationUpdate turns its arguments into XML, creates an event for the updater to
 * signal, and queues the result. GiveTime, called repeatedly, takes the oldest request through
 * launch and then waits for the signal, a process exit or a time-out. Complete ends a request by
 * removing it and then telling the handler. The run lock is separate from this flow and is taken
 * and released by the caller.
 */
#include "launcher/updates/ApplicationUpdaterApi.h"

#include "foundation/Array.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "foundation/ProcessObject.h"
#include "foundation/Random.h"
#include "foundation/SerializeBufferXml.h"
#include "foundation/System.h"
#include "launcher/identity/Guid.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/identity/UserFolders.h"
#include "launcher/updates/SignatureCheck.h"

#include <cstring>
#include <string>

namespace ApplicationUpdater
{

namespace
{

// Lets the public methods accept null C strings: null takes the same path as an empty text, so no
// later step needs its own null check.
const char* Text(const char* text)
{
    return text ? text : "";
}

// Passes the length along with the text. The writer keeps a reference to the characters, so the
// value must stay alive and unchanged until the writer has printed.
void AddAttribute(SerializeBufferXml& writer, const char* name, const TarnUtil::IString<char>& value)
{
    writer.AddAttribute(name, value.c_str(), value.GetLength());
}

// One token for a section or key name on the command line.
bool IsPlainName(const TarnUtil::IString<char>& name)
{
    if (name.IsEmpty())
    {
        return false;
    }
    for (const char* p = name.c_str(); *p; ++p)
    {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there,
        // count as less than a blank, and make a name with non-ASCII letters fail.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7F)
        {
            return false;
        }
    }
    return true;
}

} // namespace

// Defined here and not in the header because the request owns a ProcessObject through unique_ptr,
// and destroying that needs the complete type, which the header only forward-declares.
UpdaterRequest::UpdaterRequest() = default;
UpdaterRequest::~UpdaterRequest() = default;

// A null clock falls back to the default, so m_clock can be called without a check. Tests of
// elapsed time in GiveTime and the launch moment must both come from this one clock.
ApplicationUpdaterApi::ApplicationUpdaterApi(TarnUtil::MillisecondClock clock)
    : m_clock(clock ? clock : TarnUtil::GetTimeMilliseconds)
{
}

// Requests still queued or sent are dropped without going through Complete, which is why the
// handler hears nothing about them.
ApplicationUpdaterApi::~ApplicationUpdaterApi()
{
    ReleaseRunLock();
    m_requests.RemoveAll();
}

// Sets the path and the validate flag before calling ValidateUpdater, which reads both. A failed
// check only produces a log entry; the interface still counts as initialized, so callers cannot
// use the return value to learn whether the updater is present.
bool ApplicationUpdaterApi::Initialize(const char* requestorGuid, const char* locale, const char* folder,
                                       bool validate)
{
    TarnUtil::StringFixed<256> folderText;
    if (folder != nullptr && folder[0] != '\0')
    {
        folderText.Assign(folder);
    }
    else
    {
        GetDefaultUpdaterFolder(folderText);
    }
    // Without a folder (no user data folder to put the default in) or one with no absolute form there is
    // no updater path: requests then fail at once instead of naming a file at the file-system root.
    TarnUtil::StringFixed<256> fullFolder;
    // Cleared first so that a repeated call with an unusable folder does not keep the path of the
    // earlier one. An empty path is the mark that RequestApplicationUpdate tests.
    m_updaterPath.Assign("");
    if (folderText.IsEmpty() || !TarnUtil::GetFullPath(folderText.c_str(), fullFolder))
    {
        TarnUtil::LogError(kLogChannel, "Application updater folder unknown, folder=%s.", folderText.c_str());
    }
    else
    {
        // The folder "D:/Apps/Updater" gives "D:/Apps/Updater/Hollerin.exe". LaunchUpdater relies
        // on the '/' placed here to split the folder off again.
        m_updaterPath.Format("%s/%s", fullFolder.c_str(), kUpdaterFileName);
    }
    m_requestorGuid.Assign(Text(requestorGuid));
    m_validate = validate;
    m_locale.Assign(Text(locale));
    if (!ValidateUpdater())
    {
        TarnUtil::LogWarning(kLogChannel, "Application updater failed to validate, recovery is required.");
    }
    m_initialized = true;
    return true;
}

// Runs the cheap test first: the file must exist and not be a directory. Only when m_validate is
// set is the whole file read into memory and its signature checked over those bytes.
bool ApplicationUpdaterApi::ValidateUpdater()
{
    TarnUtil::FileInfo info;
    if (!TarnUtil::GetFileInfo(m_updaterPath.c_str(), &info) || info.directory)
    {
        TarnUtil::LogError(kLogChannel, "Application updater file not found, filepath=%s.",
                           m_updaterPath.c_str());
        return false;
    }
    if (!m_validate)
    {
        return true;
    }
    TarnUtil::Array<unsigned char> bytes;
    if (!TarnUtil::ReadBinaryFile(m_updaterPath.c_str(), bytes))
    {
        TarnUtil::LogError(kLogChannel, "Could not read application updater file, filepath=%s.",
                           m_updaterPath.c_str());
        return false;
    }
    if (!ValidateSignature(bytes.GetData(), bytes.GetCount(), nullptr))
    {
        TarnUtil::LogError(kLogChannel, "Application updater failed validation, filepath=%s.",
                           m_updaterPath.c_str());
        return false;
    }
    return true;
}

// Both names are made from a fixed tag together with the updater path, so they can only be built
// once Initialize has found a path. False means that no name could be made.
bool ApplicationUpdaterApi::MakeLockName(bool readyLock, TarnUtil::IString<char>& out) const
{
    return readyLock
               ? QlUtils::System::MakeProcessObjectName(kReadyLockTag, m_updaterPath.c_str(), out)
               : QlUtils::System::MakeProcessObjectNameForKind(QlUtils::System::ProcessObjectKindRunning,
                                                               kRunLockTag, m_updaterPath.c_str(), out);
}

// Logs a warning on each call that finds the lock taken. GiveTime uses ProbeReadyLock directly
// instead, because it runs far more often and limits its own warnings.
bool ApplicationUpdaterApi::IsReady()
{
    if (!m_initialized)
    {
        return false;
    }
    TarnUtil::StringFixed<256> name;
    if (ProbeReadyLock(name))
    {
        return true;
    }
    if (!name.IsEmpty()) // without an updater path there is no lock to name; Initialize said so
    {
        TarnUtil::LogWarning(kLogChannel, "Ready lock could not be obtained, name=%s", name.c_str());
    }
    return false;
}

bool ApplicationUpdaterApi::ProbeReadyLock(TarnUtil::IString<char>& name) const
{
    // The named mutex puts "Global\\" in front of the name itself.
    if (!MakeLockName(true, name))
    {
        return false;
    }
    TarnUtil::Mutex lock(name.c_str());
    // The lock is given back at once, since holding it would keep the updater from taking it. The
    // answer is therefore only a snapshot: the updater may take the lock right after this returns
    // true.
    if (lock.TryLock())
    {
        lock.Unlock();
        return true;
    }
    return false;
}

bool ApplicationUpdaterApi::TryLockRun()
{
    if (!m_initialized)
    {
        ReleaseRunLock();
        return false;
    }
    // A lock already held is not taken a second time, so a single ReleaseRunLock undoes any number
    // of successful calls.
    if (m_runLock)
    {
        return true;
    }
    TarnUtil::StringFixed<256> name;
    if (!MakeLockName(false, name))
    {
        return false;
    }
    // Kept in a local until TryLock succeeds. This preserves the rule that a non-null m_runLock
    // means the lock is held, on which IsRunLockHeld and ReleaseRunLock depend.
    auto lock = std::make_unique<TarnUtil::Mutex>(name.c_str());
    if (!lock->TryLock())
    {
        return false;
    }
    m_runLock = std::move(lock);
    return true;
}

// Does nothing when the lock is not held, so the destructor can call it unconditionally. The mutex
// is unlocked before the object that owns it is destroyed.
void ApplicationUpdaterApi::ReleaseRunLock()
{
    if (m_runLock)
    {
        m_runLock->Unlock();
        m_runLock.reset();
    }
}

// Works in a fixed order: fill the record, add the actions, create the queue entry and its event,
// and serialize last. Nothing is launched here; GiveTime does that later, once the ready lock is
// free.
int ApplicationUpdaterApi::RequestApplicationUpdate(
    const char* appName, const char* updateAppGuid, const char* environment, const char* currentVersion,
    const char* targetVersion, const char* server, const char* sessionId, const char* userId,
    const char* systemFingerprint, bool restart, const char* restartCommandLine, bool enablePatcherUpdates,
    const char* digestUrl, const char* installFolder, const char* updaterCommandLineBase)
{
    // Counting up before use makes the first id 1, which leaves 0 free to mean failure. A request
    // that fails below still uses up its number.
    const int trackingId = ++m_requestCounter;
    // The path is also empty before Initialize has run, so a request made too early ends here as
    // well.
    if (m_updaterPath.IsEmpty())
    {
        TarnUtil::LogError(
            kLogChannel,
            "Failed to create the request, the application updater path is unknown, trackingId=%d.",
            trackingId);
        return 0;
    }

    UpdaterRequestRecord record;
    record.RequestId.Format("%u", static_cast<unsigned>(trackingId));
    record.RequestorAppGuid.Assign(m_requestorGuid);
    record.UpdateSource.Assign(kUpdateSource);
    record.SessionId.Assign(Text(sessionId));
    record.Uf.Assign(Text(userId));
    record.Sf.Assign(Text(systemFingerprint));

    record.Applications.emplace_back();
    UpdaterApplication& application = record.Applications.back();
    application.Guid.Assign(Text(updateAppGuid));
    application.Name.Assign(Text(appName));
    application.Environment.Assign(Text(environment));
    application.CurrentVersion.Assign(Text(currentVersion));
    application.TargetVersion.Assign(Text(targetVersion));
    application.DigestUrl.Assign(Text(digestUrl));
    // If no absolute form can be made, the folder is sent as the caller gave it, and the request
    // goes on.
    if (!TarnUtil::GetFullPath(Text(installFolder), application.InstallFolder))
    {
        application.InstallFolder.Assign(Text(installFolder));
    }
    // The digest address decides the source: without one, the updater is told to use the online
    // update server; with one, the flag is written as "0".
    application.UseOnlineUpdateServer = application.DigestUrl.IsEmpty();

    // When the application to update is the requestor itself, the updater is told to wait for this
    // very process to end before installing. The comparison is exact, including upper and lower
    // case.
    if (std::strcmp(application.Guid.c_str(), m_requestorGuid.c_str()) == 0)
    {
        auto wait = std::make_unique<WaitForProcessAction>("PreInstall");
        wait->ProcessId = TarnUtil::GetProcessId();
        application.Actions.push_back(std::move(wait));
    }
    if (restart)
    {
        auto run = std::make_unique<RunProcessAction>("PostInstall");
        TarnUtil::GetModulePath(run->Filepath);
        TarnUtil::GetCurrentDirectory(run->WorkingDirectory);
        run->Commandline.Assign(Text(restartCommandLine));
        if (!run->Commandline.IsEmpty())
        {
            run->Commandline.CollapseWhitespace();
        }
        application.Actions.push_back(std::move(run));
    }

    RequestTable::Node* node = m_requests.Add(trackingId);
    // The request is filled in place inside the table, because UpdaterRequest cannot be copied.
    // From here on, every failure must remove the node again, or GiveTime would later find a
    // half-built request.
    UpdaterRequest& request = node->value;
    request.trackingId = trackingId;
    request.state = UpdaterRequest::StateQueued;
    request.updateAppGuid.Assign(Text(updateAppGuid));
    request.server.Assign(Text(server));
    request.enablePatcherUpdates = enablePatcherUpdates;
    request.commandLineBase.Assign(Text(updaterCommandLineBase));

    // A fresh random number for each request makes it unlikely that two requests share an event
    // name, so a signal meant for one is not taken for another.
    const uint32_t salt = TarnUtil::Random(0xFFFFFFFFu);
    TarnUtil::StringFixed<64> shortName;
    QlUtils::System::FormatGuidText(shortName, static_cast<int>(salt));
    if (!request.requestReceivedEvent.Create(shortName.c_str(), m_updaterPath.c_str(), false))
    {
        TarnUtil::LogError(kLogChannel,
                           "Failed to create event for request received notification, request cancelled.");
        m_requests.Remove(node);
        return 0;
    }
    TarnUtil::LogInfo(kLogChannel, "Request received event created, name=%s, filepath=%s", shortName.c_str(),
                      m_updaterPath.c_str());
    // The event's short name goes into the request text, which is how the updater learns what to
    // signal. It is added only once the event exists.
    auto signal = std::make_unique<SignalEventAction>("PreInstall");
    signal->SignalEventName.Assign(shortName);
    application.Actions.push_back(std::move(signal));

    // Must come after the last action is added, since the text is a snapshot and later changes to
    // the record would not reach the updater.
    SerializeRequest(record, request.requestText);
    return trackingId;
}

// Complete removes a request as soon as it ends, so being in the table is the same as being
// pending. Finished, failed and unknown ids all give false.
bool ApplicationUpdaterApi::IsRequestPending(int trackingId) const
{
    return m_requests.Find(trackingId) != nullptr;
}

// The pointer refers to the table's own entry and is valid only until that request is removed,
// which a call to GiveTime may do.
const UpdaterRequest* ApplicationUpdaterApi::FindRequest(int trackingId) const
{
    const RequestTable::Node* node = m_requests.Find(trackingId);
    return node ? &node->value : nullptr;
}

void ApplicationUpdaterApi::SerializeRequest(const UpdaterRequestRecord& record, TarnUtil::IString<char>& out)
{
    // Attribute values are referenced until Print, so the numbers get texts of their own here.
    std::vector<std::string> numbers;
    // All number texts are collected before any is handed to the writer. Adding them while writing
    // could make the vector grow and move its strings, leaving the writer with pointers to freed
    // or moved characters.
    for (const UpdaterApplication& application : record.Applications)
    {
        for (const auto& action : application.Actions)
        {
            if (auto* wait = dynamic_cast<const WaitForProcessAction*>(action.get()))
            {
                numbers.push_back(std::to_string(static_cast<unsigned long long>(wait->ProcessId)));
            }
        }
    }

    SerializeBufferXml writer(true);
    writer.BeginElement("RequestApplicationUpdate");
    AddAttribute(writer, "RequestId", record.RequestId);
    AddAttribute(writer, "RequestorAppGuid", record.RequestorAppGuid);
    AddAttribute(writer, "UpdateSource", record.UpdateSource);
    AddAttribute(writer, "SessionId", record.SessionId);
    AddAttribute(writer, "Uf", record.Uf);
    AddAttribute(writer, "Sf", record.Sf);
    writer.BeginElement("Applications");
    writer.AddAttribute("IsList", "1", 1);
    size_t number = 0;
    for (const UpdaterApplication& application : record.Applications)
    {
        writer.BeginElement("Application");
        AddAttribute(writer, "Guid", application.Guid);
        AddAttribute(writer, "Name", application.Name);
        AddAttribute(writer, "Environment", application.Environment);
        writer.AddAttribute("UseOnlineUpdateServer", application.UseOnlineUpdateServer ? "1" : "0", 1);
        AddAttribute(writer, "DigestUrl", application.DigestUrl);
        AddAttribute(writer, "InstallFolder", application.InstallFolder);
        AddAttribute(writer, "CurrentVersion", application.CurrentVersion);
        AddAttribute(writer, "TargetVersion", application.TargetVersion);
        writer.BeginElement("Actions");
        for (const auto& action : application.Actions)
        {
            writer.BeginElement("Action");
            AddAttribute(writer, "Name", action->Name);
            AddAttribute(writer, "Event", action->Event);
            if (dynamic_cast<const WaitForProcessAction*>(action.get()))
            {
                // Takes the texts in the order the first pass stored them, so both passes must
                // visit the same actions in the same order. With process ids 4120 and 977,
                // numbers[0] is "4120" and numbers[1] is "977".
                const std::string& text = numbers[number++];
                writer.AddAttribute("ProcessId", text.c_str(), static_cast<int>(text.size()));
            }
            else if (auto* run = dynamic_cast<const RunProcessAction*>(action.get()))
            {
                AddAttribute(writer, "Filepath", run->Filepath);
                AddAttribute(writer, "WorkingDirectory", run->WorkingDirectory);
                AddAttribute(writer, "Commandline", run->Commandline);
            }
            else if (auto* signal = dynamic_cast<const SignalEventAction*>(action.get()))
            {
                AddAttribute(writer, "SignalEventName", signal->SignalEventName);
            }
            writer.EndElement();
        }
        // These two calls close Actions and Application; the two after the loop close Applications
        // and the root. Each BeginElement needs its own EndElement, also when a list is empty.
        writer.EndElement();
        writer.EndElement();
    }
    writer.EndElement();
    writer.EndElement();
    out.Assign("");
    writer.Print(out, false);
}

// Copies the acceptable items into a second ini file and writes that one. A bad section name drops
// all its keys, while a bad key name drops only that key: "a b" or "x=y" is left out and its
// neighbours stay.
void WriteQuotedCommandLine(const TarnUtil::IniFile& file, TarnUtil::IString<char>& out)
{
    TarnUtil::IniFile plain;
    for (const TarnUtil::IniFile::Section& section : file.GetSections())
    {
        // An empty section name is let through because it holds the items without a section, such
        // as Request. An empty key name is refused.
        if (!section.name.IsEmpty() && !IsPlainName(section.name))
        {
            continue;
        }
        for (const TarnUtil::IniFile::Key& key : section.keys)
        {
            if (IsPlainName(key.name))
            {
                plain.SetInternal(section.name.c_str(), key.name.c_str(), key.value.c_str());
            }
        }
    }
    plain.WriteCommandLine(out);
}

// Starts from the caller's base arguments and then sets the request's own items on top. The result
// goes through WriteQuotedCommandLine, so base items with unusable names are left out too.
void ApplicationUpdaterApi::BuildCommandLine(const UpdaterRequest& request,
                                             TarnUtil::IString<char>& out) const
{
    TarnUtil::IniFile items;
    items.ParseCommandLine(request.commandLineBase.c_str());
    TarnUtil::StringFixed<1024> requestItem;
    requestItem.Assign(request.requestText);
    // The XML is full of quotes, and a raw one would clash with the quotes put around the value on
    // the command line. Name="RunProcess" thus becomes Name=&quot;RunProcess&quot;.
    requestItem.ReplaceAll("\"", "&quot;");
    items.SetValue("", "Request", requestItem.c_str());
    items.SetValue("Settings", "Server", request.server.c_str());
    items.SetValue("Settings", "Locale", m_locale.c_str());
    items.SetBool("Updates", "EnablePatcherUpdates", request.enablePatcherUpdates);
    items.SetValue("", "EventRequestComplete", "");
    out.Assign("");
    WriteQuotedCommandLine(items, out);
}

bool ApplicationUpdaterApi::LaunchUpdater(UpdaterRequest& request)
{
    TarnUtil::StringFixed<256> workingDirectory;
    workingDirectory.Assign(m_updaterPath);
    const char* path = m_updaterPath.c_str();
    // For "D:/Apps/Updater/Hollerin.exe" the last slash is at index 15, so the first 15
    // characters, "D:/Apps/Updater", become the working directory.
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr && slash > path)
    {
        workingDirectory.Assign(path, static_cast<int>(slash - path));
    }

    TarnUtil::StringFixed<2048> commandLine;
    BuildCommandLine(request, commandLine);
    TarnUtil::LogInfo(kLogChannel,
                      "Launching application updater, processFilepath=%s, workingDir=%s, commandline=%s.",
                      m_updaterPath.c_str(), workingDirectory.c_str(), commandLine.c_str());

    // Stored in the request, not in a local, because GiveTime asks it on later calls whether the
    // updater is still running.
    request.process = std::make_unique<ProcessObject>(m_updaterPath.c_str(), commandLine.c_str(),
                                                      workingDirectory.c_str(), ProcessObject::ModeNoWindow);
    if (request.process->Execute())
    {
        m_launchTime = TarnUtil::GetTimeSeconds();
        // One start time for the whole interface is enough, because GiveTime launches no further
        // request until the current one has been completed.
        m_launchClockMs = m_clock();
        TarnUtil::LogInfo(kLogChannel, "Launched application updater successfully, pid=%llu.",
                          static_cast<unsigned long long>(request.process->GetProcessId()));
        return true;
    }
    TarnUtil::LogError(
        kLogChannel, "Failed to launch the application updater, trackingId=%d, updateAppGuid=%s, request=%s.",
        request.trackingId, request.updateAppGuid.c_str(), request.requestText.c_str());
    return false;
}

void ApplicationUpdaterApi::Complete(RequestTable::Node* node, int result)
{
    // Copied first: the handler may queue or look up requests, and the node goes away below.
    const int trackingId = node->value.trackingId;
    const std::string guid = node->value.updateAppGuid.c_str();
    // Removal comes before the notification, so a handler that calls IsRequestPending with this id
    // already gets false. It also destroys the request, so neither the node nor any reference into
    // it may be used afterwards.
    m_requests.Remove(node);
    if (m_handler)
    {
        m_handler->OnRequestComplete(trackingId, result, guid.c_str(), "", "");
    }
}

// Does at most one step per call and never blocks. A queued request is launched or keeps waiting;
// a sent one is checked for its outcome. Later requests stay untouched until the first one is
// removed.
void ApplicationUpdaterApi::GiveTime()
{
    if (!m_initialized || m_requests.IsEmpty())
    {
        return;
    }
    RequestTable::Node* node = m_requests.GetFirst();
    UpdaterRequest& request = node->value;
    if (request.state == UpdaterRequest::StateQueued)
    {
        // A request may wait for the updater program for a long time: its warning is logged when the wait
        // begins and then at most every kReadyWarningIntervalMs.
        TarnUtil::StringFixed<256> name;
        if (!ProbeReadyLock(name))
        {
            const int64_t now = m_clock();
            // With a first warning at 1000 ms, the next can come at 31000 ms at the earliest.
            if (!m_readyWarningLogged || now - m_lastReadyWarningMs >= kReadyWarningIntervalMs)
            {
                TarnUtil::LogWarning(kLogChannel, "Ready lock could not be obtained, name=%s", name.c_str());
                m_readyWarningLogged = true;
                m_lastReadyWarningMs = now;
            }
            return;
        }
        // The wait is over, so the next request that has to wait logs its warning at once instead
        // of falling under the old interval.
        m_readyWarningLogged = false;
        if (LaunchUpdater(request))
        {
            // Set before the handler is called, so that a handler looking the request up sees it
            // as sent. The request is not used again after the callback.
            request.state = UpdaterRequest::StateSent;
            if (m_handler)
            {
                m_handler->OnRequestSent(request.trackingId);
            }
            return;
        }
        TarnUtil::LogError(kLogChannel, "Failed to send request, trackingId=%d.", request.trackingId);
        Complete(node, kResultFailed);
        return;
    }

    // Tested before the process check: an updater that signals and then exits quickly has still
    // taken the request and must not be reported as failed.
    if (request.requestReceivedEvent.IsSet())
    {
        Complete(node, kResultReceived);
        return;
    }
    if (!request.process || !request.process->IsRunning())
    {
        TarnUtil::LogError(
            kLogChannel,
            "Updater process exited while waiting waiting for request received signal, trackingId=%d.",
            request.trackingId);
        Complete(node, kResultFailed);
        return;
    }
    // Whole seconds on the monotonic clock, so that a change of the system time neither ends the wait
    // early nor stretches it.
    const int64_t elapsedSeconds = (m_clock() - m_launchClockMs) / 1000;
    // The division drops the fraction, so 5999 ms counts as 5 seconds and keeps waiting, while
    // 6000 ms counts as 6 and fails the request.
    if (elapsedSeconds > kRequestReceivedTimeoutSeconds)
    {
        TarnUtil::LogError(kLogChannel, "Timed out while waiting for request received signal, trackingId=%d.",
                           request.trackingId);
        Complete(node, kResultFailed);
    }
}

// A failed lookup is passed on as an empty folder, which the other overload turns into an empty
// result. The returned pointer is out's own text and lasts only as long as out is left unchanged.
const char* GetDefaultUpdaterFolder(TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<256> folder;
    if (!QlUtils::System::GetUserDataFolderNormalIntegrity(folder))
    {
        folder.Assign("");
    }
    return GetDefaultUpdaterFolder(out, folder.c_str());
}

const char* GetDefaultUpdaterFolder(TarnUtil::IString<char>& out, const char* userDataFolder)
{
    if (userDataFolder == nullptr || userDataFolder[0] == '\0')
    {
        out.Assign("");
    }
    else
    {
        out.Format("%s/%s", userDataFolder, kUpdaterFolderName);
    }
    return out.c_str();
}

// Tests for an empty folder first, since formatting it would give "/Hollerin.exe", a file at the
// root. A user data folder "D:/Profile" gives "D:/Profile/ApplicationUpdater/Hollerin.exe". A
// folder passed to Initialize has no influence here, so the result can differ from GetUpdaterPath.
const char* GetDefaultUpdaterPath(TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<256> folder;
    GetDefaultUpdaterFolder(folder);
    if (folder.IsEmpty())
    {
        out.Assign("");
    }
    else
    {
        out.Format("%s/%s", folder.c_str(), kUpdaterFileName);
    }
    return out.c_str();
}

} // namespace ApplicationUpdater
