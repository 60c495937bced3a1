/*
 * Tests starting, watching and abandoning a child process, with the test program itself as the
 * child. Each test works in a fresh temporary folder that holds a link to the program. A copy
 * started with the child flag is caught during static initialisation, before main: it either
 * writes what it sees of its own process to a report file or waits to be killed. Tests that ask
 * for a report read it back and compare it with what the launcher requested. Writer and reader
 * agree only on the order of the NUL-ended fields, so both must change together.
 */
#include "foundation/ProcessObject.h"

#include "foundation/Log.h"
#include "foundation/System.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char* kChildFlag = "--process-object-test-child";
// The first test spells this number out as 100 in the command line it expects, so the two must
// change together.
constexpr int kProbeDescriptor = 100;

// The constructor of a static object is handed no argc and argv, so the arguments come from
// procfs, where each one ends in NUL. Empty ones survive: "a", NUL, NUL, "b", NUL gives "a", ""
// and "b".
std::vector<std::string> OwnArguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    for (size_t at = 0; at < text.size();)
    {
        size_t end = text.find('\0', at);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return arguments;
}

// The numbers of this process's open descriptors, blank-separated and ascending.
std::string OpenDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr)
    {
        return "?";
    }
    std::vector<int> numbers;
    while (dirent* entry = ::readdir(folder))
    {
        // Listing the folder itself needs an open descriptor, which must not be counted as one the
        // process was started with.
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(folder))
        {
            numbers.push_back(std::atoi(entry->d_name));
        }
    }
    ::closedir(folder);
    std::sort(numbers.begin(), numbers.end());
    std::string text;
    for (int number : numbers)
    {
        text += (text.empty() ? "" : " ") + std::to_string(number);
    }
    return text;
}

// What descriptors 0, 1 and 2 refer to, blank-separated.
std::string StandardStreams()
{
    std::string text;
    for (int stream = 0; stream <= 2; ++stream)
    {
        char target[512] = "closed";
        std::string link = "/proc/self/fd/" + std::to_string(stream);
        ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink adds no terminator. When it fails, the cut at 6 leaves exactly the preset
        // "closed", which is six characters long.
        target[length > 0 ? length : 6] = '\0';
        text += (stream == 0 ? "" : " ") + std::string(target);
    }
    return text;
}

// When these tests start the test program as a child, it does the child's part here, before main.
//   report FILE FD ARGS...: writes its working directory, whether descriptor FD is open, whether it leads
//   its own process group, its open descriptors, its standard streams, its argument text and then each of
//   ARGS, NUL-separated, and exits with 0;
//   wait: waits until it is killed.
struct ChildPart
{
    ChildPart()
    {
        std::vector<std::string> argv = OwnArguments();
        // An ordinary test run returns here and goes on to main.
        if (argv.size() < 3 || argv[1] != kChildFlag)
        {
            return;
        }
        if (argv[2] == "wait")
        {
            for (;;)
            {
                ::pause();
            }
        }
        if (argv[2] != "report" || argv.size() < 5)
        {
            ::_exit(2);
        }
        std::string report;
        char* cwd = ::getcwd(nullptr, 0);
        // The NUL has to be appended as a char: a "\0" literal would count as empty text and the
        // fields would run together.
        report += std::string(cwd != nullptr ? cwd : "?") + '\0';
        std::free(cwd);
        // F_GETFD changes nothing and fails on a number that is not open, which makes it a plain
        // probe.
        report += std::string(::fcntl(std::atoi(argv[4].c_str()), F_GETFD) >= 0 ? "open" : "closed") + '\0';
        report += std::string(::getpgrp() == ::getpid() ? "own group" : "shared group") + '\0';
        report += OpenDescriptors() + '\0';
        report += StandardStreams() + '\0';
        TarnUtil::StringFixed<64> text;
        TarnUtil::GetCommandLineArguments(text);
        report += std::string(text.GetData()) + '\0';
        for (size_t i = 5; i < argv.size(); ++i)
        {
            report += argv[i] + '\0';
        }
        // ReadReport takes the existence of the final name as the sign that the report is
        // complete. Writing under another name and renaming at the end keeps it from seeing half a
        // report.
        std::string temporary = argv[3] + ".part";
        FILE* file = std::fopen(temporary.c_str(), "wb");
        // fclose comes before the rename because buffered data may fail to reach the file only at
        // that point.
        if (file == nullptr || std::fwrite(report.data(), 1, report.size(), file) != report.size() ||
            std::fclose(file) != 0 || std::rename(temporary.c_str(), argv[3].c_str()) != 0)
        {
            ::_exit(3);
        }
        ::_exit(0);
    }
} g_childPart;

