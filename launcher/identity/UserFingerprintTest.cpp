/*
 * Runs the user fingerprint code against real folders, links and pipes, and checks the returned
 * identifier, what is left on disk and what was logged. Most tests use the overload that takes a
 * folder and reads the disk on each call. The last two go through XDG_DATA_HOME to the overload
 * that remembers its result per data folder for the whole process, and compare it with the names
 * built from it. The fixture removes its folder tree before and after each test.
 */
#include "launcher/identity/UserFingerprint.h"

#include "foundation/Log.h"
#include "launcher/identity/KernelObjectNames.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Keeps formatted log lines for later searches. The mutex guards m_lines in both methods, so a
// line may arrive from another thread while a test searches.
class CapturingLog : public TarnUtil::LogHandler
{
public:
    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The level's name goes in front, so expectations start with "INFO " or "ERROR " and check
        // the level along with the text.
        m_lines.push_back(std::string(TarnUtil::LogLevelNames[level]) + " " + text);
    }
    bool Has(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& line : m_lines)
        {
            // rfind with position 0 can match at the start only, which makes this a "starts with"
            // test; expectations may therefore leave off the path at the end.
            if (line.rfind(prefix, 0) == 0)
            {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The generated form is five groups of eight lowercase hex digits, 44 characters with the hyphens.
// regex_match needs the whole text to fit, so a trailing line end fails too.
bool IsNewIdentifier(const std::string& text)
{
    static const std::regex pattern("[0-9a-f]{8}(-[0-9a-f]{8}){4}");
    return std::regex_match(text, pattern);
}

class UserFingerprintTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process number keeps test processes running side by side apart; the removal below
        // clears what an earlier process of the same number left.
        m_base = (fs::temp_directory_path() / ("userfp-" + std::to_string(getpid()))).string();
        fs::remove_all(m_base);
        // Follows the layout of the real data folder: with XDG_DATA_HOME set to m_base + "/share",
        // the user data folder is exactly m_data.
        m_data = m_base + "/share/Velmorine";
        m_file = m_data + "/Digests/id";
        TarnUtil::SetLogHandler(&m_log);
    }
    void TearDown() override
    {
        // The handler is a member of this fixture and has to be unregistered before it is
        // destroyed.
        TarnUtil::SetLogHandler(nullptr);
        fs::remove_all(m_base);
    }

    // Uses the overload without a memory, so a second call shows what the first one really stored.
    std::string Load(const char* folder)
    {
        TarnUtil::StringFixed<64> out;
        QlUtils::System::LoadOrCreateUserFingerprint(out, folder);
        return out.c_str();
    }
    std::string Load() { return Load(m_data.c_str()); }

    // Plants a file directly, bypassing the code under test; binary mode keeps the bytes as given.
    void Store(const std::string& bytes)
    {
        fs::create_directories(fs::path(m_file).parent_path());
        std::ofstream(m_file, std::ios::binary) << bytes;
    }

    CapturingLog m_log;
    std::string m_base;
    std::string m_data;
    std::string m_file;
};

