/*
 * Checks which base folder is chosen and which object files a sweep may remove. The rule tests
 * build imitation runtime and temporary trees under a scratch directory, or change environment
 * variables, and compare the resulting path. The stale-file tests fork children that open objects
 * and are then killed, so that files are left behind without any destructor running. They depend
 * on when each process first opens the folder, since that open sweeps by itself.
 */
#include "platform/kobj/ObjectFolder.h"

#include "platform/kobj/NamedEvent.h"
#include "platform/kobj/NamedMutex.h"
#include "platform/kobj/ObjectFolderTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Sets or clears an environment variable for the scope.
class ScopedVariable
{
public:
    // A null value unsets the variable. Only the pointer to name is kept, so the name must outlive
    // the object; string literals do.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
        {
            // Copied, because the setenv or unsetenv below may invalidate the text getenv
            // returned.
            m_old = old;
        }
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedVariable() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
    const char* m_name;
    // Empty when the variable was not set, which differs from being set to an empty text: the
    // destructor then unsets it.
    std::optional<std::string> m_old;
};

TEST(ObjectFolderRuleTest, PrivateRuntimeFolderOfTheUserElseTheTemporaryFolder)
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kobj-rule-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    const uid_t uid = geteuid();
    const std::string id = std::to_string(uid);
    const std::string runtime = root + "/run/user/" + id;
    const std::string fallback = root + "/tmp/kestrix-" + id;

    // One layout of the runtime folder: make builds it, and expected is the base that must be
    // chosen for it.
    struct Case
    {
        const char* what;
        std::function<void()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"private folder",
         [&]
         {
             fs::create_directories(runtime);
             // Set explicitly because the mode of a newly created directory depends on the umask.
             chmod(runtime.c_str(), 0700);
         },
         runtime},
        {"missing", [] {}, fallback},
        {"open to others",
         [&]
         {
             fs::create_directories(runtime);
             chmod(runtime.c_str(), 0755);
         },
         fallback},
        {"open to the group",
         [&]
         {
             fs::create_directories(runtime);
             // Execute permission for the group alone is enough to refuse the folder: 0710 & 0077
             // is 0010.
             chmod(runtime.c_str(), 0710);
         },
         fallback},
        {"a plain file",
         [&]
         {
             fs::create_directories(root + "/run/user");
             std::ofstream(runtime) << "x";
         },
         fallback},
        {"a link to a private folder",
         [&]
         {
             fs::create_directories(root + "/elsewhere");
             chmod((root + "/elsewhere").c_str(), 0700);
             fs::create_directories(root + "/run/user");
             fs::create_directory_symlink(root + "/elsewhere", runtime);
         },
         fallback},
    };
    for (const Case& c : cases)
    {
        // Each case starts without the previous layout; a leftover link or plain file at the
        // runtime path would spoil the next one.
        fs::remove_all(root + "/run");
        fs::remove_all(root + "/elsewhere");
        c.make();
        EXPECT_EQ(Kobj::ChooseBaseFolder(uid, root + "/run/user", root + "/tmp"), c.expected) << c.what;
    }
    // Another user's id never picks this user's folder.
    fs::remove_all(root + "/run");
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    // This folder is private and has the right name, but it belongs to the current user rather
    // than to uid + 1, so the ownership check alone rejects it.
    fs::create_directories(root + "/run/user/" + std::to_string(uid + 1));
    chmod((root + "/run/user/" + std::to_string(uid + 1)).c_str(), 0700);
    EXPECT_EQ(Kobj::ChooseBaseFolder(uid + 1, root + "/run/user", root + "/tmp"),
              root + "/tmp/kestrix-" + std::to_string(uid + 1));
    fs::remove_all(root);
}

TEST(ObjectFolderRuleTest, SameFolderWhateverTheEnvironment)
{
    const std::string expected = Kobj::ChooseBaseFolder(geteuid()) + "/kobj";
    // Null stands for an unset variable; the others are existing, relative and missing paths.
    const char* runtimes[] = {nullptr, "/tmp", "/", "relative", "/nonexistent/run"};
    for (const char* runtime : runtimes)
    {
        ScopedVariable xdg("XDG_RUNTIME_DIR", runtime);
        ScopedVariable tmp("TMPDIR", runtime);
        EXPECT_EQ(Kobj::ObjectFolderPath(), expected) << (runtime ? runtime : "(unset)");
    }
}

