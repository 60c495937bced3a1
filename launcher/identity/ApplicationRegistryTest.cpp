/*
 * Runs ApplicationRegistry against real files in a temporary folder and checks the bytes written,
 * the entries read back, the results and the log lines. The fixture supplies the wall clock, the
 * monotonic clock and the sleep, so time-outs pass without real waiting and the sleeps can be
 * counted. Contention between processes is tested with forked children that are kept in step
 * through pipes. A writer must be closed or destroyed before another registry in the same test can
 * open the file for writing, which is the reason for the inner blocks.
 */
#include "launcher/identity/ApplicationRegistry.h"

#include "foundation/Mutex.h"
#include "launcher/identity/StartupTestSupport.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace
{

using QlUtils::ApplicationRegistry;
using QlUtils::ApplicationRegistryEntry;
using QlUtils::ApplicationRegistryKey;
using StartupTest::LogCapture;
using StartupTest::ReadFileBytes;
using StartupTest::WriteFileBytes;

constexpr const char* kLauncherGuid = "{805ACF13-47BC-4cc3-878F-771D53BD2C59}";

// Months and days count from 1, as in the file: Time(2024, 3, 5, 6, 7, 8) appears there as
// 2024-03-05T06:07:08Z.
TarnUtil::CalendarTime Time(int year, int month, int day, int hour, int minute, int second)
{
    TarnUtil::CalendarTime time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    return time;
}

// The order is guid, path, environment, as in the key; the file itself lists Environment before
// Path. Swapped arguments compile and simply match nothing.
ApplicationRegistryKey Key(const char* guid, const char* path, const char* environment)
{
    ApplicationRegistryKey key;
    key.guid.Assign(guid);
    key.path.Assign(path);
    key.environment.Assign(environment);
    return key;
}

// CR LF line ends, as the registry writes them.
std::string Crlf(const std::string& text)
{
    // Expects bare LF line ends. Text that already has CR LF would get a second CR.
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
        {
            out.push_back('\r');
        }
        out.push_back(c);
    }
    return out;
}

// Gives each test its own root folder and clocks. The registry folder is not created here, so that
// tests can tell whether Open made it; a test that needs a file in place creates the folder first.
class ApplicationRegistryTest : public ::testing::Test
{
protected:
    ApplicationRegistryTest()
        : m_runtime(MakeFolder(m_root.Path() + "/run")), m_folder(m_root.Path() + "/data/Velmorine"),
          m_file(m_folder + "/ApplicationRegistry.xml")
    {
    }

    // Returns the path so that the folder can be created inside the initialiser list, before
    // m_runtime is constructed with it.
    static std::string MakeFolder(const std::string& path)
    {
        std::filesystem::create_directories(path);
        return path;
    }

    // The hooks capture the fixture and not its current values: a change of m_now reaches
    // registries that already exist, and all registries of one test share the clock and the sleep
    // count.
    std::unique_ptr<ApplicationRegistry> MakeRegistry()
    {
        ApplicationRegistry::Environment environment;
        environment.folder = m_folder;
        environment.now = [this] { return m_now; };
        environment.monotonicMs = [this] { return m_monotonicMs; };
        // Moves the clock forward in place of waiting. Without that step a positive time-out would
        // never run out, and Open would loop forever on a busy lock.
        environment.sleepMs = [this](int ms)
        {
            ++m_sleeps;
            m_monotonicMs += ms;
        };
        return std::make_unique<ApplicationRegistry>(environment);
    }

    // Names of files in the registry folder other than the registry itself.
    std::vector<std::string> StrayFiles() const
    {
        // Save writes a new file beside the registry and renames it, so a leftover would show up
        // here. A missing folder gives an empty list, because the error code keeps the iterator
        // from throwing.
        std::vector<std::string> stray;
        std::error_code ignored;
        for (const auto& item : std::filesystem::directory_iterator(m_folder, ignored))
        {
            if (item.path().filename() != "ApplicationRegistry.xml")
            {
                stray.push_back(item.path().filename().string());
            }
        }
        return stray;
    }

