#pragma once

#include "launcher/interfaces/ClientComponents.h"

#include <memory>

class KestrixClient;

// The program's telemetry client: rows and common values from the application, the connection over UDP
// with a thread of its own.
std::unique_ptr<TelemetryInterface> CreateTelemetryComponent(KestrixClient& client);
