/*
 * Checks the object names against complete expected texts, and the user data folders against a
 * table of environment settings. The fixture installs a fixed user identifier before each of its
 * tests and returns to the default one afterwards, because the source is shared by the whole
 * process. Tests that change environment variables do so through a guard object that puts the old
 * values back.
 */
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/identity/UserFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{

using QlUtils::System::DigestPathText;
using QlUtils::System::MakeProcessObjectName;
using QlUtils::System::MakeProcessObjectNameForKind;

// Digests computed with Python: base64.urlsafe_b64encode(hashlib.sha256(path).digest()).
constexpr const char* kGamesDigest = "aRiYo7wN8El-Wj5CzPoxytmKzu1qKDbHLKAkQZB4FD4=";
// The digests use the URL-safe alphabet, with '-' and '_' where plain Base64 has '+' and '/', and
// keep the closing '='.
constexpr const char* kUpdaterDigest = "8UMwuVFj60GDb8P2o_YI-nUJ32ZhhaOSxGGEvCC8cf4=";
constexpr const char* kEmptyDigest = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=";

// Remembers a variable's value on construction and restores it in the destructor, which also runs
// when a failed ASSERT leaves the test early. The name is kept as a pointer, so it must outlive
// the object; string literals do.
class EnvironmentVariable
{
public:
    explicit EnvironmentVariable(const char* name) : m_name(name)
    {
        if (const char* value = std::getenv(name))
        {
            // Copied, because the pointer from getenv may become invalid once setenv changes the
            // variable.
            m_old = value;
        }
    }
    ~EnvironmentVariable()
    {
        if (m_old)
        {
            setenv(m_name, m_old->c_str(), 1);
        }
        else
        {
            // A variable that did not exist is removed again and not set to an empty text, which
            // would be a different state.
            unsetenv(m_name);
        }
    }
    void Set(const std::string& value) { setenv(m_name, value.c_str(), 1); }
    void Unset() { unsetenv(m_name); }

private:
    const char* m_name;
    // Empty when the variable was unset, which differs from a variable set to "".
    std::optional<std::string> m_old;
};

// Fixes the user identifier to uid-1, so that whole names can be written out. A test may install
// another source, as TearDown resets whichever is in place.
class KernelObjectNamesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QlUtils::System::SetUserIdentifierSource([] { return std::string("uid-1"); });
    }
    void TearDown() override { QlUtils::System::SetUserIdentifierSource(nullptr); }

    static std::string Name(const char* name, const char* path)
    {
        TarnUtil::StringFixed<256> out;
        // EXPECT does not end the helper, so after a failure the caller still gets the content of
        // out to compare.
        EXPECT_TRUE(MakeProcessObjectName(name, path, out)) << path;
        return out.c_str();
    }
};

TEST_F(KernelObjectNamesTest, NamesJoinProductUserPathDigestAndName)
{
    const std::string games = std::string("Quillon_uid-1_") + kGamesDigest + "_GameIsReady";
    // Every spelling of one folder gives the digest of its absolute form with '/' separators.
    for (const char* path : {"/opt/Quillon/Games", "/opt/Quillon/Games/", "/opt//Quillon/./Games",
                             "/opt/Quillon/x/../Games", "\\opt\\Quillon\\Games"})
    {
        // The test creates none of these folders, so the x/.. part has to be resolved in the text
        // of the path.
        EXPECT_EQ(Name("GameIsReady", path), games) << path;
    }

    TarnUtil::StringFixed<256> out;
    struct Case
    {
        int kind;
        const char* expected;
    };
    const std::string prefix = std::string("Quillon_uid-1_") + kUpdaterDigest + "_";
    // Kinds 2 and -1 have no kind word. Their expected text begins with an underscore after a
    // prefix that already ends in one, so the name holds two in a row.
    const Case cases[] = {
        {0, "ProcessRunning_{45D43537-5594-45a9-91F5-925ED12F460C}"},
        {1, "Installing_{45D43537-5594-45a9-91F5-925ED12F460C}"},
        {2, "_{45D43537-5594-45a9-91F5-925ED12F460C}"},
        {-1, "_{45D43537-5594-45a9-91F5-925ED12F460C}"},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(MakeProcessObjectNameForKind(c.kind, "{45D43537-5594-45a9-91F5-925ED12F460C}",
                                                 "/opt/Quillon/ApplicationUpdater", out));
        EXPECT_EQ(std::string(out.c_str()), prefix + c.expected) << c.kind;
    }

    // Zero bytes are valid input and give the SHA-256 of nothing, not an empty text.
    DigestPathText("", 0, out);
    EXPECT_STREQ(out.c_str(), kEmptyDigest);
}

TEST_F(KernelObjectNamesTest, RelativePathNamesTheSameObjectAsTheAbsoluteOne)
{
    // The working directory belongs to the whole process, so it is put back before the temporary
    // folder is removed.
    const std::filesystem::path old = std::filesystem::current_path();
    char pattern[] = "/tmp/kobj-names-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::create_directory(std::string(pattern) + "/sub");
    ASSERT_EQ(chdir(pattern), 0);
    // Read back from the system, because the path may differ from the pattern if /tmp is a
    // symbolic link.
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(Name("GameIsReady", "."), Name("GameIsReady", cwd.c_str()));
    EXPECT_EQ(Name("GameIsReady", "sub/.."), Name("GameIsReady", cwd.c_str()));
    EXPECT_EQ(Name("X", "sub"), Name("X", (cwd + "/sub").c_str()));
    std::filesystem::current_path(old);
    std::filesystem::remove_all(pattern);
}

