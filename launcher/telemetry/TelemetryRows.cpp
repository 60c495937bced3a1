/*
 * Turns event, session and web session values into named database rows, one column after another,
 * so the order of the calls is the order of the columns. The Fill functions write only the row,
 * the line functions only format log text, and the Build functions join the two. An event row gets
 * its own columns first and the shared ones from AddEventCommonColumns second, and that second
 * step also names its table. CollectSystemValues gathers the machine's part of the session values,
 * and the rest of that struct is left for the caller to set.
 */
#include "launcher/telemetry/TelemetryRows.h"

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/System.h"
#include "launcher/config/KestrixConfig.h"
#include "launcher/identity/UserFolders.h"
#include "webui/SystemText.h"

#include <algorithm>
#include <cstdio>

using ExternalLogging::DatabaseTable;

namespace TelemetryRows
{

namespace
{

constexpr int64_t kBytesPerMegabyte = 1048576;

// Hands over the length with the data, so the column's text doesn't depend on finding a
// terminator.
void SetText(DatabaseTable& row, const char* column, const std::string& text)
{
    row.GetOrCreateElement(column).SetValue(text.data(), static_cast<int>(text.size()));
}

// Megabytes of a byte count the system reports as unsigned; the quotient always fits.
int64_t Megabytes(uint64_t bytes)
{
    // Dividing before the signed cast keeps large counts positive: even 18446744073709551615 bytes
    // give 17592186044415. The quotient is cut, not rounded, so 1048575 bytes count as 0
    // megabytes.
    return static_cast<int64_t>(bytes / static_cast<uint64_t>(kBytesPerMegabyte));
}

} // namespace

void SetValue(ExternalLogging::DatabaseElement& column, const TelemetryValue& value)
{
    // The kind decides which member is read and which SetValue overload formats it. Casting back
    // to the original width matters: an Int32 of -1 is written as "-1" and a UInt32 of 4294967295
    // as "4294967295". There is no default branch, so a new kind needs its own case or its column
    // stays without a value.
    switch (value.kind)
    {
    case TelemetryValue::Kind::Text:
        column.SetValue(value.text.data(), static_cast<int>(value.text.size()));
        break;
    case TelemetryValue::Kind::Int32:
        column.SetValue(static_cast<int32_t>(value.number));
        break;
    case TelemetryValue::Kind::UInt32:
        column.SetValue(static_cast<uint32_t>(value.number));
        break;
    case TelemetryValue::Kind::Int64:
        column.SetValue(static_cast<int64_t>(value.number));
        break;
    case TelemetryValue::Kind::UInt64:
        // The one numeric kind with a member of its own, as 18446744073709551615 is beyond what
        // int64_t can hold.
        column.SetValue(value.unsignedNumber);
        break;
    case TelemetryValue::Kind::Bool:
        column.SetValue(value.number != 0);
        break;
    }
}

int FillEventColumns(DatabaseTable& row, int eventId, const std::vector<TelemetryValue>& args)
{
    row.GetOrCreateElement("event_type_id").SetValue(static_cast<int32_t>(eventId));
    // The limit is applied while the size is still a size_t, so the cast to int can't overflow.
    // Nine arguments give a count of 7, and the last two are dropped without an error.
    int count = static_cast<int>(std::min(args.size(), static_cast<size_t>(kMaxEventArguments)));
    for (int i = 0; i < count; ++i)
    {
        // The longest name, "event_type_specific_7", takes 22 bytes with its terminator. Raising
        // kMaxEventArguments to more digits still has to fit here.
        char name[32];
        std::snprintf(name, sizeof(name), "event_type_specific_%d", i + 1);
        ExternalLogging::DatabaseElement& column = row.GetOrCreateElement(name);
        const TelemetryValue& value = args[static_cast<size_t>(i)];
        // The command line may carry passwords or tokens, which must not leave the machine.
        if (eventId == kStartEvent && i == 1 && value.kind == TelemetryValue::Kind::Text)
        {
            // Index 1 is the second argument, which lands in "event_type_specific_2".
            // "Logging:ApiToken=abc123 Display:WindowWidth=800" is stored as
            // "Logging:ApiToken=******** Display:WindowWidth=800", so option names and harmless
            // values stay readable.
            std::string hidden = KestrixConfig::HideCommandLineSecrets(value.text.c_str());
            column.SetValue(hidden.data(), static_cast<int>(hidden.size()));
        }
        else
        {
            SetValue(column, value);
        }
    }
    return count;
}

std::string EventEchoLine(const DatabaseTable& row, int eventId, int argumentCount)
{
    // BuildEventColumns takes the empty result as the sign that there is nothing to log.
    if (argumentCount < 1)
    {
        return std::string();
    }
    std::string line = FormatString("Event (%d) -", eventId);
    for (int i = 1; i <= argumentCount; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "event_type_specific_%d", i);
        // Reading from the row instead of the original arguments means that a masked command line
        // stays masked in the log. The comma belongs to the front of each later piece, which gives
        // " Arg1: a" and then ", Arg2: b" with nothing trailing.
        line += FormatString("%s Arg%d: %s", i > 1 ? "," : "", i, row.Get(name, 0));
    }
    return line;
}

