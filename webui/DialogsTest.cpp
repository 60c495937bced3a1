/*
 * Tests the small window-system helpers against a headless window system: message boxes, the
 * progress dialog, cursors, locale names and error texts, and the opening of web addresses.
 * Answers and results are queued before the call that consumes them, and the tests then examine
 * what was recorded. State that outlives a test, such as the default cursor and the browser
 * spawner, is put back at its end.
 */
#include "webui/Dialogs.h"
#include "webui/AppCursors.h"
#include "webui/ProgressDialog.h"
#include "webui/SystemText.h"
#include "webui/WebBrowserLauncher.h"

#include "platform/ui/TestSupport.h"
#include "webui/WebUiTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace Gui
{
namespace
{
using namespace Ui;

class DialogsTest : public Testing::UiTest
{
protected:
    // The default cursor is process-wide, so a test that loaded one would otherwise pass it on to
    // the next.
    void TearDown() override
    {
        ReleaseDefaultCursor();
        UiTest::TearDown();
    }
};

TEST_F(DialogsTest, MessageBoxAnswersAsTheUserChose)
{
    // The answer is queued first because the message box takes it during the call instead of
    // waiting for a user.
    Headless::QueueMessageBoxAnswer(IDOK);
    EXPECT_FALSE(ShowMessageBox("Launcher Error", "Something failed.", false));
    Headless::QueueMessageBoxAnswer(IDCANCEL);
    EXPECT_TRUE(ShowMessageBox("Question", "Go on?", true));
    Headless::QueueMessageBoxAnswer(IDOK);
    EXPECT_FALSE(ShowMessageBox("Question", "Go on?", true));
    const auto boxes = Headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].caption, "Launcher Error");
    EXPECT_EQ(boxes[0].text, "Something failed.");
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[1].type, MB_OKCANCEL);
}

TEST_F(DialogsTest, ProgressDialogLifecycle)
{
    ProgressDialog dialog;
    EXPECT_FALSE(dialog.IsActive());
    // With the fourth argument true the dialog becomes active but stays hidden, and Start returns
    // false. A false result here therefore does not mean that the dialog is inactive.
    EXPECT_FALSE(dialog.Start("Updating", "Downloading", 100, true, false));
    EXPECT_TRUE(dialog.IsActive());
    EXPECT_FALSE(dialog.IsShown());
    dialog.SetProgress(50); // nothing shows: no effect
    dialog.Stop();
    EXPECT_FALSE(dialog.IsActive());

    // Starting again after Stop reuses the same object, this time with a visible window.
    ASSERT_TRUE(dialog.Start("Updating", "Downloading", 100, false, false));
    EXPECT_TRUE(dialog.IsShown());
    const Hwnd window = dialog.GetDialogWindow();
    ASSERT_NE(window, 0u);
    EXPECT_EQ(GetWindowText(window), "Updating");
    EXPECT_EQ(GetDlgItemText(window, ShellProgressDialog::IdLine1), "Downloading");
    EXPECT_EQ(GetDlgItem(window, IDCANCEL), 0u); // no Cancel unless allowed
    const Hwnd bar = GetDlgItem(window, ShellProgressDialog::IdProgress);
    // A fresh bar stands at 1, not 0, and its range ends at the total of 100 given to Start.
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 1);
    EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, 0, 0), 100);
    dialog.SetProgress(42);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 42);
    dialog.Stop();
    EXPECT_FALSE(dialog.IsActive());
    // Stop destroys the window as well, so the handle kept from before is no longer valid.
    EXPECT_FALSE(IsWindow(window));

    // Only the last argument, now true, brings the Cancel button; the empty line text does not
    // keep the dialog from starting.
    ASSERT_TRUE(dialog.Start("Updating", "", 10, false, true));
    EXPECT_NE(GetDlgItem(dialog.GetDialogWindow(), IDCANCEL), 0u);
}