    // Members are initialised in this order: m_root must come first because the other paths are
    // built from it, and m_folder must come before m_file.
    StartupTest::TemporaryFolder m_root;
    Kobj::ScopedObjectFolder m_runtime;
    std::string m_folder;
    std::string m_file;
    TarnUtil::CalendarTime m_now = Time(2024, 3, 5, 6, 7, 8);
    // The start value does not fit in 32 bits; the registry uses only differences from it.
    int64_t m_monotonicMs = 5000000000LL;
    int m_sleeps = 0;
};

// Two entries, one as the launcher writes itself and one of another program with every field, as the
// file holds them (before CR LF).
const char* const kTwoEntryDocument =
    "<ApplicationRegistry Version=\"1\" CreateTime=\"2024-03-05T06:07:08Z\" "
    "UpdateTime=\"2024-03-05T06:07:08Z\" UpdateAppGuid=\"{805ACF13-47BC-4cc3-878F-771D53BD2C59}\">\n"
    "\t<Applications IsList=\"1\">\n"
    "\t\t<Application Guid=\"{805ACF13-47BC-4cc3-878F-771D53BD2C59}\" Environment=\"live\" Path=\"/opt/q\" "
    "Name=\"Quillon Shell\" Version=\"5.2.5.22\" BuildTime=\"Jan 10 2013 15:14:06\" Locale=\"en_US\" "
    "CreateTime=\"2024-03-05T06:07:08Z\" UpdateTime=\"2024-03-05T06:07:08Z\" "
    "UpdateAppGuid=\"{805ACF13-47BC-4cc3-878F-771D53BD2C59}\">\n"
    "\t\t\t<InstallInfo Path=\"/opt/q\" Source=\"\" SourceKey=\"\" SourceUrl=\"\" MarketingToken=\"\">\n"
    "\t\t\t\t<Params IsList=\"1\"/>\n"
    "\t\t\t</InstallInfo>\n"
    "\t\t</Application>\n"
    "\t\t<Application Guid=\"{G2}\" Environment=\"test\" Path=\"/games/b &amp; c\" Name=\"B&lt;1&gt;\" "
    "Version=\"2.0\" BuildTime=\"\" Locale=\"de_DE\" CreateTime=\"2020-01-02T03:04:05Z\" "
    "UpdateTime=\"2024-03-05T06:07:08Z\" UpdateAppGuid=\"{G2}\">\n"
    "\t\t\t<InstallInfo Path=\"/games/b\" Source=\"web\" SourceKey=\"sk\" "
    "SourceUrl=\"http://u/?a=1&amp;b=2\" "
    "MarketingToken=\"mt\">\n"
    "\t\t\t\t<Params IsList=\"1\">\n"
    "\t\t\t\t\t<AppInstallParam>-a</AppInstallParam>\n"
    "\t\t\t\t\t<AppInstallParam>x&amp;y</AppInstallParam>\n"
    "\t\t\t\t</Params>\n"
    "\t\t\t</InstallInfo>\n"
    "\t\t\t<LastUpdateInfo UpdateTime=\"2023-12-31T23:59:59Z\" Url=\"http://p/m\" RequestSource=\"page\" "
    "RequestSourceKey=\"rk\" Status=\"ok\" ResultCode=\"0\"/>\n"
    "\t\t</Application>\n"
    "\t</Applications>\n"
    "</ApplicationRegistry>\n"
    "\n";

