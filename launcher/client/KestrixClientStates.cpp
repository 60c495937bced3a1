/*
 * Carries the launcher from its first step to a main page on screen, or to a recovery page if that
 * fails. Enter steps start work and stamp a time, execute steps poll it against a limit, and both
 * name the next state through MoveTo. Updates run either before the window exists or after it,
 * depending on the PatchSelf switch, and the engine state uses the visit history to avoid running
 * them twice. The view helpers at the end build and show the pages, while m_fatalErrorCode,
 * m_mainView and m_activeView link the loading, main and recovery states.
 */
#include "foundation/File.h"
#include "foundation/System.h"
#include "launcher/client/KestrixClient.h"

#include <strings.h>

#include <cstring>

// The steps of the application states. A step that has no work yet does nothing, so the machine stays in
// the state it reached.

using TarnUtil::LogWarning;

namespace
{
// The connect-error text of the recovery page; its help link is the publisher's support page, a build
// setting (KESTRIX_SUPPORT_URL).
constexpr const char* kConnectErrorMessage =
    "Quillon was unable to connect. Please check the network connection or try again later. If the problem "
    "persists, please visit <a href=&quot;" KESTRIX_SUPPORT_URL
    "&quot; target=&quot;_blank&quot;>" KESTRIX_SUPPORT_URL "</a> for assistance.";
void LogAbsent(const char* step, const char* component)
{
    LogWarning(nullptr, "%s - component not available, component=%s.", step, component);
}
} // namespace

// ---------------------------------------------------------------------------------------------------------
// The state machine's notifications

void KestrixClient::MoveTo(const char* stateName)
{
    // Without a state machine the request is dropped. Callers in the state steps return soon after
    // calling this, so a step should make one request and then stop working.
    if (m_stateMachine)
    {
        m_stateMachine->RequestTransition(stateName);
    }
}

std::string KestrixClient::CurrentStateName() const
{
    // With no state machine the name is empty, so IsCurrentState answers false for every real
    // state name.
    return m_stateMachine ? m_stateMachine->GetCurrentStateName() : std::string();
}

bool KestrixClient::IsCurrentState(const char* stateName) const
{
    // This compares text, not pointers, so any equal string matches. The name must not be null.
    return CurrentStateName() == stateName;
}

void KestrixClient::OnStateEvent(const char* stateName, int phase, int stage)
{
    // Execute notifications are dropped, leaving the other phases to be reported. The range checks
    // must stay ahead of SendEvent because phase and stage index the two name tables: phase has to
    // be 0 to 2 and stage 0 or 1.
    if (phase == QlUtils::StatePhaseExecute || phase < 0 || phase > 2 || stage < 0 || stage > 1)
    {
        return;
    }
    SendEvent(31,
              {"KestrixClient", stateName, QlUtils::StatePhaseNames[phase], QlUtils::StateStageNames[stage]});
}

void KestrixClient::TransitionState(const char* oldState, const char* newState, int millisecondsInOld)
{
    m_stateMoved = true;
    TarnUtil::LogInfo(nullptr, "TransitionState - oldState=%s, newState=%s, totalTimeInStateMs=%d.", oldState,
                      newState, millisecondsInOld);
    // One move gives two events under the same number: the Exit event carries the time spent in
    // the old state, the Enter event has no time.
    SendEvent(30, {"KestrixClient", oldState, "Exit", millisecondsInOld});
    SendEvent(30, {"KestrixClient", newState, "Enter"});
}

void KestrixClient::OnStateMachineFinished()
{
    TarnUtil::LogInfo(nullptr, "KestrixClient - state machine finished.");
    TarnUtil::IString<char> history;
    AppendHistoryText(history);
    // The history is passed as an argument to a fixed "%s" format, so a percent sign inside it
    // can't be taken for a format code.
    TarnUtil::LogInfo("#KestrixStates.log", "%s", history.c_str());
}

// ---------------------------------------------------------------------------------------------------------
// Update states. Their waits run on the monotonic clock; every failure leads on to the next state.

namespace
{
constexpr int kVersionRequestId = 0;
constexpr int kVersionExpectedBytes = 64;
// The limits below are in milliseconds and are compared with "greater than", so a wait of exactly
// 5000 ms still goes on and 5001 ms ends it.
constexpr int kVersionTimeoutMs = 5000;
constexpr int kSelfPatchTimeoutMs = 120 * 1000;
constexpr int kUpdaterInstallTimeoutMs = 120 * 1000;
} // namespace

void KestrixClient::StateExecuteStarting()
{
    // With PatchSelf on, the updates run before there is a window. Otherwise the engine comes
    // first, and StateExecuteInitializingEngine sends the machine to UpdatingPatcher afterwards
    // because that state has not been visited yet.
    if (GetSwitch("Updates", "PatchSelf"))
    {
        TarnUtil::LogInfo(nullptr, "Self patching is enabled.");
        MoveTo("UpdatingPatcher");
        return;
    }
    MoveTo("InitializingEngine");
}

