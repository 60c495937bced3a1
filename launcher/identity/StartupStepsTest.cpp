/*
 * Runs the start-up steps against real folders and a real registry file inside a temporary tree.
 * The working-directory test feeds one table of choices to SetLauncherWorkingDirectory and
 * compares the process's current directory and the captured log lines with each row. The
 * registration tests call RegisterLauncherApplication through a fixture that makes a new registry
 * object per call, then reopen the saved registry for reading and look at its entries. The current
 * directory belongs to the whole process and the registry file outlives each registry object, so
 * both fixtures depend on the order in which their members are made and destroyed.
 */
#include "launcher/identity/StartupSteps.h"

#include "launcher/identity/StartupTestSupport.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{

using QlUtils::ApplicationRegistry;
using StartupTest::LogCapture;

// Returns to the directory the test started in.
class WorkingDirectoryTest : public ::testing::Test
{
protected:
    // m_start is declared before m_root, so the original directory is recorded before anything is
    // created or entered.
    WorkingDirectoryTest() : m_start(std::filesystem::current_path())
    {
        std::filesystem::create_directories(m_root.Path() + "/program");
        std::filesystem::create_directories(m_root.Path() + "/chosen");
        std::filesystem::create_directories(m_root.Path() + "/started");
        // Starting in a third folder, neither the program's nor the requested one, lets a test
        // tell "stayed where it was" from both other outcomes.
        std::filesystem::current_path(m_root.Path() + "/started");
    }
    // The body runs before the members are destroyed, so the process has left the temporary tree
    // by the time m_root removes it.
    ~WorkingDirectoryTest() override { std::filesystem::current_path(m_start); }

    std::filesystem::path m_start;
    StartupTest::TemporaryFolder m_root;
};