TEST_F(KernelObjectNamesTest, OtherUsersGetOtherNames)
{
    const std::string first = Name("GameIsReady", "/opt/Quillon/Games");
    // The second name must pick up the new source at once, which shows that the identifier is not
    // cached between calls.
    QlUtils::System::SetUserIdentifierSource([] { return std::string("uid-2"); });
    const std::string second = Name("GameIsReady", "/opt/Quillon/Games");
    EXPECT_NE(first, second);
    EXPECT_EQ(second, std::string("Quillon_uid-2_") + kGamesDigest + "_GameIsReady");
}

TEST_F(KernelObjectNamesTest, PathWithoutAbsoluteFormGivesNoName)
{
    // Starts filled, to show that a failure empties the output and leaves no older name in it.
    TarnUtil::StringFixed<64> out("old");
    EXPECT_FALSE(MakeProcessObjectName("GameIsReady", "", out));
    EXPECT_STREQ(out.c_str(), "");
    EXPECT_FALSE(MakeProcessObjectName("GameIsReady", nullptr, out));
    EXPECT_FALSE(MakeProcessObjectNameForKind(0, "tag", "\xff", out));
}

// By default names carry the run's user identifier: the stored one, or the one made and stored for this run.
TEST_F(KernelObjectNamesTest, DefaultUserIdentifierIsTheRunsIdentifier)
{
    // Drops the fixture's fixed source, so the names below depend on the identifier file under
    // XDG_DATA_HOME.
    QlUtils::System::SetUserIdentifierSource(nullptr);
    char pattern[] = "/tmp/kobj-uid-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    EnvironmentVariable dataHome("XDG_DATA_HOME");

    std::filesystem::create_directories(root + "/stored/Velmorine/Digests");
    // An identifier already in the file goes into the name as it stands, whatever its length.
    std::ofstream(root + "/stored/Velmorine/Digests/id", std::ios::binary) << "0badf00d-1";
    dataHome.Set(root + "/stored");
    EXPECT_EQ(Name("E", "/opt/Quillon/Games"), std::string("Quillon_0badf00d-1_") + kGamesDigest + "_E");

    // This folder does not exist yet, so building the first name has to make an identifier and
    // store it. The last comparison shows that a second name uses the same one and does not make
    // another.
    dataHome.Set(root + "/fresh");
    const std::string made = Name("E", "/opt/Quillon/Games");
    std::ifstream file(root + "/fresh/Velmorine/Digests/id");
    std::string stored;
    std::getline(file, stored);
    // 44 characters is the length of 32 bytes in padded Base64: 11 groups of 4.
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_EQ(made, "Quillon_" + stored + "_" + kGamesDigest + "_E");
    EXPECT_EQ(Name("E", "/opt/Quillon/Games"), made);
    std::filesystem::remove_all(root);
}

TEST(UserFoldersTest, FoldersLieInTheDataHomeWithTheCompanyName)
{
    EnvironmentVariable dataHome("XDG_DATA_HOME");
    EnvironmentVariable home("HOME");
    struct Case
    {
        const char* dataHome; // null: unset
        const char* home;
        const char* normal;
        const char* low;
    };
    // Trailing slashes are dropped. An empty or relative XDG_DATA_HOME counts as unset, and
    // .local/share below HOME is used. LocalLow stands before the company name, not after it.
    const Case cases[] = {
        {"/d/share", "/h", "/d/share/Velmorine", "/d/share/LocalLow/Velmorine"},
        {"/d/share//", "/h", "/d/share/Velmorine", "/d/share/LocalLow/Velmorine"},
        {nullptr, "/h", "/h/.local/share/Velmorine", "/h/.local/share/LocalLow/Velmorine"},
        {"", "/h", "/h/.local/share/Velmorine", "/h/.local/share/LocalLow/Velmorine"},
        {"relative/share", "/h", "/h/.local/share/Velmorine", "/h/.local/share/LocalLow/Velmorine"},
    };
    for (const Case& c : cases)
    {
        c.dataHome ? dataHome.Set(c.dataHome) : dataHome.Unset();
        home.Set(c.home);
        TarnUtil::StringFixed<128> normal;
        TarnUtil::StringFixed<128> low;
        ASSERT_TRUE(QlUtils::System::GetUserDataFolderNormalIntegrity(normal));
        ASSERT_TRUE(QlUtils::System::GetUserDataFolderLowIntegrity(low));
        EXPECT_STREQ(normal.c_str(), c.normal);
        EXPECT_STREQ(low.c_str(), c.low);
    }

    // Without any usable variable the account's home folder serves.
    dataHome.Unset();
    // A relative HOME is not usable either. The account's real folder differs between machines, so
    // only the start and the end of the result are checked.
    home.Set("not/absolute");
    TarnUtil::StringFixed<128> folder;
    ASSERT_TRUE(QlUtils::System::GetUserDataFolder(folder, QlUtils::System::KnownFolder::LocalAppData));
    EXPECT_EQ(folder.c_str()[0], '/');
    EXPECT_TRUE(std::string(folder.c_str()).ends_with("/.local/share/Velmorine")) << folder.c_str();
}

} // namespace