void KestrixClient::StateEnterUpdatingPatcher()
{
    // Both the switch and the updater object are needed. If the switch is on but the object is
    // absent, that is logged and the step carries on as if patcher updates were disabled.
    if (GetSwitch("Updates", "EnablePatcherUpdates") && m_patcherUpdater)
    {
        std::string path =
            GetText("Updates", "PatcherDllFolder") + "/" + GetText("Updates", "PatcherDllFilename");
        std::string versionUrl = GetText("Updates", "PatcherVersionUrl");
        std::string downloadUrl = GetText("Updates", "PatcherDigestUrl");
        // The handler is set before Start so that notifications sent while starting already reach
        // this client. StateExitUpdatingPatcher takes it away again.
        m_patcherUpdater->SetHandler(this);
        m_patcherUpdater->Start(kShellName, path.c_str(), versionUrl.c_str(), downloadUrl.c_str());
        SendEvent(1000, {versionUrl, downloadUrl, path});
        return;
    }
    if (GetSwitch("Updates", "EnablePatcherUpdates"))
    {
        LogAbsent("StateEnterUpdatingPatcher", "patcher updater");
    }
    if (GetSwitch("Updates", "PatchSelf"))
    {
        TarnUtil::LogInfo(nullptr, "Patcher updates are disabled, but self patching is enabled.");
        MoveTo("SelfPatch");
        return;
    }
    TarnUtil::LogInfo(nullptr, "Patcher updates disabled.");
    MoveTo("CheckingForSelfUpdates");
}

void KestrixClient::StateExecuteUpdatingPatcher()
{
    // Waits only while the updater runs. How the run ended is not looked at here, so a failed
    // patcher update leads on to the same next state as a successful one.
    if (m_patcherUpdater && m_patcherUpdater->IsRunning())
    {
        return;
    }
    if (GetSwitch("Updates", "PatchSelf"))
    {
        TarnUtil::LogInfo(nullptr, "Self patching is enabled.");
        MoveTo("SelfPatch");
        return;
    }
    TarnUtil::LogInfo(nullptr, "Self patching is disabled.");
    MoveTo("CheckingForSelfUpdates");
}

void KestrixClient::StateExitUpdatingPatcher()
{
    if (m_patcherUpdater)
    {
        // The handler is cleared before Release, so the updater is no longer holding a pointer to
        // this client when it is let go.
        m_patcherUpdater->SetHandler(nullptr);
        m_patcherUpdater->Release();
    }
}

void KestrixClient::StartUpdateProgressDialog(const char* failureText)
{
    // A missing dialog or one that is already active is left alone, so the self patch and the
    // updater install can share a single dialog. A failed start is only logged and the update goes
    // on without it. StateExitInitializingEngine stops the dialog.
    if (!m_progressDialog || m_progressDialog->IsActive())
    {
        return;
    }
    if (!m_progressDialog->Start(GetText("Settings", "AppName").c_str(), Localize("Updating...").c_str(),
                                 100))
    {
        LogWarning(nullptr, "%s", failureText);
    }
}

void KestrixClient::StateEnterSelfPatch()
{
    // Dev mode overrides PatchSelf. Skipping here still leads to the version check, which makes
    // its own test of the switches.
    if (!GetSwitch("Updates", "PatchSelf") || GetSwitch("", "EnableDevMode"))
    {
        TarnUtil::LogInfo(nullptr, "Self patch is disabled.");
        MoveTo("CheckingForSelfUpdates");
        return;
    }
    // This has to succeed before m_patcherNative is used below. If it fails, the version check
    // still gets its turn, whereas a refused Install further down goes straight to
    // UpdatesCompleted.
    if (!InitializeNativePatcher())
    {
        TarnUtil::LogError(nullptr, "Failed to create patcher, cannot self-patch.");
        MoveTo("CheckingForSelfUpdates");
        return;
    }
    TarnUtil::IString<char> folder;
    TarnUtil::GetCurrentDirectory(folder);
    std::string digestUrl = GetText("Updates", "DigestUrl");
    TarnUtil::LogInfo(nullptr, "Starting self patch, digestUrl=%s, workingDir=%s.", digestUrl.c_str(),
                      folder.c_str());
    if (!m_patcherNative->Install(digestUrl.c_str(), folder.c_str(), kShellName))
    {
        TarnUtil::LogError(nullptr, "Failed self-patch.");
        MoveTo("UpdatesCompleted");
        return;
    }
    SendEvent(42, {digestUrl, folder.c_str()});
    // Stamped only after Install has accepted the job. StateExecuteSelfPatch ignores a zero stamp,
    // so it has no limit to enforce until a patch has really been started.
    m_selfPatchStart = m_clock.MonotonicMilliseconds();
    AddNativeInstall(NativeInstallKind::SelfPatch, "SelfPatch");
    StartUpdateProgressDialog("Failed to display progress dialog for self-patch.");
}

void KestrixClient::StateExecuteSelfPatch()
{
    // This step only watches the clock and does not look at the result of the install. A requested
    // shutdown suspends the limit, so the machine doesn't move on to another update while closing.
    // At 120000 ms it still waits; at 120001 ms it goes on to the version check.
    if (m_selfPatchStart != 0 && !m_shutdownRequested &&
        ClampedElapsedMs(m_selfPatchStart, m_clock.MonotonicMilliseconds()) > kSelfPatchTimeoutMs)
    {
        TarnUtil::LogInfo(nullptr, "Self patch timed out.");
        MoveTo("CheckingForSelfUpdates");
    }
}