// Sets what the second entry of kTwoEntryDocument shows, apart from the key, which FindOrAdd fills
// in, and buildTime, which stays empty. Values are plain here and escaped there, such as x&y
// against x&amp;y, so the two must be changed together.
void FillSecondEntry(ApplicationRegistryEntry& entry)
{
    entry.name.Assign("B<1>");
    entry.version.Assign("2.0");
    entry.locale.Assign("de_DE");
    entry.installInfo.path.Assign("/games/b");
    entry.installInfo.source.Assign("web");
    entry.installInfo.sourceKey.Assign("sk");
    entry.installInfo.sourceUrl.Assign("http://u/?a=1&b=2");
    entry.installInfo.marketingToken.Assign("mt");
    entry.installInfo.params.Add(TarnUtil::IString<char>("-a"));
    entry.installInfo.params.Add(TarnUtil::IString<char>("x&y"));
    entry.lastUpdateInfo.updateTime = Time(2023, 12, 31, 23, 59, 59);
    entry.lastUpdateInfo.url.Assign("http://p/m");
    entry.lastUpdateInfo.requestSource.Assign("page");
    entry.lastUpdateInfo.requestSourceKey.Assign("rk");
    entry.lastUpdateInfo.status.Assign("ok");
    entry.lastUpdateInfo.resultCode.Assign("0");
    entry.createTime = Time(2020, 1, 2, 3, 4, 5);
    entry.updateTime = Time(2024, 3, 5, 6, 7, 8);
    entry.updateAppGuid.Assign("{G2}");
}

// No entry is added, so everything in the file comes from Open and Save alone. The read warning is
// expected although Open succeeds, because a first run finds nothing to read.
TEST_F(ApplicationRegistryTest, FirstWriterCreatesFolderAndEmptyDocument)
{
    LogCapture log;
    auto registry = MakeRegistry();
    ASSERT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
    EXPECT_TRUE(log.Has(3, "Failed to read application registry file, filepath=" + m_file + "."));
    EXPECT_TRUE(log.Has(4, "Creating path to application registry, path=" + m_folder + "."));
    ASSERT_TRUE(registry->Save());
    registry->Close();
    EXPECT_TRUE(log.Has(4, "Releasing registry lock, name={5E47593E-53AB-4efc-A442-127BA365D555}."));

    // An empty list still gets its Applications element, and an empty line follows the root
    // element.
    EXPECT_EQ(
        ReadFileBytes(m_file),
        Crlf("<ApplicationRegistry Version=\"1\" CreateTime=\"2024-03-05T06:07:08Z\" "
             "UpdateTime=\"2024-03-05T06:07:08Z\" UpdateAppGuid=\"{805ACF13-47BC-4cc3-878F-771D53BD2C59}\">\n"
             "\t<Applications IsList=\"1\"/>\n"
             "</ApplicationRegistry>\n\n"));
    EXPECT_TRUE(StrayFiles().empty());
    // Closed: nothing more is written.
    EXPECT_FALSE(registry->Save());
}

