/*
 * Exercises the lock file with real file locks, using Holder objects as the other side. End(true)
 * gives the lock up, and the last holder removes the file; End(false) leaves the file behind, as a
 * holder that died would. The session folders themselves are not made, since the lock needs only
 * their names.
 */
#include "crashreport/session/CrashSessionTestSupport.h"

#include <string>

namespace
{

using CrashSessionLockTest = CrashSessionFixture;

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
        // Close tries for the exclusive lock without waiting; the launcher's shared lock refuses
        // it, so the file stays.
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
    // The destructor of mine removed the file at the end of the block.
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
    // The lock belongs to the open file now in second, so it shuts out first even within one
    // process.
    EXPECT_FALSE(first.Create(folder.c_str()));
    second.Close();
    EXPECT_FALSE(Exists(folder + ".lock"));

    // A link in the lock file's place is never followed.
    const std::string linked = m_work + "/b-0000000000000004.session";
    // The target does not exist, so an open that followed the link would create it.
    ASSERT_EQ(0, symlink((m_top + "/target").c_str(), (linked + ".lock").c_str()));
    EXPECT_FALSE(first.Create(linked.c_str()));
    EXPECT_FALSE(first.Open(linked.c_str()));
    EXPECT_FALSE(Exists(m_top + "/target"));
    // 256 characters plus ".lock" make 261, over the limit of 259.
    EXPECT_FALSE(first.Create(std::string(256, 'x').c_str()));
}

} // namespace
