/*
 * Loads a shared XML list of applications into memory, lets callers find and edit entries in
 * place, and writes the whole list back. Open works in a fixed order: folder, named lock, file
 * text, parse, version check, then the stamp of time and requestor. ReadDocument and WriteDocument
 * mirror each other, as do ReadEntry and WriteEntry, so a field handled on one side only does not
 * survive a load and save. A writer calls Open, FindOrAdd, Save and Close in that order and holds
 * the lock throughout; a reader has given the lock back by the time Open returns.
 */
#include "launcher/identity/ApplicationRegistry.h"

#include "foundation/Log.h"
#include "foundation/SerializeBufferXml.h"
#include "foundation/System.h"
#include "launcher/identity/ReplaceFile.h"
#include "launcher/identity/UserFolders.h"

namespace QlUtils
{

namespace
{

// Pause between two attempts at the lock or the file. With a time-out of 250 ms the attempts come
// at about 0, 100, 200 and 300 ms, so a wait can overrun its limit by up to one step.
constexpr int kRetryStepMs = 100;

// Reads the open file from its start as text (CR LF as LF); false when it is too large or unreadable.
bool ReadWhole(File& file, TarnUtil::IString<char>& out)
{
    // The size is checked before any text is read. A file of exactly kMaxFileBytes (8388608 bytes)
    // still passes, and an empty one is a success with empty text.
    int64_t size = file.GetSize();
    if (size < 0 || size > ApplicationRegistry::kMaxFileBytes)
    {
        return false;
    }
    if (size == 0)
    {
        out.Clear();
        return true;
    }
    return file.ReadText(out, true);
}

void WriteString(SerializeBufferXml& writer, const char* name, const TarnUtil::IString<char>& value)
{
    writer.AddStringAttribute(name, value);
}

void WriteTime(SerializeBufferXml& writer, const char* name, const TarnUtil::CalendarTime& value)
{
    writer.AddTimeAttribute(name, value);
}

// Expects a newly constructed entry. When LastUpdateInfo is absent its time stays at year 0, which
// makes WriteEntry leave the element out again.
void ReadEntry(UnSerializeBufferXml& reader, ApplicationRegistryEntry& entry)
{
    reader.ReadString("Guid", entry.key.guid);
    reader.ReadString("Environment", entry.key.environment);
    reader.ReadString("Path", entry.key.path);
    reader.ReadString("Name", entry.name);
    reader.ReadString("Version", entry.version);
    reader.ReadString("BuildTime", entry.buildTime);
    reader.ReadString("Locale", entry.locale);
    if (reader.BeginElement("InstallInfo"))
    {
        ApplicationInstallInfo& info = entry.installInfo;
        reader.ReadString("Path", info.path);
        reader.ReadString("Source", info.source);
        reader.ReadString("SourceKey", info.sourceKey);
        reader.ReadString("SourceUrl", info.sourceUrl);
        reader.ReadString("MarketingToken", info.marketingToken);
        SerializeXml::ReadStringList(reader, "Params", info.params, "AppInstallParam", nullptr);
    }
    // Runs whether or not InstallInfo was found: each BeginElement in this file is matched by one
    // EndElement(false), even after a false result. Moving it into the block would unbalance the
    // reader for the fields that follow.
    reader.EndElement(false);
    if (reader.BeginElement("LastUpdateInfo"))
    {
        ApplicationLastUpdateInfo& info = entry.lastUpdateInfo;
        reader.ReadTime("UpdateTime", info.updateTime);
        reader.ReadString("Url", info.url);
        reader.ReadString("RequestSource", info.requestSource);
        reader.ReadString("RequestSourceKey", info.requestSourceKey);
        reader.ReadString("Status", info.status);
        reader.ReadString("ResultCode", info.resultCode);
    }
    reader.EndElement(false);
    reader.ReadTime("CreateTime", entry.createTime);
    reader.ReadTime("UpdateTime", entry.updateTime);
    reader.ReadString("UpdateAppGuid", entry.updateAppGuid);
}

void WriteEntry(SerializeBufferXml& writer, const ApplicationRegistryEntry& entry)
{
    writer.BeginElement("Application");
    WriteString(writer, "Guid", entry.key.guid);
    WriteString(writer, "Environment", entry.key.environment);
    WriteString(writer, "Path", entry.key.path);
    WriteString(writer, "Name", entry.name);
    WriteString(writer, "Version", entry.version);
    WriteString(writer, "BuildTime", entry.buildTime);
    WriteString(writer, "Locale", entry.locale);

    const ApplicationInstallInfo& install = entry.installInfo;
    writer.BeginElement("InstallInfo");
    WriteString(writer, "Path", install.path);
    WriteString(writer, "Source", install.source);
    WriteString(writer, "SourceKey", install.sourceKey);
    WriteString(writer, "SourceUrl", install.sourceUrl);
    WriteString(writer, "MarketingToken", install.marketingToken);
    // Both names must agree with those in ReadEntry, or the parameters are lost at the next load.
    SerializeXml::WriteStringList(writer, "Params", install.params, "AppInstallParam", nullptr);
    writer.EndElement();

    const ApplicationLastUpdateInfo& update = entry.lastUpdateInfo;
    // The update time decides for the whole element: a status or URL set without a time is not
    // saved.
    if (IsCalendarTimeSet(update.updateTime))
    {
        writer.BeginElement("LastUpdateInfo");
        WriteTime(writer, "UpdateTime", update.updateTime);
        WriteString(writer, "Url", update.url);
        WriteString(writer, "RequestSource", update.requestSource);
        WriteString(writer, "RequestSourceKey", update.requestSourceKey);
        WriteString(writer, "Status", update.status);
        WriteString(writer, "ResultCode", update.resultCode);
        writer.EndElement();
    }

    WriteTime(writer, "CreateTime", entry.createTime);
    WriteTime(writer, "UpdateTime", entry.updateTime);
    WriteString(writer, "UpdateAppGuid", entry.updateAppGuid);
    writer.EndElement();
}

// Texts are compared as they stand, with no normalising of paths: /opt/q, /opt/Q and /opt/q/ are
// three different applications.
bool KeyMatches(const ApplicationRegistryKey& a, const ApplicationRegistryKey& b)
{
    return a.guid.Compare(b.guid) == 0 && a.path.Compare(b.path) == 0 &&
           a.environment.Compare(b.environment) == 0;
}

} // namespace

TarnUtil::CalendarTime UnsetCalendarTime()
{
    TarnUtil::CalendarTime time;
    time.year = 0;
    time.month = 0;
    time.day = 0;
    time.hour = 0;
    time.minute = 0;
    time.second = 0;
    time.weekday = 0;
    return time;
}

ApplicationLastUpdateInfo::ApplicationLastUpdateInfo() : updateTime(UnsetCalendarTime()) {}

ApplicationRegistryEntry::ApplicationRegistryEntry()
    : createTime(UnsetCalendarTime()), updateTime(UnsetCalendarTime())
{
}

ApplicationRegistry::ApplicationRegistry() : ApplicationRegistry(Environment()) {}

ApplicationRegistry::ApplicationRegistry(Environment environment)
    : m_environment(std::move(environment)), m_createTime(UnsetCalendarTime()),
      m_updateTime(UnsetCalendarTime()), m_lock(kLockName)
{
}

// Releases what a writer still holds but does not save: edits made since the last Save are lost.
ApplicationRegistry::~ApplicationRegistry()
{
    Close();
    m_file.Close();
}

TarnUtil::CalendarTime ApplicationRegistry::Now() const
{
    if (m_environment.now)
    {
        return m_environment.now();
    }
    TarnUtil::CalendarTime now;
    TarnUtil::GetCalendarTime(TarnUtil::GetTimeSeconds(), &now, true);
    return now;
}

int64_t ApplicationRegistry::MonotonicMs() const
{
    return m_environment.monotonicMs ? m_environment.monotonicMs() : TarnUtil::GetTimeMilliseconds();
}

void ApplicationRegistry::Sleep(int ms) const
{
    if (m_environment.sleepMs)
    {
        m_environment.sleepMs(ms);
    }
    else
    {
        TarnUtil::SleepMilliseconds(ms);
    }
}

// Asked after a failed attempt, so the first attempt is made whatever the limit. With a limit of
// 300 and steps of 100 ms it says yes after the fourth attempt.
bool ApplicationRegistry::TimedOut(int64_t start, int timeoutMs) const
{
    return timeoutMs <= 0 || MonotonicMs() - start >= timeoutMs;
}

// Undoes an Open that failed after the file was read. m_open is still false then, so Close would
// release nothing and the lock must be given back here; a reader passes false because its lock is
// already released. Entries parsed so far are dropped.
int ApplicationRegistry::FailOpen(bool lockHeld)
{
    m_file.Close();
    if (lockHeld)
    {
        m_lock.Unlock();
    }
    m_applications.RemoveAll();
    return OpenError;
}

// On failure nothing stays held and m_open stays false, so the same object can try again. While
// the registry is open a second call changes nothing, not even the mode: a reader must Close
// before it can open for writing.
int ApplicationRegistry::Open(const char* requestorGuid, int mode, int timeoutMs)
{
    if (m_open)
    {
        return OpenOk;
    }
    if (mode != ModeRead && mode != ModeWrite)
    {
        TarnUtil::LogError(nullptr, "ApplicationRegistry::Open - unknown mode, mode=%d.", mode);
        return OpenError;
    }
    TarnUtil::LogInfo(nullptr, "Attempting to obtain registry lock, name=%s.", kLockName);
    // One start time serves both waits below, so the lock and the file share timeoutMs instead of
    // getting it each.
    const int64_t start = MonotonicMs();

    // Every open reads the document afresh.
    m_version = 0;
    m_createTime = UnsetCalendarTime();
    m_updateTime = UnsetCalendarTime();
    m_updateAppGuid.Clear();
    m_applications.RemoveAll();

    TarnUtil::StringFixed<256> folder;
    if (!m_environment.folder.empty())
    {
        folder.Assign(m_environment.folder.c_str());
    }
    else if (!System::GetUserDataFolderLowIntegrity(folder))
    {
        folder.Clear();
    }
    m_filePath.Format("%s/%s", folder.c_str(), kFileName);

    // The folder is made before the lock is taken, so an Open that ends in OpenBusy may still have
    // created it. The file is created only under the lock.
    if (mode == ModeWrite)
    {
        if (folder.IsEmpty())
        {
            TarnUtil::LogError(nullptr, "Failed to create path for application registry file, path=%s",
                               folder.c_str());
            return OpenError;
        }
        if (!TarnUtil::FileExists(folder.c_str()))
        {
            TarnUtil::LogInfo(nullptr, "Creating path to application registry, path=%s.", folder.c_str());
            if (!TarnUtil::CreateDirectory(folder.c_str(), true))
            {
                TarnUtil::LogError(nullptr, "Failed to create path for application registry file, path=%s",
                                   folder.c_str());
                return OpenError;
            }
        }
    }
    else if (!TarnUtil::FileExists(m_filePath.c_str()))
    {
        // A reader creates nothing and does not wait for a file to appear, whatever its time-out.
        TarnUtil::LogError(
            nullptr, "Application registry opened for read access but file does not exist, filepath=%s.",
            m_filePath.c_str());
        return OpenError;
    }

    if (!m_lock.IsValid())
    {
        // Without the shared lock another program could write at the same time: no access at all.
        TarnUtil::LogError(nullptr, "Failed to create the application registry lock, name=%s.", kLockName);
        return OpenError;
    }
    while (!m_lock.TryLock())
    {
        if (TimedOut(start, timeoutMs))
        {
            TarnUtil::LogWarning(nullptr, "Failed to obtain access to application registry, filepath=%s.",
                                 m_filePath.c_str());
            return OpenBusy;
        }
        Sleep(kRetryStepMs);
    }

    // Whether the file exists is decided under the lock, so that a registry another program created a
    // moment ago is read and not replaced by an empty one. An empty file holds no entries and counts as
    // none (a writer that died before its first save leaves one).
    TarnUtil::FileInfo info;
    bool existed = TarnUtil::GetFileInfo(m_filePath.c_str(), &info) && info.size > 0;
    TarnUtil::IString<char> text;
    bool readOk = false;
    if (mode == ModeRead)
    {
        File reader;
        readOk = reader.Open(m_filePath.c_str(), FileModeRead, FileShareRead) && ReadWhole(reader, text);
        // The text is in memory now, so other programs need not wait while it is parsed. From here
        // on a reader owns nothing that Close would have to release.
        m_lock.Unlock();
    }
    else
    {
        while (!m_file.Open(m_filePath.c_str(), FileModeOpenOrCreate, FileShareNone))
        {
            if (TimedOut(start, timeoutMs))
            {
                TarnUtil::LogWarning(
                    nullptr,
                    "Could not open exclusive file lock for application registry, another copy "
                    "of the program must still be running, filepath=%s",
                    m_filePath.c_str());
                // m_open is not set yet, so Close would not unlock; without this line the lock
                // would stay taken after the failure.
                m_lock.Unlock();
                return OpenBusy;
            }
            Sleep(kRetryStepMs);
        }
        // The handle sees what the lock holder may change; a file that appeared meanwhile is read too.
        existed = m_file.GetSize() > 0;
        readOk = ReadWhole(m_file, text);
    }
    // A first run passes here too and logs the warning, although its Open succeeds. Only a file
    // with content is refused below.
    if (!readOk || !existed)
    {
        TarnUtil::LogWarning(nullptr, "Failed to read application registry file, filepath=%s.",
                             m_filePath.c_str());
        if (!readOk)
        {
            text.Clear();
        }
    }
    const bool lockHeld = mode == ModeWrite;

    if (existed)
    {
        // A file that cannot be read or understood is left exactly as it is: it may hold other
        // programs' entries.
        UnSerializeBufferXml reader;
        bool rootFound = false;
        // Checks stop at the first failure, so text that was not read is not parsed. rootFound is
        // tested apart from the parse because a well-formed document with another root element
        // would otherwise be accepted and overwritten by Save.
        if (!readOk || !reader.Parse(text.c_str(), true) || !ReadDocument(reader, rootFound) || !rootFound)
        {
            TarnUtil::LogError(nullptr, "Failed to process application registry xml, filepath=%s",
                               m_filePath.c_str());
            return FailOpen(lockHeld);
        }
        // Open set m_version to 0 at its start, so a document without the attribute is refused as
        // version 0. Accepting another version would let Save mark its content as version 1.
        if (m_version != 1)
        {
            TarnUtil::LogError(
                nullptr,
                "Failed to load application registry, wrong version, expected=%d, received=%d, "
                "filepath=%s.",
                1, m_version, m_filePath.c_str());
            return FailOpen(lockHeld);
        }
        // Missing tags are reported but accepted: one entry without LastUpdateInfo, which
        // WriteEntry itself can produce, is enough to get here.
        if (reader.IsMissing())
        {
            TarnUtil::LogInfo(nullptr, "Not all application registry tags processed, filepath=%s.",
                              m_filePath.c_str());
        }
    }
    else
    {
        m_createTime = Now();
    }

    m_requestorGuid.Assign(requestorGuid != nullptr ? requestorGuid : "");
    m_open = true;
    m_openMode = mode;
    // The stamp replaces what was read, in either mode, so the getters tell of this Open and not
    // of the last writer. Setting m_changed lets Save write even when no entry was touched.
    m_updateTime = Now();
    m_updateAppGuid.Assign(m_requestorGuid);
    m_changed = true;
    return OpenOk;
}

bool ApplicationRegistry::ReadDocument(UnSerializeBufferXml& reader, bool& rootFound)
{
    rootFound = reader.BeginElement("ApplicationRegistry");
    if (rootFound)
    {
        reader.ReadInt("Version", m_version);
        reader.ReadTime("CreateTime", m_createTime);
        reader.ReadTime("UpdateTime", m_updateTime);
        reader.ReadString("UpdateAppGuid", m_updateAppGuid);
        if (reader.BeginElement("Applications"))
        {
            m_applications.RemoveAll();
            if (reader.BeginElement("Application"))
            {
                do
                {
                    // EndElement(true) moves on to the next Application and tells whether there is
                    // one. After the last, the EndElement(false) behind the loop still has to
                    // close this level.
                    ReadEntry(reader, m_applications.Emplace()->value);
                } while (reader.EndElement(true));
            }
            reader.EndElement(false);
        }
        reader.EndElement(false);
    }
    reader.EndElement(false);
    return !reader.IsParseFailed();
}

void ApplicationRegistry::WriteDocument(SerializeBufferXml& writer)
{
    writer.BeginElement("ApplicationRegistry");
    writer.AddIntAttribute("Version", m_version);
    WriteTime(writer, "CreateTime", m_createTime);
    WriteTime(writer, "UpdateTime", m_updateTime);
    WriteString(writer, "UpdateAppGuid", m_updateAppGuid);
    writer.BeginElement("Applications");
    writer.AddBoolAttribute("IsList", true);
    for (const ApplicationRegistryEntry& entry : m_applications)
    {
        WriteEntry(writer, entry);
    }
    writer.EndElement();
    writer.EndElement();
}

// Scans from the front, so of several entries with one key the first is returned. The pointer
// leads into the list, which the next real Open empties: do not keep it across Close and Open.
ApplicationRegistryEntry* ApplicationRegistry::Find(const ApplicationRegistryKey& key)
{
    for (ApplicationRegistryEntry& entry : m_applications)
    {
        if (KeyMatches(entry.key, key))
        {
            return &entry;
        }
    }
    return nullptr;
}

// A new entry has its key and nothing else; its times are unset and the caller fills in the rest.
// It reaches the file only through Save.
ApplicationRegistryEntry* ApplicationRegistry::FindOrAdd(const ApplicationRegistryKey& key)
{
    ApplicationRegistryEntry* entry = Find(key);
    if (entry == nullptr)
    {
        entry = &m_applications.Emplace()->value;
        entry->key.guid.Assign(key.guid);
        entry->key.path.Assign(key.path);
        entry->key.environment.Assign(key.environment);
    }
    return entry;
}

// May be called repeatedly while the registry is open; each call writes the whole list. A failure
// leaves the registry open with its entries unchanged, so the caller can try again.
bool ApplicationRegistry::Save()
{
    if (!m_open || !m_changed)
    {
        return false;
    }
    if (m_openMode != ModeWrite)
    {
        // A reader holds neither the lock nor the file any more.
        TarnUtil::LogError(nullptr,
                           "Failed to save application registry, opened for read access, filepath=%s.",
                           m_filePath.c_str());
        return false;
    }
    // A new registry still has version 0 here, which the next Open would refuse.
    m_version = 1;
    // Entries keep their order: programs find them by their keys.
    SerializeBufferXml writer(true);
    WriteDocument(writer);
    TarnUtil::IString<char> text;
    writer.Print(text, true);
    // Writing an empty text would leave an empty file, which counts as no registry, and all
    // entries would be gone.
    if (text.IsEmpty())
    {
        TarnUtil::LogError(nullptr, "Failed to serialize application registry xml.");
        return false;
    }
    if (!ReplaceFileText(m_filePath.c_str(), text, true))
    {
        TarnUtil::LogError(nullptr, "Failed to save application registry, filepath=%s.", m_filePath.c_str());
        return false;
    }
    return true;
}

// Has nothing to release after a failed Open or on a second call. The entries stay in memory and
// can still be read, but Save refuses until the next Open.
void ApplicationRegistry::Close()
{
    if (m_open && m_openMode == ModeWrite)
    {
        TarnUtil::LogInfo(nullptr, "Releasing registry lock, name=%s.", kLockName);
        // The file goes first: a waiting writer opens it without sharing as soon as it gets the
        // lock, and in the other order could find it busy.
        m_file.Close();
        m_lock.Unlock();
    }
    m_open = false;
}

} // namespace QlUtils
