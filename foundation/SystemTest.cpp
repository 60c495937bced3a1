/*
 * Checks the TarnUtil system functions against what the operating system itself reports: command
 * lines, paths, the working directory, machine and process identity, disk space, error text and a
 * deliberate crash. Split and Join turn the library's containers into standard ones, so that table
 * cases can be compared and printed by the test macros. Tests that depend on the working directory
 * hold an InTemporaryDirectory, since that directory belongs to the whole process and has to be
 * put back. Several tests also check that a failed call leaves its output or setting as it was.
 */
#include "foundation/System.h"

#include "foundation/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> Split(const char* text)
{
    TarnUtil::Array<TarnUtil::StringFixed<64>> parts;
    TarnUtil::SplitCommandLine(text, parts);
    std::vector<std::string> result;
    for (const auto& part : parts)
    {
        result.emplace_back(part.GetData(), static_cast<size_t>(part.GetLength()));
    }
    return result;
}

// The pointers borrow the characters of arguments, which outlives the call. An empty list passes a
// count of 0.
std::string Join(const std::vector<std::string>& arguments)
{
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
    {
        pointers.push_back(argument.c_str());
    }
    TarnUtil::StringFixed<64> out;
    TarnUtil::JoinCommandLine(pointers.data(), static_cast<int>(pointers.size()), out);
    return out.GetData();
}

// Changes into a fresh temporary directory for the test and back afterwards.
class InTemporaryDirectory
{
public:
    InTemporaryDirectory()
    {
        // With a null buffer getcwd allocates the result itself, so it is copied and then freed
        // here.
        char* previous = ::getcwd(nullptr, 0);
        m_previous = previous;
        std::free(previous);
        const char* base = std::getenv("TMPDIR");
        // mkdtemp writes the unique name over the XXXXXX in place, so the pattern has to be a
        // writable string and not a literal.
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/systemtest.XXXXXX";
        m_path = ::mkdtemp(pattern.data());
        // Resolves symbolic links in the temporary path. The system reports the resolved directory
        // after chdir, and the tests compare against Path() as exact text.
        char* real = ::realpath(m_path.c_str(), nullptr);
        m_path = real;
        std::free(real);
        EXPECT_EQ(::chdir(m_path.c_str()), 0);
    }
    ~InTemporaryDirectory()
    {
        // Leaves the directory before removing it. rmdir takes only empty directories, so sub goes
        // before its parent; where a test made no sub, that first call fails and its result is
        // ignored.
        EXPECT_EQ(::chdir(m_previous.c_str()), 0);
        ::rmdir((m_path + "/sub").c_str());
        ::rmdir(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_previous;
    std::string m_path;
};

TEST(SystemTest, SplitCommandLineTable)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> arguments;
    };
    // White space separates arguments except within quotes, and a doubled quote inside quotes
    // stands for one. Quotes may open in mid-argument, so ab"c d"ef is the single argument abc
    // def. Backslashes are plain characters: the one before the closing quote in "D:\x y\" does
    // not escape it.
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"key=\"a b\" x", {"key=a b", "x"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"ab\"c d\"ef", {"abc def"}},
        {"C:\\dir\\ \"D:\\x y\\\"", {"C:\\dir\\", "D:\\x y\\"}},
        {"\"unterminated run", {"unterminated run"}},
        {"line\r\nbreak", {"line", "break"}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Split(c.text), c.arguments) << c.text;
    }
}

TEST(SystemTest, JoinCommandLineTable)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* text;
    };
    // For name=value only the value is quoted, so Settings:Title=a b keeps its name bare. When the
    // name contains a space or is empty, as in a b=c and =x y, the whole argument is quoted
    // instead. An empty argument or value needs "" to remain visible.
    const Case cases[] = {
        {{}, ""},
        {{"a", "b"}, "a b"},
        {{""}, "\"\""},
        {{"a b"}, "\"a b\""},
        {{"Display:Width=800"}, "Display:Width=800"},
        {{"Settings:Title=a b"}, "Settings:Title=\"a b\""},
        {{"Name=A \"B\""}, "Name=\"A \"\"B\"\"\""},
        {{"key="}, "key=\"\""},
        {{"a b=c"}, "\"a b=c\""},
        {{"=x y"}, "\"=x y\""},
        {{"\""}, "\"\"\"\""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Join(c.arguments), c.text);
        // Splitting the expected text must give back the original arguments, which ties the two
        // functions' quoting rules together.
        EXPECT_EQ(Split(c.text), c.arguments) << c.text;
    }
}

