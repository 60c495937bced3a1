#pragma once

#include "foundation/Clock.h"
#include "foundation/StateMachineController.h"
#include "foundation/String.h"
#include "foundation/Version.h"
#include "launcher/interfaces/ClientComponents.h"
#include "netlog/http/HttpManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace TarnUtil
{
class Mutex;
}

namespace QlUtils
{

class PatcherDllUpdater;

// Receives every step of a plug-in update. The updater passes itself first; it may be none for reports
// that do not come from a real updater.
class PatcherDllUpdaterHandler
{
public:
    virtual void OnTransitionState(PatcherDllUpdater* /*updater*/, const char* /*oldState*/,
                                   const char* /*newState*/, int /*millisecondsInOld*/)
    {
    }
    virtual void OnStateEvent(PatcherDllUpdater* /*updater*/, const char* /*stateName*/,
                              const char* /*phase*/, const char* /*stage*/)
    {
    }
    virtual void OnCheckStarted(PatcherDllUpdater* /*updater*/, const Version& /*currentVersion*/) {}
    virtual void OnVersionFileResult(PatcherDllUpdater* /*updater*/, bool /*gotData*/, int /*responseCode*/,
                                     int /*dataLength*/, const Version& /*latestVersion*/,
                                     int /*milliseconds*/)
    {
    }
    virtual void OnDownloadStarted(PatcherDllUpdater* /*updater*/, const Version& /*latestVersion*/) {}
    virtual void OnDownloadResult(PatcherDllUpdater* /*updater*/, bool /*signatureValid*/,
                                  int /*responseCode*/, int /*dataLength*/, const Version& /*latestVersion*/,
                                  int /*milliseconds*/)
    {
    }
    virtual void OnPatcherDllUpdateComplete(PatcherDllUpdater* /*updater*/, int /*result*/,
                                            const Version& /*currentVersion*/,
                                            const Version& /*latestVersion*/, int /*milliseconds*/)
    {
    }
    virtual ~PatcherDllUpdaterHandler() = default;
};

// Keeps the patcher plug-in library file current: reads the installed file's version, fetches the
// published version file and, when a newer plug-in exists (or the installed one has no readable version),
// downloads the signed, LZMA-compressed library, checks its signature, unpacks it and replaces the
// installed file. A named lock shared by the user's launcher processes keeps two of them from replacing
// the file at once. Single-threaded: Start, GiveTime and Release come from the owner's thread.
class PatcherDllUpdater : public StateMachineController<PatcherDllUpdater>,
                          public TinyHttp::HttpManagerHandler
{
public:
    enum Result
    {
        ResultSucceeded = 0,
        ResultNoUpdateAvailable = 1,
        ResultUpdateInProgress = 2,
        ResultCheckTimedOut = 3,
        ResultDownloadTimedOut = 4,
        ResultDownloadFailed = 5,
        ResultBadSignature = 6,
        ResultFailedToSave = 7,
        ResultFailedToDecompress = 8,
    };

    static constexpr const char* kCheckingState = "CheckingForPatcherUpdates";
    static constexpr const char* kInstallingState = "InstallingPatcherUpdates";
    static constexpr const char* kLockTag = "{D2AEEC42-C726-4e30-8014-BBDDBC8A6134}";
    static constexpr int kCheckTimeoutMs = 5000;
    static constexpr int kDownloadTimeoutMs = 120000;
    static constexpr int kVersionFileExpectedBytes = 256;
    static constexpr int kDownloadExpectedBytes = 0x800000;
    // Largest library the download may unpack to.
    static constexpr int kMaxLibraryBytes = 0x800000;
    // Largest body either request accepts: the compressed library (which LZMA may grow a little beyond
    // its unpacked size) and its signature.
    static constexpr int kMaxDownloadBytes = kMaxLibraryBytes + 0x10000;

    // What the updater is built with; each part may be left out.
    struct Setup
    {
        // Monotonic milliseconds for the updater's time-outs and reports; null takes
        // TarnUtil::GetTimeMilliseconds. Its HTTP manager keeps the clock of httpSettings.
        TarnUtil::MillisecondClock clock = nullptr;
        // The settings its HTTP manager starts from (the launcher's); the body limit is lowered to
        // kMaxDownloadBytes.
        TinyHttp::HttpManager::Settings httpSettings;
        // Its own progress window; none shows no progress.
        std::unique_ptr<ProgressDialogInterface> progressDialog;
        // The text of the user's language for an English text; none keeps the English text.
        std::function<std::string(const char*)> localize;
    };

    explicit PatcherDllUpdater(Setup setup);
    PatcherDllUpdater();
    // Releases the HTTP manager, the lock and the dialog.
    ~PatcherDllUpdater() override;

    PatcherDllUpdater(const PatcherDllUpdater&) = delete;
    PatcherDllUpdater& operator=(const PatcherDllUpdater&) = delete;

    static const char* GetResultName(int result);

    void SetHandler(PatcherDllUpdaterHandler* handler) { m_handler = handler; }
    PatcherDllUpdaterHandler* GetHandler() const { return m_handler; }

    // Begins an update of the plug-in file at pluginPath; the machine runs from the next GiveTime.
    void Start(const char* displayText, const char* pluginPath, const char* versionUrl,
               const char* downloadUrl);
    // The HTTP manager's pump, then the state machine's.
    void GiveTime();
    // Drops the HTTP manager (no further results), the update lock and the progress window.
    void Release();

    const char* GetDisplayText() const { return m_displayText.c_str(); }
    const char* GetPluginPath() const { return m_pluginPath.c_str(); }
    const char* GetVersionUrl() const { return m_versionUrl.c_str(); }
    const char* GetDownloadUrl() const { return m_downloadUrl.c_str(); }
    const Version& GetCurrentVersion() const { return m_currentVersion; }
    const Version& GetLatestVersion() const { return m_latestVersion; }
    // The result of the last finished run; -1 before the first.
    int GetLastResult() const { return m_lastResult; }
    bool IsWaitingForOtherProcess() const { return m_waitingForOtherProcess; }

    // TinyHttp::HttpManagerHandler
    void OnGetResult(TinyHttp::HttpManager* manager, const char* url, int requestId,
                     TarnUtil::RefArray<unsigned char>* body, int resultCode) override;

    void StateEnterCheckingForPatcherUpdates();
    void StateExecuteCheckingForPatcherUpdates();
    void StateEnterInstallingPatcherUpdates();
    void StateExecuteInstallingPatcherUpdates();
    void StateExitInstallingPatcherUpdates();

    // The plug-in version that a version file states: one decimal number from 1 to 2147483647 with
    // nothing but white space around it. False for anything else (empty, text, signs, overflow).
    static bool ParseVersionFile(const unsigned char* data, int length, int& version);
    // Writes data as the whole file at path through a temporary file in the same folder that is renamed
    // over it, so that the path holds either its old file or the whole new one. False, with nothing left
    // behind, when any step fails.
    static bool WriteFileAtomically(const char* path, const void* data, int length);

protected:
    void OnStateEvent(const char* stateName, int phase, int stage) override;
    void TransitionState(const char* oldState, const char* newState, int millisecondsInOld) override;
    void OnStateMachineFinished() override;

private:
    void OnVersionFileResult(const unsigned char* data, int length, int responseCode);
    void OnDownloadResult(const unsigned char* data, int length, int responseCode);
    // Decompresses, checks and writes a payload whose signature verified; the result code.
    int InstallPayload(const unsigned char* payload, int payloadLength, int elapsedMs);
    void Finish(int result);
    void SetProgress(int percent);
    int64_t Now() const { return m_clock(); }

    std::unique_ptr<TinyHttp::HttpManager> m_httpManager;
    std::string m_displayText;
    std::string m_pluginPath;
    std::string m_versionUrl;
    std::string m_downloadUrl;
    Version m_currentVersion;
    Version m_latestVersion;
    PatcherDllUpdaterHandler* m_handler = nullptr;
    std::unique_ptr<ProgressDialogInterface> m_progressDialog;
    std::unique_ptr<TarnUtil::Mutex> m_updateLock;
    bool m_waitingForOtherProcess = false;
    bool m_lockHeld = false;
    int64_t m_checkStart = 0;
    int64_t m_downloadStart = 0;
    int64_t m_stateEnterTime = 0;
    int m_lastResult = -1;
    TarnUtil::MillisecondClock m_clock;
    TinyHttp::HttpManager::Settings m_httpSettings;
    std::function<std::string(const char*)> m_localize;
};

} // namespace QlUtils