void BuildEventColumns(DatabaseTable& row, int eventId, const std::vector<TelemetryValue>& args)
{
    // The inner call is an argument, so it has filled the row before EventEchoLine starts to read
    // it. Its count is also already limited to the columns that exist.
    std::string echo = EventEchoLine(row, eventId, FillEventColumns(row, eventId, args));
    if (!echo.empty())
    {
        // The echo is passed as data for "%s", so a percent sign inside an argument isn't taken
        // for a format directive.
        TarnUtil::LogDebug(kChannel, "%s", echo.c_str());
    }
}

void AddEventCommonColumns(DatabaseTable& row, const TelemetryCommonValues& common)
{
    // BuildEventColumns leaves the table name unset, so an event row needs this call before it is
    // sent.
    row.SetName(kEventTable);
    SetText(row, "client_guid", common.userId);
    SetText(row, "system_fingerprint", common.systemFingerprint);
    row.GetOrCreateElement("client_session_id").SetValue(common.sessionId);
    SetText(row, "client_version", common.launcherVersion);
    row.GetOrCreateElement("client_timestamp").SetUtcTime(common.nowSeconds);
    row.GetOrCreateElement("client_time_elapsed").SetValue(static_cast<int32_t>(common.elapsedMs));
    SetText(row, "game_code", common.gameCode);
    SetText(row, "game_environment", common.gameEnvironment);
}

void FillSessionRow(DatabaseTable& row, const TelemetryCommonValues& common,
                    const TelemetrySessionValues& session)
{
    row.SetName(kSessionTable);
    SetText(row, "client_guid", common.userId);
    SetText(row, "system_fingerprint", common.systemFingerprint);
    row.GetOrCreateElement("client_session_id").SetValue(common.sessionId);
    // The launcher version goes out twice, here and again as "client_version" further down. Both
    // columns come from the same field.
    SetText(row, "client_launcher_version", common.launcherVersion);
    row.GetOrCreateElement("client_time_elapsed").SetValue(static_cast<int32_t>(common.elapsedMs));
    SetText(row, "game_code", common.gameCode);
    SetText(row, "process_name", session.processName);
    row.GetOrCreateElement("client_address").SetValue("");
    SetText(row, "client_hostname", session.hostname);
    SetText(row, "client_version", common.launcherVersion);
    SetText(row, "os_name", session.osName);
    SetText(row, "os_version", session.osVersion);
    row.GetOrCreateElement("disk_space_total_mb").SetValue(session.diskSpaceTotalMb);
    row.GetOrCreateElement("disk_space_available_mb").SetValue(session.diskSpaceAvailableMb);
    row.GetOrCreateElement("system_memory_total_mb").SetValue(session.systemMemoryTotalMb);
    row.GetOrCreateElement("system_memory_available_mb").SetValue(session.systemMemoryAvailableMb);
    // Both are in command-line form and may carry passwords or tokens.
    SetText(row, "client_inifile", KestrixConfig::HideCommandLineSecrets(session.iniFile.c_str()));
    SetText(row, "client_commandline", KestrixConfig::HideCommandLineSecrets(session.commandLine.c_str()));
    row.GetOrCreateElement("launch_count").SetValue(static_cast<int32_t>(session.launchCount));
    row.GetOrCreateElement("client_timestamp").SetUtcTime(common.nowSeconds);
    SetText(row, "client_locale", session.locale);
    SetText(row, "patcher_version", session.patcherVersion);
    SetText(row, "updater_filepath", session.updaterPath);
    // Sent as the number 1 or 0.
    row.GetOrCreateElement("updater_exists").SetValue(static_cast<int32_t>(session.updaterExists ? 1 : 0));
    // The flag outranks the numbers: ids left in the session values are still sent as 0 while it
    // is false. With it set, a vendor id of 0x10de is written in decimal as "4318".
    bool known = session.videoCardKnown;
    row.GetOrCreateElement("videocard_vendor_id")
        .SetValue(static_cast<int32_t>(known ? session.videoVendorId : 0));
    row.GetOrCreateElement("videocard_device_id")
        .SetValue(static_cast<int32_t>(known ? session.videoDeviceId : 0));
    row.GetOrCreateElement("videocard_subsystem_id")
        .SetValue(static_cast<int32_t>(known ? session.videoSubsystemId : 0));
    row.GetOrCreateElement("videocard_description").SetValue("");
}

std::string SessionLogLine(const TelemetryCommonValues& common, const TelemetrySessionValues& session)
{
    // The command line and the configuration text are left out of this line. The casts match the
    // arguments to %llu and %lld, since the type behind int64_t and uint64_t differs between
    // platforms.
    return FormatString(
        "Session - uf=%s, sf=%s, sessionId=%llu, launcherVersion=%s, gameCode=%s, clientHostname=%s, "
        "processName=%s, osName=%s, osVersion=%s, diskSpaceTotal=%lld, diskSpaceAvailable=%lld, "
        "systemMemoryTotal=%lld, systemMemoryAvailable=%lld.",
        common.userId.c_str(), common.systemFingerprint.c_str(),
        static_cast<unsigned long long>(common.sessionId), common.launcherVersion.c_str(),
        common.gameCode.c_str(), session.hostname.c_str(), session.processName.c_str(),
        session.osName.c_str(), session.osVersion.c_str(), static_cast<long long>(session.diskSpaceTotalMb),
        static_cast<long long>(session.diskSpaceAvailableMb),
        static_cast<long long>(session.systemMemoryTotalMb),
        static_cast<long long>(session.systemMemoryAvailableMb));
}