// A joined name=value argument reads back through the ini command-line form's field rules (name up to
// '=', value as a field that may be quoted with doubled quotes).
TEST(SystemTest, JoinedItemsReadAsTokens)
{
    for (const char* value : {"plain", "two words", "say \"hi\"", ""})
    {
        std::string text = Join({std::string("Key=") + value, "Next=1"});
        TarnUtil::StringFixed<64> name;
        TarnUtil::StringFixed<64> read;
        // For the value two words the text is Key="two words" Next=1. This read consumes 4
        // characters, the equals sign included; the next consumes the 11 quoted characters and the
        // space, so Next starts at 16.
        int at = TarnUtil::ReadFieldString(text.c_str(), name, '=', true);
        // The empty value depends on its quotes: without them, trimming would skip the space and
        // read Next=1 as the value.
        at += TarnUtil::ReadFieldString(text.c_str() + at, read, ' ', true);
        EXPECT_STREQ(name.GetData(), "Key") << text;
        EXPECT_STREQ(read.GetData(), value) << text;
        TarnUtil::ReadFieldString(text.c_str() + at, name, '=', true);
        EXPECT_STREQ(name.GetData(), "Next") << text;
    }
}

TEST(SystemTest, GetFullPathTable)
{
    InTemporaryDirectory directory;
    const std::string cwd = directory.Path();
    std::string parent = cwd.substr(0, cwd.rfind('/'));
    if (parent.empty())
    {
        parent = "/";
    }
    struct Case
    {
        std::string path;
        std::string expected;
    };
    // Paths are resolved as text, so x and missing need not exist. Backslashes become slashes,
    // repeated and trailing slashes go, and a .. at the root stays at the root, as /x/../../..
    // shows.
    const Case cases[] = {
        {"a/b", cwd + "/a/b"},
        {"a\\b\\c.txt", cwd + "/a/b/c.txt"},
        {".", cwd},
        {"./x/../y/", cwd + "/y"},
        {"../up", parent + "/up"},
        {"/", "/"},
        {"/x/./y//z/", "/x/y/z"},
        {"/x/../../..", "/"},
        {"\\abs\\path", "/abs/path"},
        {"missing/not/there", cwd + "/missing/not/there"},
    };
    for (const Case& c : cases)
    {
        TarnUtil::StringFixed<64> out;
        ASSERT_TRUE(TarnUtil::GetFullPath(c.path.c_str(), out)) << c.path;
        EXPECT_EQ(std::string(out.GetData()), c.expected) << c.path;
    }

    // Three inputs that must be refused: an empty path, bytes that cannot occur in UTF-8, and a
    // path of 8201 characters. The string is a named variable because the loop below holds only a
    // pointer to its characters.
    std::string tooLong = "/" + std::string(8200, 'x');
    for (const char* bad : {"", "\xff\xfe", tooLong.c_str()})
    {
        TarnUtil::StringFixed<64> out("kept");
        EXPECT_FALSE(TarnUtil::GetFullPath(bad, out));
        EXPECT_STREQ(out.GetData(), "kept");
    }
}

TEST(SystemTest, WorkingDirectoryRoundTrip)
{
    InTemporaryDirectory directory;
    ASSERT_EQ(::mkdir((directory.Path() + "/sub").c_str(), 0700), 0);

    std::string withBackslashes = directory.Path() + "\\sub";
    ASSERT_TRUE(TarnUtil::SetCurrentDirectory(withBackslashes.c_str()));
    TarnUtil::StringFixed<64> out;
    ASSERT_TRUE(TarnUtil::GetCurrentDirectory(out));
    EXPECT_EQ(std::string(out.GetData()), directory.Path() + "/sub");

    // A failed change must leave the process where it was, which the second query confirms.
    EXPECT_FALSE(TarnUtil::SetCurrentDirectory((directory.Path() + "/none").c_str()));
    ASSERT_TRUE(TarnUtil::GetCurrentDirectory(out));
    EXPECT_EQ(std::string(out.GetData()), directory.Path() + "/sub");
}

