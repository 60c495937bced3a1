// Runs the built zel_crashreport_uploader on fixture session folders against a loopback HTTPS server.

#include "crashreport/session/CrashSession.h"
#include "uploader/https/HttpsTestServer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// A file that is missing or can't be opened reads as an empty string, so a caller detects absence
// by comparing the content.
std::string ReadWhole(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path)
{
    // lstat() looks at the entry itself, so a symbolic link counts as existing even when its
    // target is gone.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string ProgramPath()
{
    // A non-empty folder from the environment wins; otherwise the program is expected beside the
    // test's own executable.
    const char* folder = std::getenv("KESTRIX_BIN_DIR");
    if (folder != nullptr && folder[0] != '\0')
    {
        return std::string(folder) + "/zel_crashreport_uploader";
    }
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    // readlink() writes no NUL and returns -1 on failure, which becomes length 0 here. With an
    // empty path rfind() gives npos, npos + 1 wraps to 0, and just the bare program name is left.
    std::string path(self, length > 0 ? static_cast<size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1) + "zel_crashreport_uploader";
}

// Gives each test its own folder tree holding one crash session, and starts the program as a
// separate process that sees that tree as its temporary, data and home folders.
class UploaderProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // A relative TMPDIR is passed over for /tmp, because the child runs in another working
        // folder and would resolve it differently. mkdtemp() replaces the X's in place, so m_top
        // is taken from the string after the call.
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zelprog-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        m_top = pattern;
        for (const char* sub : {"/tmp", "/data", "/run"})
        {
            ASSERT_EQ(0, mkdir((m_top + sub).c_str(), 0700));
        }
        ASSERT_TRUE(HttpsTest::MakeCertificate(m_top, "server", "IP:127.0.0.1"));

        // The root folder the program will look in, made as the program itself makes it.
        const std::string savedTmp = tmp != nullptr ? tmp : "";
        // TMPDIR must have the value that Run() gives the child, or the two would work out
        // different roots. The old value was copied before this, since setenv() may invalidate the
        // text getenv() returned.
        setenv("TMPDIR", (m_top + "/tmp").c_str(), 1);
        char root[kCrashSessionPathSize];
        const bool made = zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root));
        if (tmp != nullptr)
        {
            setenv("TMPDIR", savedTmp.c_str(), 1);
        }
        else
        {
            unsetenv("TMPDIR");
        }
        // Checked only once TMPDIR is restored: a failed ASSERT leaves SetUp() at once, and the
        // changed variable would leak into later tests.
        ASSERT_TRUE(made);
        m_root = root;
        m_folder = m_root + "zel_crashreport_uploader_test-00000000000004d2.session";
        ASSERT_EQ(0, mkdir(m_folder.c_str(), 0700));
        m_dump.assign(9000, '\0');
        for (size_t i = 0; i < m_dump.size(); ++i)
        {
            // The bytes cycle through 0 to 250, so the dump contains NULs and its pattern doesn't
            // line up with power-of-two blocks: byte 4096 is 80, not 0. A lost, repeated or
            // swapped block therefore changes the content.
            m_dump[i] = static_cast<char>(i % 251);
        }
        // An option and its value stand on separate lines. The upload test passes neither -r nor
        // -v, yet expects both values in its first request, so they have to come from here.
        Write(m_folder + "/.conf", "-r\nQuillon\n-v\n1.2.3.4\n");
        Write(m_folder + "/.user", "user log");
        Write(m_folder + "/Kestrix_20261218_231500.dmp", m_dump);
        // Neither this file nor .conf is among the uploads the tests expect; just .user and the
        // dump are.
        Write(m_folder + "/.has_core", "");
    }

    // GoogleTest calls this even when an ASSERT ended SetUp() early. If no folder was made, m_top
    // is empty and rm gets an empty operand, which removes nothing.
    void TearDown() override { std::system(("rm -rf '" + m_top + "'").c_str()); }

    // The temporary stream closes at the end of the statement, so the content is in the file
    // before a child starts. An existing file is replaced, which is how a test swaps .conf.
    static void Write(const std::string& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    // Runs the program with the fixture's folders as its world; its exit code.
    int Run(const std::vector<std::string>& options)
    {
        std::vector<std::string> arguments = {ProgramPath()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        // The pointers refer to the strings inside the vector, so they are taken by reference and
        // only after the last insert; growing the vector later would leave them dangling.
        for (std::string& argument : arguments)
        {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // The child gets this list instead of the test's own environment, so user settings can't
        // change the outcome. no_proxy=* is the usual way to keep a client from sending loopback
        // requests through a proxy.
        std::vector<std::string> environment = {"TMPDIR=" + m_top + "/tmp",
                                                "XDG_DATA_HOME=" + m_top + "/data", "HOME=" + m_top,
                                                "no_proxy=*", "SSL_CERT_FILE=" + m_top + "/server.pem"};
        // PATH lets the return program be found by its plain name; the sanitizer options are
        // passed on when they are set.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        {
            if (const char* value = std::getenv(name))
            {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : environment)
        {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        const std::string out = m_top + "/stdout";
        const std::string err = m_top + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files rather than pipes, so a child that prints a lot can't block while
        // the test sits in waitpid().
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, (m_top + "/run").c_str());
        pid_t pid;
        const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0)
        {
            // Stands for "did not start" as well as "ended by a signal", and can't be mistaken for
            // an exit status, which is 0 to 255. When the start fails, m_stdout and m_stderr keep
            // the text of an earlier run.
            return -1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        m_stdout = ReadWhole(out);
        m_stderr = ReadWhole(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_top;
    std::string m_root;
    std::string m_folder;
    std::string m_dump;
    std::string m_stdout;
    std::string m_stderr;
};

TEST_F(UploaderProgramTest, UploadsTheFolderRemovesItAndStartsTheReturnProgram)
{
    HttpsTest::Server server;
    ASSERT_TRUE(server.Start(m_top, "server", {}));
    const std::string marker = m_top + "/started";
    // From "python3" on, the arguments are the return program and its own arguments. Python sets
    // argv[0] to "-c", so the marker path is argv[1]. The blank in the last argument shows that it
    // arrives as one piece.
    ASSERT_EQ(0, Run({"-s", m_folder, "-h", server.Address(), "-x", "-k", "-i", "-t", "https", "python3",
                      "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])", marker, "with blank"}))
        << m_stdout << m_stderr;

    const std::vector<HttpsTest::Request> requests = server.Requests();
    // An ASSERT, because the indexed checks below would read past the end of a shorter list.
    ASSERT_EQ(3u, requests.size()) << m_stdout << m_stderr;
    // Position 0 means "starts with". The host name after this prefix depends on the machine, so
    // it is left out of the comparison.
    EXPECT_EQ(
        0u,
        requests[0].path.find(
            "/kivra/rest/api/event?event-type=Init&product-name=Quillon&product-version=1.2.3.4&host-name="));
    EXPECT_EQ("/kivra/rest/api/sessions/42/captures/Log/.user", requests[1].path);
    EXPECT_EQ("user log", requests[1].body);
    EXPECT_EQ("/kivra/rest/api/sessions/42/captures/Crash/Kestrix_20261218_231500.dmp", requests[2].path);
    EXPECT_EQ(m_dump, requests[2].body);

    EXPECT_FALSE(Exists(m_folder));
    EXPECT_FALSE(Exists(m_folder + ".lock"));
    EXPECT_NE(std::string::npos,
              m_stdout.find("Connecting to " + server.Address() + " (secure connection)\n"));
    EXPECT_NE(std::string::npos, m_stdout.find("Uploading file Kestrix_20261218_231500.dmp\n"));
    EXPECT_NE(std::string::npos, m_stdout.find("Crash report succesfully uploaded.\n"));
    EXPECT_NE(std::string::npos,
              m_stdout.find("zelUploaderPlatformRelaunchProgram: CreateProcess to python3\n"));

    // The return program runs on its own; give it a moment to write its file.
    for (int i = 0; i < 1000 && ReadWhole(marker) != "with blank"; ++i)
    {
        // At most 1000 waits of 10 ms, about 10 seconds. The loop compares content, not existence,
        // because opening the marker creates it before the text is written.
        usleep(10000);
    }
    EXPECT_EQ("with blank", ReadWhole(marker));
}

// A failed upload still exits with 0, so the outcome shows only in the output and in the files
// left behind. Three requests, as many as in a good run, show that the refused log does not keep
// the dump from being tried.
TEST_F(UploaderProgramTest, FailedUploadKeepsTheFolder)
{
    HttpsTest::Answers answers;
    answers.captureStatus = 500;
    HttpsTest::Server server;
    ASSERT_TRUE(server.Start(m_top, "server", answers));
    EXPECT_EQ(0, Run({"-s", m_folder, "-h", server.Address(), "-x", "-k", "-t", "https"}));
    EXPECT_NE(std::string::npos,
              m_stdout.find("Unable to upload crash report: HTTP request failed with status 500\n"));
    // The spelling has to match the program's success message; with any other spelling this check
    // would pass without testing anything.
    EXPECT_EQ(std::string::npos, m_stdout.find("succesfully"));
    EXPECT_EQ(m_dump, ReadWhole(m_folder + "/Kestrix_20261218_231500.dmp"));
    EXPECT_EQ("user log", ReadWhole(m_folder + "/.user"));
    EXPECT_EQ(3u, server.Requests().size());
}

TEST_F(UploaderProgramTest, MissingRequiredOptionsEndWithOne)
{
    EXPECT_EQ(1, Run({"-x", "-k"}));
    EXPECT_EQ(0u, m_stdout.find("Missing parameter: session path\nMissing parameter: kivra name\n"
                                "zel_crashreport_uploader\nUsage: "));

    // This .conf has no -r line. The same message appears although -h is given, so the "kivra
    // name" it asks for is the value of -r and not the host.
    Write(m_folder + "/.conf", "-v\n1.2.3.4\n");
    EXPECT_EQ(1, Run({"-s", m_folder, "-h", "127.0.0.1:1", "-x", "-k", "-i"}));
    EXPECT_EQ(0u, m_stdout.find("Missing parameter: kivra name\nzel_crashreport_uploader\n"));
    EXPECT_TRUE(Exists(m_folder + "/Kestrix_20261218_231500.dmp"));
}

// The launcher's own line asks for the binary-XML transport, which this build does not have yet: the run
// ends without sending, and the folder waits for a later run.
// The launcher's line asks for the binary-XML transport; with no service listening the upload fails and the
// folder stays for the next start.
TEST_F(UploaderProgramTest, LauncherLineWithNoServiceKeepsTheFolder)
{
    EXPECT_EQ(0, Run({"-s", m_folder, "-h", "127.0.0.1:1", "-x", "-k", "-i"}));
    // The two streams are joined so that the test doesn't depend on which one carries the message.
    EXPECT_NE(std::string::npos, (m_stdout + m_stderr).find("Unable to connect to server."));
    EXPECT_EQ(m_dump, ReadWhole(m_folder + "/Kestrix_20261218_231500.dmp"));
}

TEST_F(UploaderProgramTest, RefusesAFolderOutsideTheRoots)
{
    // The path goes through run and back up, so it names m_top/x.session, which lies beside the
    // tmp and data folders rather than inside them.
    const std::string outside = m_top + "/run/../x.session";
    ASSERT_EQ(0, mkdir((m_top + "/x.session").c_str(), 0700));
    Write(m_top + "/x.session/.user", "keep me");
    Write(m_top + "/x.session/a.dmp", "MDMP");
    // The folder has no .conf, so -r is given here; without it the run would stop at the missing
    // parameter before reaching the folder check.
    EXPECT_EQ(0, Run({"-s", outside, "-r", "Quillon", "-h", "127.0.0.1:1", "-x", "-t", "https"}));
    EXPECT_NE(std::string::npos, m_stderr.find("is not a crash session folder"));
    EXPECT_EQ("keep me", ReadWhole(m_top + "/x.session/.user"));
}

} // namespace