void KestrixClient::StateEnterCheckingForSelfUpdates()
{
    // ForceUpdate is tested first, so it wins over both a disabled Enable switch and dev mode, and
    // no version request is sent.
    if (GetSwitch("Updates", "ForceUpdate"))
    {
        TarnUtil::LogInfo(nullptr,
                          "Force update enabled, will skip version check and immediately install updates.");
        MoveTo("InstallingAppUpdaterUpdates");
        return;
    }
    if (!GetSwitch("Updates", "Enable") || GetSwitch("", "EnableDevMode"))
    {
        TarnUtil::LogInfo(nullptr, "Self updates are disabled.");
        MoveTo("UpdatesCompleted");
        return;
    }
    std::string url = GetText("Updates", "VersionUrl");
    SendEvent(35, {"KestrixVersion", url});
    TarnUtil::LogInfo(nullptr, "Requesting latest self version, url=%s.", url.c_str());
    // The stamp is taken before the request and also when there is no HTTP client, because the
    // execute step measures its limit from it in both cases.
    m_versionRequestTime = m_clock.MonotonicMilliseconds();
    if (m_httpManager)
    {
        m_httpManager->Get(url.c_str(), kVersionRequestId, kVersionExpectedBytes);
    }
    else
    {
        // Without an HTTP client the check runs out of time and the update is forced, as for a failed one.
        LogAbsent("StateEnterCheckingForSelfUpdates", "http manager");
    }
}

void KestrixClient::StateExecuteCheckingForSelfUpdates()
{
    // Only the missing answer is handled here. With a request stamped at 10000, a clock of 15000
    // gives 5000 and the wait goes on, while 15001 marks an update as needed and moves to the
    // installing state. Not knowing the latest version therefore counts as being out of date.
    int elapsed = ClampedElapsedMs(m_versionRequestTime, m_clock.MonotonicMilliseconds());
    if (elapsed > kVersionTimeoutMs)
    {
        TarnUtil::LogInfo(
            nullptr, "Max time limit reached for self updates check will force update, time=%d ms", elapsed);
        m_selfUpdateNeeded = true;
        MoveTo("InstallingAppUpdaterUpdates");
    }
}

void KestrixClient::StateEnterInstallingAppUpdaterUpdates()
{
    // Leaves out the updater's own update but not the launcher's, which is decided in the next
    // state.
    if (!GetSwitch("Updates", "EnableUpdaterUpdates"))
    {
        TarnUtil::LogInfo(nullptr, "AppUpdater updates are disabled.");
        MoveTo("InstallingSelfUpdates");
        return;
    }
    // The self update needs this same interface, so without it there is no point in trying
    // InstallingSelfUpdates and the updates end. The later failures in this step do go on to
    // InstallingSelfUpdates, because a self update can still be requested from the updater that is
    // already there.
    if (!m_updaterApi || !m_updaterApiInitialized)
    {
        TarnUtil::LogError(nullptr, "AppUpdater interface is not ready, skipping updates.");
        MoveTo("UpdatesCompleted");
        return;
    }
    // The lock is requested before any of the updater's files are touched and is given back in the
    // exit step. Failing to get it skips only the updater's own update.
    if (!m_updaterApi->TryLockRun())
    {
        TarnUtil::LogError(nullptr, "Failed to obtain the run lock for the application updater.");
        MoveTo("InstallingSelfUpdates");
        return;
    }
    if (!InitializeNativePatcher())
    {
        TarnUtil::LogError(nullptr,
                           "Failed to create the native patcher, will attempt download (will not update "
                           "the application updater).");
        MoveTo("InstallingSelfUpdates");
        return;
    }
    std::string digestUrl = GetText("Updates", "UpdaterDigestUrl");
    std::string folder = GetText("Updates", "UpdaterFolder");
    TarnUtil::LogInfo(nullptr, "Attempting to update application updater, digestUrl=%s, folder=%s.",
                      digestUrl.c_str(), folder.c_str());
    if (!m_patcherNative->Install(digestUrl.c_str(), folder.c_str(), "ApplicationUpdater"))
    {
        TarnUtil::LogError(nullptr, "Failed to update the updater.");
        MoveTo("InstallingSelfUpdates");
        return;
    }
    StartUpdateProgressDialog("Failed to display progress dialog for application updater patch.");
    // Set only when an install was accepted. On the early returns above it stays as the exit step
    // left it, at zero, and the execute step then has nothing to time.
    m_updaterInstallStart = m_clock.MonotonicMilliseconds();
    AddNativeInstall(NativeInstallKind::ApplicationUpdates, "InstallingAppUpdaterUpdates");
    std::string updaterPath = DefaultUpdaterProgramPath();
    // The last value tells whether the updater program is on disk at this moment, right after the
    // install was started.
    SendEvent(33, {digestUrl, folder, updaterPath, TarnUtil::FileExists(updaterPath.c_str())});
}

void KestrixClient::StateExecuteInstallingAppUpdaterUpdates()
{
    // Zero means that this visit started no install, so the next state has already been requested
    // by the enter step.
    if (m_updaterInstallStart == 0)
    {
        return;
    }
    int elapsed = ClampedElapsedMs(m_updaterInstallStart, m_clock.MonotonicMilliseconds());
    if (elapsed > kUpdaterInstallTimeoutMs)
    {
        TarnUtil::LogError(nullptr,
                           "The application updater failed to update itself in the time period allotted, "
                           "totalTimeElapsedSec=%d",
                           elapsed / 1000);
        // Running out of time skips the self update as well, unlike a refused install. The logged
        // seconds are cut to whole ones, so 120001 ms is reported as 120.
        MoveTo("UpdatesCompleted");
    }
}

