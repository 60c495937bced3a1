/*
 * Checks which root folder each kind gives, how unsuitable folders are refused, and how the base
 * name is cut from a program path. The root tests prepare links, modes and plain files under the
 * fixture's folders, then compare the returned text. Order matters within a test, since folders
 * made by one call stay for the next.
 */
#include "crashreport/session/CrashSessionTestSupport.h"

#include <string>

namespace
{

using CrashSessionRootTest = CrashSessionFixture;

std::string Root(int kind, size_t size = kCrashSessionPathSize)
{
    char out[kCrashSessionPathSize * 2] = {};
    return zelCrashReportGetRootFolder(kind, out, size) ? std::string(out) : std::string("<none>");
}

TEST_F(CrashSessionRootTest, RootsOfEachKind)
{
    EXPECT_EQ(Root0(), Root(kCrashRootTemp));
    EXPECT_EQ(Root1(), Root(kCrashRootLocalAppData));
    EXPECT_EQ("./", Root(kCrashRootCurrentDirectory));
    EXPECT_EQ(m_top + "/Crash/", Root(kCrashRootFixed));
    EXPECT_EQ("<none>", Root(4));
    EXPECT_EQ("<none>", Root(-1));
    EXPECT_FALSE(zelCrashReportGetRootFolder(kCrashRootTemp, nullptr, 260));
    EXPECT_EQ("<none>", Root(kCrashRootTemp, Root0().size())); // no room for the terminating NUL

    struct stat info;
    ASSERT_EQ(0, stat((m_tmp + "/kestrix-" + std::to_string(geteuid())).c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST_F(CrashSessionRootTest, SharedTemporaryFolderMustBeOurOwnPrivateOne)
{
    const std::string own = m_tmp + "/kestrix-" + std::to_string(geteuid());
    // The link leads to a usable folder, yet it is refused because the check looks at the link
    // itself.
    ASSERT_EQ(0, symlink(m_work.c_str(), own.c_str()));
    EXPECT_EQ("<none>", Root(kCrashRootTemp));
    ASSERT_EQ(0, unlink(own.c_str()));

    ASSERT_EQ(0, mkdir(own.c_str(), 0755));
    EXPECT_EQ("<none>", Root(kCrashRootTemp));
    ASSERT_EQ(0, chmod(own.c_str(), 0700));
    EXPECT_EQ(Root0(), Root(kCrashRootTemp));

    // Only root can give the folder to another user, so this part is skipped for other accounts.
    if (geteuid() == 0 && chown(own.c_str(), 65534, 65534) == 0)
    {
        EXPECT_EQ("<none>", Root(kCrashRootTemp));
    }
}

TEST_F(CrashSessionRootTest, RootsThatCannotBeMadeFailOrFallBack)
{
    // mkdir reports EEXIST for this plain file, which counts as made; the directory check that
    // follows then refuses it.
    WriteFile(m_data + "/Brask", "not a folder");
    EXPECT_EQ("<none>", Root(kCrashRootLocalAppData));

    // Root 3 that cannot be made gives root 1; here root 1 is broken too.
    zelCrashReportSetFixedRootForTesting((m_top + "/missing/Crash").c_str());
    // The parent folder is missing and the fixed root makes only one level, so mkdir fails.
    EXPECT_EQ("<none>", Root(kCrashRootFixed));
    ASSERT_EQ(0, unlink((m_data + "/Brask").c_str()));
    EXPECT_EQ(Root1(), Root(kCrashRootFixed));

    // A fixed root that others may write to is not used either.
    ASSERT_EQ(0, mkdir((m_top + "/Shared").c_str(), 0777));
    // The umask may have removed write bits in mkdir, and a folder with mode 0755 would be
    // accepted, so the mode is set again.
    ASSERT_EQ(0, chmod((m_top + "/Shared").c_str(), 0777));
    zelCrashReportSetFixedRootForTesting((m_top + "/Shared").c_str());
    EXPECT_EQ(Root1(), Root(kCrashRootFixed));

    // A data folder that does not exist yet is made.
    setenv("XDG_DATA_HOME", (m_data + "/deeper/share").c_str(), 1);
    EXPECT_EQ(m_data + "/deeper/share/Brask/zel_crashreport/", Root(kCrashRootLocalAppData));
}

TEST(CrashSessionBaseNameTest, TextAfterTheLastSeparator)
{
    // The later of slash and backslash wins. A colon counts only when neither is present, so
    // "C:/x:y" gives "x:y".
    const struct
    {
        const char* path;
        const char* base;
    } cases[] = {
        {"/opt/kestrix/Kestrix", "Kestrix"},
        {"C:\\Games\\Kestrix.exe", "Kestrix.exe"},
        {"a/b\\c.exe", "c.exe"},
        {"a\\b/c.exe", "c.exe"},
        {"C:Kestrix.exe", "Kestrix.exe"},
        {"C:/x:y", "x:y"},
        {"Kestrix", "Kestrix"},
        {"folder/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(c.base, zelCrashReportGetBaseName(c.path)) << c.path;
    }
    EXPECT_STREQ(".user", zelCrashReportUserFilePrefix());
}

} // namespace