void BuildSessionRow(DatabaseTable& row, const TelemetryCommonValues& common,
                     const TelemetrySessionValues& session)
{
    TarnUtil::LogInfo(kChannel, "%s", SessionLogLine(common, session).c_str());
    // Without a known adapter the three lines are skipped, while the row still carries its id
    // columns with 0.
    if (session.videoCardKnown)
    {
        TarnUtil::LogInfo(nullptr, "Video Adapter DeviceId: %u", session.videoDeviceId);
        TarnUtil::LogInfo(nullptr, "Video Adapter VendorId:: %u", session.videoVendorId);
        TarnUtil::LogInfo(nullptr, "Video Adapter SubSetId:: %u", session.videoSubsystemId);
    }
    FillSessionRow(row, common, session);
}

void FillWebSessionRow(DatabaseTable& row, const TelemetryCommonValues& common, const char* webSessionId)
{
    row.SetName(kWebSessionTable);
    SetText(row, "client_guid", common.userId);
    SetText(row, "system_fingerprint", common.systemFingerprint);
    row.GetOrCreateElement("client_session_id").SetValue(common.sessionId);
    row.GetOrCreateElement("client_address").SetValue("");
    SetText(row, "client_version", common.launcherVersion);
    row.GetOrCreateElement("client_time_elapsed").SetValue(static_cast<int32_t>(common.elapsedMs));
    row.GetOrCreateElement("client_timestamp").SetUtcTime(common.nowSeconds);
    SetText(row, "game_code", common.gameCode);
    row.GetOrCreateElement("web_session_id").SetValue(webSessionId);
}

std::string WebSessionLogLine(const TelemetryCommonValues& common, const char* webSessionId)
{
    // A null id is logged as empty text, because passing null to %s is undefined.
    return FormatString("LogWebSession - uf=%s, sf=%s, clientSessionId=%llu, webSessionId=%s, timestamp=%lld",
                        common.userId.c_str(), common.systemFingerprint.c_str(),
                        static_cast<unsigned long long>(common.sessionId), webSessionId ? webSessionId : "",
                        static_cast<long long>(common.nowSeconds));
}

void BuildWebSessionRow(DatabaseTable& row, const TelemetryCommonValues& common, const char* webSessionId)
{
    TarnUtil::LogInfo(kChannel, "%s", WebSessionLogLine(common, webSessionId).c_str());
    FillWebSessionRow(row, common, webSessionId);
}

void CollectSystemValues(TelemetrySessionValues& out)
{
    // One buffer serves all the text queries and is cleared between them, so no answer can carry
    // over into the next field.
    TarnUtil::StringFixed<256> text;
    if (TarnUtil::GetModulePath(text))
    {
        out.processName = text.c_str();
    }
    text.Clear();
    if (TarnUtil::GetComputerName(text))
    {
        out.hostname = text.c_str();
    }
    text.Clear();
    // Here the return value is the name, whereas the neighbouring queries leave their answer in
    // the buffer.
    out.osName = TarnUtil::GetOsName(text);
    text.Clear();
    TarnUtil::GetOsVersion(text);
    out.osVersion = text.c_str();

    TarnUtil::DiskSpace disk;
    text.Clear();
    // The disk is queried only once the directory is known. If either step fails, both disk values
    // keep what the caller passed in, which is 0 for a fresh struct.
    if (TarnUtil::GetCurrentDirectory(text) && TarnUtil::GetDiskSpace(text.c_str(), disk))
    {
        out.diskSpaceTotalMb = Megabytes(disk.totalBytes);
        out.diskSpaceAvailableMb = Megabytes(disk.availableBytes);
    }

    SystemResourceSnapshot snapshot;
    TarnUtil::GetSystemResourceSnapshot(&snapshot);
    out.systemMemoryTotalMb = Megabytes(snapshot.physicalTotal);
    out.systemMemoryAvailableMb = Megabytes(snapshot.physicalAvailable);

    text.Clear();
    // If the folder can't be found, the path stays empty and the updater counts as missing.
    // Otherwise a folder of "/home/u/.local/share/Velmorine" gives
    // "/home/u/.local/share/Velmorine/ApplicationUpdater/Hollerin.exe".
    if (QlUtils::System::GetUserDataFolderNormalIntegrity(text))
    {
        out.updaterPath = FormatString("%s/%s/%s", text.c_str(), "ApplicationUpdater", "Hollerin.exe");
        // Only success or failure is of interest, so no file details are requested.
        out.updaterExists = TarnUtil::GetFileInfo(out.updaterPath.c_str(), nullptr);
    }
}

} // namespace TelemetryRows