TEST_F(UserFingerprintTest, CreatedOnceWithPrivateModesAndReused)
{
    const std::string first = Load();
    EXPECT_TRUE(IsNewIdentifier(first)) << first;
    EXPECT_EQ(Slurp(m_file), first);
    EXPECT_TRUE(m_log.Has("INFO Created new user fp, filepath=" + m_file + ", uf=" + first + "."));
    EXPECT_EQ(fs::status(m_data).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(m_data + "/Digests").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(m_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The new file is put in place by a hard link, so the temporary name has to be removed
    // afterwards; a second entry would be that name.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_data + "/Digests"), fs::directory_iterator()), 1);

    struct stat before;
    ASSERT_EQ(stat(m_file.c_str(), &before), 0);
    EXPECT_EQ(Load(), first);
    struct stat after;
    ASSERT_EQ(stat(m_file.c_str(), &after), 0);
    // A replacement by rename would change the inode, and writing in place would change the
    // modification time, so both are compared.
    EXPECT_EQ(before.st_ino, after.st_ino); // not written again
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(UserFingerprintTest, StoredTextIsReturnedAsItIs)
{
    Store("  {legacy id} 42\r\n\r\nx");
    // Line ends are read as LF, which no identifier holds: that one is replaced.
    EXPECT_NE(Load(), "  {legacy id} 42\n\nx");
    // Spaces and braces are printable ASCII, so this text is kept although it does not look like a
    // generated identifier.
    Store("  {legacy id} 42");
    EXPECT_EQ(Load(), "  {legacy id} 42");
    EXPECT_EQ(Slurp(m_file), "  {legacy id} 42");
    // The limit is inclusive: 256 bytes are returned unchanged, while the "oversized" case of the
    // next test has 257 and is replaced.
    Store(std::string(QlUtils::System::Internal::kMaxUserIdentifierBytes, 'a'));
    EXPECT_EQ(Load(), std::string(QlUtils::System::Internal::kMaxUserIdentifierBytes, 'a'));
}

TEST_F(UserFingerprintTest, UnusableFilesAreReplaced)
{
    const std::string outside = m_base + "/outside";
    struct Case
    {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"empty", [&] { Store(""); }},
        {"oversized",
         [&] { Store(std::string(QlUtils::System::Internal::kMaxUserIdentifierBytes + 1, 'a')); }},
        {"huge", [&] { Store(std::string(1 << 20, 'a')); }},
        {"control character", [&] { Store("abc\n"); }},
        {"not ASCII", [&] { Store("id-\xc3\xa9"); }},
        {"fifo",
         [&]
         {
             fs::create_directories(fs::path(m_file).parent_path());
             // The reader opens with O_NONBLOCK, so a pipe without a writer does not hang the
             // test; it is then refused for not being a regular file.
             ASSERT_EQ(mkfifo(m_file.c_str(), 0600), 0);
         }},
        {"link",
         [&]
         {
             // O_NOFOLLOW makes opening the link fail with an error other than ENOENT, so it
             // counts as unusable and the rename replaces the link itself, not its target.
             fs::create_directories(fs::path(m_file).parent_path());
             std::ofstream(outside) << "someone else's file";
             fs::create_symlink(outside, m_file);
         }},
    };
    for (const Case& c : cases)
    {
        // This also deletes the outside file, so the link case has to stay last for the check
        // after the loop to find it.
        fs::remove_all(m_base);
        c.plant();
        const std::string identifier = Load();
        EXPECT_TRUE(IsNewIdentifier(identifier)) << c.what << ": " << identifier;
        // symlink_status does not follow links, so a link still in place would fail here even with
        // a regular file behind it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_file))) << c.what;
        EXPECT_EQ(Slurp(m_file), identifier) << c.what;
        EXPECT_EQ(Load(), identifier) << c.what;
    }
    EXPECT_EQ(Slurp(outside), "someone else's file");
}

TEST_F(UserFingerprintTest, AnIdentifierThatCannotBeStoredServesThisRunOnly)
{
    // A folder in place of the file cannot be replaced.
    fs::create_directories(m_file);
    // The folder opens but is not a regular file, so a replacement is tried, and renaming a file
    // over a folder fails.
    const std::string first = Load();
    EXPECT_TRUE(IsNewIdentifier(first));
    EXPECT_TRUE(m_log.Has("ERROR Failed to create new user fp, filepath=" + m_file + "."));
    EXPECT_NE(Load(), first);

    // The digests folder must not be a link: nothing is written through it.
    fs::remove_all(m_base);
    // Creating the folders accepts the existing link, but opening it with O_NOFOLLOW fails, so the
    // file is neither read nor written.
    fs::create_directories(m_base + "/elsewhere");
    fs::create_directories(m_data);
    fs::create_directory_symlink(m_base + "/elsewhere", m_data + "/Digests");
    EXPECT_TRUE(IsNewIdentifier(Load()));
    EXPECT_TRUE(fs::is_empty(m_base + "/elsewhere"));
}

TEST_F(UserFingerprintTest, WithoutADataFolderNothingIsWritten)
{
    // The cast gives the list a single element type to deduce. Null is turned into an empty path,
    // and the relative path is refused because it does not start with '/'.
    for (const char* folder : {static_cast<const char*>(nullptr), "", "relative/Velmorine"})
    {
        EXPECT_TRUE(IsNewIdentifier(Load(folder)));
        EXPECT_TRUE(m_log.Has("ERROR Failed to create new user fp"));
    }
    EXPECT_FALSE(fs::exists("relative"));
}

// When the identifier cannot be stored, the run still has one: every call and every name gives the same.
TEST_F(UserFingerprintTest, OneIdentifierPerRunEvenWhenItCannotBeStored)
{
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/userfp-unstored-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    fs::create_directories(root + "/Velmorine");
    std::ofstream(root + "/Velmorine/Digests") << "a file where the folder should be";
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    TarnUtil::StringFixed<64> first;
    TarnUtil::StringFixed<64> second;
    QlUtils::System::LoadOrCreateUserFingerprint(first);
    QlUtils::System::LoadOrCreateUserFingerprint(second);
    TarnUtil::StringFixed<256> event;
    TarnUtil::StringFixed<256> lock;
    ASSERT_TRUE(QlUtils::System::MakeProcessObjectName("GameIsReady", "/opt", event));
    ASSERT_TRUE(QlUtils::System::MakeProcessObjectNameForKind(0, "tag", "/opt", lock));
    // A variable that was not set before is removed again, since an empty one is not the same as
    // none.
    old ? setenv("XDG_DATA_HOME", saved.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);

    EXPECT_TRUE(IsNewIdentifier(first.c_str()));
    EXPECT_STREQ(second.c_str(), first.c_str());
    const std::string prefix = std::string("Quillon_") + first.c_str() + "_";
    EXPECT_EQ(std::string(event.c_str()).rfind(prefix, 0), 0u) << event.c_str();
    EXPECT_EQ(std::string(lock.c_str()).rfind(prefix, 0), 0u) << lock.c_str();
    EXPECT_TRUE(m_log.Has("ERROR Failed to create new user fp"));
}

TEST_F(UserFingerprintTest, KernelObjectNamesUseTheStoredIdentifier)
{
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    // The remembered identifier outlives a test, and m_base is the same for the whole process.
    // Another test using this overload with the same folder would get that identifier without a
    // file behind it.
    setenv("XDG_DATA_HOME", (m_base + "/share").c_str(), 1);
    TarnUtil::StringFixed<64> identifier;
    QlUtils::System::LoadOrCreateUserFingerprint(identifier);
    TarnUtil::StringFixed<256> name;
    ASSERT_TRUE(QlUtils::System::MakeProcessObjectName("GameIsReady", "/opt", name));
    if (old)
    {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    }
    else
    {
        unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(Slurp(m_file), identifier.c_str());
    EXPECT_EQ(std::string(name.c_str()).rfind(std::string("Quillon_") + identifier.c_str() + "_", 0), 0u);
}

} // namespace