// Three stages share one file: two entries are written, read back, and then saved again by a
// writer that does not touch them. Comparing with fixed text also pins the attribute order, the
// indentation and the escapes.
TEST_F(ApplicationRegistryTest, SeveralApplicationsRoundTripThroughTheFile)
{
    {
        // There is no Close in this block; the destructor releases the file and the lock at its
        // end.
        auto registry = MakeRegistry();
        ASSERT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0),
                  ApplicationRegistry::OpenOk);
        ApplicationRegistryEntry* launcher = registry->FindOrAdd(Key(kLauncherGuid, "/opt/q", "live"));
        launcher->name.Assign("Quillon Shell");
        launcher->version.Assign("5.2.5.22");
        launcher->buildTime.Assign("Jan 10 2013 15:14:06");
        launcher->locale.Assign("en_US");
        launcher->installInfo.path.Assign("/opt/q");
        // FindOrAdd leaves an entry's times unset, and Open stamps only the registry itself, so
        // the entry is stamped here by hand.
        launcher->createTime = m_now;
        launcher->updateTime = m_now;
        launcher->updateAppGuid.Assign(kLauncherGuid);
        FillSecondEntry(*registry->FindOrAdd(Key("{G2}", "/games/b & c", "test")));
        ASSERT_TRUE(registry->Save());
    }
    const std::string written = ReadFileBytes(m_file);
    ASSERT_EQ(written, Crlf(kTwoEntryDocument));

    // Read back: every field, in file order; the entry without LastUpdateInfo is reported, not refused.
    LogCapture log;
    auto reader = MakeRegistry();
    ASSERT_EQ(reader->Open("{reader}", ApplicationRegistry::ModeRead, 0), ApplicationRegistry::OpenOk);
    EXPECT_TRUE(log.Has(4, "Not all application registry tags processed, filepath=" + m_file + "."));
    EXPECT_EQ(reader->GetVersion(), 1);
    EXPECT_EQ(reader->GetCreateTime().year, 2024);
    ASSERT_EQ(reader->GetApplications().GetCount(), 2);
    EXPECT_STREQ(reader->GetApplications().GetFirst()->value.key.guid.c_str(), kLauncherGuid);
    // The launcher's entry was saved without an update time, so its LastUpdateInfo was left out
    // and comes back with year 0.
    EXPECT_FALSE(
        QlUtils::IsCalendarTimeSet(reader->GetApplications().GetFirst()->value.lastUpdateInfo.updateTime));
    ApplicationRegistryEntry* second = reader->Find(Key("{G2}", "/games/b & c", "test"));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name.c_str(), "B<1>");
    EXPECT_STREQ(second->installInfo.sourceUrl.c_str(), "http://u/?a=1&b=2");
    ASSERT_EQ(second->installInfo.params.GetCount(), 2);
    EXPECT_STREQ(second->installInfo.params.GetLast()->value.c_str(), "x&y");
    EXPECT_EQ(second->lastUpdateInfo.updateTime.second, 59);
    EXPECT_STREQ(second->lastUpdateInfo.resultCode.c_str(), "0");
    EXPECT_EQ(second->createTime.year, 2020);
    // A reader stamps its copy but cannot write.
    EXPECT_FALSE(reader->Save());
    reader->Close();
    EXPECT_EQ(ReadFileBytes(m_file), written);

    // A later writer keeps every field of both entries; only the registry's stamp changes.
    m_now = Time(2025, 7, 8, 9, 10, 11);
    auto writer = MakeRegistry();
    ASSERT_EQ(writer->Open("{other}", ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
    ASSERT_TRUE(writer->Save());
    writer->Close();
    std::string expected = kTwoEntryDocument;
    // The search stops at the first match, the root element's stamp. The launcher's entry holds
    // the same text further on and must stay as it is. CreateTime keeps its 2024 value because a
    // writer takes it over from the file.
    expected.replace(
        expected.find("UpdateTime=\"2024-03-05T06:07:08Z\" UpdateAppGuid=\"{805ACF13"),
        std::string("UpdateTime=\"2024-03-05T06:07:08Z\" UpdateAppGuid=\"{805ACF13-47BC-4cc3-878F-"
                    "771D53BD2C59}\">")
            .size(),
        "UpdateTime=\"2025-07-08T09:10:11Z\" UpdateAppGuid=\"{other}\">");
    EXPECT_EQ(ReadFileBytes(m_file), Crlf(expected));
}

// The text passes through attributes and, as a parameter, through element content. It is also the
// path in the key, so Find succeeds only if it comes back unchanged, and the empty environment has
// to match too.
TEST_F(ApplicationRegistryTest, ValuesNeedingEscapesSurvive)
{
    const char* awkward = "a\"b'c<d>&e";
    {
        auto registry = MakeRegistry();
        ASSERT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0),
                  ApplicationRegistry::OpenOk);
        ApplicationRegistryEntry* entry = registry->FindOrAdd(Key(kLauncherGuid, awkward, ""));
        entry->name.Assign(awkward);
        entry->installInfo.params.Add(TarnUtil::IString<char>(awkward));
        ASSERT_TRUE(registry->Save());
    }
    auto reader = MakeRegistry();
    ASSERT_EQ(reader->Open("{r}", ApplicationRegistry::ModeRead, 0), ApplicationRegistry::OpenOk);
    ApplicationRegistryEntry* entry = reader->Find(Key(kLauncherGuid, awkward, ""));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name.c_str(), awkward);
    EXPECT_STREQ(entry->installInfo.params.GetFirst()->value.c_str(), awkward);
}