void KestrixClient::StateExitInstallingAppUpdaterUpdates()
{
    TarnUtil::LogInfo(nullptr, "Unlocking the updater.");
    if (m_updaterApi)
    {
        // Leaving the state releases the lock whichever way it ended, including a timeout. A new
        // path out of this state therefore needs no unlock of its own.
        m_updaterApi->ReleaseRunLock();
    }
    // Without the reset, a later visit that returns early would be timed against this old start.
    m_updaterInstallStart = 0;
}

void KestrixClient::StateEnterInstallingSelfUpdates()
{
    // Either switch is enough: ForceUpdate lets the install through even when Enable is off.
    if (!GetSwitch("Updates", "Enable") && !GetSwitch("Updates", "ForceUpdate"))
    {
        TarnUtil::LogInfo(nullptr, "Self update install is disabled.");
        MoveTo("UpdatesCompleted");
        return;
    }
    if (!m_updaterApi || !m_updaterApi->IsReady())
    {
        LogWarning(nullptr, "Application updater wasn't ready, self update aborted.");
        MoveTo("UpdatesCompleted");
        return;
    }
    std::string restart = BuildRestartCommandLine();
    TarnUtil::IString<char> installFolder;
    if (GetSwitch("", "EnableDevMode"))
    {
        TarnUtil::GetCurrentDirectory(installFolder);
    }
    else
    {
        // The install folder is the program path up to its last slash, so "/opt/app/launcher"
        // gives "/opt/app". It also becomes the current directory, whereas dev mode keeps the
        // current directory and installs there.
        std::string::size_type slash = m_programPath.find_last_of('/');
        installFolder = (slash == std::string::npos ? m_programPath : m_programPath.substr(0, slash)).c_str();
        TarnUtil::SetCurrentDirectory(installFolder.c_str());
    }
    TarnUtil::IString<char> latest;
    m_latestVersion.ToString(latest);
    std::string sessionId = std::to_string(static_cast<unsigned long long>(m_sessionId));
    // The strings made by GetText live until this call returns, which is as long as their c_str
    // pointers stay valid. The returned id is what the execute step polls, and zero means that the
    // updater could not be launched.
    m_selfUpdateTrackingId = m_updaterApi->RequestApplicationUpdate(
        kShellName, kApplicationGuid, GetText("Settings", "Environment").c_str(), kVersion, latest.c_str(),
        GetText("Settings", "Server").c_str(), sessionId.c_str(), m_userId.c_str(),
        m_systemFingerprint.c_str(), true, restart.c_str(), false, GetText("Updates", "DigestUrl").c_str(),
        installFolder.c_str(), GetText("Updates", "UpdaterCommandlineOverride").c_str());
    if (m_selfUpdateTrackingId == 0)
    {
        TarnUtil::LogError(nullptr, "Failed to launch the application updater, self update aborted.");
        MoveTo("UpdatesCompleted");
    }
}

void KestrixClient::StateExecuteInstallingSelfUpdates()
{
    // While the request is pending the launcher stays here. Once it is not, a requested shutdown
    // is left to run its course; without one the install counts as aborted and the launch
    // continues with the version it has.
    if (m_selfUpdateTrackingId != 0 && m_updaterApi && m_updaterApi->IsRequestPending(m_selfUpdateTrackingId))
    {
        return;
    }
    if (!m_shutdownRequested)
    {
        TarnUtil::LogInfo(nullptr, "Self update request is no longer pending, aborting install.");
        MoveTo("UpdatesCompleted");
    }
}

void KestrixClient::StateExitInstallingSelfUpdates()
{
    // Clears the id so that a later visit which makes no request can't go on polling this one.
    m_selfUpdateTrackingId = 0;
}

void KestrixClient::StateExecuteUpdatesCompleted()
{
    // A window means that the engine was started before the updates, so the main page can be
    // loaded at once.
    if (IsWindowInitialized())
    {
        MoveTo("LoadingMainScreen");
        return;
    }
    TarnUtil::LogInfo(nullptr, "Will initialize the engine before displaying the main screen.");
    TarnUtil::LogInfo(nullptr, "Disabling all updates.");
    // Reached when the updates ran before the window. The four switches are turned off in the
    // configuration so that steps reading them from now on take their disabled branches, and then
    // the engine is started.
    if (m_config)
    {
        m_config->SetSwitch("Updates", "ForceUpdate", false);
        m_config->SetSwitch("Updates", "PatchSelf", false);
        m_config->SetSwitch("Updates", "Enable", false);
        m_config->SetSwitch("Updates", "EnablePatcherUpdates", false);
    }
    MoveTo("InitializingEngine");
}

// ---------------------------------------------------------------------------------------------------------
// InitializingEngine

