/*
 * Checks the uploader's command-line parser, the reading of the session folder's .conf and the
 * start of the program that follows the options. The fixture gives each test its own temporary
 * folder and a Parse helper that builds an argv from a list of words and keeps the results in
 * members for the test to compare. Parsed text options are pointers into those members, so results
 * hold only until the next Parse. Messages are checked by capturing stdout or stderr around the
 * call. One test runs a Python script as the started program and reads back what reached it.
 */
#include "uploader/app/ZelUploaderProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Turns an option into a comparable string, so that an option never given (null) differs from one
// given as empty text, and a null never reaches std::string.
std::string Text(const char* value)
{
    return value != nullptr ? value : "(unset)";
}

class UploaderOptionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A relative or empty TMPDIR is passed over for /tmp, which keeps the session path
        // absolute.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zelopts-XXXXXX";
        // mkdtemp replaces the six X in place, so the pattern itself becomes the folder's name;
        // m_folder takes it only after the call succeeded.
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        m_folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

    void WriteConf(const std::string& content)
    {
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // disk before a following Parse reads it. Binary mode leaves "\r\n" and a missing last
        // line feed as the test wrote them.
        std::ofstream(m_folder + "/.conf", std::ios::binary) << content;
    }

    // Parses the arguments after the program path; "F" stands for the fixture's folder.
    zelUploaderParseResult Parse(std::vector<std::string> arguments)
    {
        m_arguments = {"zel_crashreport_uploader"};
        for (const std::string& argument : arguments)
        {
            m_arguments.push_back(argument == "F" ? m_folder : argument);
        }
        // Pointers are taken only when m_arguments is complete: adding a string later could move
        // the others and leave these dangling.
        m_argv.clear();
        for (std::string& argument : m_arguments)
        {
            m_argv.push_back(argument.data());
        }
        // As in a real main, a null follows the last argument and is not counted in argc. The
        // relaunch tests hand this same array on.
        m_argv.push_back(nullptr);
        // Every parse starts from defaults; otherwise a host or flag set by one table row would
        // still be there in the next.
        m_options = zelUploaderOptions();
        m_conf = zelUploaderConfValues();
        m_state = zelUploaderProcessState();
        return zelUploaderParseOptions(static_cast<int>(m_arguments.size()), m_argv.data(), &m_options,
                                       &m_conf, &m_state);
    }

    std::string m_folder;
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
    zelUploaderOptions m_options;
    zelUploaderConfValues m_conf;
    zelUploaderProcessState m_state;
};