// Equal pointers show that the second FindOrAdd returned the existing entry. The two failing Find
// calls add nothing, so the count ends at 2: the first entry and the one for /opt/Q.
TEST_F(ApplicationRegistryTest, KeysMatchByteForByte)
{
    auto registry = MakeRegistry();
    ASSERT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
    ApplicationRegistryEntry* lower = registry->FindOrAdd(Key(kLauncherGuid, "/opt/q", "live"));
    EXPECT_EQ(registry->FindOrAdd(Key(kLauncherGuid, "/opt/q", "live")), lower);
    EXPECT_EQ(registry->Find(Key(kLauncherGuid, "/opt/Q", "live")), nullptr);
    EXPECT_EQ(registry->Find(Key(kLauncherGuid, "/opt/q", "Live")), nullptr);
    EXPECT_NE(registry->FindOrAdd(Key(kLauncherGuid, "/opt/Q", "live")), lower);
    EXPECT_EQ(registry->GetApplications().GetCount(), 2);
}

// Zero sleeps in spite of the 1000 ms time-out show that the missing file is noticed before any
// wait. The reader must not have created the folder either.
TEST_F(ApplicationRegistryTest, ReadingMissingFileFailsAtOnce)
{
    LogCapture log;
    auto registry = MakeRegistry();
    EXPECT_EQ(registry->Open("{r}", ApplicationRegistry::ModeRead, 1000), ApplicationRegistry::OpenError);
    EXPECT_EQ(m_sleeps, 0);
    EXPECT_TRUE(log.Has(
        2, "Application registry opened for read access but file does not exist, filepath=" + m_file + "."));
    EXPECT_FALSE(std::filesystem::exists(m_folder));
}

// Files that cannot be read or understood may hold other programs' entries: Open refuses them and
// nothing writes over them.
TEST_F(ApplicationRegistryTest, UnusableFilesAreLeftAsTheyWere)
{
    const std::string valid = Crlf(kTwoEntryDocument);
    std::string versionTwo = valid;
    // The first match is the root's own attribute. The 11 characters are Version="1" itself; the
    // erase below takes 12 to remove the following space as well.
    versionTwo.replace(versionTwo.find("Version=\"1\""), 11, "Version=\"2\"");
    std::string noVersion = valid;
    noVersion.erase(noVersion.find("Version=\"1\" "), 12);
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The first three and the last fail before the version is looked at, the other two at the
    // version check. The last one puts 8388609 spaces before a valid document, so it is the size
    // limit that refuses it.
    const Case cases[] = {
        {"not xml", "garbage", "Failed to process application registry xml, filepath=%s"},
        {"truncated", valid.substr(0, valid.size() / 2),
         "Failed to process application registry xml, filepath=%s"},
        {"other root", "<Settings Version=\"1\"/>",
         "Failed to process application registry xml, filepath=%s"},
        {"version 2", versionTwo,
         "Failed to load application registry, wrong version, expected=1, received=2, filepath=%s."},
        {"no version", noVersion,
         "Failed to load application registry, wrong version, expected=1, received=0, filepath=%s."},
        {"too large", std::string(static_cast<size_t>(ApplicationRegistry::kMaxFileBytes) + 1, ' ') + valid,
         "Failed to process application registry xml, filepath=%s"},
    };
    std::filesystem::create_directories(m_folder);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteFileBytes(m_file, c.bytes);
        LogCapture log;
        // Both modes are tried because a writer reads through the handle it keeps and a reader
        // through a short-lived one. Save and Close after the failed Open must leave the file
        // alone.
        for (int mode : {ApplicationRegistry::ModeWrite, ApplicationRegistry::ModeRead})
        {
            auto registry = MakeRegistry();
            EXPECT_EQ(registry->Open(kLauncherGuid, mode, 0), ApplicationRegistry::OpenError);
            EXPECT_FALSE(registry->IsOpen());
            EXPECT_FALSE(registry->Save());
            registry->Close();
        }
        std::string message = c.message;
        // The path is known only at run time, so it takes the place of the %s in the table.
        message.replace(message.find("%s"), 2, m_file);
        EXPECT_TRUE(log.Has(2, message)) << log.All();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing more than eight megabytes.
        EXPECT_TRUE(ReadFileBytes(m_file) == c.bytes);
        EXPECT_TRUE(StrayFiles().empty());

        // The lock was given back: a usable file opens again at once.
        WriteFileBytes(m_file, valid);
        // A time-out of 0 allows a single try, so a lock that was still held would show as
        // OpenBusy.
        auto again = MakeRegistry();
        EXPECT_EQ(again->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
    }
}

