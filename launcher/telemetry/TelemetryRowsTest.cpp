/*
 * Checks the telemetry rows column by column, including their order, against fixed input values.
 * Expected columns are written with readable names, and Keyed turns them into the integer keys
 * that ColumnsOf reads from a real row, so that the two lists can be compared directly. Common
 * supplies the same shared values to every row test, which is why its texts and numbers reappear
 * in the expectations. The log lines are compared as whole strings, one test sends a row through
 * packet serialization and back, and the last one queries the real machine and so checks only what
 * holds on any suitable Linux host.
 */
#include "launcher/telemetry/TelemetryRows.h"

#include "netlog/externallogging/ExternalLoggingPackets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using ExternalLogging::DatabaseTable;
using ExternalLogging::SimpleDatabaseTable;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{

using Columns = std::vector<std::pair<int32_t, std::string>>;
using NamedColumns = std::vector<std::pair<std::string, std::string>>;

// The row's columns in their order, as (key, value of row 0).
Columns ColumnsOf(const DatabaseTable& row)
{
    Columns columns;
    for (const DatabaseTable::Elements::Node* node = row.GetElements().GetFirst(); node; node = node->next)
    {
        // Every column is expected to hold a value in row 0, the only row these builders write.
        // The text is copied by its length, so the comparison covers all of its characters.
        const auto& value = node->value.GetValue(0);
        columns.emplace_back(node->value.GetKey(),
                             std::string(value.GetData(), static_cast<size_t>(value.GetLength())));
    }
    return columns;
}

Columns Keyed(const NamedColumns& named)
{
    Columns columns;
    for (const auto& [name, value] : named)
    {
        // A row stores the key and not the name, so a failed comparison prints numbers. To find
        // the column, match the position in the printed list with the named list in the test.
        columns.emplace_back(DatabaseTable::KeyOf(name.c_str()), value);
    }
    return columns;
}

// The values differ from one another, so two swapped columns show up as a mismatch. A change here
// must be repeated in kEventCommon, in the session and web session expectations and in the log
// lines.
TelemetryCommonValues Common()
{
    TelemetryCommonValues common;
    common.userId = "user-id";
    common.systemFingerprint = "c3lzdGVt";
    common.sessionId = 1700000005;
    common.launcherVersion = "5.2.5.22";
    common.elapsedMs = 1234;
    common.gameCode = "game";
    common.gameEnvironment = "live";
    common.nowSeconds = 1700000000; // 2023-11-14T22:13:20Z
    return common;
}

// The order is part of the expectation, since the rows are compared with ElementsAreArray. The
// timestamp is the text form of nowSeconds.
const NamedColumns kEventCommon = {
    {"client_guid", "user-id"},
    {"system_fingerprint", "c3lzdGVt"},
    {"client_session_id", "1700000005"},
    {"client_version", "5.2.5.22"},
    {"client_timestamp", "2023-11-14T22:13:20Z"},
    {"client_time_elapsed", "1234"},
    {"game_code", "game"},
    {"game_environment", "live"},
};

// Puts the shared columns behind the event's own ones, the same order that FillEventColumns
// followed by AddEventCommonColumns produces. The list is taken by value, so it can be extended in
// place.
NamedColumns EventColumns(NamedColumns head)
{
    head.insert(head.end(), kEventCommon.begin(), kEventCommon.end());
    return head;
}

} // namespace

