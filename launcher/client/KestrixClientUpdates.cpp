/*
 * Turns answers that arrive from outside into state changes, telemetry events and log lines. A
 * version answer either ends the update check or marks a self-update as needed and moves on to the
 * state that installs updates. The updater program's reply to that request, matched by its
 * tracking id, then either shuts the launcher down or lets it continue unchanged. The patcher
 * updater's reports change no state here; they are only logged and sent as events.
 */
#include "foundation/IniFile.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/updates/ApplicationUpdaterApi.h"

#include <string>

// The reports that drive the update states: the HTTP client's answers and the launcher version file, the
// updater program's handling of a self-update request and the patcher updater's steps.

namespace
{
// Tells the version file's answer from all others. A request for anything else needs a different
// id, or its answer would be read as a version.
constexpr int kVersionRequestId = 0;
// Longest launcher version file taken as one; anything longer is no version file.
constexpr int kMaxVersionFileBytes = 256;

// The result is made into a std::string of its own before the local buffer is destroyed, so
// callers may keep it.
std::string VersionText(const QlUtils::Version& version)
{
    TarnUtil::IString<char> text;
    return version.ToString(text);
}

// A launcher version file: one to four decimal parts joined by '.', with only white space around them.
bool ParseLauncherVersion(const unsigned char* data, int length, QlUtils::Version& out)
{
    // The length is checked while it is still signed; a negative one would turn into a huge size
    // in the conversion below.
    if (!data || length <= 0 || length > kMaxVersionFileBytes)
    {
        return false;
    }
    // Built from pointer and length because downloaded data need not end in a zero byte.
    std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    const char* blanks = " \t\r\n\v\f";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
    {
        return false;
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // Counts the parts begun so far, while digit tells whether the current part has any digit yet.
    int parts = 1;
    bool digit = false;
    for (char c : text)
    {
        if (c == '.')
        {
            // A dot must close a part that has digits and may not open a fifth one: "5..2" fails
            // at its second dot, "1.2.3.4.5" at its fourth.
            if (!digit || ++parts > 4)
            {
                return false;
            }
            digit = false;
        }
        else if (c >= '0' && c <= '9')
        {
            digit = true;
        }
        else
        {
            // Signs, letters and white space between the parts all end here, and so does the
            // markup of an error page.
            return false;
        }
    }
    // Catches a text that ends in a dot, such as "5.2.", whose last part is empty.
    if (!digit)
    {
        return false;
    }
    // The result is written only after the whole text has passed, so on failure the caller's
    // version stays as it was.
    out.Parse(text.c_str());
    return true;
}
} // namespace

// Without the start-up services the English text itself is returned, and a null text becomes an
// empty string because std::string cannot be built from null.
std::string KestrixClient::Localize(const char* englishText) const
{
    if (m_startupServices)
    {
        return m_startupServices->Localize(englishText);
    }
    return englishText ? englishText : "";
}

std::string KestrixClient::DefaultUpdaterProgramPath()
{
    TarnUtil::IString<char> path;
    return ApplicationUpdater::GetDefaultUpdaterPath(path);
}

// Starts from the command line this process was given, so other settings carry over to the
// restarted launcher. The update switches are set to 0, which keeps the new process from going
// through the same updates again.
std::string KestrixClient::BuildRestartCommandLine() const
{
    TarnUtil::IniFile commandLine;
    commandLine.ParseCommandLine(m_commandLine.c_str());
    for (const char* key :
         {"Enable", "ForceUpdate", "PatchSelf", "EnablePatcherUpdates", "EnableUpdaterUpdates"})
    {
        commandLine.SetValue("Updates", key, "0");
    }
    // Keeps the restarted launcher from deleting the logs that this run has written.
    commandLine.SetValue("Logging", "DeleteLogsDirectoryOnStartup", "0");
    TarnUtil::IString<char> text;
    commandLine.WriteCommandLine(text);
    return text.c_str();
}

// ---------------------------------------------------------------------------------------------------------
// The HTTP client and the launcher version file

void KestrixClient::OnGetResult(const char* url, int requestId, const unsigned char* data, int length,
                                int responseCode)
{
    // A null pointer must not reach the %s below.
    url = url ? url : "";
    TarnUtil::LogInfo(nullptr, "HttpResponse - url=%s, requestId=%d, responseCode=%d.", url, requestId,
                      responseCode);
    // Answers to other requests are logged above and have no further effect.
    if (requestId != kVersionRequestId)
    {
        return;
    }
    // An answer can arrive after the check has been left. Acting on it then would move the state
    // machine out of a state that has nothing to do with the check.
    if (IsCurrentState("CheckingForSelfUpdates"))
    {
        // Without data the length is passed as 0, whatever was reported, so the later log lines
        // and checks agree with each other.
        OnSelfVersionResult(url, data, data ? length : 0, responseCode);
    }
    else
    {
        TarnUtil::LogInfo(
            nullptr, "OnGetResult - Received self application version response outside of the check update "
                     "state.");
    }
}

// Only a readable version that is not newer than the running one ends the check. A newer version,
// unreadable data and a failed download all lead to the update.
void KestrixClient::OnSelfVersionResult(const char* url, const unsigned char* data, int length,
                                        int responseCode)
{
    url = url ? url : "";
    int64_t now = m_clock.MonotonicMilliseconds();
    // Has to be computed before the next line overwrites the request time with the time of the
    // answer.
    int elapsed = ClampedElapsedMs(m_versionRequestTime, now);
    m_versionRequestTime = now;
    if (responseCode == 200)
    {
        TarnUtil::LogInfo(nullptr,
                          "Successfully downloaded version file, url=%s, dataLength=%d, totalTimeMs=%d.", url,
                          length, elapsed);
        QlUtils::Version published;
        // An error page answered with 200 or any other text that is no version counts as bad data, so
        // that it forces the update instead of reading as version 0.
        if (!ParseLauncherVersion(data, length, published))
        {
            TarnUtil::LogError(nullptr,
                               "Failed to download the game launcher version file (bad data), will update, "
                               "url=%s, dataLen=%d, totalTimeMs=%d.",
                               url, length, elapsed);
        }
        else
        {
            // Stored only when the file was readable; bad data leaves the previously known version
            // in place.
            m_latestVersion = published;
            QlUtils::Version running(kVersion);
            std::string latest = VersionText(m_latestVersion);
            if (running.Compare(m_latestVersion) >= 0)
            {
                TarnUtil::LogInfo(nullptr, "We have the latest game launcher.");
                MoveTo("UpdatesCompleted");
                return;
            }
            TarnUtil::LogInfo(nullptr,
                              "A new game launcher version is available, latestVersion=%s, "
                              "currentVersion=%s.",
                              latest.c_str(), kVersion);
        }
    }
    else
    {
        TarnUtil::LogError(nullptr,
                           "Failed to download the game launcher version file, will update, url=%s, "
                           "totalTimeMs=%d.",
                           url, elapsed);
    }
    // Reached by all three ways into the update. The response code tells part of them apart: 200
    // means a newer version or bad data, anything else a failed download.
    SendEvent(36, {"KestrixVersion", responseCode, elapsed});
    // Set before the move, so that it already holds when the next state begins.
    m_selfUpdateNeeded = true;
    MoveTo("InstallingAppUpdaterUpdates");
}

// ---------------------------------------------------------------------------------------------------------
// The updater program

void KestrixClient::OnUpdaterRequestSent(int trackingId)
{
    // Zero stands for no request. Without that test, a report with id 0 would match as long as no
    // self-update had been requested.
    if (trackingId != 0 && trackingId == m_selfUpdateTrackingId)
    {
        TarnUtil::LogInfo(nullptr, "Request sent to update self, trackingId=%d", trackingId);
    }
}

void KestrixClient::OnUpdaterRequestComplete(int trackingId, int result)
{
    // Replies to other requests of the updater are ignored, so they can neither end the launcher
    // nor move its state.
    if (trackingId == 0 || trackingId != m_selfUpdateTrackingId)
    {
        return;
    }
    // Zero is success: the updater has taken over the request, and the launcher leaves with a
    // grace of 0 seconds.
    if (result == 0)
    {
        TarnUtil::LogInfo(nullptr, "Request to update self received by updater, will exit, trackingId=%d",
                          trackingId);
        RequestShutdown("CheckingForUpdates", 0);
        return;
    }
    TarnUtil::LogError(nullptr, "Request to update self failed, result=%d.", result);
    // After a failed request the launcher goes on with the version it has and does not try again
    // here.
    MoveTo("UpdatesCompleted");
}

// ---------------------------------------------------------------------------------------------------------
// The patcher updater. Its reports name the addresses and the file it was started with; a report without
// an updater names the configured ones.

void KestrixClient::OnTransitionState(QlUtils::PatcherDllUpdater* /*updater*/, const char* oldState,
                                      const char* newState, int millisecondsInOld)
{
    // One transition gives two events, first the exit with the time spent in the old state, then
    // the entry, which has no time yet. Missing names are sent as empty text.
    SendEvent(30, {"PatcherDllUpdater", oldState ? oldState : "", "Exit", millisecondsInOld});
    SendEvent(30, {"PatcherDllUpdater", newState ? newState : "", "Enter"});
}

void KestrixClient::OnStateEvent(QlUtils::PatcherDllUpdater* /*updater*/, const char* /*stateName*/,
                                 const char* phase, const char* stage)
{
    // A null phase or stage becomes an empty text, so the event keeps the same number of fields.
    SendEvent(31, {"PatcherDllUpdater", phase ? phase : "", stage ? stage : ""});
}

void KestrixClient::OnCheckStarted(QlUtils::PatcherDllUpdater* updater,
                                   const QlUtils::Version& currentVersion)
{
    SendEvent(1002, {updater ? updater->GetDownloadUrl() : GetText("Updates", "PatcherDigestUrl"),
                     VersionText(currentVersion)});
}

void KestrixClient::OnVersionFileResult(QlUtils::PatcherDllUpdater* updater, bool gotData, int responseCode,
                                        int dataLength, const QlUtils::Version& latestVersion,
                                        int milliseconds)
{
    // The flag comes first in the event, so an answer without data is still reported, with its
    // response code and the time it took.
    SendEvent(1003, {gotData, updater ? updater->GetVersionUrl() : GetText("Updates", "PatcherVersionUrl"),
                     responseCode, dataLength, VersionText(latestVersion), milliseconds});
}

void KestrixClient::OnDownloadStarted(QlUtils::PatcherDllUpdater* updater,
                                      const QlUtils::Version& latestVersion)
{
    SendEvent(1004, {updater ? updater->GetDownloadUrl() : GetText("Updates", "PatcherDigestUrl"),
                     VersionText(latestVersion)});
}

void KestrixClient::OnDownloadResult(QlUtils::PatcherDllUpdater* updater, bool signatureValid,
                                     int responseCode, int dataLength, const QlUtils::Version& latestVersion,
                                     int milliseconds)
{
    // Like the version file's event, this one leads with the outcome, here whether the signature
    // was valid, and ends with the time taken.
    SendEvent(1005,
              {signatureValid, updater ? updater->GetDownloadUrl() : GetText("Updates", "PatcherDigestUrl"),
               responseCode, dataLength, VersionText(latestVersion), milliseconds});
}

void KestrixClient::OnPatcherDllUpdateComplete(QlUtils::PatcherDllUpdater* updater, int result,
                                               const QlUtils::Version& currentVersion,
                                               const QlUtils::Version& latestVersion, int milliseconds)
{
    // The addresses and the path are kept in locals because both the log line and the event use
    // them, and the pointers given to the log must stay valid during the call.
    std::string versionUrl = updater ? updater->GetVersionUrl() : GetText("Updates", "PatcherVersionUrl");
    std::string downloadUrl = updater ? updater->GetDownloadUrl() : GetText("Updates", "PatcherDigestUrl");
    // Without an updater the path is put together from two settings: folder "patch" and file name
    // "p.dll" give "patch/p.dll".
    std::string path =
        updater ? updater->GetPluginPath()
                : GetText("Updates", "PatcherDllFolder") + "/" + GetText("Updates", "PatcherDllFilename");
    std::string newVersion = VersionText(latestVersion);
    std::string oldVersion = VersionText(currentVersion);
    TarnUtil::LogInfo(nullptr,
                      "OnPatcherDllUpdateComplete - result=%s, versionUrl=%s, downloadUrl=%s, filepath=%s, "
                      "newVersion=%s, oldVersion=%s, totalTimeMs=%d",
                      QlUtils::PatcherDllUpdater::GetResultName(result), versionUrl.c_str(),
                      downloadUrl.c_str(), path.c_str(), newVersion.c_str(), oldVersion.c_str(),
                      milliseconds);
    // A report in the wrong state is logged as an error but not dropped; the event below is sent
    // either way.
    if (!IsCurrentState("UpdatingPatcher"))
    {
        TarnUtil::LogError(nullptr,
                           "Error - received patcher update notification outside of patcher update state.");
    }
    // Carries the result as a number, while the log line above shows its name.
    SendEvent(1001, {result, versionUrl, downloadUrl, path, newVersion, oldVersion, milliseconds});
}