// The year comes from the fixture's clock, which shows that the empty file was treated as a new
// registry and given a fresh creation time.
TEST_F(ApplicationRegistryTest, EmptyFileCountsAsNoRegistry)
{
    std::filesystem::create_directories(m_folder);
    WriteFileBytes(m_file, "");
    auto registry = MakeRegistry();
    ASSERT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
    EXPECT_EQ(registry->GetCreateTime().year, 2024);
    EXPECT_TRUE(registry->Save());
}

// An invalid lock is refused before the waiting loop, hence no sleeps in spite of the 1000 ms.
// Only the file is checked for absence, because Open makes the folder before it looks at the lock.
TEST_F(ApplicationRegistryTest, UnusableLockRefusesAccess)
{
    // The object folder cannot be made below a plain file.
    WriteFileBytes(m_root.Path() + "/plain", "x");
    Kobj::ScopedObjectFolder runtime(m_root.Path() + "/plain");
    LogCapture log;
    auto registry = MakeRegistry();
    EXPECT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 1000),
              ApplicationRegistry::OpenError);
    EXPECT_EQ(m_sleeps, 0);
    EXPECT_TRUE(log.Has(2, "Failed to create the application registry lock, "
                           "name={5E47593E-53AB-4efc-A442-127BA365D555}."));
    EXPECT_FALSE(std::filesystem::exists(m_file));
}

// Forks a child that takes the registry lock and holds it until its pipe closes. Called before this
// process opens the lock's name itself.
pid_t StartLockHolder(int& release)
{
    // The ready pipe carries the child's one-byte answer to the parent. The hold pipe carries no
    // data: closing it is the signal to let go.
    int ready[2];
    int hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
    {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0)
    {
        // The child must close its copy of hold[1]; otherwise its own read on hold[0] would never
        // see the end of the pipe and the child would never exit.
        close(ready[0]);
        close(hold[1]);
        TarnUtil::Mutex lock(ApplicationRegistry::kLockName);
        char byte = lock.Lock() ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(hold[0], &byte, 1);
        // Ends the child without running destructors or the test program's exit handlers. There is
        // no Unlock: the lock goes with the process.
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    // If the child dies early, read returns 0 instead of blocking, which works because the parent
    // has already closed its own ready[1].
    if (read(ready[0], &byte, 1) != 1 || byte != 'y')
    {
        pid = -1;
    }
    close(ready[0]);
    // The caller now owns this descriptor: it closes it to free the lock and then waits for the
    // child.
    release = hold[1];
    return pid;
}

TEST_F(ApplicationRegistryTest, LockHeldByAnotherProcessMakesOpenBusy)
{
    int release = -1;
    pid_t holder = StartLockHolder(release);
    ASSERT_GT(holder, 0);
    {
        LogCapture log;
        auto registry = MakeRegistry();
        EXPECT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0),
                  ApplicationRegistry::OpenBusy);
        EXPECT_EQ(m_sleeps, 0);
        EXPECT_TRUE(log.Has(3, "Failed to obtain access to application registry, filepath=" + m_file + "."));

        // The same object is used again, since a failed Open leaves it closed. Tries at 0, 100 and
        // so on up to 1000 ms make eleven, with ten sleeps between them.
        EXPECT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 1000),
                  ApplicationRegistry::OpenBusy);
        EXPECT_EQ(m_sleeps, 10);
        EXPECT_FALSE(std::filesystem::exists(m_file));
    }
    close(release);
    // The child must be gone before the next Open, which has a time-out of 0 and so gets no second
    // try at the lock.
    waitpid(holder, nullptr, 0);
    auto registry = MakeRegistry();
    EXPECT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
}

