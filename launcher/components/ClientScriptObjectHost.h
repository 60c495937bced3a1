/*
 * Declares the host that stands between the pages' script objects and the client. Script code
 * works against the abstract base and need not know the client's type; the forward declaration
 * keeps the client's own header out of this one. Requests flow one way, from the scripts through
 * the host to the client, and answers come back as return values.
 */
#pragma once

#include "webui/ScriptObjectHost.h"

class KestrixClient;

// The pages' script objects reach the application object and its window through this host.
class ClientScriptObjectHost : public ScriptObjectHost
{
public:
    // Keeps a reference without ownership: the client must outlive the host.
    explicit ClientScriptObjectHost(KestrixClient& client) : m_client(client) {}

    bool GetSwitch(const char* section, const char* key) const override;
    std::string GetPatcherJavascriptObjectName() const override;
    void OnViewReady(const char* viewName) override;
    std::string GetViewErrorText(const char* viewName) const override;
    void SetWebSessionId(const char* webSessionId) override;
    void ClearCookies() override;
    void ClearCache() override;
    std::string GetLauncherVersion() const override;
    std::string GetLauncherBuildTime() const override;
    std::string GetUserId() const override;
    std::string GetSystemFingerprint() const override;
    uint64_t GetSessionId() const override;
    std::string GetPatcherVersion(bool allowFile) const override;
    PatcherBrowser* GetPatcherBrowser() const override;
    void SetGameInstallDirectory(const char* path) override;
    void SendEvent(int eventId, const std::vector<TelemetryValue>& args) override;
    // The viewport calls from here to SetViewportDragMode have no effect while the client has no
    // window.
    void SetViewportSize(int width, int height) override;
    void SetViewportTitle(const char* title) override;
    void CloseViewport() override;
    void MinimizeViewport() override;
    void MaximizeViewport() override;
    void StartViewportDrag() override;
    void StopViewportDrag() override;
    void SetViewportDragMode(int dragMode, int pixelHeight) override;
    void ForceCrash() override;

private:
    KestrixClient& m_client;
};