void KestrixClient::StateEnterInitializingEngine()
{
    SendEvent(22);
    TarnUtil::LogInfo(nullptr, "Initializing the web core.");
    // The web core comes before the engine because MakeView refuses to build a view unless both
    // exist. An existing core is kept when this state is entered again. A failure here requests a
    // shutdown, since even the recovery page needs a view.
    if (!m_webCore && !InitializeWebCore())
    {
        TarnUtil::LogFatal(nullptr, "StateEnterInitializingEngine - Failed to initialize web core.");
        RequestShutdown("InitWebCoreFailed", 0);
        return;
    }
    SendEvent(23);
    TarnUtil::LogInfo(nullptr, "StateEnterInitializingEngine - Initialized web core.");
    if (!m_kestrixEngine)
    {
        LogAbsent("StateEnterInitializingEngine", "window");
        RequestShutdown("InitGameEngineFailed", 0);
        return;
    }
    m_kestrixEngine->SetHandler(this);

    std::string icon = GetText("Settings", "AppIcon");
    // This block only reports whether the file exists. The path itself is handed to Initialize
    // below in either case, and a missing icon does not stop the launch.
    if (!icon.empty())
    {
        if (TarnUtil::FileExists(icon.c_str()))
        {
            TarnUtil::LogInfo(nullptr,
                              "StateEnterInitializingEngine - Setting application icon, filepath=%s.",
                              icon.c_str());
        }
        else
        {
            TarnUtil::LogError(nullptr, "StateEnterInitializingEngine - Icon file not found, filepath=%s.",
                               icon.c_str());
        }
    }

    // An engine that is already running keeps its window and is not set up a second time. Events
    // 10 and 11 bracket the setup, so a 10 without an 11 marks a failure.
    if (!m_kestrixEngine->IsInitialized())
    {
        SendEvent(10);
        if (!m_kestrixEngine->Initialize(
                GetText("Settings", "GameCode").c_str(), icon.c_str(), GetText("Settings", "AppName").c_str(),
                GetNumber("Display", "WindowWidth"), GetNumber("Display", "WindowHeight"),
                GetNumber("Display", "WindowPositionX"), GetNumber("Display", "WindowPositionY")))
        {
            TarnUtil::LogFatal(nullptr,
                               "StateEnterInitializingEngine - Failed to initialize game launcher engine.");
            RequestShutdown("InitGameEngineFailed", 0);
            return;
        }
        SendEvent(11);
        TarnUtil::LogInfo(nullptr, "StateEnterInitializingEngine - Initialized game launcher engine.");
    }

    std::string cursor = GetText("Settings", "Cursor");
    if (!cursor.empty())
    {
        // Unlike the icon, the cursor is handed over only when its file exists. Otherwise the
        // engine keeps the cursor it has.
        if (TarnUtil::FileExists(cursor.c_str()))
        {
            TarnUtil::LogInfo(nullptr,
                              "RunStateInitializingEngine - Setting default application cursor, filepath=%s.",
                              cursor.c_str());
            m_kestrixEngine->SetDefaultCursor(cursor.c_str());
        }
        else
        {
            TarnUtil::LogError(nullptr,
                               "StateEnterInitializingEngine - Default cursor file not found, filepath=%s.",
                               cursor.c_str());
        }
    }

    int rate = GetNumber("Settings", "TargetFrameRate");
    // The branches differ only in what they log. The configured rate goes unchanged to
    // FramePeriodForRate below, so that function has to cope with zero and negative values.
    if (rate < 1)
    {
        TarnUtil::LogInfo(
            nullptr, "StateEnterInitializingEngine - Using default target frame rate, value=%d fps.", 62);
    }
    else
    {
        TarnUtil::LogInfo(
            nullptr, "StateEnterInitializingEngine - Overriding the default target frame rate, value=%d fps.",
            rate);
    }
    SetFramePeriod(FramePeriodForRate(rate));

    if (m_commandManager)
    {
        // Processing is enabled last, once the processors are registered and the callback handler
        // is set, so that no command arrives before there is something to handle it.
        m_commandManager->RegisterProcessors(GetPatcherJavascriptObjectName().c_str());
        m_commandManager->SetCallbackHandler(this);
        m_commandManager->EnableCommandProcessing(true);
    }
    else
    {
        LogAbsent("StateEnterInitializingEngine", "command manager");
    }

    if (!m_gameReadyEvent)
    {
        // Created once and kept for later visits. A failure is logged and the launch goes on
        // without the event.
        m_gameReadyEvent = m_factory.CreateGameReadyEvent();
        if (!m_gameReadyEvent)
        {
            TarnUtil::LogError(nullptr,
                               "StateEnterInitializingEngine - Failed to create the gameIsReady event.");
        }
    }
    TarnUtil::LogInfo(nullptr, "StateEnterInitializingEngine - Initialized external command processor.");
}

void KestrixClient::StateExecuteInitializingEngine()
{
    // Until the window is up this step simply returns, and the check is repeated the next time it
    // runs.
    if (!IsWindowInitialized())
    {
        return;
    }
    TarnUtil::LogInfo(nullptr, "StateExecuteInitializingEngine - engine initialized successfully.");
    // A fatal error takes priority over the normal route. The visit check then prevents a loop:
    // the update states can lead back here through UpdatesCompleted, and without it they would
    // start over instead of moving on to the main page.
    if (m_fatalErrorCode != 0)
    {
        MoveTo("DisplayingRecoveryScreen");
    }
    else if (m_stateMachine && m_stateMachine->HasVisited("UpdatingPatcher"))
    {
        TarnUtil::LogInfo(nullptr,
                          "Already checked for self updates, will transition to loading main screen.");
        MoveTo("LoadingMainScreen");
    }
    else
    {
        MoveTo("UpdatingPatcher");
    }
}

