/*
 * Brings one plugin library up to date through a polled state machine. The checking state fetches
 * a small text file holding the published version number; the installing state downloads the
 * library, verifies its signature, unpacks it and replaces the file on disk. The owner calls
 * GiveTime repeatedly, which delivers HTTP answers first and then lets the current state check its
 * time limit. Results pass through Finish, which tells the handler and stops the machine, while
 * the update lock, the HTTP manager and the dialog stay until Release.
 */
#include "launcher/updates/PatcherDllUpdater.h"

#include "foundation/Compression.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Mutex.h"
#include "foundation/System.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/plugin/PatcherDllObjectFactory.h"
#include "launcher/updates/SignatureCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace QlUtils
{

namespace
{
// Both answers arrive in OnGetResult, and these ids are what tells them apart there.
constexpr int kVersionRequestId = 0;
constexpr int kDownloadRequestId = 1;

// Copies the text into a string of its own, because the buffer behind ToString ends with this
// function.
std::string VersionText(const Version& version)
{
    TarnUtil::IString<char> text;
    return version.ToString(text);
}

bool IsBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
} // namespace

PatcherDllUpdater::PatcherDllUpdater() : PatcherDllUpdater(Setup{}) {}

// Parts of the setup may be left empty: without a clock the system's millisecond time is used,
// without a dialog no progress is shown, and without a localize function the built-in text is.
PatcherDllUpdater::PatcherDllUpdater(Setup setup)
    : StateMachineController<PatcherDllUpdater>("PatcherDllUpdater", setup.clock),
      m_progressDialog(std::move(setup.progressDialog)),
      m_clock(setup.clock ? setup.clock : TarnUtil::GetTimeMilliseconds), m_httpSettings(setup.httpSettings),
      m_localize(std::move(setup.localize))
{
    AddState(kCheckingState, &PatcherDllUpdater::StateEnterCheckingForPatcherUpdates,
             &PatcherDllUpdater::StateExecuteCheckingForPatcherUpdates, nullptr);
    AddState(kInstallingState, &PatcherDllUpdater::StateEnterInstallingPatcherUpdates,
             &PatcherDllUpdater::StateExecuteInstallingPatcherUpdates,
             &PatcherDllUpdater::StateExitInstallingPatcherUpdates);
}

PatcherDllUpdater::~PatcherDllUpdater()
{
    // No report may reach a handler that is going away with its owner.
    m_handler = nullptr;
    // Stopping comes before releasing, so that anything the machine still calls on its way out
    // finds the dialog and the HTTP manager in place.
    Stop();
    Release();
}

// The texts are literals, so the returned pointer stays valid for good.
const char* PatcherDllUpdater::GetResultName(int result)
{
    switch (result)
    {
    case ResultSucceeded:
        return "Succeeded";
    case ResultNoUpdateAvailable:
        return "No update available";
    case ResultUpdateInProgress:
        return "Update already in progress";
    case ResultDownloadTimedOut:
        return "Timed out";
    case ResultDownloadFailed:
        return "Download failed";
    case ResultBadSignature:
        return "Bad signature";
    case ResultFailedToSave:
        return "Failed to save";
    case ResultFailedToDecompress:
        return "Failed to decompress";
    default:
        return "Unknown";
    }
}

// Begins a new run. One still in progress is stopped without going through Finish, so its handler
// gets no completion report. Null texts are taken as empty.
void PatcherDllUpdater::Start(const char* displayText, const char* pluginPath, const char* versionUrl,
                              const char* downloadUrl)
{
    if (IsRunning())
    {
        Stop();
    }
    m_displayText = displayText ? displayText : "";
    m_versionUrl = versionUrl ? versionUrl : "";
    m_downloadUrl = downloadUrl ? downloadUrl : "";
    TarnUtil::IString<char> fullPath;
    // The lock name is made from this path, so a relative and an absolute spelling of the same
    // file have to end up as one text. If it cannot be resolved, the path is used as given.
    if (pluginPath && TarnUtil::GetFullPath(pluginPath, fullPath))
    {
        m_pluginPath = fullPath.c_str();
    }
    else
    {
        m_pluginPath = pluginPath ? pluginPath : "";
    }
    m_waitingForOtherProcess = false;
    m_latestVersion = Version();

    // The old manager is detached and replaced, because the request ids are the same in each run
    // and a late answer from the previous one could pass for a new one.
    if (m_httpManager)
    {
        m_httpManager->SetHandler(nullptr);
    }
    TinyHttp::HttpManager::Settings settings = m_httpSettings;
    // A limit of zero or less counts as not set. A smaller positive limit is kept, a larger one is
    // brought down to the maximum.
    if (settings.maxResponseBytes <= 0 || settings.maxResponseBytes > kMaxDownloadBytes)
    {
        settings.maxResponseBytes = kMaxDownloadBytes;
    }
    m_httpManager = std::make_unique<TinyHttp::HttpManager>(settings);
    m_httpManager->SetHandler(this);

    // The library has a single version number, carried in the fourth part with zeros before it, so
    // comparing two versions comes down to comparing that number.
    m_currentVersion = Version(0, 0, 0, GetPatcherDllVersion(m_pluginPath.c_str()));
    // Zero means that no version could be read, for example because the file does not exist. There
    // is nothing to compare with then, so the check is skipped and the download starts directly.
    if (m_currentVersion.Part(3) != 0)
    {
        StateMachineController<PatcherDllUpdater>::Start(kCheckingState);
    }
    else
    {
        TarnUtil::LogWarning(nullptr, "Failed to obtain patcher dll version, will update.");
        StateMachineController<PatcherDllUpdater>::Start(kInstallingState);
    }
}

// Answers go first, so one that has already arrived is handled before the state looks at its time
// limit. Handler methods can run from inside the manager's GiveTime, so the manager has to stay
// alive until that call returns.
void PatcherDllUpdater::GiveTime()
{
    if (m_httpManager)
    {
        m_httpManager->GiveTime();
    }
    StateMachineController<PatcherDllUpdater>::GiveTime();
}

// Can be called repeatedly, as each part is tested before it is let go. The HTTP manager is
// detached before it is destroyed, so no answer can come back in the middle of it.
void PatcherDllUpdater::Release()
{
    if (m_httpManager)
    {
        m_httpManager->SetHandler(nullptr);
        m_httpManager.reset();
    }
    if (m_updateLock)
    {
        // The lock object also exists when another process owns the lock, so only m_lockHeld says
        // whether there is something to unlock.
        if (m_lockHeld)
        {
            m_updateLock->Unlock();
        }
        m_lockHeld = false;
        m_updateLock.reset();
    }
    if (m_progressDialog && m_progressDialog->IsActive())
    {
        m_progressDialog->Stop();
    }
}

void PatcherDllUpdater::OnGetResult(TinyHttp::HttpManager* /*manager*/, const char* url, int requestId,
                                    TarnUtil::RefArray<unsigned char>* body, int resultCode)
{
    TarnUtil::LogInfo(nullptr, "HttpResponse - url=%s, requestId=%d, responseCode=%d.", url ? url : "",
                      requestId, resultCode);
    // A missing body becomes a null pointer with length 0, which both result methods refuse as bad
    // data.
    const unsigned char* data = body ? body->GetData() : nullptr;
    int length = body ? body->GetCount() : 0;
    if (requestId == kVersionRequestId)
    {
        // An answer can still arrive after a timeout has ended the state that asked for it; it is
        // logged and dropped, so it cannot act on a finished run.
        if (IsInState(kCheckingState))
        {
            OnVersionFileResult(data, length, resultCode);
        }
        else
        {
            TarnUtil::LogWarning(
                nullptr, "OnGetResult - Received patcher version response outside of the check update "
                         "state.");
        }
    }
    else if (requestId == kDownloadRequestId)
    {
        if (IsInState(kInstallingState))
        {
            OnDownloadResult(data, length, resultCode);
        }
        else
        {
            TarnUtil::LogWarning(nullptr,
                                 "OnGetResult - Received patcher download response outside of the download "
                                 "state.");
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// CheckingForPatcherUpdates

void PatcherDllUpdater::StateEnterCheckingForPatcherUpdates()
{
    if (m_handler)
    {
        m_handler->OnCheckStarted(this, m_currentVersion);
    }
    // One time limit covers this whole state, whether it is spent waiting for the lock or for the
    // version file.
    m_checkStart = Now();
    TarnUtil::IString<char> name;
    System::MakeProcessObjectNameForKind(System::ProcessObjectKindInstalling, kLockTag, m_pluginPath.c_str(),
                                         name);
    TarnUtil::LogInfo(nullptr,
                      "Checking whether another process is updating the dll, filepath=%s, lockName=%s.",
                      m_pluginPath.c_str(), name.c_str());
    if (!m_updateLock)
    {
        m_updateLock = std::make_unique<TarnUtil::Mutex>(name.c_str());
    }
    // Does not block, so the caller of GiveTime is not held up. If the lock is taken, nothing is
    // requested and the execute method tries again on each pass.
    if (m_updateLock->TryLock())
    {
        m_lockHeld = true;
        TarnUtil::LogInfo(nullptr, "Update lock obtained, filepath=%s, lockName=%s", m_pluginPath.c_str(),
                          name.c_str());
        TarnUtil::LogInfo(nullptr, "Requesting latest patcher version file, url=%s", m_versionUrl.c_str());
        m_httpManager->Get(m_versionUrl.c_str(), kVersionRequestId, kVersionFileExpectedBytes, false);
    }
    else
    {
        TarnUtil::LogWarning(
            nullptr, "Could not obtain update lock, another process is already updating, filepath=%s.",
            m_pluginPath.c_str());
        m_waitingForOtherProcess = true;
    }
}

void PatcherDllUpdater::StateExecuteCheckingForPatcherUpdates()
{
    int elapsed = TarnUtil::ElapsedMilliseconds(m_checkStart, Now());
    // At exactly the limit the wait still goes on. The limit is tested before the lock, so a lock
    // that comes free too late is not taken.
    if (elapsed > kCheckTimeoutMs)
    {
        if (m_waitingForOtherProcess)
        {
            TarnUtil::LogWarning(
                nullptr,
                "Max time limit reached while waiting for another process to complete updates, %d ms",
                elapsed);
            Finish(ResultUpdateInProgress);
        }
        else
        {
            TarnUtil::LogWarning(nullptr, "Max time limit reached for checking patcher updates, %d ms",
                                 elapsed);
            Finish(ResultCheckTimedOut);
        }
        // Finish has already stopped the machine; going on could take the lock and finish a second
        // time.
        return;
    }
    if (m_waitingForOtherProcess && m_updateLock && m_updateLock->TryLock())
    {
        m_lockHeld = true;
        // The other process has finished: its file is the installed one now.
        m_waitingForOtherProcess = false;
        // No request is made in this case. The version reported is read from the file that is now
        // on disk.
        m_latestVersion = Version(0, 0, 0, GetPatcherDllVersion(m_pluginPath.c_str()));
        Finish(ResultSucceeded);
    }
}

// Accepts one positive decimal number with blanks around it, and nothing else: " 1234\r\n" gives
// 1234, while "12 34", "12a", "-5" and an empty body are refused. On failure the version is 0.
bool PatcherDllUpdater::ParseVersionFile(const unsigned char* data, int length, int& version)
{
    version = 0;
    if (!data || length <= 0 || length > kVersionFileExpectedBytes)
    {
        return false;
    }
    int i = 0;
    while (i < length && IsBlank(data[i]))
    {
        ++i;
    }
    int64_t value = 0;
    int digits = 0;
    while (i < length && data[i] >= '0' && data[i] <= '9')
    {
        value = value * 10 + (data[i] - '0');
        // Tested after each digit, so the value before a multiplication is at most 2147483647;
        // times ten plus nine that is 21474836479, far within 64 bits.
        if (value > INT_MAX)
        {
            return false;
        }
        ++digits;
        ++i;
    }
    while (i < length && IsBlank(data[i]))
    {
        ++i;
    }
    // Zero is refused because it stands for an unknown version elsewhere in this class. Stopping
    // before the end means that other text follows the number.
    if (digits == 0 || i != length || value == 0)
    {
        return false;
    }
    version = static_cast<int>(value);
    return true;
}

void PatcherDllUpdater::OnVersionFileResult(const unsigned char* data, int length, int responseCode)
{
    int elapsed = TarnUtil::ElapsedMilliseconds(m_checkStart, Now());
    // The two flags decide the next step. With 1200 installed, a published 1300 leads to the
    // download and 1200 or 1100 ends the run without an update. If no number was obtained, as with
    // a 404 answer, the download happens anyway.
    bool gotData = false;
    bool newer = false;
    if (responseCode == 200)
    {
        TarnUtil::LogInfo(nullptr,
                          "Successfully downloaded the patcher version file, url=%s, dataLength=%d, "
                          "totalTimeMs=%d.",
                          m_versionUrl.c_str(), length, elapsed);
        int published = 0;
        if (ParseVersionFile(data, length, published))
        {
            gotData = true;
            m_latestVersion = Version(0, 0, 0, published);
            std::string latest = VersionText(m_latestVersion);
            std::string current = VersionText(m_currentVersion);
            if (m_currentVersion.Compare(m_latestVersion) < 0)
            {
                newer = true;
                TarnUtil::LogInfo(
                    nullptr, "A new patcher dll version is available, latestVersion=%s, currentVersion=%s.",
                    latest.c_str(), current.c_str());
            }
            else
            {
                TarnUtil::LogInfo(nullptr,
                                  "We have the latest patcher version, latestVersion=%s, currentVersion=%s.",
                                  latest.c_str(), current.c_str());
            }
        }
        else
        {
            // Anything but a plain number (an error page answered with 200, an empty or oversized body)
            // says nothing about the published version.
            TarnUtil::LogError(
                nullptr,
                "Failed to download the patcher version file (bad data), will update the patcher, "
                "url=%s, dataLen=%d, totalTimeMs=%d.",
                m_versionUrl.c_str(), length, elapsed);
        }
    }
    else
    {
        TarnUtil::LogError(nullptr,
                           "Failed to download the patcher version file, will update the patcher, url=%s, "
                           "totalTimeMs=%d.",
                           m_versionUrl.c_str(), elapsed);
    }
    // When no version could be read, m_latestVersion is still the empty one set in Start, and
    // gotData tells the handler so.
    if (m_handler)
    {
        m_handler->OnVersionFileResult(this, gotData, responseCode, length, m_latestVersion, elapsed);
    }
    if (newer || !gotData)
    {
        RequestTransition(kInstallingState);
    }
    else
    {
        Finish(ResultNoUpdateAvailable);
    }
}

// ---------------------------------------------------------------------------------------------------------
// InstallingPatcherUpdates

void PatcherDllUpdater::StateEnterInstallingPatcherUpdates()
{
    if (m_handler)
    {
        m_handler->OnDownloadStarted(this, m_latestVersion);
    }
    TarnUtil::LogInfo(nullptr, "Downloading the latest patcher, url=%s", m_downloadUrl.c_str());
    if (m_progressDialog)
    {
        std::string text = m_localize ? m_localize("Updating components...") : "Updating components...";
        // A dialog that is already showing is left as it is. Failing to show one costs only a
        // warning, and the update goes on without it.
        if (!m_progressDialog->IsActive() &&
            !m_progressDialog->Start(m_displayText.c_str(), text.c_str(), 100))
        {
            TarnUtil::LogWarning(nullptr, "Failed to display progress dialog for patcher download.");
        }
    }
    // Fixed steps, not measured progress: 10 when requested, 20 when received, 30 once verified,
    // 50 once unpacked, 70 after the write and 100 on leaving the state.
    SetProgress(10);
    // Taken after the dialog has been started, so the time needed to open it does not count
    // against the download.
    m_downloadStart = Now();
    m_httpManager->Get(m_downloadUrl.c_str(), kDownloadRequestId, kDownloadExpectedBytes, false);
}

void PatcherDllUpdater::StateExecuteInstallingPatcherUpdates()
{
    int elapsed = TarnUtil::ElapsedMilliseconds(m_downloadStart, Now());
    // The answer is handled in OnDownloadResult, so being here means that it has not come yet.
    if (elapsed > kDownloadTimeoutMs)
    {
        TarnUtil::LogInfo(nullptr,
                          "Max time limit reached for downloading the patcher update, will skip application "
                          "updater updates, timeElapsedMs=%d",
                          elapsed);
        Finish(ResultDownloadTimedOut);
    }
}

// Fills the bar on the way out whether the installation succeeded or not.
void PatcherDllUpdater::StateExitInstallingPatcherUpdates()
{
    SetProgress(100);
}

void PatcherDllUpdater::OnDownloadResult(const unsigned char* data, int length, int responseCode)
{
    int64_t now = Now();
    // Has to be computed before the next line moves the start time.
    int elapsed = TarnUtil::ElapsedMilliseconds(m_downloadStart, now);
    m_downloadStart = now;
    bool signatureValid = false;
    int result = ResultDownloadFailed;
    if (responseCode != 200)
    {
        TarnUtil::LogError(nullptr, "Failed to download the new patcher, url=%s, totalTimeMs=%d.",
                           m_downloadUrl.c_str(), elapsed);
    }
    else
    {
        SetProgress(20);
        TarnUtil::LogInfo(nullptr,
                          "Successfully downloaded a new patcher, url=%s, dataLength=%d, totalTimeMs=%d.",
                          m_downloadUrl.c_str(), length, elapsed);
        // ValidateSignature sets this to the length of the signed content at the start of the
        // data; only that many bytes are handed on for unpacking.
        int payloadLength = 0;
        // Nothing of the download is unpacked, written or loaded before its signature verified.
        if (!data || length > kMaxDownloadBytes || !ValidateSignature(data, length, &payloadLength))
        {
            TarnUtil::LogError(
                nullptr, "Failed to validate the signature of the patcher, filepath=%s, totalTimeMs=%d.",
                m_pluginPath.c_str(), elapsed);
            result = ResultBadSignature;
        }
        else
        {
            signatureValid = true;
            SetProgress(30);
            result = InstallPayload(data, payloadLength, elapsed);
        }
    }
    // After a successful installation m_latestVersion already holds the version read from the new
    // file, so the handler gets that one and not the published number.
    if (m_handler)
    {
        m_handler->OnDownloadResult(this, signatureValid, responseCode, length, m_latestVersion, elapsed);
    }
    Finish(result);
}

// Unpacks in memory first, so data that cannot be unpacked leaves the installed file untouched.
// Returns the result code that Finish will report.
int PatcherDllUpdater::InstallPayload(const unsigned char* payload, int payloadLength, int elapsedMs)
{
    TarnUtil::Array<unsigned char> library;
    // kMaxLibraryBytes bounds the unpacked size, which the size of the download says nothing
    // about. An empty result counts as a failure, so the library is not replaced by an empty file.
    if (!TarnUtil::LzmaDecompress(payload, payloadLength, library, kMaxLibraryBytes) || library.IsEmpty())
    {
        TarnUtil::LogError(nullptr, "Failed to decompress the patcher file, filepath=%s, totalTimeMs=%d.",
                           m_pluginPath.c_str(), elapsedMs);
        return ResultFailedToDecompress;
    }
    SetProgress(50);
    TarnUtil::LogInfo(nullptr, "Decompression of patcher file succeeded, writing to disk, filepath=%s.",
                      m_pluginPath.c_str());
    int result = ResultSucceeded;
    std::string::size_type slash = m_pluginPath.find_last_of('/');
    // "/opt/a/p.dll" gives "/opt/a". A path without a slash gives an empty folder, and then no
    // folder is created.
    std::string folder = slash == std::string::npos ? std::string() : m_pluginPath.substr(0, slash);
    if (!folder.empty() && !TarnUtil::FileExists(folder.c_str()))
    {
        TarnUtil::LogInfo(nullptr, "Patcher file folder does not exist, will create, filepath=%s.",
                          m_pluginPath.c_str());
        // A failure here is only logged, because the write below then fails too and sets the
        // result.
        if (!TarnUtil::CreateDirectory(folder.c_str(), true))
        {
            TarnUtil::LogError(nullptr, "Failed to create the patcher file folder, filepath=%s.",
                               m_pluginPath.c_str());
        }
    }
    TarnUtil::FileInfo info;
    // A warning is enough, since the write replaces the file by renaming, which depends on the
    // folder's permissions rather than on the old file's.
    if (TarnUtil::GetFileInfo(m_pluginPath.c_str(), &info) && info.readOnly &&
        !TarnUtil::SetFileAttributes(m_pluginPath.c_str(), false, false))
    {
        TarnUtil::LogWarning(nullptr, "Warning - failed to remove read only attribute, filepath=%s.",
                             m_pluginPath.c_str());
    }
    if (WriteFileAtomically(m_pluginPath.c_str(), library.GetData(), library.GetCount()))
    {
        // Read back from disk, so the version reported is that of the library actually installed.
        m_latestVersion = Version(0, 0, 0, GetPatcherDllVersion(m_pluginPath.c_str()));
    }
    else
    {
        TarnUtil::LogError(nullptr, "Failed to write the patcher file, filepath=%s, totalTimeMs=%d.",
                           m_pluginPath.c_str(), elapsedMs);
        result = ResultFailedToSave;
    }
    SetProgress(70);
    return result;
}

// Writes a new file beside the target and renames it over the old one. Both are in the same
// folder, hence on one file system, where rename is atomic: others see the complete old file or
// the complete new one. A process that has the old library mapped keeps its old contents. On
// failure the target stays as it was.
bool PatcherDllUpdater::WriteFileAtomically(const char* path, const void* data, int length)
{
    if (!path || !*path || length < 0 || (length > 0 && !data))
    {
        return false;
    }
    std::string target = path;
    std::string temporary = target + ".XXXXXX";
    // Replaces the X characters in temporary, which holds the real file name from here on.
    int fd = mkstemp(temporary.data());
    if (fd < 0)
    {
        TarnUtil::LogWarning(nullptr, "Failed to create a temporary file beside %s, error=%s.", path,
                             std::strerror(errno));
        return false;
    }
    // mkstemp creates the file for its owner alone, while the library has to be readable by other
    // users as well.
    bool ok = fchmod(fd, 0644) == 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    int written = 0;
    while (ok && written < length)
    {
        // A write may take only part of the data: with 600 of 1000 bytes accepted, the next turn
        // writes 400 from offset 600.
        ssize_t n = write(fd, bytes + written, static_cast<size_t>(length - written));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero counts as a failure too, since repeating a write that makes no progress could loop
        // forever.
        if (n <= 0)
        {
            ok = false;
            break;
        }
        written += static_cast<int>(n);
    }
    // The data has to be on disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete contents.
    ok = ok && fsync(fd) == 0;
    // Saved now, because close may overwrite errno.
    int error = ok ? 0 : errno;
    // close stands first so that it runs even when ok is already false; the other way round the
    // descriptor would leak.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), target.c_str()) != 0)
    {
        error = errno;
        ok = false;
    }
    if (!ok)
    {
        TarnUtil::LogWarning(nullptr, "Failed to write %s, error=%s.", path, std::strerror(error));
        unlink(temporary.c_str());
    }
    return ok;
}

void PatcherDllUpdater::SetProgress(int percent)
{
    if (m_progressDialog && m_progressDialog->IsActive())
    {
        m_progressDialog->SetProgress(percent);
    }
}

void PatcherDllUpdater::Finish(int result)
{
    // Stored before the handler is called, so the result is already in place if the handler asks
    // for it.
    m_lastResult = result;
    if (m_handler)
    {
        // The time reported runs from the last change of state, so it covers the current state and
        // not the whole run. The machine is stopped only after this report.
        m_handler->OnPatcherDllUpdateComplete(this, result, m_currentVersion, m_latestVersion,
                                              TarnUtil::ElapsedMilliseconds(m_stateEnterTime, Now()));
    }
    Stop();
}

// ---------------------------------------------------------------------------------------------------------
// The machine's notifications

void PatcherDllUpdater::OnStateEvent(const char* stateName, int phase, int stage)
{
    // Execute events are left out because they would come with each GiveTime. The range checks
    // protect the two name tables indexed below.
    if (phase == StatePhaseExecute || phase < 0 || phase > 2 || stage < 0 || stage > 1 || !m_handler)
    {
        return;
    }
    m_handler->OnStateEvent(this, stateName, StatePhaseNames[phase], StateStageNames[stage]);
}

void PatcherDllUpdater::TransitionState(const char* oldState, const char* newState, int millisecondsInOld)
{
    // Set before the handler is told, and read again by Finish for the time it reports.
    m_stateEnterTime = Now();
    TarnUtil::LogInfo(nullptr, "TransitionState - state=%s, totalTimeInStateMs=%d, nextState=%s.", oldState,
                      millisecondsInOld, newState);
    if (m_handler)
    {
        m_handler->OnTransitionState(this, oldState, newState, millisecondsInOld);
    }
}

void PatcherDllUpdater::OnStateMachineFinished()
{
    TarnUtil::LogInfo(nullptr, "PatcherDllUpdater - state machine finished.");
    TarnUtil::IString<char> history;
    AppendHistoryText(history);
    // Passed as an argument and not as the format, so a percent sign in the history is printed as
    // it stands.
    TarnUtil::LogInfo(nullptr, "%s", history.c_str());
}

} // namespace QlUtils