TEST_F(UploaderOptionsTest, EveryOptionAndItsValues)
{
    // One command line and all that it should leave behind. A returnIndex of 0 means that no
    // program follows the options, since index 0 is the uploader itself.
    struct Case
    {
        std::vector<std::string> arguments;
        std::string name, host, session;
        int noUI, callstack, transport, prompt;
        bool pastCrash;
        int returnIndex;
    };
    // The indices count the program name in front: in the last row argv is name, "-r", "A",
    // "game.exe", so returnIndex is 3, and the unknown "-q" behind it is never looked at. The rows
    // "-t HTTPS" and "-p always" show that an unknown value is consumed but keeps the earlier
    // setting, here 0 and 2.
    const Case cases[] = {
        // The launcher's line.
        {{"-s", "F", "-h", "127.0.0.1:15081", "-x", "-k", "-i"},
         "(unset)",
         "127.0.0.1:15081",
         "(unset)",
         1,
         1,
         0,
         0,
         true,
         0},
        {{"-r", "App", "-n", "night", "-h", "auto"}, "App", "auto", "night", 0, 0, 0, 0, false, 0},
        {{"-t", "https"}, "(unset)", "(unset)", "(unset)", 0, 0, 1, 0, false, 0},
        {{"-t", "https-no-certs"}, "(unset)", "(unset)", "(unset)", 0, 0, 2, 0, false, 0},
        {{"-t", "https", "-t", "binxml"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 0, false, 0},
        {{"-t", "HTTPS"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 0, false, 0},
        {{"-p", "prompt"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 1, false, 0},
        {{"-p", "promptNoCancel"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 2, false, 0},
        {{"-p", "prompt", "-p", "none"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 0, false, 0},
        {{"-p", "promptNoCancel", "-p", "always"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 2, false, 0},
        // Only the second character names the option.
        {{"-hx", "myhost", "-kill"}, "(unset)", "myhost", "(unset)", 0, 1, 0, 0, false, 0},
        // A value is the next argument, whatever it looks like.
        {{"-r", "-k"}, "-k", "(unset)", "(unset)", 0, 0, 0, 0, false, 0},
        // Options without their value at the end.
        {{"-h"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 0, false, 0},
        {{"-n"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 0, false, 0},
        {{"-p", "prompt", "-p"}, "(unset)", "(unset)", "(unset)", 0, 0, 0, 1, false, 0},
        {{"-t", "https", "-t"}, "(unset)", "(unset)", "(unset)", 0, 0, 1, 0, false, 0},
        // The return program ends the options.
        {{"-r", "A", "game.exe", "-s", "x", "-q"}, "A", "(unset)", "(unset)", 0, 0, 0, 0, false, 3},
    };
    for (const Case& c : cases)
    {
        const std::string label = testing::PrintToString(c.arguments);
        // The first row's folder has no .conf, and the parse still has to succeed.
        ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse(c.arguments)) << label;
        EXPECT_EQ(c.name, Text(m_options.applicationName)) << label;
        EXPECT_EQ(c.host, Text(m_options.host)) << label;
        EXPECT_EQ(c.session, Text(m_options.sessionName)) << label;
        EXPECT_EQ(c.noUI, m_options.noUI) << label;
        EXPECT_EQ(c.callstack, m_options.callstack) << label;
        EXPECT_EQ(c.transport, m_options.transport) << label;
        EXPECT_EQ(c.prompt, m_state.promptMode) << label;
        EXPECT_EQ(c.pastCrash, m_state.pastCrash) << label;
        EXPECT_EQ(c.returnIndex, m_state.returnIndex) << label;
    }
    // The members still hold the result of the table's last row here, so this check depends on
    // that row staying last.
    EXPECT_EQ(Text(nullptr), Text(m_options.sessionPath)); // the second "-s" belonged to game.exe
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", "F"}));
    EXPECT_EQ(m_folder, Text(m_options.sessionPath));
    // "-s" as the last argument has no value; it is passed over without an error and the path
    // stays null.
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s"}));
    EXPECT_EQ(Text(nullptr), Text(m_options.sessionPath));
}

TEST_F(UploaderOptionsTest, NoUIOverridesThePrompt)
{
    testing::internal::CaptureStderr();
    // The conflict is settled after all arguments are read, so "-x" wins although it comes after
    // "-p".
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-p", "prompt", "-x"}));
    EXPECT_EQ("Warning: conflicting arguments -x (no UI) and -p (prompt user).  Ignoring -p\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(ZEL_UPLOADER_PROMPT_NONE, m_state.promptMode);
}

TEST_F(UploaderOptionsTest, UnknownOptionPrintsTheUsageAndEndsWithZero)
{
    testing::internal::CaptureStdout();
    // "-q" ends the parse at once, so the "-s" after it is not reached and the path checked at the
    // end is still null.
    EXPECT_EQ(ZEL_UPLOADER_PARSE_EXIT_0, Parse({"-k", "-q", "-s", "F"}));
    const std::string output = testing::internal::GetCapturedStdout();
    // Position 0 means that the output begins with this text: first the rejected option, then the
    // usage with the program name from argv[0] filled in.
    EXPECT_EQ(0u, output.find("Unknown option: -q\nzel_crashreport_uploader\n"
                              "Usage: zel_crashreport_uploader <options> [<return executable> [return args]\n"
                              "Options:\n"
                              "  -s <path>       *Mandatory*  Path to session folder.\n"));
    const std::string end = "  -t https-no-certs            Use HTTPS, ignore SSL cert errors\n\n";
    // Keeps the unsigned subtraction below from wrapping around when the output is too short.
    ASSERT_GT(output.size(), end.size());
    EXPECT_EQ(end, output.substr(output.size() - end.size()));
    EXPECT_EQ(Text(nullptr), Text(m_options.sessionPath));
}

TEST_F(UploaderOptionsTest, OverlongSessionPathEndsWithOne)
{
    testing::internal::CaptureStderr();
    // One byte over the limit of 259; the last check of this test uses exactly 259, which passes
    // even though no .conf is read from there.
    const std::string path(260, 'p');
    EXPECT_EQ(ZEL_UPLOADER_PARSE_EXIT_1, Parse({"-s", path}));
    EXPECT_EQ("Invalid session path " + path + "\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", std::string(259, 'p')}));
}

TEST_F(UploaderOptionsTest, CommandLineWinsOverConfWhicheverComesFirst)
{
    WriteConf("-r\nOther\n-n\nconf session\n-v\n1.2.3.4\n");
    // "-r" is already set when "-s" reads the file, so the file's "Other" is dropped, while the
    // two values still unset are taken from it.
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-r", "MyApp", "-s", "F"}));
    EXPECT_EQ("MyApp", Text(m_options.applicationName));
    EXPECT_EQ("conf session", Text(m_options.sessionName));
    EXPECT_EQ("1.2.3.4", Text(m_options.productVersion));
    // Here the file fills both names first, and the later "-r" and "-n" replace them.
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", "F", "-r", "MyApp", "-n", "mine"}));
    EXPECT_EQ("MyApp", Text(m_options.applicationName));
    EXPECT_EQ("mine", Text(m_options.sessionName));
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", "F"}));
    EXPECT_EQ("Other", Text(m_options.applicationName));
}

TEST_F(UploaderOptionsTest, ConfContents)
{
    // The text of a .conf, the three options it should give and the exact text expected on stderr.
    struct Case
    {
        std::string content;
        std::string name, session, version, errors;
    };
    // The name field holds 63 characters and the terminator, so 70 characters leave 7 over.
    const std::string longName(70, 'a');
    // A file consists of pairs: a key line such as "-r", then a line with its value. Reading stops
    // at the first thing that does not fit, but pairs before it count: in the fourth row the
    // version 1.0 stays although "-q" ends the reading. After "-h" the next character is a line
    // feed instead of a dash, which stops it too. In the row with "-nX", the 63 letters fill the
    // field and the rest of that line is read as the key "n", whose value is "sess".
    const Case cases[] = {
        {"-r\r\nQuillon\r\n-v\r\n1.0\r\n", "Quillon", "(unset)", "1.0", ""},
        {"-h\n-r\nQuillon\n", "(unset)", "(unset)", "(unset)", ""},
        {"-r\n\n-v\n1.0\n", "(unset)", "(unset)", "(unset)", ""},
        {"-v\n1.0\n-q\nx\n-r\nQuillon\n", "(unset)", "(unset)", "1.0",
         "Error parsing crash report data: q.\n"},
        {"x-r\nQuillon\n", "(unset)", "(unset)", "(unset)", ""},
        {"-r\nQuillon", "Quillon", "(unset)", "(unset)", ""},
        {"-rest of the key line\nQuillon\n", "Quillon", "(unset)", "(unset)", ""},
        // A value longer than its field is cut; the rest of its line is taken as the next key line.
        {"-r\n" + longName + "\n", std::string(63, 'a'), "(unset)", "(unset)", ""},
        {"-r\n" + std::string(63, 'a') + "-nX\nsess\n", std::string(63, 'a'), "sess", "(unset)", ""},
        {"", "(unset)", "(unset)", "(unset)", ""},
    };
    for (const Case& c : cases)
    {
        WriteConf(c.content);
        testing::internal::CaptureStderr();
        // Even a malformed file leaves the parse result at OK.
        ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", "F"}));
        EXPECT_EQ(c.errors, testing::internal::GetCapturedStderr()) << c.content;
        EXPECT_EQ(c.name, Text(m_options.applicationName)) << c.content;
        EXPECT_EQ(c.session, Text(m_options.sessionName)) << c.content;
        EXPECT_EQ(c.version, Text(m_options.productVersion)) << c.content;
    }
}

TEST_F(UploaderOptionsTest, ConfThatIsNotARegularFileIsNotRead)
{
    const std::string target = m_folder + "/elsewhere";
    // The target holds a valid pair, so a name that stays unset shows that the link was not
    // followed.
    std::ofstream(target) << "-r\nLinked\n";
    ASSERT_EQ(0, symlink(target.c_str(), (m_folder + "/.conf").c_str()));
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", "F"}));
    EXPECT_EQ(Text(nullptr), Text(m_options.applicationName));

    // Removes only the link, which frees the name for the pipe.
    ASSERT_EQ(0, unlink((m_folder + "/.conf").c_str()));
    ASSERT_EQ(0, mkfifo((m_folder + "/.conf").c_str(), 0600));
    ASSERT_EQ(ZEL_UPLOADER_PARSE_OK, Parse({"-s", "F"})); // returns instead of waiting for a writer
    EXPECT_EQ(Text(nullptr), Text(m_options.applicationName));
}

TEST_F(UploaderOptionsTest, RelaunchCommandLineQuotesEachArgumentWithoutAQuote)
{
    // After the program name, "-s" and the folder, the program to start stands at index 3. The
    // argument that holds quotes is expected unchanged, without added quotes or escapes.
    Parse({"-s", "F", "game.exe", "-s", "x", "say \"hi\"", "two words"});
    EXPECT_EQ("\"game.exe\" \"-s\" \"x\" say \"hi\" \"two words\" ",
              zelUploaderBuildRelaunchCommandLine(static_cast<int>(m_arguments.size()), m_argv.data(), 3));
}

// The started program gets exactly its arguments and no descriptor beyond the standard streams.
TEST_F(UploaderOptionsTest, RelaunchPassesTheArgumentsAndOnlyTheStandardStreams)
{
    // Duplicates standard input to the first free number from 50 up. F_DUPFD leaves close-on-exec
    // off, so the descriptor would reach the started program unless the launch closes it.
    const int leaked = fcntl(0, F_DUPFD, 50); // inheritable
    ASSERT_GE(leaked, 50);
    const std::string report = m_folder + "/report";
    // fstat on a closed number raises OSError, which the script turns into "closed". With "-c",
    // sys.argv[1] is the report path and the arguments under test begin at sys.argv[2].
    const std::string script = "import os, sys\n"
                               "try:\n"
                               "    os.fstat(" +
                               std::to_string(leaked) +
                               ")\n"
                               "    state = 'open'\n"
                               "except OSError:\n"
                               "    state = 'closed'\n"
                               "open(sys.argv[1], 'w').write(state + '|' + '|'.join(sys.argv[2:]))\n";
    Parse({"-s", "F", "python3", "-c", script, report, "two words", "say \"hi\""});
    testing::internal::CaptureStdout();
    const pid_t pid = zelUploaderPlatformRelaunchProgram(static_cast<int>(m_arguments.size()), m_argv.data(),
                                                         m_state.returnIndex);
    EXPECT_EQ("zelUploaderPlatformRelaunchProgram: CreateProcess to python3\n",
              testing::internal::GetCapturedStdout());
    // Closed before the assertions, so that a failing one does not leave it open for later tests;
    // the started program has its own descriptor table.
    close(leaked);
    ASSERT_GT(pid, 0);
    int status = 0;
    // The report is read only after the script has ended, when its file is certain to be written
    // out.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    std::ifstream file(report);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ("closed|two words|say \"hi\"", content);
}

TEST_F(UploaderOptionsTest, RelaunchOfAMissingProgramIsReported)
{
    Parse({"no-such-program-here"});
    testing::internal::CaptureStdout();
    // The program name stands at index 1 of 2 arguments. The 0x2 in the message is ENOENT, the
    // error number of the failed start.
    EXPECT_EQ(-1, zelUploaderPlatformRelaunchProgram(2, m_argv.data(), 1));
    EXPECT_EQ("zelUploaderPlatformRelaunchProgram: CreateProcess to no-such-program-here\n"
              "zelUploaderPlatformRelaunchProgram: CreateProcess error - 0x2\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, zelUploaderPlatformRelaunchProgram(1, m_argv.data(), 0)); // nothing to start
}

} // namespace