// Sleeps 4000 times 5 ms, about 20 s, before giving up, and looks once more after the last sleep
// so that a condition met during it still counts.
bool WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 4000; ++i) // the child is an instrumented test program: allow for a slow start
    {
        if (condition())
        {
            return true;
        }
        TarnUtil::SleepMilliseconds(5);
    }
    return condition();
}

struct Report
{
    std::string cwd;
    std::string descriptor;
    std::string group;
    std::string descriptors;
    std::string streams;
    std::string commandLine;
    std::vector<std::string> arguments;
};

class ProcessObjectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char* cwd = ::getcwd(nullptr, 0);
        m_previousCwd = cwd;
        std::free(cwd);
        const char* base = std::getenv("TMPDIR");
        // The blank in the folder name makes every path in these tests depend on correct quoting
        // and splitting.
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/process test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The child reports its directory through getcwd, which has symbolic links resolved.
        // Without the same resolution here, a linked temporary folder would make the comparisons
        // fail.
        char* real = ::realpath(pattern.c_str(), nullptr);
        m_folder = real;
        std::free(real);
        ASSERT_EQ(::mkdir((m_folder + "/sub").c_str(), 0700), 0);
        TarnUtil::StringFixed<64> self;
        ASSERT_TRUE(TarnUtil::GetModulePath(self));
        m_program = m_folder + "/child program";
        ASSERT_EQ(::symlink(self.GetData(), m_program.c_str()), 0);
        m_output = m_folder + "/report";
    }

    void TearDown() override
    {
        // A test may have moved into the folder that is about to be deleted; later tests need a
        // working directory that exists.
        ASSERT_EQ(::chdir(m_previousCwd.c_str()), 0);
        ::unlink(m_output.c_str());
        ::unlink(m_program.c_str());
        ::rmdir((m_folder + "/sub").c_str());
        ::rmdir(m_folder.c_str());
    }

    // The report path is quoted because it contains a blank; unquoted, it would arrive as two
    // arguments and shift the descriptor number out of its place.
    std::string ReportArguments(const std::string& rest) const
    {
        return std::string(kChildFlag) + " report \"" + m_output + "\" " + std::to_string(kProbeDescriptor) +
               (rest.empty() ? "" : " " + rest);
    }

    // Waits for the child's report and for the child to end.
    Report ReadReport(ProcessObject& process)
    {
        Report report;
        EXPECT_TRUE(WaitUntil([this] { return ::access(m_output.c_str(), F_OK) == 0; })) << "no report";
        EXPECT_TRUE(WaitUntil([&process] { return !process.IsRunning(); }));
        std::ifstream file(m_output, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields;
        for (size_t at = 0; at < text.size();)
        {
            size_t end = text.find('\0', at);
            fields.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        // A missing or short report leaves the fields empty, so the caller's comparisons fail
        // instead of reading past the end.
        if (fields.size() >= 6)
        {
            report.cwd = fields[0];
            report.descriptor = fields[1];
            report.group = fields[2];
            report.descriptors = fields[3];
            report.streams = fields[4];
            report.commandLine = fields[5];
            report.arguments.assign(fields.begin() + 6, fields.end());
        }
        ::unlink(m_output.c_str());
        // With the file removed, the next child started in this folder is waited for properly and
        // its report cannot be confused with this one.
        return report;
    }

    std::string m_previousCwd;
    std::string m_folder;
    std::string m_program;
    std::string m_output;
};

TEST_F(ProcessObjectTest, ArgumentsArriveExactlyAndNoDescriptorLeaks)
{
    // A descriptor opened without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 leaves close-on-exec off on the copy, so only the launcher's own clean-up can keep this
    // descriptor from the child.
    ASSERT_EQ(::dup2(leaked, kProbeDescriptor), kProbeDescriptor);
    ::close(leaked);

    // Covers a plain word, a quoted blank, an empty argument, doubled quotes standing for one
    // quote, quotes in the middle of a word, and a backslash that stays a backslash.
    const std::string rest = "plain \"with blank\" \"\" \"say \"\"hi\"\"\" key=\"a b\" back\\slash";
    ProcessObject process(m_program.c_str(), ReportArguments(rest).c_str(), (m_folder + "/sub").c_str(), 2);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(process.GetProcessId(), 0u);
    ASSERT_TRUE(process.Execute());
    EXPECT_GT(process.GetProcessId(), 0u);
    // The second call is refused before anything is spawned, so the id and state of the first
    // child stay as they are.
    EXPECT_FALSE(process.Execute()); // once per object

    Report report = ReadReport(process);
    ::close(kProbeDescriptor);
    EXPECT_EQ(report.arguments,
              (std::vector<std::string>{"plain", "with blank", "", "say \"hi\"", "key=a b", "back\\slash"}));
    EXPECT_EQ(report.descriptor, "closed");
    EXPECT_EQ(report.descriptors, "0 1 2") << "only the standard streams are inherited";
    EXPECT_EQ(report.streams, "/dev/null /dev/null /dev/null") << "a child without a window has no console";
    EXPECT_EQ(report.cwd, m_folder + "/sub");
    EXPECT_EQ(report.group, "shared group");
    // Beyond equal arguments, the text itself must come back with the same quoting it was sent
    // with.
    EXPECT_EQ(report.commandLine, std::string(kChildFlag) + " report \"" + m_output + "\" 100 " + rest);
    EXPECT_FALSE(process.IsRunning());
}

TEST_F(ProcessObjectTest, ModesAndWorkingDirectories)
{
    struct Case
    {
        int mode;
        const char* workingDirectory; // relative to the test folder; null for none
        const char* group;
        bool inSub;
    };
    // Null and empty both keep the launcher's directory. Mode 9 stands for an unlisted value: it
    // shares the group as mode 2 does, but keeps the launcher's streams.
    const Case cases[] = {
        {0, nullptr, "own group", false},
        {1, "", "own group", false},
        {2, "sub", "shared group", true},
        {9, nullptr, "shared group", false},
    };
    // The program path is relative to the launcher's working directory, also when the child gets another.
    ASSERT_EQ(::chdir(m_folder.c_str()), 0);
    for (const Case& c : cases)
    {
        std::string directory = c.workingDirectory != nullptr ? c.workingDirectory : "";
        // If the path were resolved after the change to "sub", the child would look for "sub/child
        // program", which does not exist, and the third case would fail to start.
        ProcessObject process("child program", ReportArguments("").c_str(),
                              c.workingDirectory != nullptr ? directory.c_str() : nullptr, c.mode);
        ASSERT_TRUE(process.Execute()) << c.mode;
        Report report = ReadReport(process);
        EXPECT_EQ(report.group, c.group) << c.mode;
        EXPECT_EQ(report.descriptors, "0 1 2") << c.mode;
        // Outside mode 2 the yardstick is whatever this process has as its streams, be it a
        // terminal, a pipe or a file.
        EXPECT_EQ(report.streams, c.mode == 2 ? "/dev/null /dev/null /dev/null" : StandardStreams())
            << c.mode;
        EXPECT_EQ(report.cwd, c.inSub ? m_folder + "/sub" : m_folder) << c.mode;
        EXPECT_TRUE(report.arguments.empty());
    }
}

TEST_F(ProcessObjectTest, RunningUntilKilled)
{
    std::string arguments = std::string(kChildFlag) + " wait";
    ProcessObject process(m_program.c_str(), arguments.c_str(), nullptr, 2);
    ASSERT_TRUE(process.Execute());
    pid_t pid = static_cast<pid_t>(process.GetProcessId());
    EXPECT_TRUE(process.IsRunning());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&process] { return !process.IsRunning(); }));
    // The id is kept after the child has ended and been collected, although by then the system may
    // give it to another process.
    EXPECT_EQ(process.GetProcessId(), static_cast<uint64_t>(pid));
}