// Covers both limits of the argument count, each value kind, and the masking that applies to the
// start event alone.
TEST(TelemetryRowsTest, EventRowsCarryTheIdTheArgumentsAndTheCommonColumns)
{
    struct Case
    {
        const char* what;
        int eventId;
        std::vector<TelemetryValue> args;
        NamedColumns expected;
    };
    // The numeric inputs sit at the edges of their types, where a wrong cast would show:
    // 4294967295 would turn into -1 if it were written as int32_t. The password text under event
    // 21 stays as it is because only event 1 is masked, and a null text pointer is expected to
    // give an empty column instead of a missing one.
    const Case cases[] = {
        {"no arguments", 12, {}, EventColumns({{"event_type_id", "12"}})},
        {"seven arguments of every type",
         1015,
         {TelemetryValue("text"), TelemetryValue(int32_t{-1}), TelemetryValue(uint32_t{4294967295u}),
          TelemetryValue(int64_t{-1}), TelemetryValue(std::numeric_limits<uint64_t>::max()),
          TelemetryValue(true), TelemetryValue(false)},
         EventColumns({{"event_type_id", "1015"},
                       {"event_type_specific_1", "text"},
                       {"event_type_specific_2", "-1"},
                       {"event_type_specific_3", "4294967295"},
                       {"event_type_specific_4", "-1"},
                       {"event_type_specific_5", "18446744073709551615"},
                       {"event_type_specific_6", "1"},
                       {"event_type_specific_7", "0"}})},
        {"start event hides secrets in its command line",
         1,
         {TelemetryValue(5), TelemetryValue("Logging:ApiToken=abc123 Display:WindowWidth=800"),
          TelemetryValue("5.2.5.22")},
         EventColumns({{"event_type_id", "1"},
                       {"event_type_specific_1", "5"},
                       {"event_type_specific_2", "Logging:ApiToken=******** Display:WindowWidth=800"},
                       {"event_type_specific_3", "5.2.5.22"}})},
        {"other events keep their texts as passed",
         21,
         {TelemetryValue("Password=x"), TelemetryValue(""),
          TelemetryValue(static_cast<const char*>(nullptr))},
         EventColumns({{"event_type_id", "21"},
                       {"event_type_specific_1", "Password=x"},
                       {"event_type_specific_2", ""},
                       {"event_type_specific_3", ""}})},
        {"arguments beyond seven are not sent",
         30,
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         EventColumns({{"event_type_id", "30"},
                       {"event_type_specific_1", "1"},
                       {"event_type_specific_2", "2"},
                       {"event_type_specific_3", "3"},
                       {"event_type_specific_4", "4"},
                       {"event_type_specific_5", "5"},
                       {"event_type_specific_6", "6"},
                       {"event_type_specific_7", "7"}})},
    };
    for (const Case& c : cases)
    {
        // A new row for each case, as columns left from the previous case would otherwise join the
        // comparison.
        SimpleDatabaseTable row;
        TelemetryRows::FillEventColumns(row, c.eventId, c.args);
        // Must follow FillEventColumns, or the shared columns would come first and the order check
        // would fail.
        TelemetryRows::AddEventCommonColumns(row, Common());
        EXPECT_STREQ(row.GetName().c_str(), "client_event") << c.what;
        EXPECT_THAT(ColumnsOf(row), ElementsAreArray(Keyed(c.expected))) << c.what;
    }
}

TEST(TelemetryRowsTest, EventEchoReadsTheArgumentsBackFromTheRow)
{
    SimpleDatabaseTable row;
    // The count returned here tells EventEchoLine how many columns to read back, so the two calls
    // belong together.
    int count = TelemetryRows::FillEventColumns(row, 17, {"TrackingManager", "LogWebEvent", 3});
    EXPECT_EQ(TelemetryRows::EventEchoLine(row, 17, count),
              "Event (17) - Arg1: TrackingManager, Arg2: LogWebEvent, Arg3: 3");

    SimpleDatabaseTable none;
    // The row does hold "event_type_id" at this point. The echo is empty because the argument
    // count is 0, not because the row is.
    EXPECT_EQ(TelemetryRows::EventEchoLine(none, 12, TelemetryRows::FillEventColumns(none, 12, {})), "");

    SimpleDatabaseTable start;
    // The secret has to be the second argument of event 1, the one position that is masked. This
    // shows that the echo takes its text from the row and not from the arguments.
    count = TelemetryRows::FillEventColumns(start, 1, {1, "Password=hunter2", "v"});
    EXPECT_THAT(TelemetryRows::EventEchoLine(start, 1, count), Not(HasSubstr("hunter2")));
}

