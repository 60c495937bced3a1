#include "launcher/components/TelemetryComponent.h"

#include "launcher/identity/SystemFingerprint.h"
#include "launcher/telemetry/ExternalLoggingApiWrapper.h"
#include "launcher/telemetry/TelemetryRows.h"
#include "netlog/externallogging/ExternalLoggingUdpApi.h"

std::unique_ptr<TelemetryInterface> CreateTelemetryComponent(KestrixClient& client)
{
    ExternalLoggingApiWrapper::Environment env;
    env.createConnection = [](ExternalLogging::ExternalLoggingApiHandler* handler)
    { return std::make_unique<ExternalLogging::ExternalLoggingUdpApi>(handler, true, 0, nullptr); };
    env.commonValues = [&client](int64_t nowSeconds)
    { return TelemetryRows::ReadCommonValues(client, nowSeconds); };
    env.sessionValues = [&client](TelemetrySessionValues& values)
    {
        TelemetryRows::ReadSessionValues(client, values);
        QlUtils::System::VideoCardIdentifiers video;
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
