/*
 * Connects the telemetry client to the application by filling an environment of callbacks that the
 * wrapper can call when it needs a connection or values. The callbacks read the KestrixClient at
 * the time of the call, so rows carry its current state and not that of creation. Common values
 * come from the client alone, while session values also draw on the system and the video adapter.
 */
#include "launcher/components/TelemetryComponent.h"

#include "launcher/client/KestrixClient.h"
#include "launcher/identity/SystemFingerprint.h"
#include "launcher/telemetry/ExternalLoggingApiWrapper.h"
#include "netlog/externallogging/ExternalLoggingUdpApi.h"

// The wall-clock time comes from the caller and is passed through unchanged; the elapsed time is
// the client's own figure.
TelemetryCommonValues ReadTelemetryCommonValues(const KestrixClient& client, int64_t nowSeconds)
{
    TelemetryCommonValues values;
    values.userId = client.GetUserId();
    values.systemFingerprint = client.GetSystemFingerprint();
    values.sessionId = client.GetSessionId();
    values.launcherVersion = client.GetLauncherVersion();
    values.elapsedMs = client.GetElapsedMs();
    values.gameCode = client.GetTextSetting("Settings", "GameCode");
    values.gameEnvironment = client.GetTextSetting("Settings", "Environment");
    values.nowSeconds = nowSeconds;
    return values;
}

void ReadTelemetrySessionValues(const KestrixClient& client, TelemetrySessionValues& out)
{
    // The system's values are collected first and the application's are then written into the same
    // structure.
    TelemetryRows::CollectSystemValues(out);
    out.iniFile = client.GetConfigCommandLineForm();
    out.commandLine = client.GetCommandLine();
    out.launchCount = client.GetLaunchCount();
    out.locale = client.GetTextSetting("Settings", "Locale");
    out.patcherVersion = client.GetPatcherVersion(true);
}

std::unique_ptr<TelemetryInterface> CreateTelemetryComponent(KestrixClient& client)
{
    ExternalLoggingApiWrapper::Environment env;
    env.createConnection = [](ExternalLogging::ExternalLoggingApiHandler* handler)
    { return std::make_unique<ExternalLogging::ExternalLoggingUdpApi>(handler, true, 0, nullptr); };
    // Both value callbacks hold the client by reference, so it must outlive the telemetry object
    // returned here.
    env.commonValues = [&client](int64_t nowSeconds)
    { return ReadTelemetryCommonValues(client, nowSeconds); };
    env.sessionValues = [&client](TelemetrySessionValues& values)
    {
        ReadTelemetrySessionValues(client, values);
        QlUtils::System::VideoCardIdentifiers video;
        // When the adapter cannot be identified, the video fields stay as the caller passed them,
        // and videoCardKnown tells a reader whether the identifiers were filled in.
        if (QlUtils::System::GetVideoCardIdentifiers(video))
        {
            values.videoCardKnown = true;
            values.videoVendorId = video.vendorId;
            values.videoDeviceId = video.deviceId;
            values.videoSubsystemId = video.subsystemId;
        }
    };
    return std::make_unique<ExternalLoggingApiWrapper>(std::move(env));
}