TEST(SystemTest, IdentityOfMachineAndProgram)
{
    TarnUtil::StringFixed<64> out;
    EXPECT_STREQ(TarnUtil::GetOsName(out), "Linux");

    utsname info;
    ASSERT_EQ(::uname(&info), 0);
    TarnUtil::GetOsVersion(out);
    std::string version = out.GetData();
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+"))) << version;
    // rfind with position 0 can match only at the start, so this is a prefix test. The added dot
    // makes sure the whole minor number was taken: 6.1 must not pass for a release of 6.10.3.
    EXPECT_EQ(std::string(info.release).rfind(version + ".", 0), 0u) << info.release;

    ASSERT_TRUE(TarnUtil::GetComputerName(out));
    EXPECT_STREQ(out.GetData(), info.nodename);

    ASSERT_TRUE(TarnUtil::GetModulePath(out));
    char* real = ::realpath("/proc/self/exe", nullptr);
    EXPECT_STREQ(out.GetData(), real);
    std::free(real);
}

TEST(SystemTest, ProcessAndThreadIds)
{
    EXPECT_EQ(TarnUtil::GetProcessId(), static_cast<uint64_t>(::getpid()));
    uint64_t mine = TarnUtil::GetCurrentThreadId();
    uint64_t other = 0;
    // The join completes before other is read, so there is no race. The calling thread is still
    // alive, so its id cannot have been reused for the new one.
    std::thread([&other] { other = TarnUtil::GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

TEST(SystemTest, DiskSpace)
{
    TarnUtil::DiskSpace space;
    ASSERT_TRUE(TarnUtil::GetDiskSpace("/", space));
    EXPECT_GT(space.totalBytes, 0u);
    EXPECT_LE(space.freeBytes, space.totalBytes);
    // Free space can include blocks reserved for privileged users, so the available amount may be
    // smaller than the free amount but not larger.
    EXPECT_LE(space.availableBytes, space.freeBytes);

    TarnUtil::DiskSpace untouched;
    // Three different marker values show that a failed query writes none of the fields.
    untouched.totalBytes = 1;
    untouched.freeBytes = 2;
    untouched.availableBytes = 3;
    EXPECT_FALSE(TarnUtil::GetDiskSpace("/no/such/volume/here", untouched));
    EXPECT_EQ(untouched.totalBytes, 1u);
    EXPECT_EQ(untouched.freeBytes, 2u);
    EXPECT_EQ(untouched.availableBytes, 3u);
}

TEST(SystemTest, LastErrorText)
{
    TarnUtil::StringFixed<64> out;
    errno = ENOENT;
    EXPECT_TRUE(TarnUtil::GetLastErrorText(out));
    EXPECT_STREQ(out.GetData(), "No such file or directory");
    // Fetching the text must not disturb errno, so a caller can still examine the code afterwards.
    EXPECT_EQ(errno, ENOENT);

    // A number without a known message returns false but still fills in a usable text.
    errno = 99999;
    EXPECT_FALSE(TarnUtil::GetLastErrorText(out));
    EXPECT_STREQ(out.GetData(), "Unknown error 99999");

    // A loader message stands for the last error until errno changes.
    TarnUtil::Internal::SetLastLoaderError("libx.so: cannot open shared object file");
    EXPECT_TRUE(TarnUtil::GetLastErrorText(out));
    EXPECT_STREQ(out.GetData(), "libx.so: cannot open shared object file");
    errno = EACCES;
    EXPECT_TRUE(TarnUtil::GetLastErrorText(out));
    EXPECT_STREQ(out.GetData(), "Permission denied");
}

TEST(SystemTest, DllDirectorySetting)
{
    TarnUtil::StringFixed<64> out;
    ASSERT_TRUE(TarnUtil::SetDllDirectory("C:\\Games\\Engine"));
    TarnUtil::GetDllDirectory(out);
    EXPECT_STREQ(out.GetData(), "C:/Games/Engine");
    // A lone 0xC3 starts a two-byte UTF-8 sequence that never finishes. The call is refused and
    // the earlier directory stays set.
    EXPECT_FALSE(TarnUtil::SetDllDirectory("\xc3"));
    TarnUtil::GetDllDirectory(out);
    EXPECT_STREQ(out.GetData(), "C:/Games/Engine");
    // Null clears the setting, which then reads back as an empty string.
    ASSERT_TRUE(TarnUtil::SetDllDirectory(nullptr));
    TarnUtil::GetDllDirectory(out);
    EXPECT_TRUE(out.IsEmpty());
}

TEST(SystemDeathTest, ForceCrashEndsTheProcess)
{
    // The threadsafe style runs the test program afresh for the child instead of continuing
    // straight from a fork, which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so neither the changed signal handler nor the crash touches
    // this process. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, SIG_DFL); // no sanitizer report: the signal itself ends the child
            TarnUtil::ForceCrash();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

} // namespace
