/*
 * Tests both forms of the mutex and its scoped guard. Because the locks are recursive, the owning
 * thread cannot see from its own TryLock whether a lock is held, so exclusion is probed from a
 * second thread. The named tests run on a fixture that supplies a fresh root directory, where the
 * kobj folder is looked up or prepared.
 */
#include "foundation/Mutex.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

// Tries the lock once from a new thread and gives it back at once if it was free, so the probe
// leaves the mutex as it was. The join comes before taken is read, so the result is complete.
bool TakenByOtherThread(TarnUtil::Mutex& mutex)
{
    bool taken = false;
    std::thread(
        [&]
        {
            taken = mutex.TryLock();
            if (taken)
            {
                mutex.Unlock();
            }
        })
        .join();
    return taken;
}

TEST(MutexTest, LocalIsRecursiveForOwnerAndExcludesOthers)
{
    TarnUtil::Mutex mutex(4000);
    EXPECT_FALSE(mutex.IsNamed());
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.TryLock());
    EXPECT_FALSE(TakenByOtherThread(mutex));
    mutex.Unlock();
    // Two levels were taken and one released, so the lock is still held.
    EXPECT_FALSE(TakenByOtherThread(mutex));
    mutex.Unlock();
    EXPECT_TRUE(TakenByOtherThread(mutex));
}

TEST(MutexTest, ScopedLockReleasesOnScopeExitUnwindAndEarlyUnlock)
{
    TarnUtil::Mutex mutex;
    {
        TarnUtil::ScopedLock lock(mutex);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_FALSE(TakenByOtherThread(mutex));
    }
    EXPECT_TRUE(TakenByOtherThread(mutex));

    try
    {
        TarnUtil::ScopedLock lock(&mutex);
        throw std::runtime_error("unwind");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_TRUE(TakenByOtherThread(mutex));

    {
        TarnUtil::ScopedLock lock(mutex);
        lock.Unlock();
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_TRUE(TakenByOtherThread(mutex));
        // The destructor must not unlock a second time: hold the mutex through it.
        ASSERT_TRUE(mutex.Lock());
    }
    EXPECT_FALSE(TakenByOtherThread(mutex));
    mutex.Unlock();

    TarnUtil::ScopedLock none(static_cast<TarnUtil::Mutex*>(nullptr));
    EXPECT_FALSE(none.IsLocked());
}

TEST(MutexTest, LocalLockSerialisesThreads)
{
    TarnUtil::Mutex mutex;
    // A plain int, so the total of 4 times 10000 relies on the lock alone.
    int counter = 0;
    std::thread threads[4];
    for (auto& thread : threads)
    {
        thread = std::thread(
            [&]
            {
                for (int i = 0; i < 10000; ++i)
                {
                    TarnUtil::ScopedLock lock(mutex);
                    ++counter;
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(counter, 40000);
}

// Named mutexes live in a private per-user folder, moved to a fresh directory here.
using NamedMutexTest = Kobj::ObjectFolderTest;

TEST_F(NamedMutexTest, SameNameExcludesOtherThreadsAndRecursesOnOwner)
{
    TarnUtil::Mutex first("Quillon_Pool");
    TarnUtil::Mutex second("Quillon_Pool");
    TarnUtil::Mutex unrelated("Quillon_Other");
    ASSERT_TRUE(first.IsNamed());
    ASSERT_TRUE(first.IsValid());
    // The backslash after Global appears in the file name as its percent code, %5C.
    EXPECT_TRUE(std::filesystem::exists(m_root + "/kobj/mutex-Global%5CQuillon_Pool"));

    ASSERT_TRUE(first.Lock());
    // Succeeds through a different object because ownership belongs to the thread; each object
    // then releases the one level it took.
    EXPECT_TRUE(second.TryLock());
    EXPECT_FALSE(TakenByOtherThread(second));
    EXPECT_TRUE(TakenByOtherThread(unrelated));
    second.Unlock();
    first.Unlock();
    EXPECT_TRUE(TakenByOtherThread(second));
}

TEST_F(NamedMutexTest, UncreatableNamedMutexReportsFailure)
{
    // A kobj folder that other users may enter is refused.
    ASSERT_EQ(mkdir((m_root + "/kobj").c_str(), 0777), 0);
    // The mode given to mkdir is cut down by the umask, so it is set again in full.
    ASSERT_EQ(chmod((m_root + "/kobj").c_str(), 0777), 0);
    TarnUtil::Mutex mutex("Quillon_Broken");
    EXPECT_TRUE(mutex.IsNamed());
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_FALSE(mutex.Lock());
    EXPECT_FALSE(mutex.TryLock());
    // Without a lock behind it, this call must simply do nothing.
    mutex.Unlock();
    TarnUtil::ScopedLock lock(mutex);
    EXPECT_FALSE(lock.IsLocked());
}

} // namespace