TEST_F(WorkingDirectoryTest, ChoosesRequestedFolderDevelopmentFolderOrProgramFolder)
{
    const std::string root = m_root.Path();
    struct Case
    {
        const char* name;
        std::string programPath;
        std::string requested;
        bool devMode;
        std::string expected;
        const char* warning; // a WARNING that names the folder, or null
    };
    // The rows cover the order of precedence first, then the two failures. "/Kestrix" has its last
    // '/' at the start and gives "/", while "Kestrix" has no '/' and so no known folder; there the
    // process must stay in "started".
    const Case cases[] = {
        {"requested", root + "/program/Kestrix", root + "/chosen", false, root + "/chosen", nullptr},
        {"requested wins over dev mode", root + "/program/Kestrix", root + "/chosen", true, root + "/chosen",
         nullptr},
        {"dev mode keeps the current folder", root + "/program/Kestrix", "", true, root + "/started",
         nullptr},
        {"program folder", root + "/program/Kestrix", "", false, root + "/program", nullptr},
        {"program in the root folder", "/Kestrix", "", false, "/", nullptr},
        {"requested folder missing", root + "/program/Kestrix", root + "/none", false, root + "/started",
         "SetWorkingDirectory - failed to set the working directory, path=%s."},
        {"program folder unknown", "Kestrix", "", false, root + "/started",
         "SetWorkingDirectory - the program's folder is not known, path=%s."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The previous row may have moved the process, and the rows for development mode and for
        // failures expect it to remain in "started".
        std::filesystem::current_path(root + "/started");
        LogCapture log;
        SetLauncherWorkingDirectory(c.programPath, c.requested, c.devMode);
        EXPECT_EQ(std::filesystem::current_path().string(), c.expected);
        // The override line is expected exactly when a folder was requested, even for root +
        // "/none", which cannot be entered.
        EXPECT_EQ(log.Has(4, "Overriding working directory: " + c.requested + "."), !c.requested.empty());
        // The line names the folder the process is in.
        EXPECT_TRUE(log.Has(4, "Working directory is: " + c.expected + ".")) << log.All();
        if (c.warning != nullptr)
        {
            std::string message = c.warning;
            // The warning names the folder that was asked for, or the program path when none was:
            // the last row becomes "... is not known, path=Kestrix."
            message.replace(message.find("%s"), 2, c.requested.empty() ? c.programPath : c.requested);
            EXPECT_TRUE(log.Has(3, message)) << log.All();
        }
    }
}

class RegistrationTest : public ::testing::Test
{
protected:
    // m_runtime takes its path from m_root, so m_root has to stay declared before it.
    RegistrationTest() : m_runtime(m_root.Path())
    {
        m_info.applicationGuid = "{805ACF13-47BC-4cc3-878F-771D53BD2C59}";
        m_info.programPath = "/opt/quillon/Kestrix";
        m_info.environment = "live";
        m_info.name = "Quillon Shell";
        m_info.version = "5.2.5.22";
        m_info.buildTime = "Jan 10 2013 15:14:06";
        m_info.locale = "en_US";
    }

    // Each call works on a new registry object over the same folder, as separate launcher starts
    // would, so a later call finds the earlier entry through what was saved.
    int Register()
    {
        ApplicationRegistry::Environment environment;
        environment.folder = m_root.Path() + "/Velmorine";
        // The clock reads m_now when it is called, so a test sets the time of a start by changing
        // m_now before Register.
        environment.now = [this] { return m_now; };
        ApplicationRegistry registry(environment);
        return RegisterLauncherApplication(registry, m_info);
    }

    // Uses EXPECT_EQ because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The caller owns the registry and must keep it while it reads
    // entries.
    std::unique_ptr<ApplicationRegistry> OpenForReading()
    {
        ApplicationRegistry::Environment environment;
        environment.folder = m_root.Path() + "/Velmorine";
        auto registry = std::make_unique<ApplicationRegistry>(environment);
        EXPECT_EQ(registry->Open("{reader}", ApplicationRegistry::ModeRead, 0), ApplicationRegistry::OpenOk);
        return registry;
    }

    StartupTest::TemporaryFolder m_root;
    Kobj::ScopedObjectFolder m_runtime;
    ApplicationRegistration m_info;
    TarnUtil::CalendarTime m_now;
};

TEST_F(RegistrationTest, FirstStartAddsTheEntryAndLaterStartsRefreshIt)
{
    m_now.year = 2024;
    // The inner block destroys the reader before the next Register, which opens the registry for
    // writing without waiting.
    ASSERT_EQ(Register(), ApplicationRegistry::OpenOk);
    {
        auto registry = OpenForReading();
        ASSERT_EQ(registry->GetApplications().GetCount(), 1);
        const QlUtils::ApplicationRegistryEntry& entry = registry->GetApplications().GetFirst()->value;
        EXPECT_STREQ(entry.key.guid.c_str(), m_info.applicationGuid.c_str());
        // The key holds the program's folder, not its file: "/opt/quillon/Kestrix" is recorded as
        // "/opt/quillon".
        EXPECT_STREQ(entry.key.path.c_str(), "/opt/quillon");
        EXPECT_STREQ(entry.key.environment.c_str(), "live");
        EXPECT_STREQ(entry.installInfo.path.c_str(), "/opt/quillon");
        EXPECT_STREQ(entry.name.c_str(), "Quillon Shell");
        EXPECT_STREQ(entry.buildTime.c_str(), "Jan 10 2013 15:14:06");
        EXPECT_STREQ(entry.updateAppGuid.c_str(), m_info.applicationGuid.c_str());
        EXPECT_EQ(entry.createTime.year, 2024);
        EXPECT_EQ(entry.updateTime.year, 2024);
    }

    // A later start from the same folder: the same entry, refreshed; another environment is another entry.
    m_now.year = 2025;
    // Version and locale are not part of the key (GUID, folder, environment), so changing them
    // must refresh the entry and not add one.
    m_info.version = "5.2.6.1";
    m_info.locale = "fr_FR";
    ASSERT_EQ(Register(), ApplicationRegistry::OpenOk);
    m_info.environment = "test";
    ASSERT_EQ(Register(), ApplicationRegistry::OpenOk);
    auto registry = OpenForReading();
    // Three registrations leave two entries: "live" was registered twice and "test" once.
    ASSERT_EQ(registry->GetApplications().GetCount(), 2);
    const QlUtils::ApplicationRegistryEntry& entry = registry->GetApplications().GetFirst()->value;
    EXPECT_STREQ(entry.version.c_str(), "5.2.6.1");
    EXPECT_STREQ(entry.locale.c_str(), "fr_FR");
    // The creation time stays at the first start's 2024 while the update time moves on to 2025.
    EXPECT_EQ(entry.createTime.year, 2024);
    EXPECT_EQ(entry.updateTime.year, 2025);
    EXPECT_STREQ(registry->GetApplications().GetLast()->value.key.environment.c_str(), "test");
}

TEST_F(RegistrationTest, RegistryThatCannotBeOpenedIsReported)
{
    // WriteFileBytes does not create folders, so this one must exist before the damaged file is
    // written.
    std::filesystem::create_directories(m_root.Path() + "/Velmorine");
    StartupTest::WriteFileBytes(m_root.Path() + "/Velmorine/ApplicationRegistry.xml", "<broken");
    EXPECT_EQ(Register(), ApplicationRegistry::OpenError);
    // The failed open must leave the file as it was; replacing it with a new registry would lose
    // what it held.
    EXPECT_EQ(StartupTest::ReadFileBytes(m_root.Path() + "/Velmorine/ApplicationRegistry.xml"), "<broken");
}

} // namespace