TEST(TelemetryRowsTest, SessionRowHasItsTwentyEightColumnsInOrder)
{
    TelemetrySessionValues session;
    session.processName = "/opt/kestrix/Kestrix";
    session.hostname = "HOST";
    session.osName = "Linux";
    session.osVersion = "6.1";
    session.diskSpaceTotalMb = 476940;
    session.diskSpaceAvailableMb = 120000;
    session.systemMemoryTotalMb = 16000;
    session.systemMemoryAvailableMb = 8000;
    // The quotes and the trailing space matter: the masked value loses its quotes and becomes
    // Logging:Password=********, while the quoted game code and the final space come through
    // unchanged.
    session.iniFile = "Settings:GameCode=\"game\" Logging:Password=\"hunter2\" ";
    session.commandLine = "Token=abc Display:WindowWidth=800";
    session.launchCount = 5;
    session.locale = "en_US";
    session.patcherVersion = "1.2.3.4";
    session.updaterPath = "/home/u/.local/share/Velmorine/ApplicationUpdater/Hollerin.exe";
    session.updaterExists = true;
    // The ids are set while videoCardKnown is still false, so the first row below proves that the
    // flag, and not the numbers, decides what is sent.
    session.videoVendorId = 0x10de;
    session.videoDeviceId = 0x1c82;
    session.videoSubsystemId = 0x11;

    // Only the three adapter ids differ between the two rows, so they are the parameters and the
    // other 25 columns are stated once.
    auto expected = [](const char* vendor, const char* device, const char* subsystem)
    {
        return NamedColumns{
            {"client_guid", "user-id"},
            {"system_fingerprint", "c3lzdGVt"},
            {"client_session_id", "1700000005"},
            {"client_launcher_version", "5.2.5.22"},
            {"client_time_elapsed", "1234"},
            {"game_code", "game"},
            {"process_name", "/opt/kestrix/Kestrix"},
            {"client_address", ""},
            {"client_hostname", "HOST"},
            {"client_version", "5.2.5.22"},
            {"os_name", "Linux"},
            {"os_version", "6.1"},
            {"disk_space_total_mb", "476940"},
            {"disk_space_available_mb", "120000"},
            {"system_memory_total_mb", "16000"},
            {"system_memory_available_mb", "8000"},
            {"client_inifile", "Settings:GameCode=\"game\" Logging:Password=******** "},
            {"client_commandline", "Token=******** Display:WindowWidth=800"},
            {"launch_count", "5"},
            {"client_timestamp", "2023-11-14T22:13:20Z"},
            {"client_locale", "en_US"},
            {"patcher_version", "1.2.3.4"},
            {"updater_filepath", "/home/u/.local/share/Velmorine/ApplicationUpdater/Hollerin.exe"},
            {"updater_exists", "1"},
            {"videocard_vendor_id", vendor},
            {"videocard_device_id", device},
            {"videocard_subsystem_id", subsystem},
            {"videocard_description", ""},
        };
    };

    // First pass, with the adapter unknown: the ids set above must come out as "0".
    SimpleDatabaseTable unknownAdapter;
    TelemetryRows::FillSessionRow(unknownAdapter, Common(), session);
    EXPECT_STREQ(unknownAdapter.GetName().c_str(), "client_session");
    EXPECT_THAT(ColumnsOf(unknownAdapter), ElementsAreArray(Keyed(expected("0", "0", "0"))));

    // Same values with the flag turned on. The ids now appear in decimal: 0x10de is 4318, 0x1c82
    // is 7298 and 0x11 is 17.
    session.videoCardKnown = true;
    SimpleDatabaseTable knownAdapter;
    TelemetryRows::FillSessionRow(knownAdapter, Common(), session);
    EXPECT_THAT(ColumnsOf(knownAdapter), ElementsAreArray(Keyed(expected("4318", "7298", "17"))));

    // The whole line is compared, so this also shows that neither the configuration text nor the
    // command line gets into the log.
    EXPECT_EQ(
        TelemetryRows::SessionLogLine(Common(), session),
        "Session - uf=user-id, sf=c3lzdGVt, sessionId=1700000005, launcherVersion=5.2.5.22, gameCode=game, "
        "clientHostname=HOST, processName=/opt/kestrix/Kestrix, osName=Linux, osVersion=6.1, "
        "diskSpaceTotal=476940, diskSpaceAvailable=120000, systemMemoryTotal=16000, "
        "systemMemoryAvailable=8000.");
}

