/*
 * Runs the real start-up services against a temporary data folder and checks what they leave on
 * disk. A fixture points the data home, the runtime object folder and the configured working
 * directory below one temporary root, and a factory hands the services to a KestrixClient whose
 * other components are fakes. Two tests start that client and read back the attributes file and,
 * in one of them, the application registry. The last test calls the services directly and decodes
 * the system fingerprint to check its shape.
 */
#include "launcher/components/StartupServices.h"

#include "launcher/client/ClientFakes.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/identity/ApplicationRegistry.h"
#include "launcher/identity/StartupTestSupport.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace
{

// The client's components are fakes except the start-up services, which work on a private data folder.
class FileStartupFactory : public FakeFactory
{
public:
    // The folder is handed on to each StartupServices made, where it takes the place of the user's
    // own low-integrity data folder.
    FileStartupFactory(Journal& journal, std::string dataFolder)
        : FakeFactory(journal), m_dataFolder(dataFolder)
    {
    }
    std::unique_ptr<StartupServicesInterface> CreateStartupServices(KestrixClient&) override
    {
        return std::make_unique<StartupServices>(m_dataFolder);
    }

private:
    std::string m_dataFolder;
};

class StartupServicesTest : public ::testing::Test
{
protected:
    // The members initialised here build on one another: m_root has to exist before the runtime
    // folder, the data home and m_data can take paths from it. m_start is read first, while the
    // process is still in its original directory.
    StartupServicesTest()
        : m_start(std::filesystem::current_path()), m_runtime(m_root.Path()),
          m_dataHome("XDG_DATA_HOME", m_root.Path()), m_data(m_root.Path() + "/LocalLow/Velmorine")
    {
        // The configured working directory has to exist, because a process can only change into an
        // existing folder.
        std::filesystem::create_directories(m_root.Path() + "/work");
        factory.values = {{"[Settings]GameCode", "QLG"},
                          {"[Settings]Environment", "live"},
                          {"[Settings]Locale", "de_DE"},
                          {"[]WorkingDirectory", m_root.Path() + "/work"}};
    }
    // A destructor's body runs before its members are destroyed, so the process has left the
    // temporary folder by the time m_root goes. Later tests also begin in the original directory.
    ~StartupServicesTest() override { std::filesystem::current_path(m_start); }

    // The environment points into the fixture, so a client made from it must not outlive the test.
    ClientEnvironment Env()
    {
        ClientEnvironment env;
        env.factory = &factory;
        env.clock = &clock;
        env.programPath = "/opt/quillon/Kestrix";
        return env;
    }

    std::filesystem::path m_start;
    StartupTest::TemporaryFolder m_root;
    Kobj::ScopedObjectFolder m_runtime;
    // The user identifier is written below the data home.
    StartupTest::ScopedEnvironmentVariable m_dataHome;
    std::string m_data;
    Journal journal;
    FakeClock clock;
    // Declared last because it is built from journal and m_data; moved above them, it would read
    // members not yet constructed.
    FileStartupFactory factory{journal, m_data};
};

TEST_F(StartupServicesTest, EachStartCountsOnceAndRecordsTheLauncher)
{
    const std::string attributes = m_data + "/UserAttributes/QLG.xml";
    // The second round starts from the file that the first one wrote, so the count goes from 1 to
    // 2 and the expected session identifier from 1700000001 to 1700000002.
    for (int start = 1; start <= 2; ++start)
    {
        SCOPED_TRACE(start);
        KestrixClient client(Env());
        ASSERT_TRUE(client.Initialize(""));
        EXPECT_EQ(client.GetLaunchCount(), start);
        EXPECT_EQ(client.GetSessionId(), 1700000000u + static_cast<unsigned>(start));
        EXPECT_EQ(StartupTest::ReadFileBytes(attributes),
                  "<KestrixUserAttributes LaunchCount=\"" + std::to_string(start) + "\"/>\r\n\r\n");
        EXPECT_EQ(std::filesystem::current_path().string(), m_root.Path() + "/work");
        // Going back makes the next round prove that Initialize changes the directory; otherwise
        // the check above could pass on what the first start left behind.
        std::filesystem::current_path(m_start);
    }

    // Both starts share one entry, found by folder and environment.
    QlUtils::ApplicationRegistry::Environment environment;
    environment.folder = m_data;
    QlUtils::ApplicationRegistry registry(environment);
    ASSERT_EQ(registry.Open("{reader}", QlUtils::ApplicationRegistry::ModeRead, 0),
              QlUtils::ApplicationRegistry::OpenOk);
    // The count is asserted, not just expected, because the next line dereferences the first
    // entry. One entry after two starts shows that the second start updated it instead of adding
    // another.
    ASSERT_EQ(registry.GetApplications().GetCount(), 1);
    const QlUtils::ApplicationRegistryEntry& entry = registry.GetApplications().GetFirst()->value;
    EXPECT_STREQ(entry.key.guid.c_str(), KestrixClient::kApplicationGuid);
    // The key holds the program's folder without the file name: "/opt/quillon/Kestrix" becomes
    // "/opt/quillon".
    EXPECT_STREQ(entry.key.path.c_str(), "/opt/quillon");
    EXPECT_STREQ(entry.key.environment.c_str(), "live");
    EXPECT_STREQ(entry.name.c_str(), "Quillon Shell");
    EXPECT_STREQ(entry.version.c_str(), "5.2.5.22");
    EXPECT_STREQ(entry.locale.c_str(), "de_DE");
}

TEST_F(StartupServicesTest, UnreadableAttributesCountFromZeroAndAreReplaced)
{
    std::filesystem::create_directories(m_data + "/UserAttributes");
    // The text breaks off before the attribute's value, so no count can be read from it. The start
    // must still succeed, count from 0 to 1 and write a whole new file.
    StartupTest::WriteFileBytes(m_data + "/UserAttributes/QLG.xml", "<KestrixUserAttributes LaunchCount=");
    KestrixClient client(Env());
    ASSERT_TRUE(client.Initialize(""));
    EXPECT_EQ(client.GetLaunchCount(), 1);
    EXPECT_EQ(StartupTest::ReadFileBytes(m_data + "/UserAttributes/QLG.xml"),
              "<KestrixUserAttributes LaunchCount=\"1\"/>\r\n\r\n");
}

// Decodes URL-safe Base64 with '=' padding; stops at the first character outside the alphabet.
std::string DecodeUrlBase64(const std::string& text)
{
    // A character's position in this string is its 6-bit value; '-' and '_' stand at 62 and 63,
    // where ordinary Base64 has '+' and '/'.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text)
    {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos)
        {
            break;
        }
        // At most 6 bits are waiting before a character adds its own 6, so 12 bits are the most in
        // use and the 16-bit mask only drops bits already written out. For "QUI=", Q and U (16 and
        // 20) give 'A' with 4 bits left, I (8) completes 'B' with 2 left, and '=' ends the loop.
        bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xFFFF;
        count += 6;
        if (count >= 8)
        {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The values depend on the machine running the test, so only the form is checked, first of the
// outer text and then of the decoded record.
TEST(StartupServicesFingerprintTest, TheClientIsHandedThisMachinesRecordInUrlSafeBase64)
{
    StartupServices services;
    const std::string fingerprint = services.ComputeSystemFingerprint();
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[A-Za-z0-9_-]+=*"))) << fingerprint;
    // 43 characters and one '=' are the length of 32 bytes in Base64. These inner digests use the
    // ordinary alphabet with '+' and '/', unlike the text around the record.
    const std::string digest = "[A-Za-z0-9+/]{43}=";
    const std::string record = DecodeUrlBase64(fingerprint);
    // The network card and hard drive may be empty, as on a machine without a readable one; the
    // video card and computer name must hold a digest.
    EXPECT_TRUE(std::regex_match(record, std::regex("<SystemFingerprint VideoCardId=\"" + digest +
                                                    "\" NetworkCardId=\"(" + digest + ")?\" HardriveId=\"(" +
                                                    digest + ")?\" ComputerName=\"" + digest + "\"/>")))
        << record;
}

} // namespace