TEST_F(ApplicationRegistryTest, FileHeldExclusivelyMakesWriterBusy)
{
    std::filesystem::create_directories(m_folder);
    WriteFileBytes(m_file, Crlf(kTwoEntryDocument));
    File other;
    // Holds the file but not the named lock, so Open gets past the lock and is stopped by the file
    // alone.
    ASSERT_TRUE(other.Open(m_file.c_str(), FileModeReadWrite, FileShareNone));
    LogCapture log;
    auto registry = MakeRegistry();
    EXPECT_EQ(registry->Open(kLauncherGuid, ApplicationRegistry::ModeWrite, 300),
              ApplicationRegistry::OpenBusy);
    // The tries come at 0, 100, 200 and 300 ms; the fourth failure reaches the time-out, after
    // three sleeps.
    EXPECT_EQ(m_sleeps, 3);
    EXPECT_TRUE(log.Has(3, "Could not open exclusive file lock for application registry, another copy of the "
                           "program must still be running, filepath=" +
                               m_file));
    // The lock was released with the failure.
    TarnUtil::Mutex lock(ApplicationRegistry::kLockName);
    // The registry object still exists here, so the lock is free because Open released it and not
    // because of a destructor.
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();
}

// Two processes update the registry at once: the second waits for the first writer's Close, reads what it
// wrote and adds its own entry, so neither entry is lost.
TEST_F(ApplicationRegistryTest, ConcurrentWriterInAnotherProcessKeepsBothEntries)
{
    // The parent sends a byte once it has the registry open, which makes it the first writer in
    // each run. The fork comes before this test creates a registry, so the child inherits no lock
    // that is already held.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Without this close the child would hold the pipe open itself, and its read would not end
        // if the parent process died before writing.
        close(go[1]);
        char byte = 0;
        (void)!read(go[0], &byte, 1);
        ApplicationRegistry::Environment environment;
        environment.folder = m_folder;
        ApplicationRegistry registry(environment);
        // A real clock: the wait is for the parent's Close.
        if (registry.Open("{child}", ApplicationRegistry::ModeWrite, 20000) != ApplicationRegistry::OpenOk)
        {
            // Exit codes carry the result, because a failed assertion in the child would not reach
            // the parent's report: 2 for Open, 3 for a missing parent entry, 4 for Save.
            _exit(2);
        }
        if (registry.Find(Key("{parent}", "/p", "live")) == nullptr)
        {
            _exit(3);
        }
        registry.FindOrAdd(Key("{child}", "/c", "live"))->name.Assign("child");
        // The child does not call Close; its lock and file handle are released when the process
        // ends.
        _exit(registry.Save() ? 0 : 4);
    }
    close(go[0]);
    {
        auto registry = MakeRegistry();
        ASSERT_EQ(registry->Open("{parent}", ApplicationRegistry::ModeWrite, 0), ApplicationRegistry::OpenOk);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        // Give the child time to start waiting on the lock; the outcome does not depend on it.
        usleep(150 * 1000);
        registry->FindOrAdd(Key("{parent}", "/p", "live"))->name.Assign("parent");
        ASSERT_TRUE(registry->Save());
        registry->Close();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no meaningful exit status, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto reader = MakeRegistry();
    ASSERT_EQ(reader->Open("{r}", ApplicationRegistry::ModeRead, 0), ApplicationRegistry::OpenOk);
    ASSERT_EQ(reader->GetApplications().GetCount(), 2);
    // The child added its entry behind the one it had read, hence this order. The guid below is
    // the reader's own, since Open stamps the copy in memory; the file still names the child.
    EXPECT_STREQ(reader->GetApplications().GetFirst()->value.name.c_str(), "parent");
    EXPECT_STREQ(reader->GetApplications().GetLast()->value.name.c_str(), "child");
    EXPECT_STREQ(reader->GetUpdateAppGuid().c_str(), "{r}");
}

} // namespace
