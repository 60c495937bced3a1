#pragma once

// What the page's script objects reach outside the web interface: the application object's services, its
// configuration, the patcher plug-in's browser object, telemetry and the window. The application installs
// one process-wide host; tests install their own. Main thread only.

#include "launcher/interfaces/ClientComponents.h"

#include <cstdint>
#include <string>
#include <vector>

class PatcherBrowser;

class ScriptObjectHost
{
public:
    virtual ~ScriptObjectHost() = default;

    // The installed host, or none.
    static ScriptObjectHost* Get();
    // Installs host (none removes it); the caller keeps ownership.
    static void Set(ScriptObjectHost* host);

    // [section] key of the merged configuration.
    virtual bool GetSwitch(const char* section, const char* key) const = 0;
    virtual std::string GetPatcherJavascriptObjectName() const = 0;

    // The page said it is ready to be shown.
    virtual void OnViewReady(const char* viewName) = 0;
    // The HTTP status text of the named view's failed load; empty when none or no such view.
    virtual std::string GetViewErrorText(const char* viewName) const = 0;
    virtual void SetWebSessionId(const char* webSessionId) = 0;
    virtual void ClearCookies() = 0;
    virtual void ClearCache() = 0;
    virtual std::string GetLauncherVersion() const = 0;
    virtual std::string GetLauncherBuildTime() const = 0;
    virtual std::string GetUserId() const = 0;
    virtual std::string GetSystemFingerprint() const = 0;
    virtual uint64_t GetSessionId() const = 0;
    // The plug-in's version number as text; allowFile also reads the plug-in file when none is loaded.
    virtual std::string GetPatcherVersion(bool allowFile) const = 0;
    // The browser patcher object, none until the application has created it.
    virtual PatcherBrowser* GetPatcherBrowser() const = 0;
    virtual void SetGameInstallDirectory(const char* path) = 0;
    virtual void SendEvent(int eventId, const std::vector<TelemetryValue>& args) = 0;

    // The window.
    virtual void SetViewportSize(int width, int height) = 0;
    virtual void SetViewportTitle(const char* title) = 0;
    virtual void CloseViewport() = 0;
    virtual void MinimizeViewport() = 0;
    virtual void MaximizeViewport() = 0;
    virtual void StartViewportDrag() = 0;
    virtual void StopViewportDrag() = 0;
    virtual void SetViewportDragMode(int dragMode, int pixelHeight) = 0;

    // Ends the process through a crash, so that a crash report is written.
    virtual void ForceCrash() = 0;
};
