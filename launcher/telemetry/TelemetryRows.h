#pragma once

#include "launcher/interfaces/ClientComponents.h"
#include "netlog/externallogging/DatabaseTable.h"

#include <cstdint>
#include <string>
#include <vector>

// Values that several telemetry tables share, read from the application at the moment a row is built.
struct TelemetryCommonValues
{
    std::string userId;            // "uf"
    std::string systemFingerprint; // "sf"
    uint64_t sessionId = 0;
    std::string launcherVersion;
    int elapsedMs = 0; // since the application started, at most 2147483647
    std::string gameCode;
    std::string gameEnvironment;
    int64_t nowSeconds = 0; // wall-clock seconds, written as UTC
};

// The rest of the session row.
struct TelemetrySessionValues
{
    std::string processName; // full path of the program file
    std::string hostname;
    std::string osName;
    std::string osVersion;
    int64_t diskSpaceTotalMb = 0; // the volume of the working directory
    int64_t diskSpaceAvailableMb = 0;
    int64_t systemMemoryTotalMb = 0;
    int64_t systemMemoryAvailableMb = 0;
    std::string iniFile;     // the merged configuration in command-line form
    std::string commandLine; // as the launcher was started, without the program path
    int launchCount = 0;
    std::string locale;
    std::string patcherVersion;
    std::string updaterPath;
    bool updaterExists = false;
    // The first display adapter; the numbers are sent as 0 when it could not be queried.
    bool videoCardKnown = false;
    uint32_t videoVendorId = 0;
    uint32_t videoDeviceId = 0;
    uint32_t videoSubsystemId = 0;
};

// The telemetry tables "client_session", "client_web_session" and "client_event": which columns each row
// holds, in which order, and the text of every value. The telemetry client builds a row on the stack with
// these, sends it and drops it.
namespace TelemetryRows
{

constexpr const char* kChannel = "#ExternalLogging.log";
constexpr const char* kSessionTable = "client_session";
constexpr const char* kWebSessionTable = "client_web_session";
constexpr const char* kEventTable = "client_event";
// The most arguments an event carries; further ones are not sent.
constexpr int kMaxEventArguments = 7;
// The start-up event, whose command-line argument is sent with its secrets hidden.
constexpr int kStartEvent = 1;

// Row 0 of the column in the text form of the value's type.
void SetValue(ExternalLogging::DatabaseElement& column, const TelemetryValue& value);

// "event_type_id", then "event_type_specific_1" onwards for the arguments in order. Returns the number of
// argument columns.
int FillEventColumns(ExternalLogging::DatabaseTable& row, int eventId,
                     const std::vector<TelemetryValue>& args);
// The debug echo of an event's arguments, read back from the row: "Event (%d) - Arg1: %s, Arg2: %s ...";
// empty for an event without arguments.
std::string EventEchoLine(const ExternalLogging::DatabaseTable& row, int eventId, int argumentCount);
// Names the row "client_event" and appends the eight common columns.
void AddEventCommonColumns(ExternalLogging::DatabaseTable& row, const TelemetryCommonValues& common);
// FillEventColumns, then the echo at DEBUG on kChannel when the event has arguments.
void BuildEventColumns(ExternalLogging::DatabaseTable& row, int eventId,
                       const std::vector<TelemetryValue>& args);

// The "client_session" row (28 columns). Secrets in the command line and the configuration are hidden.
void FillSessionRow(ExternalLogging::DatabaseTable& row, const TelemetryCommonValues& common,
                    const TelemetrySessionValues& session);
std::string SessionLogLine(const TelemetryCommonValues& common, const TelemetrySessionValues& session);
// The session line at INFO on kChannel, the three video adapter lines when the adapter is known, then the
// row.
void BuildSessionRow(ExternalLogging::DatabaseTable& row, const TelemetryCommonValues& common,
                     const TelemetrySessionValues& session);

// The "client_web_session" row (9 columns).
void FillWebSessionRow(ExternalLogging::DatabaseTable& row, const TelemetryCommonValues& common,
                       const char* webSessionId);
std::string WebSessionLogLine(const TelemetryCommonValues& common, const char* webSessionId);
// The web session line at INFO on kChannel, then the row.
void BuildWebSessionRow(ExternalLogging::DatabaseTable& row, const TelemetryCommonValues& common,
                        const char* webSessionId);

// The session values the system gives: program path, computer name, operating system, disk space of the
// working directory, physical memory, and the updater program's path and whether it exists. A query that
// fails leaves its values empty or 0.
void CollectSystemValues(TelemetrySessionValues& out);

} // namespace TelemetryRows
