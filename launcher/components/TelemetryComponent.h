#pragma once

#include "launcher/interfaces/ClientComponents.h"
#include "launcher/telemetry/TelemetryRows.h"

#include <memory>

class KestrixClient;

// The program's telemetry client: rows and common values from the application, the connection over UDP
// with a thread of its own.
std::unique_ptr<TelemetryInterface> CreateTelemetryComponent(KestrixClient& client);

// The common values of the application at this moment.
TelemetryCommonValues ReadTelemetryCommonValues(const KestrixClient& client, int64_t nowSeconds);
// The session values of the application (configuration, command line, launch count, locale, patcher
// version) and of the system (TelemetryRows::CollectSystemValues). The video adapter is left to the caller.
void ReadTelemetrySessionValues(const KestrixClient& client, TelemetrySessionValues& out);