TEST(TelemetryRowsTest, WebSessionRowHasItsNineColumnsInOrder)
{
    SimpleDatabaseTable row;
    TelemetryRows::FillWebSessionRow(row, Common(), "web-42");
    EXPECT_STREQ(row.GetName().c_str(), "client_web_session");
    // The address column is expected even though its value is empty, because a missing column
    // would shift all those after it.
    EXPECT_THAT(ColumnsOf(row), ElementsAreArray(Keyed({
                                    {"client_guid", "user-id"},
                                    {"system_fingerprint", "c3lzdGVt"},
                                    {"client_session_id", "1700000005"},
                                    {"client_address", ""},
                                    {"client_version", "5.2.5.22"},
                                    {"client_time_elapsed", "1234"},
                                    {"client_timestamp", "2023-11-14T22:13:20Z"},
                                    {"game_code", "game"},
                                    {"web_session_id", "web-42"},
                                })));
    // The log shows the time as plain seconds, while the row above holds the same moment as UTC
    // text.
    EXPECT_EQ(TelemetryRows::WebSessionLogLine(Common(), "web-42"),
              "LogWebSession - uf=user-id, sf=c3lzdGVt, clientSessionId=1700000005, webSessionId=web-42, "
              "timestamp=1700000000");
}

TEST(TelemetryRowsTest, AnEventRowTravelsAsOneDatabaseEntry)
{
    SimpleDatabaseTable row;
    // The text holds a pipe and a line break, characters that a format based on separators could
    // split on. It must arrive as one value.
    TelemetryRows::FillEventColumns(row, 18, {"user closed | the\nwindow"});
    TelemetryRows::AddEventCommonColumns(row, Common());
    ExternalLogging::PacketWriter writer;
    // Asserts instead of expecting, as reading the packet back makes no sense once writing it has
    // failed.
    ASSERT_TRUE(ExternalLogging::PacketDatabaseEntry(row).Serialize(writer));

    ExternalLogging::PacketDatabaseEntry received;
    ASSERT_TRUE(received.Deserialize(writer.GetData(), static_cast<size_t>(writer.GetLength())));
    EXPECT_STREQ(received.GetTable().GetName().c_str(), "client_event");
    // Compares keys, values and order on both sides, so a column lost, changed or moved on the way
    // is noticed.
    EXPECT_EQ(ColumnsOf(received.GetTable()), ColumnsOf(row));
}

// Needs a Linux host with a readable working directory and a user data folder, since the queries
// aren't replaced by fakes.
TEST(TelemetryRowsTest, SystemValuesAreTakenFromTheMachine)
{
    TelemetrySessionValues session;
    TelemetryRows::CollectSystemValues(session);
    EXPECT_EQ(session.osName, "Linux");
    // regex_match has to cover the entire text, so "6.1" passes but "6.1.0" or an empty version
    // doesn't.
    EXPECT_TRUE(std::regex_match(session.osVersion, std::regex("[0-9]+\\.[0-9]+"))) << session.osVersion;
    EXPECT_FALSE(session.processName.empty());
    // Zero is what a failed query leaves behind, so a positive total shows that the disk was
    // really read. Exact sizes depend on the machine.
    EXPECT_GT(session.diskSpaceTotalMb, 0);
    EXPECT_GE(session.diskSpaceTotalMb, session.diskSpaceAvailableMb);
    EXPECT_GT(session.systemMemoryTotalMb, 0);
    // The start of the path depends on the user account, so only the ending is fixed. Whether the
    // updater is installed is left unchecked.
    EXPECT_THAT(session.updaterPath, EndsWith("/Velmorine/ApplicationUpdater/Hollerin.exe"));
}