void KestrixClient::StateExitInitializingEngine()
{
    if (m_progressDialog && m_progressDialog->IsActive())
    {
        m_progressDialog->Stop();
    }
    // The rest of this step uses m_kestrixEngine without a null check and relies on this test for
    // it.
    if (!IsWindowInitialized())
    {
        LogWarning(nullptr, "Engine was never initialized, no cleanup is required.");
        return;
    }
    int width = 0;
    int height = 0;
    if (!GetText("WebBrowser", "LoadingScreenUrl").empty())
    {
        // The loading screen is built before the main view, so StateEnterLoadingMainScreen has
        // something to show while the main page loads. The size is read again afterwards for the
        // comparison below.
        m_kestrixEngine->GetViewportSize(width, height);
        CreateLoadingScreen(width, height);
    }
    m_kestrixEngine->GetViewportSize(width, height);
    int configuredWidth = GetNumber("Display", "WindowWidth");
    int configuredHeight = GetNumber("Display", "WindowHeight");
    // The window may have come up in another size than configured. With 1280 by 720 configured and
    // 1264 by 681 measured, the viewport is set to 1280 by 720.
    if (width != configuredWidth || height != configuredHeight)
    {
        m_kestrixEngine->SetViewportSize(configuredWidth, configuredHeight);
    }
    // A recovery after a fatal error keeps the main view it has.
    if (m_mainView)
    {
        return;
    }
    TarnUtil::LogInfo(nullptr, "StateExitInitializingEngine - creating main view.");
    // A failure is only logged here. OnInitializeComplete sets the load stamps as its last step,
    // so a zero start stamp lets StateExecuteLoadingMainScreen see that no load is running and
    // turn to the fatal error path.
    if (!OnInitializeComplete(width, height))
    {
        TarnUtil::LogError(nullptr, "StateExecuteInitializingEngine - Failed to create the view.");
    }
}

// ---------------------------------------------------------------------------------------------------------
// LoadingMainScreen

void KestrixClient::StateEnterLoadingMainScreen()
{
    // Something is shown only while the main page is still loading. The loading screen is
    // preferred, but only once it has reported its load or has a document, as it would otherwise
    // be blank; until then the basic splash screen stands in unless it is already visible.
    if (m_mainView && !m_mainView->IsLoadReported())
    {
        if (m_loadingScreenView &&
            (m_loadingScreenView->IsLoadReported() || m_loadingScreenView->HasDocument()))
        {
            ShowView(m_loadingScreenView.get());
        }
        else if (!m_basicSplashScreen || !m_basicSplashScreen->IsVisible())
        {
            DisplayBasicSplashScreen(GetNumber("Display", "SplashScreenWidth"),
                                     GetNumber("Display", "SplashScreenHeight"));
        }
    }
    if (InitializeBrowserPatcher())
    {
        TarnUtil::LogInfo(nullptr, "Created the browser patcher.");
    }
    else
    {
        TarnUtil::LogFatal(nullptr, "Failed to initialize browser patcher, initialization failed.");
        OnFatalError(kFatalBrowserPatcher);
    }
}

void KestrixClient::StateExecuteLoadingMainScreen()
{
    int64_t now = m_clock.MonotonicMilliseconds();
    // A reported load may have succeeded or failed, and the error text tells which: empty means
    // success. This test comes before the time limit, so a page that finishes at the last moment
    // is still shown.
    if (m_mainView && m_mainView->IsLoadReported())
    {
        if (m_mainView->GetErrorStatusText().empty())
        {
            TarnUtil::LogInfo(nullptr, "Will display the main view.");
            MoveTo("DisplayingMainScreen");
        }
        else
        {
            TarnUtil::LogInfo(nullptr, "Failed to load the main view.");
            OnFatalError(kFatalMainPageFailed);
        }
        return;
    }
    // Without a main page load (no main view, or no launch address) there is nothing to wait for.
    if (m_mainPageLoadStart == 0 || now - m_mainPageLoadStart >= kMainPageGiveUpSeconds * 1000)
    {
        TarnUtil::LogError(nullptr,
                           "Failed to launch main screen, retry period exceeded, displaying recovery view.");
        OnFatalError(kFatalMainPageFailed);
        return;
    }
    // Each retry moves only this stamp. The give-up limit above counts from the first load, so
    // retries can't extend the total wait.
    if (m_lastMainPageTry != 0 && now - m_lastMainPageTry >= kMainPageRetrySeconds * 1000)
    {
        std::string url = GetText("WebBrowser", "LaunchUrl");
        LogWarning(nullptr, "Retry loading main screen, url=%s", url.c_str());
        LoadUrl(m_mainView.get(), url.c_str());
        m_lastMainPageTry = now;
    }
}

// ---------------------------------------------------------------------------------------------------------
// DisplayingMainScreen

void KestrixClient::StateEnterDisplayingMainScreen()
{
    // Once the main page is ready, the other views and the helpers used for updating are no longer
    // needed and are released together.
    DestroyView(m_loadingScreenView);
    DestroyView(m_recoveryView);
    DestroyUpdaterApi();
    DestroyHttpManager();
    DestroyNativePatcher();
    DestroyBasicSplashScreen();
    std::string url;
    if (m_mainView)
    {
        m_mainView->SetFocus(true);
        m_mainView->EnableRendering(true);
        url = m_mainView->GetUrl();
    }
    // This is a plain pointer that ShowView may have set to the loading view destroyed above, so
    // it has to be pointed at the main view here. It becomes null if there is no main view.
    m_activeView = m_mainView.get();
    if (m_kestrixEngine)
    {
        m_kestrixEngine->ShowViewport(true);
    }
    // LoadUrl stamps the start anew on every call, so this is the time since the latest load.
    // After a retry the earlier attempts are not included.
    int loadTime = ClampedElapsedMs(m_pageLoadStartMs, m_clock.MonotonicMilliseconds());
    TarnUtil::LogInfo(nullptr, "Main screen displayed, url=%s, pageLoadTimeMs=%d.", url.c_str(), loadTime);
    SendEvent(41, {url, loadTime});
}