TEST_F(DialogsTest, CursorIdsMapToStandardCursors)
{
    // Besides each mapped id, the table holds the edges of the ranges: 21 and 30 are the ends of
    // the size-all range, and 31 lies just past it. 37 lies between two ids that map to the same
    // cursor but gives the arrow itself, as do the unmapped ids 7, 40 and -1.
    const std::pair<int, int> table[] = {
        {2, IDC_CROSS},    {3, IDC_HAND},     {4, IDC_IBEAM},   {5, IDC_WAIT},      {6, IDC_HELP},
        {7, IDC_ARROW},    {8, IDC_UPARROW},  {9, IDC_ARROW},   {14, IDC_ARROW},    {15, IDC_SIZENS},
        {19, IDC_SIZENS},  {16, IDC_SIZEWE},  {20, IDC_SIZEWE}, {17, IDC_SIZENESW}, {18, IDC_SIZENWSE},
        {21, IDC_SIZEALL}, {30, IDC_SIZEALL}, {31, IDC_ARROW},  {35, IDC_ARROW},    {36, IDC_NO},
        {39, IDC_NO},      {37, IDC_ARROW},   {40, IDC_ARROW},  {42, IDC_ARROW},    {-1, IDC_ARROW},
    };
    for (auto [id, standard] : table)
    {
        SetApplicationCursor(id);
        EXPECT_EQ(GetCursorStandardId(GetCursor()), standard) << id;
    }
}

TEST_F(DialogsTest, DefaultCursorFromFileAndItsBounds)
{
    // Without a loaded default, ids 0 and 1 show the arrow; the first call had no cursor before it.
    EXPECT_FALSE(SetApplicationCursor(0));
    EXPECT_EQ(GetCursorStandardId(GetCursor()), IDC_ARROW);
    // True now, because the call before has set the arrow.
    EXPECT_TRUE(SetApplicationCursor(1));

    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const std::string dir = testing::TempDir() + "/cursors-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    const std::string good = dir + "/pointer.cur";
    const std::string huge = dir + "/huge.cur";
    ASSERT_TRUE(WebUiTesting::WriteFileBytes(good, WebUiTesting::MakeCursorFile(32, 32, 3, 4)));
    // 300 is above the limit of 256 on both sides.
    ASSERT_TRUE(WebUiTesting::WriteFileBytes(huge, WebUiTesting::MakeCursorFile(300, 300, 0, 0)));

    EXPECT_FALSE(LoadDefaultCursor((dir + "/missing.cur").c_str()));
    EXPECT_FALSE(LoadDefaultCursor(huge.c_str())); // larger than any cursor shown
    // Neither refused file has left a default behind.
    EXPECT_EQ(GetDefaultCursor(), 0u);
    ASSERT_TRUE(LoadDefaultCursor(good.c_str()));
    SetApplicationCursor(0);
    // Handles are compared, not standard ids, since the loaded cursor itself must be on show and
    // not a copy or the arrow.
    EXPECT_EQ(GetCursor(), GetDefaultCursor());
    const auto image = GetCursorImage(GetCursor());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 32);
    // The hotspot comes from the file: 3 is the third number given to MakeCursorFile.
    EXPECT_EQ(image->hotspotX, 3);

    // Loading again replaces the shown default.
    ASSERT_TRUE(LoadDefaultCursor(good.c_str()));
    // No SetApplicationCursor call comes between, so the handles match only if LoadDefaultCursor
    // itself switched the shown cursor to the new one.
    EXPECT_EQ(GetCursor(), GetDefaultCursor());
    // A loaded default affects only ids 0 and 1; id 3 still shows the hand.
    SetApplicationCursor(3);
    EXPECT_EQ(GetCursorStandardId(GetCursor()), IDC_HAND);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SystemTextTest, LocaleNamesByLanguageAndRegion)
{
    // German and French ignore the region, so de_AT gives de_DE. English splits in two: Australia,
    // New Zealand, Ireland and South Africa follow en_GB, Canada and a bare "en" follow en_US.
    // Spanish outside Spain gives es_MX. Languages without an entry, "C" and the empty tag end at
    // en_US. An encoding or modifier after the region is ignored, and "en-gb" shows that a hyphen
    // and lower case are accepted.
    const std::pair<const char*, const char*> table[] = {
        {"de_DE.UTF-8", "de_DE"}, {"de_AT", "de_DE"},      {"en_GB.UTF-8", "en_GB"}, {"en_AU", "en_GB"},
        {"en_NZ", "en_GB"},       {"en_IE", "en_GB"},      {"en_ZA", "en_GB"},       {"en_CA", "en_US"},
        {"en_US.UTF-8", "en_US"}, {"en", "en_US"},         {"es_ES", "es_ES"},       {"es_MX", "es_MX"},
        {"es_AR", "es_MX"},       {"fr_CA", "fr_FR"},      {"it_IT", "it_IT"},       {"ja_JP.eucJP", "ja_JP"},
        {"ru_RU", "ru_RU"},       {"pt_BR", "en_US"},      {"C", "en_US"},           {"", "en_US"},
        {"en-gb", "en_GB"},       {"de_DE@euro", "de_DE"},
    };
    for (auto [tag, name] : table)
        EXPECT_EQ(LocaleNameForLanguageTag(tag), name) << tag;
}

