#pragma once

#include "foundation/Clock.h"
#include "foundation/HashListMap.h"
#include "foundation/IniFile.h"
#include "foundation/String.h"
#include "launcher/identity/ProcessSyncEvent.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class ProcessObject;

namespace TarnUtil
{
class Mutex;
}

namespace ApplicationUpdater
{

// The log channel of every message of the updater interface.
constexpr const char* kLogChannel = "#ApplicationUpdaterApi.log";
// The updater program's file in the updater folder, and the folder's name under the user data folder.
constexpr const char* kUpdaterFileName = "Hollerin.exe";
constexpr const char* kUpdaterFolderName = "ApplicationUpdater";
// Tags of the updater program's two locks. The updater holds its ready lock while it cannot take a
// request and its run lock while it runs; the launcher holds the run lock while it rewrites the updater's
// files.
constexpr const char* kReadyLockTag = "{863E77D4-FEC5-45cb-A33A-2F475133D6C0}";
constexpr const char* kRunLockTag = "{45D43537-5594-45a9-91F5-925ED12F460C}";
constexpr const char* kUpdateSource = "AppRequest";
// A started updater that has not signalled after more than this many whole seconds has failed.
constexpr int kRequestReceivedTimeoutSeconds = 5;
// A queued request that waits for the updater program's ready lock repeats its warning at most this often.
constexpr int64_t kReadyWarningIntervalMs = 30000;

// Results passed to ApplicationUpdaterApiHandler::OnRequestComplete.
constexpr int kResultReceived = 0;
constexpr int kResultFailed = 2;

// The listener of the updater interface.
class ApplicationUpdaterApiHandler
{
public:
    // The updater program was started for this request.
    virtual void OnRequestSent(int trackingId) = 0;
    // result kResultReceived: the updater program took the request; kResultFailed: the request failed. The
    // two further texts are always empty.
    virtual void OnRequestComplete(int trackingId, int result, const char* updateAppGuid, const char* text1,
                                   const char* text2) = 0;
    virtual ~ApplicationUpdaterApiHandler() = default;
};

// One action that the updater program performs in a phase of the installation ("PreInstall",
// "PostInstall").
class UpdaterAction
{
public:
    UpdaterAction(const char* name, const char* event) : Name(name), Event(event) {}
    virtual ~UpdaterAction() = default;
    virtual const char* GetKindName() const { return Name.c_str(); }

    TarnUtil::StringFixed<32> Name;
    TarnUtil::StringFixed<32> Event;
};

// Waits for a process to end.
class WaitForProcessAction : public UpdaterAction
{
public:
    explicit WaitForProcessAction(const char* event) : UpdaterAction("WaitForProcess", event) {}
    uint64_t ProcessId = 0;
};

// Starts a program (the launcher again, after installing).
class RunProcessAction : public UpdaterAction
{
public:
    explicit RunProcessAction(const char* event) : UpdaterAction("RunProcess", event) {}
    TarnUtil::StringFixed<256> Filepath;
    TarnUtil::StringFixed<256> WorkingDirectory;
    TarnUtil::StringFixed<2048> Commandline;
};

// Sets the named request-received event (its short name; the updater builds the full name).
class SignalEventAction : public UpdaterAction
{
public:
    explicit SignalEventAction(const char* event) : UpdaterAction("SignalEvent", event) {}
    TarnUtil::StringFixed<256> SignalEventName;
};

// One application to update.
struct UpdaterApplication
{
    TarnUtil::StringFixed<32> Guid;
    TarnUtil::StringFixed<32> Name;
    TarnUtil::StringFixed<32> Environment;
    TarnUtil::StringFixed<256> DigestUrl;
    TarnUtil::StringFixed<256> InstallFolder;
    TarnUtil::StringFixed<32> CurrentVersion;
    TarnUtil::StringFixed<32> TargetVersion;
    // In order of insertion.
    std::vector<std::unique_ptr<UpdaterAction>> Actions;
    bool UseOnlineUpdateServer = false;
};

// The request as written to XML ("RequestApplicationUpdate").
struct UpdaterRequestRecord
{
    TarnUtil::StringFixed<32> RequestId;
    TarnUtil::StringFixed<64> RequestorAppGuid;
    TarnUtil::StringFixed<32> UpdateSource;
    TarnUtil::StringFixed<32> SessionId;
    TarnUtil::StringFixed<64> Uf;
    TarnUtil::StringFixed<64> Sf;
    std::list<UpdaterApplication> Applications;
};

// One queued request.
struct UpdaterRequest
{
    UpdaterRequest();
    ~UpdaterRequest();
    UpdaterRequest(const UpdaterRequest&) = delete;
    UpdaterRequest& operator=(const UpdaterRequest&) = delete;

    static constexpr int StateQueued = 0;
    static constexpr int StateSent = 1;