void KestrixClient::StateExecuteDisplayingMainScreen()
{
    // The main view is given time here only while it is not the active view.
    if (!IsActiveView("Main") && m_mainView)
    {
        m_mainView->GiveTime();
    }
}

// ---------------------------------------------------------------------------------------------------------
// DisplayingRecoveryScreen

void KestrixClient::StateEnterDisplayingRecoveryScreen()
{
    // A recovery view from an earlier visit is replaced, so the page starts fresh with the current
    // error. The active pointer is cleared after the two views are gone because it may have
    // referred to one of them.
    DestroyView(m_recoveryView);
    DestroyView(m_loadingScreenView);
    m_activeView = nullptr;
    std::string url = GetText("WebBrowser", "CrashRecoveryUrl");
    TarnUtil::LogInfo(nullptr, "Loading the recovery screen, url=%s", url.c_str());
    SendEvent(32, {"Recovery"});
    m_recoveryView = MakeView("Recovery", GetNumber("Display", "WindowWidth"),
                              GetNumber("Display", "WindowHeight"), false);
    // There is no further page to fall back on, so a failure here ends the launcher.
    if (!m_recoveryView)
    {
        TarnUtil::LogError(nullptr, "Failed to create the recovery screen.");
        RequestShutdown("RecoveryFailed", 0);
        return;
    }
    m_recoveryView->SetLocalSiteDirectory(GetText("WebBrowser", "LocalSiteDirectory").c_str());
    if (m_commandManager)
    {
        m_commandManager->CreateProcessor("LauncherViewport", *m_recoveryView);
    }
    m_recoveryView->EnableRendering(true);
    m_recoveryView->SetFocus(true);
    std::string message;
    std::string code;
    GetConnectErrorText(message, code);
    // The message and code are set before LoadUrl, so the page finds them in place as soon as its
    // scripts run.
    m_recoveryView->SetExternalObjectProperty("LauncherViewport", "LastErrorMessage", message.c_str());
    m_recoveryView->SetExternalObjectProperty("LauncherViewport", "LastErrorCode", code.c_str());
    LoadUrl(m_recoveryView.get(), url.c_str());
}

void KestrixClient::StateExecuteDisplayingRecoveryScreen()
{
    // The main view lives on behind the recovery page and may still finish loading. After
    // kFatalMainPageFailed, for example, a late load without an error brings the main screen back.
    // Other codes, such as kFatalBrowserPatcher, keep the recovery page up even if the main page
    // has loaded.
    bool recoverable = m_fatalErrorCode == 0 || m_fatalErrorCode == kFatalMainViewCrashed ||
                       m_fatalErrorCode == kFatalMainPageFailed;
    if (recoverable && m_mainView && m_mainView->IsLoadReported() && m_mainView->GetErrorStatusText().empty())
    {
        if (m_shutdownRequested)
        {
            // A shutdown already under way has to be called off before the main screen returns, or
            // the launcher would close behind it.
            CancelShutdown();
        }
        MoveTo("DisplayingMainScreen");
        return;
    }
    if (!IsActiveView("Recovery") && m_recoveryView)
    {
        m_recoveryView->GiveTime();
    }
}

// ---------------------------------------------------------------------------------------------------------
// View operations

std::unique_ptr<KestrixViewInterface> KestrixClient::MakeView(const char* name, int width, int height,
                                                              bool fileOutput)
{
    // A missing web core or engine gives a null view, just like a failed creation, so callers need
    // only one check.
    if (!m_webCore || !m_kestrixEngine)
    {
        return nullptr;
    }
    ViewSetup setup;
    setup.name = name;
    setup.width = width;
    setup.height = height;
    setup.fileOutput = fileOutput;
    return m_factory.CreateView(*this, setup, *m_webCore, *m_kestrixEngine);
}

bool KestrixClient::OnInitializeComplete(int width, int height)
{
    SendEvent(32, {"Main"});
    m_mainView = MakeView("Main", width, height, GetSwitch("WebBrowser", "EnableFileOutput"));
    if (!m_mainView)
    {
        TarnUtil::LogError(nullptr, "Failed to create the main screen.");
        return false;
    }
    // The command objects are attached before the page is loaded, so that its scripts can use them
    // from the start.
    if (m_commandManager)
    {
        m_commandManager->CreateProcessor("LauncherViewport", *m_mainView);
        m_commandManager->CreateProcessor("TrackingManager", *m_mainView);
        m_commandManager->CreateProcessor("UpdateManager", *m_mainView);
        m_commandManager->CreateProcessor(GetPatcherJavascriptObjectName().c_str(), *m_mainView);
    }
    m_mainView->EnableRendering(true);
    m_mainView->SetFocus(true);
    std::string url = GetText("WebBrowser", "LaunchUrl");
    // Without an address this returns false with the view already created but no load stamps set,
    // which keeps the loading state from waiting for a page that was never requested.
    if (url.empty())
    {
        TarnUtil::LogFatal(nullptr, "Launch url is empty, exiting");
        return false;
    }
    TarnUtil::LogInfo(nullptr, "OnInitializeComplete - launching url %s.", url.c_str());
    SendEvent(13, {url});
    LoadUrl(m_mainView.get(), url.c_str());
    // Both stamps start equal. The first one fixes the give-up limit, the second one moves with
    // each retry.
    m_mainPageLoadStart = m_lastMainPageTry = m_clock.MonotonicMilliseconds();
    return true;
}

