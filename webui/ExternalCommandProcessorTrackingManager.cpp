/*
 * Passes page calls on the TrackingManager object to the ScriptObjectHost. The constructor ties
 * script names to methods; each of these logs the call, looks the host up afresh and forwards the
 * arguments, or stops after the log line when there is no host. BindProperties works the other way
 * round and copies the host's identity values into a view.
 */
#include "webui/ExternalCommandProcessorTrackingManager.h"

#include "foundation/Log.h"
#include "webui/ScriptObjectHost.h"

#include <string>

using TarnUtil::LogInfo;

ExternalCommandProcessorTrackingManager::ExternalCommandProcessorTrackingManager()
    : BaseExternalCommandProcessor(kObjectName)
{
    using P = ExternalCommandProcessorTrackingManager;
    // The strings are the names that pages call, so a C++ method can be renamed freely as long as
    // its string stays.
    RegisterMethod("SetWebSessionId", &P::SetWebSessionId);
    RegisterMethod("LogWebEvent", &P::LogWebEvent);
    RegisterMethod("ClearCookies", &P::ClearCookies);
    RegisterMethod("ClearCache", &P::ClearCache);
}

// The values are read at the moment of the call, and without a host no property is set at all.
void ExternalCommandProcessorTrackingManager::BindProperties(ExternalCommandInterface& view)
{
    ScriptObjectHost* host = ScriptObjectHost::Get();
    if (!host)
    {
        return;
    }
    const char* name = GetObjectName();
    view.SetExternalObjectProperty(name, "LauncherShellVersion", host->GetLauncherVersion().c_str());
    view.SetExternalObjectProperty(name, "LauncherBuildTime", host->GetLauncherBuildTime().c_str());
    view.SetExternalObjectProperty(name, "ClientGuid", host->GetUserId().c_str());
    // Carries the same user id as ClientGuid; only SystemFingerprint has a source of its own.
    view.SetExternalObjectProperty(name, "UserFingerprint", host->GetUserId().c_str());
    view.SetExternalObjectProperty(name, "SystemFingerprint", host->GetSystemFingerprint().c_str());
    // Properties are set as text. The cast picks one std::to_string overload whatever integer type
    // the host returns.
    view.SetExternalObjectProperty(name, "ClientSessionId",
                                   std::to_string(static_cast<long long>(host->GetSessionId())).c_str());
}

void ExternalCommandProcessorTrackingManager::SetWebSessionId(const TarnUtil::StringFixed<32>& webSessionId)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorTrackingManager - method=SetWebSessionId, webSessionId=%s.",
            webSessionId.GetData());
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->SetWebSessionId(webSessionId.GetData());
    }
}

// The three texts go out in the given order as the parameters of event 21 (kWebEvent).
void ExternalCommandProcessorTrackingManager::LogWebEvent(const TarnUtil::StringFixed<32>& a,
                                                          const TarnUtil::StringFixed<32>& b,
                                                          const TarnUtil::StringFixed<32>& c)
{
    LogInfo(kLogChannel,
            "ExternalCommandProcessorTrackingManager - method=LogWebEvent, arg1=%s, arg2=%s, arg3=%s.",
            a.GetData(), b.GetData(), c.GetData());
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->SendEvent(kWebEvent, {a.GetData(), b.GetData(), c.GetData()});
    }
}

void ExternalCommandProcessorTrackingManager::ClearCookies()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorTrackingManager - method=ClearCookies.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->ClearCookies();
    }
}

void ExternalCommandProcessorTrackingManager::ClearCache()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorTrackingManager - method=ClearCache.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->ClearCache();
    }
}