// The object does not end its child, and the child does not linger as a zombie once it ends.
TEST_F(ProcessObjectTest, ChildOutlivesTheObject)
{
    pid_t pid = 0;
    {
        std::string arguments = std::string(kChildFlag) + " wait";
        ProcessObject process(m_program.c_str(), arguments.c_str(), nullptr, 1);
        ASSERT_TRUE(process.Execute());
        pid = static_cast<pid_t>(process.GetProcessId());
    }
    // This entry exists for a running process and for a zombie alike, and goes away only once the
    // exit status has been collected.
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    auto state = [&stat]
    {
        std::ifstream file(stat);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself hold blanks or brackets, so the state letter is
        // looked up behind the last ')': "123 (child program) S 1" gives 'S'. A vanished process
        // gives '-'.
        size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '-' : text[close + 2];
    };
    char now = state();
    // The child may still be starting up ('R') or already be asleep in pause ('S').
    EXPECT_TRUE(now == 'S' || now == 'R') << now;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The object is gone by now, so only the background wait begun in its destructor can collect
    // the child.
    EXPECT_TRUE(WaitUntil([&stat] { return ::access(stat.c_str(), F_OK) != 0; })) << "left as a zombie";
}

// Formats each message at once, since the va_list is not usable after the call, and keeps it as
// the level, a blank and the text.
class CapturingHandler : public TarnUtil::LogHandler
{
public:
    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        char text[512];
        std::vsnprintf(text, sizeof(text), format, args);
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

TEST_F(ProcessObjectTest, FailedStartIsReported)
{
    CapturingHandler capture;
    TarnUtil::LogHandler* previous = TarnUtil::GetLogHandler();
    TarnUtil::SetLogHandler(&capture);
    struct Case
    {
        std::string program;
        std::string workingDirectory;
        int code;
    };
    // A missing working directory gives the same code as a missing program, because the directory
    // change is part of the spawn. A text file without an interpreter line gives ENOEXEC, as
    // posix_spawn does not fall back to a shell.
    const Case cases[] = {
        {m_folder + "/no such program", "", ENOENT},
        {m_program, m_folder + "/no such folder", ENOENT},
        {"", "", EINVAL},
        {m_folder + "/not a program", "", ENOEXEC},
    };
    {
        // The block closes the stream before the file is started: a file still open for writing is
        // refused with ETXTBSY.
        std::ofstream text(m_folder + "/not a program");
        text << "plain text\n";
    }
    // Without execute permission the start would already fail with EACCES and never get as far as
    // the file's format.
    ASSERT_EQ(::chmod((m_folder + "/not a program").c_str(), 0755), 0);
    for (const Case& c : cases)
    {
        capture.lines.clear();
        ProcessObject process(c.program.c_str(), "", c.workingDirectory.c_str(), 2);
        EXPECT_FALSE(process.Execute()) << c.program;
        EXPECT_FALSE(process.IsRunning());
        EXPECT_EQ(process.GetProcessId(), 0u);
        // Comparing the whole list also proves that a failure is logged exactly once. The number
        // is an errno value, whatever the wording of the message says.
        EXPECT_EQ(capture.lines,
                  std::vector<std::string>{"3 ProcessObject::Execute failure: (Windows GetLastError=" +
                                           std::to_string(c.code) + ")"})
            << c.program;
    }
    // The handler lives on this function's stack, so it must be uninstalled before the function
    // returns.
    TarnUtil::SetLogHandler(previous);
    ::unlink((m_folder + "/not a program").c_str());
}

} // namespace
