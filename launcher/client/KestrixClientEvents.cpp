/*
 * Turns callbacks from the window, the web views and the patcher into log lines, numbered events
 * and moves of the state machine. Input and focus go to m_activeView, while load results are told
 * apart by the view's name. Fatal errors pass through OnFatalError, which either moves to another
 * state or requests a timed shutdown. Native installs are queued in m_nativeInstalls by
 * AddNativeInstall; progress reads the front entry and completion removes it, so reports must
 * arrive in the order in which the installs were added. Many members may still be null when a
 * callback arrives and are tested before use.
 */
#include "foundation/File.h"
#include "foundation/String.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/identity/UserFolders.h"
#include "platform/ui/Types.h"
#include "platform/ui/Window.h"

#include <strings.h>

#include <cstdlib>
#include <string>

// The reports of the window, the views, the splash screen, the script bridge and the patcher plug-in,
// the shutdown request, the fatal-error path and the services of the page's script objects.

namespace
{
constexpr unsigned kVirtualKeyOem3 = 0xC0; // the key left of 1 on US keyboards
constexpr unsigned kVirtualKeyF4 = 0x73;

// The first line of text with its white space collapsed.
std::string FirstLineCollapsed(const std::string& text)
{
    // Either line-break character ends the line, so both "\n" and "\r\n" files work. With no break
    // find_first_of gives npos and substr takes the whole text; a text that starts with a break
    // gives an empty line.
    TarnUtil::IString<char> line(text.substr(0, text.find_first_of("\r\n")).c_str());
    line.CollapseWhitespace();
    return line.c_str();
}

// A completion of the native patcher that no running install of ours waits for.
void LogCompletionAfterInstall(const std::string& stateName)
{
    TarnUtil::LogInfo(nullptr,
                      "Received application installation complete notification in a post-install state, "
                      "stateName=%s.",
                      stateName.c_str());
}
} // namespace

// Maps a key-down message to a shortcut without touching client state; the caller supplies the
// Ctrl state because the event is not asked for it. Key-up and other messages give None, so one
// press does not trigger its action a second time on release. For example, wParam 0x73 gives
// ToggleStatistics when pressed alone and CloseWindow with Alt.
KeyChord ClassifyKeyChord(const WebEngine::WebKeyboardEvent& event, bool controlDown)
{
    const bool keyDown = event.message == WebEngine::WebKeyboardEvent::MessageKeyDown ||
                         event.message == WebEngine::WebKeyboardEvent::MessageSysKeyDown;
    if (!keyDown)
    {
        return KeyChord::None;
    }
    // A key pressed with Alt held arrives as a system key, with the context bit (29) set.
    const bool altDown = event.message == WebEngine::WebKeyboardEvent::MessageSysKeyDown ||
                         (static_cast<uint64_t>(event.lParam) & (uint64_t(1) << 29)) != 0;
    if (event.wParam == kVirtualKeyOem3 && controlDown)
    {
        return KeyChord::Diagnostics;
    }
    if (event.wParam == kVirtualKeyF4)
    {
        return altDown ? KeyChord::CloseWindow : KeyChord::ToggleStatistics;
    }
    return KeyChord::None;
}

