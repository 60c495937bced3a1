/*
 * Runs the scanner over real folders below the fixture's temporary roots and compares the complete
 * list of paths it returns. The cases cover which names and file kinds match, how long base names
 * are cut, and what happens when a root cannot be used.
 */
#include "crashreport/session/CrashSessionTestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using CrashSessionScannerTest = CrashSessionFixture;

// One path object is reused for the whole scan, so each result is copied into a string before the
// next call overwrites it.
std::vector<std::string> ScanAll(const char* base)
{
    CrashSessionScanner scanner;
    std::vector<std::string> found;
    CrashSessionPath path;
    while (scanner.Next(base, &path))
    {
        found.push_back(path.Get());
    }
    EXPECT_FALSE(scanner.Next(base, &path)); // stays at the end
    return found;
}

// The root lookups at the start are needed for their effect: mkdir makes just the last level of a
// path, so the root folders must exist before the session folders can be made in them.
TEST_F(CrashSessionScannerTest, FindsTheProgramsFoldersInRootsZeroToTwo)
{
    char root[kCrashSessionPathSize];
    ASSERT_TRUE(zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)));
    ASSERT_TRUE(zelCrashReportGetRootFolder(kCrashRootLocalAppData, root, sizeof(root)));
    ASSERT_TRUE(zelCrashReportGetRootFolder(kCrashRootFixed, root, sizeof(root)));
    const std::string base = "Kestrix.exe";
    const std::vector<std::string> folders = {
        Root0() + base + "-0000000000000001.session",
        Root0() + base + "-0000000000000002.session",
        Root1() + base + "-0000000000000003.session",
        "./" + base + "-0000000000000004.session",
        Root0() + base + "-x.session",                          // 25 characters or fewer
        Root0() + base + "X-0000000000000005.session",          // another program's
        Root0() + "Other.exe-0000000000000006.session",         // another program's
        Root0() + base + "-0000000000000007.sessions",          // wrong ending
        m_top + "/Crash/" + base + "-0000000000000008.session", // root 3 is not scanned
    };
    for (const std::string& folder : folders)
    {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700)) << folder;
    }
    WriteFile(Root0() + base + "-0000000000000009.session", "a plain file");
    // The name fits and the target is a directory, yet the link is not expected in the result: the
    // entry itself has to be a directory.
    ASSERT_EQ(0, symlink(m_top.c_str(), (Root1() + base + "-000000000000000a.session").c_str()));

    std::vector<std::string> found = ScanAll(base.c_str());
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected(folders.begin(), folders.begin() + 4);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, found);
}

// Create cuts the 70 characters to 63, and the 16 digits after the dash are the fixture's wall
// clock in hexadecimal. A base that differs after character 63 finds the same folder. With 62
// characters the scanner meets a 'k' where it needs the dash, so nothing matches.
TEST_F(CrashSessionScannerTest, LongBaseNamesMatchOnTheirFirst63Characters)
{
    const std::string base(70, 'k');
    CrashSessionId id;
    CrashSessionPath made;
    ASSERT_TRUE(id.Create(base.c_str(), &made, nullptr));
    EXPECT_EQ(Root0() + std::string(63, 'k') + "-17979cfe362a0000.session", made.Get());
    EXPECT_EQ(std::vector<std::string>{made.Get()}, ScanAll(base.c_str()));
    EXPECT_EQ(std::vector<std::string>{made.Get()}, ScanAll((std::string(63, 'k') + "other").c_str()));
    EXPECT_TRUE(ScanAll(std::string(62, 'k').c_str()).empty());
}

// A plain file takes the place of a directory on the way to root 0, so that root's lookup fails
// and the scanner has to carry on with the next one.
TEST_F(CrashSessionScannerTest, RootsThatAreMissingAreSkipped)
{
    // Root 0 cannot be made; root 1 and the current directory still are searched.
    WriteFile(m_tmp + "/kestrix-" + std::to_string(geteuid()), "in the way");
    ASSERT_EQ(0, mkdir("./App-0000000000000001.session", 0700));
    EXPECT_EQ(std::vector<std::string>{"./App-0000000000000001.session"}, ScanAll("App"));
}

} // namespace
