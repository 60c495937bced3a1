/*
 * Checks how a session folder gets its name, its id and its root. The tests run Create and
 * BuildPath against real folders and compare whole paths, so they depend on the fixture's clock:
 * the id comes from m_wall, which stands still until a test moves it. Two folders made without
 * such a move get the same id, and the last test uses this to make one root after another refuse
 * the folder.
 */
#include "crashreport/session/CrashSessionTestSupport.h"

#include <string>

namespace
{

using CrashSessionIdTest = CrashSessionFixture;

TEST_F(CrashSessionIdTest, CreatesTheFolderAndItsLockInTheFirstRoot)
{
    CrashSessionId id;
    EXPECT_FALSE(id.IsSet());
    EXPECT_EQ(-1, id.RootKind());
    CrashSessionPath path;
    CrashSessionLock lock;
    ASSERT_TRUE(id.Create("Kestrix", &path, &lock));
    EXPECT_EQ(Root0() + "Kestrix-17979cfe362a0000.session", path.Get());
    EXPECT_EQ(0x17979cfe362a0000ULL, id.Id());
    EXPECT_EQ(kCrashRootTemp, id.RootKind());
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_TRUE(Exists(std::string(path.Get()) + ".lock"));
    struct stat info;
    ASSERT_EQ(0, stat(path.Get(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);

    CrashSessionPath again;
    // The id does not keep the base name, so it is passed again; with it, the id and the root kind
    // give back the same path.
    ASSERT_TRUE(id.BuildPath("Kestrix", &again));
    EXPECT_STREQ(path.Get(), again.Get());
}

TEST_F(CrashSessionIdTest, AFolderMadeAfterARebootIsNewerThanOneMadeBefore)
{
    // The monotonic clock starts again at boot; the wall clock goes on.
    CrashSessionId before;
    CrashSessionPath beforePath;
    // The ticks drop from a huge value to 1000 while the wall clock gains a minute, so ids taken
    // from the ticks would sort the two folders the wrong way round.
    m_ticks = 0x7000000000000000LL;
    ASSERT_TRUE(before.Create("Kestrix", &beforePath, nullptr));
    CrashSessionId after;
    CrashSessionPath afterPath;
    m_ticks = 1000;
    m_wall += 60LL * 1000000000;
    ASSERT_TRUE(after.Create("Kestrix", &afterPath, nullptr));
    // 60 seconds are 0xdf8475800 nanoseconds, and 0x17979cfe362a0000 plus that is this id.
    EXPECT_EQ(Root0() + "Kestrix-17979d0c2e715800.session", afterPath.Get());
    EXPECT_TRUE(afterPath.IsNewerThan(beforePath));
    EXPECT_FALSE(beforePath.IsNewerThan(afterPath));
}

TEST_F(CrashSessionIdTest, NamesCarryAtMost63CharactersOfTheBaseAndAFixedWidthId)
{
    CrashSessionId id;
    id.Set(0x00000001000000ffULL, kCrashRootCurrentDirectory);
    CrashSessionPath path;
    ASSERT_TRUE(id.BuildPath(std::string(70, 'b').c_str(), &path));
    EXPECT_EQ("./" + std::string(63, 'b') + "-00000001000000ff.session", path.Get());
    id.Set(5, 7);
    EXPECT_FALSE(id.BuildPath("x", &path));
}

TEST_F(CrashSessionIdTest, FallsBackToTheNextRootAndFailsCleanlyWhenNoneWorks)
{
    // Root 0 is too long to hold a session folder.
    const std::string longTmp = m_tmp + "/" + std::string(100, 't');
    ASSERT_EQ(0, mkdir(longTmp.c_str(), 0700));
    setenv("TMPDIR", longTmp.c_str(), 1);
    CrashSessionId id;
    CrashSessionPath path;
    CrashSessionLock lock;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(id.Create("App", &path, &lock));
    const std::string root0 = longTmp + "/kestrix-" + std::to_string(geteuid()) + "/Brask/zel_crashreport/";
    EXPECT_EQ("Error: Root folder name too long: " + root0 + "\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(Root1() + "App-17979cfe362a0000.session", path.Get());
    EXPECT_EQ(kCrashRootLocalAppData, id.RootKind());

    // A second folder with the same id: root 1 has it already, so the current directory is used, and the
    // lock taken in root 1 is given back.
    CrashSessionId second;
    CrashSessionPath secondPath;
    CrashSessionLock secondLock;
    // Must come before the second Create: while this lock is held, root 1 would be skipped at the
    // lock, without reaching mkdir and its message with 17 (EEXIST).
    lock.Close();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(second.Create("App", &secondPath, &secondLock));
    EXPECT_EQ("Error: Root folder name too long: " + root0 + "\nUnable to create directory " + Root1() +
                  "App-17979cfe362a0000.session: 17\n",
              testing::internal::GetCapturedStderr());
    EXPECT_STREQ("./App-17979cfe362a0000.session", secondPath.Get());
    EXPECT_FALSE(Exists(Root1() + "App-17979cfe362a0000.session.lock"));

    // Nothing works any more: root 2 holds the folder too.
    CrashSessionId third;
    CrashSessionPath thirdPath;
    // A path set beforehand shows that a failed Create clears it and does not just leave it alone.
    ASSERT_TRUE(thirdPath.Assign("stale"));
    testing::internal::CaptureStderr();
    // With no lock given, it is mkdir that fails in roots 1 and 2.
    EXPECT_FALSE(third.Create("App", &thirdPath, nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(thirdPath.IsSet());
    EXPECT_FALSE(third.IsSet());
    EXPECT_EQ(-1, third.RootKind());
}

} // namespace