void KestrixClient::CreateLoadingScreen(int width, int height)
{
    std::string url = GetText("WebBrowser", "LoadingScreenUrl");
    TarnUtil::LogInfo(nullptr, "Creating loading screen, url=%s, width=%d, height=%d.", url.c_str(), width,
                      height);
    SendEvent(32, {"Loading"});
    // The size comes from the engine's viewport and may be zero. In that case an existing loading
    // view is left as it is, because the replacement happens only below this check.
    if (width <= 0 || height <= 0)
    {
        TarnUtil::LogError(nullptr, "Invalid screen size for loading screen.");
        return;
    }
    DestroyView(m_loadingScreenView);
    m_loadingScreenView = MakeView("Loading", width, height, false);
    if (!m_loadingScreenView)
    {
        TarnUtil::LogError(nullptr, "Failed to create loading screen.");
        return;
    }
    m_loadingScreenView->SetLocalSiteDirectory(GetText("WebBrowser", "LocalSiteDirectory").c_str());
    if (m_commandManager)
    {
        m_commandManager->CreateProcessor("LauncherViewport", *m_loadingScreenView);
    }
    m_loadingScreenView->EnableRendering(true);
    m_loadingScreenView->SetFocus(true);
    LoadUrl(m_loadingScreenView.get(), url.c_str());
}

void KestrixClient::LoadUrl(KestrixViewInterface* view, const char* url)
{
    if (!view)
    {
        return;
    }
    // A null address becomes an empty string, since the pointer is used for the log, the event and
    // the view.
    url = url ? url : "";
    TarnUtil::LogInfo(nullptr, "LoadUrl - loading site, url=%s, viewName=%s.", url, view->GetName());
    SendEvent(15, {url, view->GetName()});
    // Stamped just before the load, and for whichever view is loading, so a single clock serves
    // all the views.
    m_pageLoadStartMs = m_clock.MonotonicMilliseconds();
    view->LoadUrl(url);
}

void KestrixClient::ShowView(KestrixViewInterface* view)
{
    if (!view)
    {
        return;
    }
    TarnUtil::LogInfo(nullptr, "Displaying %s screen, url=%s.", view->GetName(), view->GetUrl().c_str());
    if (m_kestrixEngine)
    {
        // The viewport is shown before the splash screen is destroyed, so that the user is not
        // left without a window in between.
        m_kestrixEngine->ShowViewport(true);
    }
    DestroyBasicSplashScreen();
    // Only the pointer is kept, not ownership. Whoever destroys the view must also replace or
    // clear m_activeView.
    m_activeView = view;
}

bool KestrixClient::DisplayBasicSplashScreen(int width, int height)
{
    if (IsWindowInitialized())
    {
        // The viewport is hidden so that it doesn't show next to the splash screen. ShowView and
        // StateEnterDisplayingMainScreen bring it back.
        m_kestrixEngine->ShowViewport(false);
    }
    SplashSetup setup;
    setup.logoFile = GetText("Display", "SplashScreenImageFilepath");
    // An empty image path is how the configuration turns the splash screen off.
    if (setup.logoFile.empty())
    {
        TarnUtil::LogInfo(nullptr, "Basic splash screen is disabled.");
        return false;
    }
    setup.title = GetText("Settings", "AppName");
    setup.iconFile = GetText("Settings", "AppIcon");
    TarnUtil::LogInfo(nullptr,
                      "DisplayBasicSplashScreen - Creating a splash screen, logoFilepath=%s, windowTitle=%s, "
                      "iconFilepath=%s, width=%d, height=%d.",
                      setup.logoFile.c_str(), setup.title.c_str(), setup.iconFile.c_str(), width, height);
    SendEvent(32, {"Splash"});
    if (width <= 0 || height <= 0)
    {
        TarnUtil::LogError(nullptr, "Invalid screen size for splash screen.");
        return false;
    }
    // The window is created once and then reused, so size and position count only for the first
    // call; later calls just show it again.
    if (!m_basicSplashScreen)
    {
        setup.width = width;
        setup.height = height;
        setup.x = GetNumber("Display", "WindowPositionX");
        setup.y = GetNumber("Display", "WindowPositionY");
        m_basicSplashScreen = m_factory.CreateSplashScreen(*this, setup);
        if (!m_basicSplashScreen)
        {
            TarnUtil::LogError(nullptr,
                               "DisplayBasicSplashScreen - Failed to display a splash screen window.");
            return false;
        }
    }
    m_basicSplashScreen->Show();
    return true;
}

void KestrixClient::GetConnectErrorText(std::string& message, std::string& code) const
{
    std::string detail;
    // The main view's error is preferred even when another view is active, because its page is the
    // one the user is waiting for.
    if (m_mainView)
    {
        detail = m_mainView->GetErrorStatusText();
    }
    else if (m_activeView)
    {
        detail = GetViewErrorText(m_activeView->GetName());
    }
    else
    {
        detail = "0";
    }
    // The code joins the fatal error and the detail. With a fatal error of 3 and no view at all it
    // reads "3-0"; with a main view that has no error text it reads "3-".
    code = std::to_string(m_fatalErrorCode) + "-" + detail;
    // Without the startup services the untranslated message is used, so the recovery page still
    // has a text to show.
    message = m_startupServices ? m_startupServices->Localize(kConnectErrorMessage) : kConnectErrorMessage;
}
