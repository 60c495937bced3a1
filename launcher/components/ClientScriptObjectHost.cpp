/*
 * Carries out what the pages' script objects ask for by passing each request on. Settings,
 * identity, session, cookie and telemetry requests go straight to the client. Window requests
 * first ask the client for its window object and do nothing when there is none. The host keeps no
 * state beyond its reference to the client.
 */
#include "launcher/components/ClientScriptObjectHost.h"

#include "foundation/System.h"
#include "launcher/client/KestrixClient.h"

bool ClientScriptObjectHost::GetSwitch(const char* section, const char* key) const
{
    return m_client.GetSwitchSetting(section, key);
}

std::string ClientScriptObjectHost::GetPatcherJavascriptObjectName() const
{
    return m_client.GetPatcherJavascriptObjectName();
}

// The view name is ignored: the client learns that a view is ready, but not which one.
void ClientScriptObjectHost::OnViewReady(const char* /*viewName*/)
{
    m_client.OnViewReady();
}

std::string ClientScriptObjectHost::GetViewErrorText(const char* viewName) const
{
    return m_client.GetViewErrorText(viewName);
}

void ClientScriptObjectHost::SetWebSessionId(const char* webSessionId)
{
    m_client.SetWebSessionId(webSessionId);
}

void ClientScriptObjectHost::ClearCookies()
{
    m_client.ClearCookies();
}

void ClientScriptObjectHost::ClearCache()
{
    m_client.ClearCache();
}

std::string ClientScriptObjectHost::GetLauncherVersion() const
{
    return m_client.GetLauncherVersion();
}

std::string ClientScriptObjectHost::GetLauncherBuildTime() const
{
    return m_client.GetLauncherBuildTime();
}

std::string ClientScriptObjectHost::GetUserId() const
{
    return m_client.GetUserId();
}

std::string ClientScriptObjectHost::GetSystemFingerprint() const
{
    return m_client.GetSystemFingerprint();
}

uint64_t ClientScriptObjectHost::GetSessionId() const
{
    return m_client.GetSessionId();
}

std::string ClientScriptObjectHost::GetPatcherVersion(bool allowFile) const
{
    return m_client.GetPatcherVersion(allowFile);
}

PatcherBrowser* ClientScriptObjectHost::GetPatcherBrowser() const
{
    return m_client.GetPatcherBrowser();
}

void ClientScriptObjectHost::SetGameInstallDirectory(const char* path)
{
    m_client.SetGameInstallDirectory(path);
}

void ClientScriptObjectHost::SendEvent(int eventId, const std::vector<TelemetryValue>& args)
{
    m_client.SendEvent(eventId, args);
}

void ClientScriptObjectHost::SetViewportSize(int width, int height)
{
    // The window is fetched anew on each call and not kept here, so the host cannot hold on to a
    // window that the client has since given up. Without a window the request is dropped silently
    // and the page is not told. The other viewport calls below follow the same pattern.
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->SetViewportSize(width, height);
    }
}

void ClientScriptObjectHost::SetViewportTitle(const char* title)
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->SetViewportTitle(title);
    }
}

void ClientScriptObjectHost::CloseViewport()
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->CloseViewport();
    }
}

void ClientScriptObjectHost::MinimizeViewport()
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->MinimizeViewport();
    }
}

void ClientScriptObjectHost::MaximizeViewport()
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->MaximizeViewport();
    }
}

void ClientScriptObjectHost::StartViewportDrag()
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->StartViewportDrag();
    }
}

void ClientScriptObjectHost::StopViewportDrag()
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->StopViewportDrag();
    }
}

void ClientScriptObjectHost::SetViewportDragMode(int dragMode, int pixelHeight)
{
    if (KestrixEngineInterface* window = m_client.GetKestrixEngine())
    {
        window->SetViewportDragMode(dragMode, pixelHeight);
    }
}

// Goes to the foundation directly and not through the client, so it does not depend on the
// client's state or on a window being there.
void ClientScriptObjectHost::ForceCrash()
{
    TarnUtil::ForceCrash();
}