    TarnUtil::StringFixed<64> updateAppGuid;
    TarnUtil::StringFixed<1024> requestText;
    ProcessSyncEvent requestReceivedEvent;
    int state = StateQueued;
    // The updater program started for this request; destroying it leaves the program running.
    std::unique_ptr<ProcessObject> process;
    TarnUtil::StringFixed<256> commandLineBase;
    TarnUtil::StringFixed<256> server;
    bool enablePatcherUpdates = false;
    int trackingId = 0;
};

// The launcher's side of the hand-over to the separate updater program: it finds and checks the
// updater's file, probes the updater's ready lock, holds the run lock while the launcher rewrites the
// updater's files, queues requests, starts the updater for the oldest one, watches for its
// request-received signal and reports to its handler. Everything runs on the main thread.
class ApplicationUpdaterApi
{
public:
    // clock: monotonic milliseconds, for the request-received time-out.
    explicit ApplicationUpdaterApi(TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);
    // Releases the run lock and removes every request without notifying the handler.
    ~ApplicationUpdaterApi();
    ApplicationUpdaterApi(const ApplicationUpdaterApi&) = delete;
    ApplicationUpdaterApi& operator=(const ApplicationUpdaterApi&) = delete;

    // Null: no notifications. The owner clears it before deleting the interface.
    void SetHandler(ApplicationUpdaterApiHandler* handler) { m_handler = handler; }

    // folder null or empty: the default updater folder. validate: check the updater's signature, not just
    // its presence. A missing or invalid updater is logged and leaves the interface usable (its requests
    // then fail). Always true.
    bool Initialize(const char* requestorGuid, const char* locale, const char* folder, bool validate);

    // Whether the updater program's ready lock is free (probed, never kept).
    bool IsReady();
    // Takes the run lock without waiting; true also when already held.
    bool TryLockRun();
    void ReleaseRunLock();
    bool IsRunLockHeld() const { return m_runLock != nullptr; }

    // Queues a request; the tracking id, or 0 on failure. The texts are C strings; null reads as empty.
    int RequestApplicationUpdate(const char* appName, const char* updateAppGuid, const char* environment,
                                 const char* currentVersion, const char* targetVersion, const char* server,
                                 const char* sessionId, const char* userId, const char* systemFingerprint,
                                 bool restart, const char* restartCommandLine, bool enablePatcherUpdates,
                                 const char* digestUrl, const char* installFolder,
                                 const char* updaterCommandLineBase);
    // True while a request with this id is queued or sent.
    bool IsRequestPending(int trackingId) const;
    // The queued or sent request with this id, or null.
    const UpdaterRequest* FindRequest(int trackingId) const;

    // The per-frame pump: handles the oldest request only.
    void GiveTime();

    bool ValidateUpdater();
    bool LaunchUpdater(UpdaterRequest& request);
    static void SerializeRequest(const UpdaterRequestRecord& record, TarnUtil::IString<char>& out);
    // The arguments that LaunchUpdater hands to the updater program for a request.
    void BuildCommandLine(const UpdaterRequest& request, TarnUtil::IString<char>& out) const;

    const char* GetUpdaterPath() const { return m_updaterPath.c_str(); }
    bool IsInitialized() const { return m_initialized; }

private:
    using RequestTable = TarnUtil::HashListMap<int, UpdaterRequest, 8>;

    void Complete(RequestTable::Node* node, int result);
    bool MakeLockName(bool readyLock, TarnUtil::IString<char>& out) const;
    // Whether the ready lock is free, without logging; name receives the lock's name.
    bool ProbeReadyLock(TarnUtil::IString<char>& name) const;

    std::unique_ptr<TarnUtil::Mutex> m_runLock;
    TarnUtil::StringFixed<64> m_requestorGuid;
    RequestTable m_requests;
    ApplicationUpdaterApiHandler* m_handler = nullptr;
    TarnUtil::StringFixed<256> m_updaterPath;
    TarnUtil::StringFixed<32> m_locale;
    // Wall-clock seconds of the last successful start, and the same moment on the monotonic clock.
    int64_t m_launchTime = 0;
    int64_t m_launchClockMs = 0;
    int m_requestCounter = 0;
    bool m_validate = true;
    bool m_initialized = false;
    // The warning of a queued request that waits for the ready lock: whether it was logged during this
    // wait, and when last.
    bool m_readyWarningLogged = false;
    int64_t m_lastReadyWarningMs = 0;
    TarnUtil::MillisecondClock m_clock;
};

// The updater folder by default: the normal user data folder with "/ApplicationUpdater" appended; empty
// when there is no user data folder.
const char* GetDefaultUpdaterFolder(TarnUtil::IString<char>& out);
// The same below the given user data folder (null or empty: none).
const char* GetDefaultUpdaterFolder(TarnUtil::IString<char>& out, const char* userDataFolder);
// The default updater program path, not made absolute (for telemetry); empty when there is no user data
// folder.
const char* GetDefaultUpdaterPath(TarnUtil::IString<char>& out);

// Writes an ini file's command-line form with TarnUtil::IniFile::WriteCommandLine (every value quoted, so
// that no value can add arguments), leaving out every item whose section or key name is not one plain
// token (empty, or holding a blank, a quote, '=' or a control character).
void WriteQuotedCommandLine(const TarnUtil::IniFile& file, TarnUtil::IString<char>& out);

} // namespace ApplicationUpdater
