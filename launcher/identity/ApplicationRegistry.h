#pragma once

#include "foundation/Clock.h"
#include "foundation/File.h"
#include "foundation/List.h"
#include "foundation/Mutex.h"
#include "foundation/String.h"

#include <cstdint>
#include <functional>
#include <string>

class SerializeBufferXml;
class UnSerializeBufferXml;

namespace QlUtils
{

// An application's identity in the registry; entries match when all three texts are equal byte for byte.
struct ApplicationRegistryKey
{
    TarnUtil::IString<char> guid;
    TarnUtil::IString<char> path;
    TarnUtil::IString<char> environment;
};

struct ApplicationInstallInfo
{
    TarnUtil::IString<char> path;
    TarnUtil::IString<char> sourceUrl;
    TarnUtil::IString<char> source;
    TarnUtil::IString<char> sourceKey;
    TarnUtil::IString<char> marketingToken;
    TarnUtil::List<TarnUtil::IString<char>> params;
};

struct ApplicationLastUpdateInfo
{
    TarnUtil::CalendarTime updateTime;
    TarnUtil::IString<char> url;
    TarnUtil::IString<char> requestSource;
    TarnUtil::IString<char> requestSourceKey;
    TarnUtil::IString<char> status;
    TarnUtil::IString<char> resultCode;

    ApplicationLastUpdateInfo();
};

struct ApplicationRegistryEntry
{
    ApplicationRegistryKey key;
    TarnUtil::IString<char> name;
    TarnUtil::IString<char> version;
    TarnUtil::IString<char> buildTime;
    TarnUtil::IString<char> locale;
    ApplicationInstallInfo installInfo;
    ApplicationLastUpdateInfo lastUpdateInfo;
    TarnUtil::CalendarTime createTime;
    TarnUtil::CalendarTime updateTime;
    TarnUtil::IString<char> updateAppGuid;

    ApplicationRegistryEntry();
};

// A calendar record with year 0, the form of a time that was never set.
TarnUtil::CalendarTime UnsetCalendarTime();
inline bool IsCalendarTimeSet(const TarnUtil::CalendarTime& time)
{
    return time.year != 0;
}

// The per-user registry in which the publisher's programs record themselves: "ApplicationRegistry.xml" in
// the low-integrity user data folder. Every program that uses it serialises on one named lock; a writer
// also keeps the file open without sharing until it closes the registry. Used on one thread.
//
// A writer replaces the file by writing a new one beside it and renaming it over the old, so no reader
// ever sees half a document. The exclusive handle stays on the file that was opened; that is safe because
// every program takes the named lock before it opens the file and a writer holds the lock until Close.
class ApplicationRegistry
{
public:
    static constexpr const char* kLockName = "{5E47593E-53AB-4efc-A442-127BA365D555}";
    static constexpr const char* kFileName = "ApplicationRegistry.xml";
    // A registry file larger than this is not read (and so never overwritten).
    static constexpr int64_t kMaxFileBytes = 8 * 1024 * 1024;

    enum Mode
    {
        ModeRead = 0,
        ModeWrite = 1,
    };
    enum OpenResult
    {
        OpenOk = 0,
        OpenError = 1,
        OpenBusy = 2,
    };

    // What the registry takes from its surroundings; every empty member has its system default (the user
    // data folder, the local wall-clock time, the monotonic millisecond clock, a real sleep).
    struct Environment
    {
        std::string folder;
        std::function<TarnUtil::CalendarTime()> now;
        std::function<int64_t()> monotonicMs;
        std::function<void(int)> sleepMs;
    };

    ApplicationRegistry();
    explicit ApplicationRegistry(Environment environment);
    ~ApplicationRegistry();
    ApplicationRegistry(const ApplicationRegistry&) = delete;
    ApplicationRegistry& operator=(const ApplicationRegistry&) = delete;

    // Returns OpenOk, OpenError or OpenBusy (the lock or the file stayed busy until the time-out; a
    // time-out of 0 tries once). A registry already open returns OpenOk at once.
    int Open(const char* requestorGuid, int mode, int timeoutMs);
    ApplicationRegistryEntry* Find(const ApplicationRegistryKey& key);
    // The matching entry, or a new one with that key at the end of the list.
    ApplicationRegistryEntry* FindOrAdd(const ApplicationRegistryKey& key);
    // Writes the registry when it is open and was stamped by Open.
    bool Save();
    // Releases the file and the lock a writer holds.
    void Close();

    bool IsOpen() const { return m_open; }
    int GetVersion() const { return m_version; }
    const TarnUtil::CalendarTime& GetCreateTime() const { return m_createTime; }
    const TarnUtil::CalendarTime& GetUpdateTime() const { return m_updateTime; }
    const TarnUtil::IString<char>& GetUpdateAppGuid() const { return m_updateAppGuid; }
    const TarnUtil::List<ApplicationRegistryEntry>& GetApplications() const { return m_applications; }
    // The file's path once Open has built it.
    const TarnUtil::IString<char>& GetFilePath() const { return m_filePath; }

private:
    TarnUtil::CalendarTime Now() const;
    int64_t MonotonicMs() const;
    void Sleep(int ms) const;
    bool TimedOut(int64_t start, int timeoutMs) const;
    bool ReadDocument(UnSerializeBufferXml& reader, bool& rootFound);
    void WriteDocument(SerializeBufferXml& writer);
    int FailOpen(bool lockHeld);

    Environment m_environment;

    int m_version = 0;
    TarnUtil::CalendarTime m_createTime;
    TarnUtil::CalendarTime m_updateTime;
    TarnUtil::IString<char> m_updateAppGuid;
    TarnUtil::List<ApplicationRegistryEntry> m_applications;
    TarnUtil::Mutex m_lock;
    TarnUtil::IString<char> m_requestorGuid;
    File m_file;
    TarnUtil::IString<char> m_filePath;
    int m_openMode = ModeRead;
    bool m_open = false;
    bool m_changed = false;
};

} // namespace QlUtils