class StaleObjectTest : public Kobj::ObjectFolderTest
{
protected:
    // Built from m_root rather than ObjectFolderPath(), so the expected place does not come from
    // the code under test.
    std::string FilePath(Kobj::ObjectKind kind, const std::string& name) const
    {
        return m_root + "/kobj/" + Kobj::ObjectFileName(kind, name);
    }
};

// Files of processes that died are removed; files that a live process holds (locked, merely open, or an
// event) and files that are not object files stay.
TEST_F(StaleObjectTest, RemovesOnlyWhatNoLiveProcessHolds)
{
    using Kobj::ObjectKind;
    Kobj::NamedMutex mine("Global\\Mine"); // this process's first use: the folder is still empty
    ASSERT_TRUE(mine.IsValid()) << mine.Error();
    // The children inherit the record that this folder was already swept, because mine was opened
    // before the fork. Neither child therefore sweeps on its own, and the files of the dead one
    // are still there for the explicit call below.
    const pid_t dead = StartHolder(
        []
        {
            // Static, so the objects stay open after the lambda returns; SIGKILL then ends the
            // process without running their destructors.
            static Kobj::NamedMutex locked("Global\\DeadLocked");
            static Kobj::NamedMutex open("Global\\DeadOpen");
            static Kobj::NamedEvent event("Global\\DeadEvent", true);
            return locked.Lock() && open.IsValid() && event.IsValid();
        });
    ASSERT_GT(dead, 0);
    KillHolder(dead);
    const pid_t live = StartHolder(
        []
        {
            static Kobj::NamedMutex locked("Global\\LiveLocked");
            static Kobj::NamedMutex open("Global\\LiveOpen");
            static Kobj::NamedEvent event("Global\\LiveEvent", false);
            return locked.Lock() && open.IsValid() && event.IsValid();
        });
    ASSERT_GT(live, 0);
    // Has neither the "mutex-" nor the "event-" prefix, so the sweep must pass it by.
    std::ofstream(m_root + "/kobj/notes.txt") << "not an object";

    // Three files from the dead child: the locked mutex, the mutex merely open and the event.
    EXPECT_EQ(Kobj::RemoveStaleObjectFiles(), 3);
    EXPECT_FALSE(fs::exists(FilePath(ObjectKind::Mutex, "Global\\DeadLocked")));
    EXPECT_FALSE(fs::exists(FilePath(ObjectKind::Mutex, "Global\\DeadOpen")));
    EXPECT_FALSE(fs::exists(FilePath(ObjectKind::Event, "Global\\DeadEvent")));
    EXPECT_TRUE(fs::exists(FilePath(ObjectKind::Mutex, "Global\\LiveLocked")));
    EXPECT_TRUE(fs::exists(FilePath(ObjectKind::Mutex, "Global\\LiveOpen")));
    EXPECT_TRUE(fs::exists(FilePath(ObjectKind::Event, "Global\\LiveEvent")));
    EXPECT_TRUE(fs::exists(FilePath(ObjectKind::Mutex, "Global\\Mine")));
    EXPECT_TRUE(fs::exists(m_root + "/kobj/notes.txt"));

    // The live holder still excludes others through the file it kept.
    Kobj::NamedMutex other("Global\\LiveLocked");
    EXPECT_FALSE(other.TryLock());
    KillHolder(live);
    // KillHolder() waits for the child to end, so the kernel has released its lock by now and a
    // single attempt is enough.
    EXPECT_TRUE(other.TryLock());
    other.Unlock();
}

// A process's first use of the folder clears what dead processes left there.
TEST_F(StaleObjectTest, FirstOpenInAProcessClearsTheFolder)
{
    // The child opens the folder first, but its record of the sweep lives in its own memory. This
    // process has not used the folder yet, so opening "Fresh" below is its first use and triggers
    // the sweep.
    const pid_t dead = StartHolder(
        []
        {
            static Kobj::NamedMutex pool("Global\\TarnGemsSingleton123_456");
            return pool.Lock();
        });
    ASSERT_GT(dead, 0);
    KillHolder(dead);
    const std::string left = FilePath(Kobj::ObjectKind::Mutex, "Global\\TarnGemsSingleton123_456");
    ASSERT_TRUE(fs::exists(left));

    Kobj::NamedMutex mutex("Global\\Fresh");
    ASSERT_TRUE(mutex.IsValid()) << mutex.Error();
    EXPECT_FALSE(fs::exists(left));
    // Nothing is left to count: the old file went with the first open, and "Fresh" is still held
    // by mutex.
    EXPECT_EQ(Kobj::RemoveStaleObjectFiles(), 0);
}

} // namespace
