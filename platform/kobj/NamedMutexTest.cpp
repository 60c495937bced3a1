#include "platform/kobj/NamedMutex.h"
#include "platform/kobj/ObjectFolder.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

class KobjTest : public Kobj::ObjectFolderTest
{
protected:
    // A child that holds the named mutex until it is killed; its pid once it holds, or -1.
    static pid_t StartMutexHolder(const std::string& name)
    {
        return StartHolder(
            [name]
            {
                auto* mutex = new Kobj::NamedMutex(name); // kept until the child is killed
                return mutex->Lock();
            });
    }
};

TEST(ObjectFileNameTest, KeepsEveryNameInsideTheFolder)
{
    using Kobj::ObjectKind;
    struct Case
    {
        ObjectKind kind;
        std::string name;
        std::string file;
    };
    const Case cases[] = {
        {ObjectKind::Mutex, "Global\\Quillon_a-b_c", "mutex-Global%5CQuillon_a-b_c"},
        {ObjectKind::Event, "Global\\x:y", "event-Global%5Cx%3Ay"},
        {ObjectKind::Mutex, "..", "mutex-%2E%2E"},
        {ObjectKind::Mutex, "../../etc/passwd", "mutex-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
        {ObjectKind::Mutex, std::string("a\0b", 3), "mutex-a%00b"},
        {ObjectKind::Mutex, "\xC3\xA9{=}", "mutex-%C3%A9%7B%3D%7D"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Kobj::ObjectFileName(c.kind, c.name), c.file) << c.name;
    }
}

TEST(ObjectFileNameTest, LongNamesStayShortAndDistinct)
{
    const std::string a = Kobj::ObjectFileName(Kobj::ObjectKind::Mutex, std::string(300, 'x') + "1");
    const std::string b = Kobj::ObjectFileName(Kobj::ObjectKind::Mutex, std::string(300, 'x') + "2");
    EXPECT_LE(a.size(), 255u);
    EXPECT_NE(a, b);
}

TEST_F(KobjTest, CreatesPrivateFolderAndFile)
{
    Kobj::NamedMutex mutex("Global\\Test");
    ASSERT_TRUE(mutex.IsValid()) << mutex.Error();
    struct stat info;
    ASSERT_EQ(lstat((m_root + "/kobj").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(m_root + "/kobj/mutex-Global%5CTest"));
}

TEST_F(KobjTest, UnusableFolderMakesEveryLockFail)
{
    // A kobj folder that others may enter, a kobj that is a symbolic link, and a base that is a plain file.
    const auto groupAccess = [this] { mkdir((m_root + "/kobj").c_str(), 0750); };
    const auto symlinked = [this]
    {
        mkdir((m_root + "/elsewhere").c_str(), 0700);
        ASSERT_EQ(symlink((m_root + "/elsewhere").c_str(), (m_root + "/kobj").c_str()), 0);
    };
    const auto plainFile = [this]
    {
        std::ofstream(m_root + "/file") << "x";
        Kobj::SetBaseFolderForTesting(m_root + "/file");
    };
    const std::function<void()> setups[] = {groupAccess, symlinked, plainFile};
    for (size_t i = 0; i < std::size(setups); ++i)
    {
        TearDown();
        SetUp();
        setups[i]();
        Kobj::NamedMutex mutex("Global\\Broken");
        EXPECT_FALSE(mutex.IsValid()) << i;
        EXPECT_FALSE(mutex.Error().empty()) << i;
        EXPECT_FALSE(mutex.Lock()) << i;
        EXPECT_FALSE(mutex.TryLock()) << i;
        mutex.Unlock();
    }
    Kobj::NamedMutex empty("");
    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.Lock());
}

TEST_F(KobjTest, RecursiveOnOneThreadExclusiveAcrossThreads)
{
    Kobj::NamedMutex first("Global\\Shared");
    Kobj::NamedMutex second("Global\\Shared");
    ASSERT_TRUE(first.IsValid()) << first.Error();
    ASSERT_TRUE(first.Lock());
    ASSERT_TRUE(second.TryLock()); // same thread, same name: recursion
    ASSERT_TRUE(first.Lock());

    std::atomic<bool> otherTook{false};
    std::thread([&] { otherTook = second.TryLock(); }).join();
    EXPECT_FALSE(otherTook);

    first.Unlock();
    second.Unlock();
    std::thread([&] { otherTook = second.TryLock(); }).join();
    EXPECT_FALSE(otherTook) << "one level is still held";

    // A blocked Lock on another thread goes through once the last level is released.
    std::atomic<bool> waiting{false};
    std::atomic<bool> acquired{false};
    std::thread waiter(
        [&]
        {
            waiting = true;
            acquired = second.Lock();
            second.Unlock();
        });
    while (!waiting)
    {
        std::this_thread::yield();
    }
    EXPECT_FALSE(acquired);
    first.Unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(first.TryLock());
    first.Unlock();
}

TEST_F(KobjTest, UnlockByAnotherThreadDoesNothing)
{
    Kobj::NamedMutex mutex("Global\\Owned");
    ASSERT_TRUE(mutex.Lock());
    std::thread([&] { mutex.Unlock(); }).join();
    std::atomic<bool> otherTook{true};
    std::thread([&] { otherTook = mutex.TryLock(); }).join();
    EXPECT_FALSE(otherTook);
    mutex.Unlock();
}

TEST_F(KobjTest, HeldByAnotherProcessUntilItDies)
{
    const pid_t holder = StartMutexHolder("Global\\CrossProcess");
    ASSERT_GT(holder, 0);

    Kobj::NamedMutex mutex("Global\\CrossProcess");
    ASSERT_TRUE(mutex.IsValid()) << mutex.Error();
    EXPECT_FALSE(mutex.TryLock());
    Kobj::NamedMutex other("Global\\OtherName");
    EXPECT_TRUE(other.TryLock());
    other.Unlock();

    std::atomic<bool> acquired{false};
    std::thread waiter([&] { acquired = mutex.Lock(); });
    // The waiter may or may not have reached flock yet; either way it must not get the lock while the
    // child lives, and must get it once the child is killed (the abandoned lock counts as free).
    EXPECT_FALSE(acquired);
    KillHolder(holder);
    waiter.join();
    EXPECT_TRUE(acquired);

    // The waiter ended while holding it: the abandoned lock counts as free for the next caller.
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
}

TEST_F(KobjTest, LastHolderRemovesTheFileUnlessAnotherProcessHoldsIt)
{
    const std::string file =
        m_root + "/kobj/" + Kobj::ObjectFileName(Kobj::ObjectKind::Mutex, "Global\\Gone");
    auto first = std::make_unique<Kobj::NamedMutex>("Global\\Gone");
    auto second = std::make_unique<Kobj::NamedMutex>("Global\\Gone");
    ASSERT_TRUE(first->Lock());
    first.reset(); // this thread still holds the lock through the other object
    EXPECT_TRUE(std::filesystem::exists(file));
    second->Unlock();
    second.reset();
    EXPECT_FALSE(std::filesystem::exists(file));

    // Another process holding it, even without the lock, keeps the file; it goes with that process.
    const pid_t holder = StartMutexHolder("Global\\Kept");
    ASSERT_GT(holder, 0);
    const std::string kept =
        m_root + "/kobj/" + Kobj::ObjectFileName(Kobj::ObjectKind::Mutex, "Global\\Kept");
    {
        Kobj::NamedMutex mutex("Global\\Kept");
        EXPECT_FALSE(mutex.TryLock());
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
    KillHolder(holder);
    {
        Kobj::NamedMutex mutex("Global\\Kept"); // takes over the file the dead process left
        EXPECT_TRUE(mutex.TryLock());
        mutex.Unlock();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// Processes that open, lock and close one name over and over, while others sweep the folder, still exclude
// each other every time: nobody ever removes a file that someone holds.
TEST_F(KobjTest, ChurningOpenersAndSweepersKeepExclusion)
{
    const std::string inside = m_root + "/inside";
    pid_t children[4];
    for (int i = 0; i < 4; ++i)
    {
        children[i] = fork();
        if (children[i] == 0)
        {
            bool ok = true;
            for (int round = 0; round < 200 && ok; ++round)
            {
                Kobj::NamedMutex mutex("Global\\Churn");
                if (!mutex.Lock())
                {
                    _exit(2);
                }
                // Exclusive creation fails if another process is inside at the same time.
                const int fd = open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
                ok = fd >= 0;
                if (fd >= 0)
                {
                    close(fd);
                    unlink(inside.c_str());
                }
                mutex.Unlock();
                if (i % 2 == 1)
                {
                    Kobj::RemoveStaleObjectFiles();
                }
            }
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(children[i], 0);
    }
    for (pid_t child : children)
    {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(std::filesystem::exists(m_root + "/kobj/" +
                                         Kobj::ObjectFileName(Kobj::ObjectKind::Mutex, "Global\\Churn")));
}

} // namespace
