#include "crashreport/session/CrashSessionTestSupport.h"

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace
{

using CrashSessionLockTest = CrashSessionFixture;

// Another process that takes the lock (Create or Open) and holds it until told to end.
class Holder
{
public:
    Holder(const std::string& folder, bool create)
    {
        int ready[2];
        int stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0)
        {
            return;
        }
        m_pid = fork();
        if (m_pid == 0)
        {
            close(ready[0]);
            close(stop[1]);
            CrashSessionLock lock;
            const char result = (create ? lock.Create(folder.c_str()) : lock.Open(folder.c_str())) ? '1' : '0';
            if (write(ready[1], &result, 1) != 1)
            {
                _exit(2);
            }
            char byte;
            const bool closeCleanly = read(stop[0], &byte, 1) == 1 && byte == 'c';
            if (closeCleanly)
            {
                lock.Close();
            }
            _exit(0); // without a clean close, as a process that dies
        }
        close(ready[1]);
        close(stop[0]);
        m_stop = stop[1];
        char result = '0';
        m_took = read(ready[0], &result, 1) == 1 && result == '1';
        close(ready[0]);
    }

    ~Holder() { End(false); }

    bool Took() const { return m_took; }

    // Ends the holder, with a clean Close or as if it had crashed.
    void End(bool cleanly)
    {
        if (m_pid <= 0)
        {
            return;
        }
        const char byte = cleanly ? 'c' : 'k';
        if (write(m_stop, &byte, 1) != 1)
        {
            kill(m_pid, SIGKILL);
        }
        close(m_stop);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    bool m_took = false;
};

TEST_F(CrashSessionLockTest, CreateFailsWhileAnyOtherProcessHoldsTheLockAndOpenNever)
{
    const std::string folder = m_work + "/a-0000000000000001.session";
    const std::string file = folder + ".lock";
    {
        Holder launcher(folder, true);
        ASSERT_TRUE(launcher.Took());
        CrashSessionLock mine;
        EXPECT_FALSE(mine.Create(folder.c_str()));
        EXPECT_TRUE(mine.Open(folder.c_str()));
        EXPECT_FALSE(mine.Open(folder.c_str())); // already held by this object
        mine.Close();
        EXPECT_TRUE(Exists(file)); // the other holder still has it
        launcher.End(true);
        EXPECT_FALSE(Exists(file)); // the last holder removed it
    }
    {
        Holder uploader(folder, false);
        ASSERT_TRUE(uploader.Took());
        CrashSessionLock mine;
        EXPECT_FALSE(mine.Create(folder.c_str()));
        uploader.End(true);
        EXPECT_TRUE(mine.Create(folder.c_str()));
        Holder second(folder, true);
        EXPECT_FALSE(second.Took());
    }
    EXPECT_FALSE(Exists(file));
}

TEST_F(CrashSessionLockTest, LockOfAHolderThatDiedIsFree)
{
    const std::string folder = m_work + "/a-0000000000000002.session";
    Holder crashed(folder, true);
    ASSERT_TRUE(crashed.Took());
    crashed.End(false);
    EXPECT_TRUE(Exists(folder + ".lock")); // left behind, but held by no one
    CrashSessionLock mine;
    EXPECT_TRUE(mine.Create(folder.c_str()));
    mine.Close();
    EXPECT_FALSE(Exists(folder + ".lock"));
}

TEST_F(CrashSessionLockTest, SwapResetAndRefusedFiles)
{
    const std::string folder = m_work + "/a-0000000000000003.session";
    CrashSessionLock first;
    CrashSessionLock second;
    ASSERT_TRUE(first.Create(folder.c_str()));
    first.Swap(second);
    EXPECT_FALSE(first.IsHeld());
    EXPECT_TRUE(second.IsHeld());
    EXPECT_FALSE(first.Create(folder.c_str()));
    second.Close();
    EXPECT_FALSE(Exists(folder + ".lock"));

    // A link in the lock file's place is never followed.
    const std::string linked = m_work + "/b-0000000000000004.session";
    ASSERT_EQ(0, symlink((m_top + "/target").c_str(), (linked + ".lock").c_str()));
    EXPECT_FALSE(first.Create(linked.c_str()));
    EXPECT_FALSE(first.Open(linked.c_str()));
    EXPECT_FALSE(Exists(m_top + "/target"));
    EXPECT_FALSE(first.Create(std::string(256, 'x').c_str()));
}

} // namespace
