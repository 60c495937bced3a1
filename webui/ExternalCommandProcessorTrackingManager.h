#pragma once

#include "webui/BaseExternalCommandProcessor.h"

// The script object "TrackingManager": the web session, page telemetry events, cookies and cache, and the
// identity properties of the launcher and its user.
class ExternalCommandProcessorTrackingManager : public BaseExternalCommandProcessor
{
public:
    static constexpr const char* kObjectName = "TrackingManager";
    static constexpr int kWebEvent = 21;

    ExternalCommandProcessorTrackingManager();

    // LauncherShellVersion, LauncherBuildTime, ClientGuid, UserFingerprint, SystemFingerprint and
    // ClientSessionId, in this order.
    void BindProperties(ExternalCommandInterface& view) override;

    void SetWebSessionId(const TarnUtil::StringFixed<32>& webSessionId);
    void LogWebEvent(const TarnUtil::StringFixed<32>& a, const TarnUtil::StringFixed<32>& b,
                     const TarnUtil::StringFixed<32>& c);
    void ClearCookies();
    void ClearCache();
};