TEST(SystemTextTest, LastErrorTextFollowsTheWindowSystem)
{
    // The error is set directly, so the test needs no failing window call to get a known text.
    Ui::SetLastError(Ui::ERROR_INVALID_WINDOW_HANDLE);
    std::string text;
    EXPECT_EQ(GetLastErrorText(text), "Invalid window handle.");
    EXPECT_EQ(FormatString("%s-%d", "a", 5), "a-5");
}

TEST(WebBrowserLauncherTest, OpensOnlyWebAddressesAsOneArgument)
{
    WebUiTesting::LogCapture log;
    std::vector<std::vector<std::string>> calls;
    std::vector<int> results;
    // The replacement records the argument list and starts no process. It holds references to the
    // local vectors, so it must be removed before they go out of scope.
    WebBrowserLauncher::SetSpawner(
        [&](const std::vector<std::string>& argv)
        {
            calls.push_back(argv);
            // Results are used up in order; once the queue is empty each launch reports 0, which
            // counts as success.
            const int r = results.empty() ? 0 : results.front();
            if (!results.empty())
                results.erase(results.begin());
            return r;
        });

    EXPECT_TRUE(WebBrowserLauncher::LaunchUrl("https://example.com/a?b=c&d=e"));
    ASSERT_EQ(calls.size(), 1u);
    // The whole address is one argument, so the & in it is not taken as a shell operator.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-open", "https://example.com/a?b=c&d=e"}));

    // Refused are other schemes, a plain path, an address without a host, a space or line break
    // inside the address, text that starts like an option, and the empty text.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "http://",
                                "https://a b", "https://a\nb", "-e http://x", ""})
        EXPECT_FALSE(WebBrowserLauncher::LaunchUrl(refused)) << refused;
    // Still one call: a refused address is turned away before the spawner is reached.
    EXPECT_EQ(calls.size(), 1u);

    // One retry after a failure.
    results = {2, 0};
    // The scheme is matched without regard to case. The first attempt fails with 2 and the retry
    // returns 0, so the launch as a whole succeeds.
    EXPECT_TRUE(WebBrowserLauncher::LaunchUrl("HTTP://example.com"));
    results = {2, 2};
    EXPECT_FALSE(WebBrowserLauncher::LaunchUrl("http://example.com"));
    // One call from the first launch and two from each of the retried ones: 1 + 2 + 2 = 5.
    EXPECT_EQ(calls.size(), 5u);
    // The first failure is logged as one that will be retried, and the failed retry gets its own
    // message; both carry the spawner's result, 2, as the error number.
    EXPECT_TRUE(log.Has("ERROR  WebBrowserLauncher::LaunchUrl - FAILED on ShellExecute, will retry with "
                        "ShellExecuteEx, GetLastError=2 InstApp=0"));
    EXPECT_TRUE(
        log.Has("ERROR  WebBrowserLauncher::LaunchUrl - FAILED on ShellExecuteEx, GetLastError=2 InstApp=0"));
    WebBrowserLauncher::SetSpawner(nullptr);
}

} // namespace
} // namespace Gui