// Accepts a name only if it can stand as one path component. Separators, the colon and control
// characters are refused anywhere, while "." and ".." are refused only as the whole name, so
// "a..b" passes. Spaces and bytes from 0x80 up pass too, which lets UTF-8 names through.
bool IsValidGameFolderName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
    {
        return false;
    }
    for (char c : name)
    {
        // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could compare as a
        // negative number, fall below 0x20 and be rejected as a control character.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F)
        {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Shutdown and fatal errors

void KestrixClient::OnFatalError(int code)
{
    // State and phase are read and sent before any move, so event 40 describes where the error
    // happened and not the state entered because of it. The phase is -1 when there is no state
    // machine or no current state.
    std::string state = CurrentStateName();
    int phase = m_stateMachine && !state.empty() ? m_stateMachine->GetCurrentStatePhase() : -1;
    SendEvent(40, {code, state, phase});
    TarnUtil::LogFatal(nullptr, "Fatal error occurred, errorCode=%d.", code);
    m_fatalErrorCode = code;
    // A recovery page that cannot load must not lead back to the recovery state, which would
    // depend on the same page. This branch therefore asks for a delayed shutdown and returns
    // before MoveTo.
    if (code == kFatalRecoveryPageFailed)
    {
        TarnUtil::LogError(
            nullptr, "Failed to load the recovery screen, activating shutdown timer, countdown=%d seconds.",
            kRecoveryFailedGraceSeconds);
        RequestShutdown("RecoveryFailed", kRecoveryFailedGraceSeconds);
        return;
    }
    // The recovery screen needs a window to appear in. If the error came before the window was
    // initialized, the engine's initialization state is entered instead.
    MoveTo(IsWindowInitialized() ? "DisplayingRecoveryScreen" : "InitializingEngine");
}

// ---------------------------------------------------------------------------------------------------------
// The window

void KestrixClient::OnEngineInitializeComplete(bool ok)
{
    if (ok)
    {
        TarnUtil::LogInfo(nullptr, "OnEngineInitializeComplete - engine initialized successfully.");
        return;
    }
    TarnUtil::LogFatal(nullptr, "OnEngineInitializeComplete - Failed to initialize the engine.");
    RequestShutdown("EngineInitFailed", 0);
}

void KestrixClient::OnViewportPaint()
{
    // Only the request is recorded here; nothing is drawn inside the callback.
    m_repaintRequested = true;
}

void KestrixClient::OnViewportActivate(bool /*active*/)
{
    // Gaining and losing activation are treated alike: either one puts the configured frame period
    // back in force.
    m_framePeriodMs = m_configuredFramePeriodMs;
}

void KestrixClient::OnViewportVisible(bool visible)
{
    if (m_activeView)
    {
        m_activeView->EnableRendering(visible);
    }
}

void KestrixClient::OnViewportResize(int width, int height)
{
    // Every view follows the window, so that the one shown next fills it too.
    for (KestrixViewInterface* view : {m_loadingScreenView.get(), m_mainView.get(), m_recoveryView.get()})
    {
        if (view)
        {
            view->Resize(width, height);
        }
    }
}

void KestrixClient::OnViewportClosing()
{
    // The current position is read into the two members before they are saved. Without an engine
    // the values they already hold are saved.
    if (m_kestrixEngine)
    {
        m_kestrixEngine->GetViewportPosition(m_windowPositionX, m_windowPositionY);
    }
    if (m_config)
    {
        m_config->SaveWindowPosition(m_windowPositionX, m_windowPositionY);
    }
}

void KestrixClient::OnViewportClosed()
{
    TarnUtil::LogInfo(nullptr, "Engine viewport closed by user, will request shutdown.");
    // The shutdown is requested with no delay, then the active view loses focus and stops
    // rendering, since its window is gone.
    RequestShutdown("UserExit", 0);
    if (m_activeView)
    {
        m_activeView->SetFocus(false);
        m_activeView->EnableRendering(false);
    }
}

void KestrixClient::OnViewportFocus(bool focused)
{
    if (m_activeView)
    {
        m_activeView->SetFocus(focused);
    }
}

void KestrixClient::OnKeyboardEvent(const WebEngine::WebKeyboardEvent& event)
{
    // The high bit of GetKeyState (0x8000) tells that the key is held. The low bit is a toggle
    // state and is masked out, so an earlier press of Ctrl does not count.
    const bool controlDown = (Ui::GetKeyState(Ui::VK_CONTROL) & 0x8000) != 0;
    switch (ClassifyKeyChord(event, controlDown))
    {
    case KeyChord::Diagnostics:
        // The shortcut does nothing unless the EnableDiagnostics setting is on and a view is
        // active, because the diagnostics page replaces the content of that view.
        if (GetSwitch("Settings", "EnableDiagnostics") && m_activeView)
        {
            LoadUrl(m_activeView, GetText("WebBrowser", "DiagnosticsUrl").c_str());
        }
        break;
    case KeyChord::CloseWindow:
        if (m_kestrixEngine)
        {
            m_kestrixEngine->CloseViewport();
        }
        break;
    case KeyChord::ToggleStatistics:
        m_statisticsOverlayOn = !m_statisticsOverlayOn;
        break;
    case KeyChord::None:
        break;
    }
    // The page receives the event even when it was a shortcut handled above, so a script can see
    // those keys too. The pointer is tested again here because the switch may have run without an
    // active view.
    if (m_activeView)
    {
        m_activeView->InjectKeyboardEvent(event);
    }
}

void KestrixClient::OnViewportMouseButton(int button, bool down)
{
    if (m_activeView)
    {
        m_activeView->InjectMouseButton(button, down);
    }
}

void KestrixClient::OnViewportMouseMove(int x, int y)
{
    if (m_activeView)
    {
        m_activeView->InjectMouseMove(x, y);
    }
}

void KestrixClient::OnViewportMouseWheel(int delta)
{
    if (m_activeView)
    {
        m_activeView->InjectMouseWheel(delta, 0);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The views

void KestrixClient::OnLoadViewSite(KestrixViewInterface& view, const char* url, int result)
{
    // From here on url is never null, which the %s formats and the event arguments below rely on.
    url = url ? url : "";
    const char* name = view.GetName();
    int loadTime = ClampedElapsedMs(m_pageLoadStartMs, m_clock.MonotonicMilliseconds());
    SendEvent(16, {url, name, loadTime, result});
    // Zero means success, 1 is reported as ClientError and any other value as ServerError, so a
    // result of 2 gives ServerError. Event 16 is sent in both cases, event 27 only on failure.
    if (result != 0)
    {
        const char* status = result == 1 ? "ClientError" : "ServerError";
        TarnUtil::LogError(nullptr,
                           "OnLoadViewSite - url=%s, viewName=%s, pageLoadTime=%d ms, loadResult=Failed, "
                           "status=%s.",
                           url, name, loadTime, status);
        SendEvent(27, {url, name, loadTime, status});
    }
    else
    {
        TarnUtil::LogInfo(nullptr,
                          "OnLoadViewSite - url=%s, viewName=%s, pageLoadTime=%d ms, loadResult=Success.",
                          url, name, loadTime);
    }

    if (std::strcmp(name, "Main") == 0)
    {
        // The time is taken again, so the value in event 14 can be slightly larger than the one in
        // event 16 for the same load.
        loadTime = ClampedElapsedMs(m_pageLoadStartMs, m_clock.MonotonicMilliseconds());
        SendEvent(14, {url, loadTime, result});
        if (result == 0)
        {
            TarnUtil::LogInfo(nullptr, "Main screen loaded, url=%s, pageLoadTimeMs=%d.", url, loadTime);
        }
        else
        {
            TarnUtil::LogError(nullptr,
                               "Main screen failed to loaded, url=%s, pageLoadTimeMs=%d, loadResult=%d.", url,
                               loadTime, result);
        }
    }
    else if (std::strcmp(name, "Loading") == 0)
    {
        if (result != 0)
        {
            TarnUtil::LogError(nullptr,
                               "OnLoadViewSite - Failed to load the loading screen will display basic splash "
                               "screen instead url=%s, result=%s.",
                               url, std::to_string(result).c_str());
            // The basic splash screen takes the place of the page that failed, so the user still
            // sees something while the main screen loads.
            DisplayBasicSplashScreen(GetNumber("Display", "SplashScreenWidth"),
                                     GetNumber("Display", "SplashScreenHeight"));
        }
        else
        {
            TarnUtil::LogInfo(nullptr, "OnLoadViewSite - Loaded the loading screen, url=%s.", url);
            // The page may finish loading after the client has moved on. Showing it only in these
            // two states keeps a late load from covering another screen, such as the recovery
            // screen.
            if (IsCurrentState("LoadingMainScreen") || IsCurrentState("DisplayingMainScreen"))
            {
                ShowView(m_loadingScreenView.get());
            }
        }
    }
    else if (std::strcmp(name, "Recovery") == 0)
    {
        if (result == 0)
        {
            ShowView(m_recoveryView.get());
        }
        else
        {
            TarnUtil::LogError(nullptr,
                               "OnLoadViewSite - Failed to load the recovery screen, url=%s, result=%s.", url,
                               std::to_string(result).c_str());
            // This code takes the shutdown branch of OnFatalError, which ends the chain of
            // recovery attempts.
            OnFatalError(kFatalRecoveryPageFailed);
        }
    }
}

void KestrixClient::OnViewTitleChanged(KestrixViewInterface& view, const char* title)
{
    TarnUtil::LogInfo(nullptr, "View tile changed, viewName=%s, title=%s.", view.GetName(),
                      title ? title : "");
}

void KestrixClient::OnViewResizeComplete(KestrixViewInterface& /*view*/, int /*width*/, int /*height*/)
{
    // The viewport is shown when a view reports that its resize is complete, so the window appears
    // with content of the right size. This happens after any view's resize, not just the first.
    if (m_kestrixEngine)
    {
        m_kestrixEngine->ShowViewport(true);
    }
}

void KestrixClient::OnViewCrash(KestrixViewInterface& view, const char* crashSite)
{
    TarnUtil::LogError(nullptr,
                       "OnViewCrash - Web view crashed will attempt recovery, viewName=%s, crashSite=%s, "
                       "recoverySite=%s.",
                       view.GetName(), crashSite ? crashSite : "",
                       GetText("WebBrowser", "CrashRecoveryUrl").c_str());
    // Only a crash of the main view is fatal and leads to recovery through OnFatalError. A crash
    // of another view is logged and changes no state.
    if (strcasecmp(view.GetName(), "Main") == 0)
    {
        OnFatalError(kFatalMainViewCrashed);
    }
}

void KestrixClient::OnSplashScreenClosed()
{
    TarnUtil::LogInfo(nullptr, "User closed the splash screen window, exiting the application.");
    RequestShutdown("UserExit", 0);
}

void KestrixClient::OnCommand(const char* objectName, const char* methodName, int argumentCount)
{
    SendEvent(17, {objectName ? objectName : "", methodName ? methodName : "", argumentCount});
}

// ---------------------------------------------------------------------------------------------------------
// Services of the page's script objects

void KestrixClient::SetWebSessionId(const char* webSessionId)
{
    TarnUtil::LogInfo(nullptr, "SetWebSessionId - webSessionId=%s.", webSessionId ? webSessionId : "");
    if (m_externalLoggingApiWrapper)
    {
        m_externalLoggingApiWrapper->LogWebSession(webSessionId ? webSessionId : "");
    }
}

void KestrixClient::ClearCookies()
{
    if (m_webCore)
    {
        m_webCore->ClearCookies();
    }
}

void KestrixClient::ClearCache()
{
    if (m_webCore)
    {
        m_webCore->ClearCache();
    }
}

std::string KestrixClient::GetViewErrorText(const char* viewName) const
{
    const KestrixViewInterface* view = nullptr;
    if (viewName && std::strcmp(viewName, "Main") == 0)
    {
        view = m_mainView.get();
    }
    else if (viewName && strcasecmp(viewName, "Loading") == 0)
    {
        view = m_loadingScreenView.get();
    }
    else if (viewName && strcasecmp(viewName, "Recovery") == 0)
    {
        view = m_recoveryView.get();
    }
    // A null or unknown name, or a view that does not exist yet, gives an empty string, so callers
    // need no separate test.
    return view ? view->GetErrorStatusText() : std::string();
}

void KestrixClient::OnViewReady()
{
    // The state decides only how the event is logged; no state changes here.
    if (IsCurrentState("LoadingMainScreen") || IsCurrentState("DisplayingMainScreen"))
    {
        TarnUtil::LogInfo(nullptr, "Received ready event from the view.");
    }
    else
    {
        TarnUtil::LogWarning(nullptr, "Received ready event from the view, ignoring.");
    }
}

// Records in the digest folder where a game is installed, in one small file per game folder name.
// For "/games/alpha" the file is "Digests/alpha.loc" and its content is "/games". Bad paths and
// folder failures are logged and end the call, as it has no result to return.
void KestrixClient::SetGameInstallDirectory(const char* path)
{
    std::string text = path ? path : "";
    TarnUtil::LogInfo(nullptr, "SetGameInstallDirectory - path=%s.", text.c_str());
    std::string::size_type slash = text.find_last_of('/');
    if (slash == std::string::npos)
    {
        TarnUtil::LogWarning(nullptr,
                             "SetGameInstallDirectory - path without a parent folder, ignored, path=%s.",
                             text.c_str());
        return;
    }
    std::string parent = text.substr(0, slash);
    // A path that ends in a slash leaves an empty name, which the check below refuses.
    std::string name = text.substr(slash + 1);
    // The name becomes a file name in the digest folder: it must name nothing outside it.
    if (!IsValidGameFolderName(name))
    {
        TarnUtil::LogError(nullptr, "SetGameInstallDirectory - invalid game folder name, ignored, name=%s.",
                           name.c_str());
        return;
    }
    TarnUtil::IString<char> dataFolder;
    if (!QlUtils::System::GetUserDataFolderLowIntegrity(dataFolder))
    {
        TarnUtil::LogError(nullptr, "SetGameInstallDirectory - no user data folder, path=%s.", text.c_str());
        return;
    }
    std::string digestFolder = std::string(dataFolder.c_str()) + "/Digests";
    if (!TarnUtil::CreateDirectory(digestFolder.c_str(), true))
    {
        TarnUtil::LogError(nullptr, "SetGameInstallDirectory - failed to create the folder, folder=%s.",
                           digestFolder.c_str());
        return;
    }
    std::string file = digestFolder + "/" + name + ".loc";
    // Stays empty when the file is missing or cannot be read, so any non-empty parent then counts
    // as changed and is written.
    std::string stored;
    if (TarnUtil::FileExists(file.c_str()))
    {
        TarnUtil::IString<char> content;
        if (TarnUtil::ReadTextFile(file.c_str(), content, true))
        {
            stored = FirstLineCollapsed(content.c_str());
        }
    }
    // The file is written only when the parent differs from the stored line. Case is ignored, so a
    // path that differs only in case leaves the file as it is.
    if (strcasecmp(stored.c_str(), parent.c_str()) != 0)
    {
        if (!TarnUtil::WriteTextFile(file.c_str(), parent.c_str(), true))
        {
            TarnUtil::LogError(nullptr, "SetGameInstallDirectory - failed to write the file, file=%s.",
                               file.c_str());
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The patcher plug-in's reports

bool KestrixClient::ExecuteJavascript(const char* script)
{
    // Without a main view there is no page to run the script in, and the patcher's processor does
    // not see it either. The result is true here as well, so it does not tell the caller whether
    // anything ran.
    if (!m_mainView)
    {
        return true;
    }
    // The profiler is chosen once and kept in a local, so BeginSample and EndSample stay paired
    // even if profiling is switched while the script runs.
    ProfilerInterface* profiler = IsProfiling() ? m_profiler.get() : nullptr;
    if (profiler)
    {
        profiler->BeginSample("KestrixClient::ExecuteJavascript");
    }
    if (m_patcherBrowserProcessor)
    {
        // The processor gets the script before the page does, so its own effects come first.
        m_patcherBrowserProcessor->ProcessCommand(script ? script : "");
    }
    m_mainView->ExecuteScript(script ? script : "");
    if (profiler)
    {
        profiler->EndSample();
    }
    return true;
}

// Adds an install to the back of the queue, with the name of the state that waits for it and its
// start time. OnInstallProgress and OnInstallComplete carry no identifier, so they depend on this
// order to know which install is meant.
void KestrixClient::AddNativeInstall(NativeInstallKind kind, const char* state)
{
    m_nativeInstalls.push_back(NativeInstall{kind, state, m_clock.MonotonicMilliseconds()});
}

void KestrixClient::OnInstallProgress(int /*reserved*/, int downloaded, int totalToDownload)
{
    if (m_nativeInstalls.empty())
    {
        return; // no install of ours is running
    }
    // A reference is enough here because progress leaves the entry in the queue; only completion
    // removes it.
    const NativeInstall& install = m_nativeInstalls.front();
    if (install.kind == NativeInstallKind::SelfPatch)
    {
        TarnUtil::LogInfo("#SelfPatchProgress.log", "Self patch progress: downloaded=%d, totalToDownload=%d.",
                          downloaded, totalToDownload);
    }
    else
    {
        TarnUtil::LogInfo("#ApplicationUpdaterInstallProgress.log",
                          "Application updater install progress: downloaded=%d, totalToDownload=%d.",
                          downloaded, totalToDownload);
    }
    // An install whose state timed out no longer owns the dialog.
    if (m_progressDialog && IsCurrentState(install.state))
    {
        m_progressDialog->SetProgress(InstallProgressPercent(downloaded, totalToDownload));
    }
}

int InstallProgressPercent(int downloaded, int totalToDownload)
{
    // Nothing to download shows no progress rather than dividing by zero.
    if (totalToDownload <= 0)
    {
        return 0;
    }
    // Dividing as double keeps the fraction and avoids the int overflow that downloaded * 100
    // could cause for large sizes. The cast then drops the decimals: 1 of 3 gives 33.33 and
    // returns 33.
    return static_cast<int>(static_cast<double>(downloaded) / totalToDownload * 100.0);
}

void KestrixClient::OnInstallComplete(int /*reserved*/, bool success, int errorCode, int totalDownloadSize)
{
    if (m_nativeInstalls.empty())
    {
        LogCompletionAfterInstall(CurrentStateName());
        return;
    }
    // A copy, not a reference: pop_front destroys the entry, and its kind, state and start time
    // are still needed below.
    const NativeInstall install = m_nativeInstalls.front();
    // The entry is removed before its state is checked, even if that state is over. If install A
    // timed out and B was queued after it, the first completion takes A and decides nothing, and
    // the second finds B at the front.
    m_nativeInstalls.pop_front();
    const bool selfPatch = install.kind == NativeInstallKind::SelfPatch;
    const char* label = selfPatch ? "SelfPatch" : "ApplicationUpdates";
    // Monotonic milliseconds, so that a change of the wall clock cannot distort the time.
    int elapsed = ClampedElapsedMs(install.startMs, m_clock.MonotonicMilliseconds()) / 1000;
    if (selfPatch)
    {
        SendEvent(43, {success, errorCode, totalDownloadSize, elapsed});
    }
    else
    {
        std::string updaterPath = DefaultUpdaterProgramPath();
        SendEvent(34, {success, errorCode, totalDownloadSize, elapsed, updaterPath,
                       TarnUtil::FileExists(updaterPath.c_str())});
    }
    if (success)
    {
        TarnUtil::LogInfo(
            nullptr,
            "Successfully installed (%s) updates, errorCode=%d, totalDownloadSize=%d, totalTimeSec=%d", label,
            errorCode, totalDownloadSize, elapsed);
    }
    else
    {
        TarnUtil::LogError(
            nullptr, "Failed to install (%s) updates, errorCode=%d, totalDownloadSize=%d, totalTimeSec=%d.",
            label, errorCode, totalDownloadSize, elapsed);
    }
    // A late completion of an install whose state is over (it timed out) decides nothing.
    if (!IsCurrentState(install.state))
    {
        LogCompletionAfterInstall(CurrentStateName());
        return;
    }
    if (m_progressDialog)
    {
        // The dialog is filled and stopped before the next state is entered, whether the install
        // succeeded or failed.
        m_progressDialog->SetProgress(100);
        m_progressDialog->Stop();
    }
    if (selfPatch)
    {
        TarnUtil::LogInfo(nullptr, "Self patch complete.");
        // The check for self updates runs again after a self patch. The success flag affects the
        // reports above but not this move.
        MoveTo("CheckingForSelfUpdates");
        return;
    }
    bool force = GetSwitch("Updates", "ForceUpdate");
    // After application updates, self updates follow if they were found necessary or if the
    // ForceUpdate setting demands them. Otherwise the update sequence ends in UpdatesCompleted.
    if (m_selfUpdateNeeded || force)
    {
        TarnUtil::LogInfo(nullptr,
                          "Application updates received, will install self updates, updateAvailable=%d, "
                          "forceUpdateEnabled=%d.",
                          m_selfUpdateNeeded ? 1 : 0, force ? 1 : 0);
        MoveTo("InstallingSelfUpdates");
    }
    else
    {
        TarnUtil::LogInfo(nullptr, "Application updates received but no self updates are required.");
        MoveTo("UpdatesCompleted");
    }
}
