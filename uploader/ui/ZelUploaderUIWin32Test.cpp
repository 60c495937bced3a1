/*
 * Plays the user against both dialogs on the headless backend by injecting input and checking
 * windows, texts and results. Prompt blocks its caller, so PromptRun moves it to a second thread
 * while the test's thread finds the window and clicks. The progress dialog has a thread of its own
 * and the reports that start it wait for it, so those tests call the interface directly. The
 * backend, the prompt mode and the stored steps are shared by the process, and the fixture resets
 * them before and after each test.
 */
#include "uploader/ui/ZelUploaderUIWin32.h"

#include "platform/ui/Ui.h"
#include "uploader/ui/ZelUploaderDialogs.h"
#include "uploader/ui/ZelUploaderText.h"
#include "uploader/upload/ZelUploaderOptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Ui;

class UploaderUIWin32Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Shutdown();
        ASSERT_TRUE(SelectBackend(BackendKind::Headless));
        Reset();
    }
    void TearDown() override
    {
        Shutdown();
        Reset();
    }
    static void Reset()
    {
        // The default state asks for no prompt, so a test that needs one sets promptMode itself.
        zelUploaderGetProcessState() = zelUploaderProcessState();
        zelUploaderReproSteps().clear();
    }
};

// Waits for another thread to bring the window system into a state; fails after ten seconds rather than
// hanging the run.
void WaitUntil(const std::function<bool()>& condition)
{
    // The steady clock keeps the limit at ten seconds even if the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        // A failed assertion leaves only this function; the calling test goes on and meets the
        // unmet condition in its own checks.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dialog thread never got there";
        std::this_thread::yield();
    }
}

Hwnd WaitForPrompt()
{
    Hwnd dialog = 0;
    WaitUntil(
        [&]
        {
            // Prompt does not hand out its handle, so the dialog is found by becoming the active
            // window.
            dialog = GetActiveWindow();
            return dialog != 0;
        });
    return dialog;
}

// Presses and releases in the middle of the control's rectangle, so the click has to find its
// target through the window system as a user's would. The control must already have its final
// place.
void Click(Hwnd control)
{
    Rect r;
    ASSERT_TRUE(GetWindowRect(control, r));
    const Point p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    InjectMouseButton(MouseButton::Left, true, p);
    InjectMouseButton(MouseButton::Left, false, p);
}

void Type(const std::u32string& text)
{
    for (char32_t c : text)
    {
        // The text comes from the character passed along, so one key code serves for all but the
        // newline, which is sent as Enter with a carriage return.
        const unsigned key = c == U'\n' ? VK_RETURN : 'A';
        InjectKey(key, true, c == U'\n' ? U'\r' : c);
        InjectKey(key, false);
    }
}

// The prompt on a thread of its own, as the run would show it; the test plays the user.
struct PromptRun
{
    ZelUploaderUIWin32 ui;
    std::atomic<int> result{-1};
    // Declared last because members are initialised in order: the thread uses ui and result as
    // soon as it starts.
    std::thread thread;

    explicit PromptRun(const char* name) : thread([this, name] { result = ui.Prompt(name) ? 1 : 0; }) {}
    // Must run before the object is destroyed, since destroying a std::thread that is still
    // joinable ends the program. Gives 1 for consent and 0 for refusal.
    int Join()
    {
        thread.join();
        return result;
    }
};

const char* const kExplanationEnd = "Uploading technical information about this error to the developers will "
                                    "help improve the quality of future releases.\n";

TEST_F(UploaderUIWin32Test, PromptModeNoneShowsNothing)
{
    ZelUploaderUIWin32 ui;
    EXPECT_TRUE(ui.Prompt("Quillon"));
    EXPECT_EQ(GetActiveWindow(), 0u);
}

TEST_F(UploaderUIWin32Test, PromptExplainsTheCrashAndKeepsTheTypedSteps)
{
    // Set before PromptRun starts its thread, which reads the mode without a lock.
    zelUploaderGetProcessState().promptMode = ZEL_UPLOADER_PROMPT;
    PromptRun run("Quillon");
    const Hwnd dialog = WaitForPrompt();
    EXPECT_EQ(GetWindowText(dialog), "Error in Quillon");
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC),
              std::string("Quillon has crashed.  ") + kExplanationEnd);
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_REPRO_LABEL),
              "If possible, please describe what caused the crash");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)));
    Rect client;
    GetClientRect(dialog, client);
    // The numbers agree with a base unit of 6 by 13 pixels, where x counts quarters and y eighths:
    // 263 * 6 / 4 is 394.5 and 188 * 13 / 8 is 305.5, both cut to whole pixels.
    EXPECT_EQ(client, (Rect{0, 0, 394, 305})); // 263 x 188 dialog units

    const Hwnd edit = GetDlgItem(dialog, ZEL_UPLOADER_IDC_REPRO_STEPS);
    Click(edit);
    WaitUntil([&] { return GetFocus() == edit; }); // keys go where the focus is when they are pressed
    Type(U"Opened the map\nthen it froze \u00e9");
    // The last character is typed as one UTF-32 unit and read back as two bytes of UTF-8.
    const std::string typed = "Opened the map\nthen it froze \xC3\xA9";
    // The prompt's thread handles the keys, so the text has to arrive before OK reads it.
    WaitUntil([&] { return GetDlgItemText(dialog, ZEL_UPLOADER_IDC_REPRO_STEPS) == typed; });
    Click(GetDlgItem(dialog, IDOK));
    EXPECT_EQ(run.Join(), 1);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(zelUploaderReproSteps(), typed);
}

TEST_F(UploaderUIWin32Test, CancelOrCloseInPromptModeAnswersCancelAndKeepsNoSteps)
{
    const std::vector<std::function<void(Hwnd)>> actions = {
        [](Hwnd dialog) { Click(GetDlgItem(dialog, IDCANCEL)); },
        [](Hwnd dialog) { InjectCloseRequest(dialog); },
    };
    for (const auto& action : actions)
    {
        zelUploaderGetProcessState().promptMode = ZEL_UPLOADER_PROMPT;
        PromptRun run("Quillon");
        const Hwnd dialog = WaitForPrompt();
        // With text in the box, the empty result below shows that cancelling discards it.
        SetDlgItemText(dialog, ZEL_UPLOADER_IDC_REPRO_STEPS, "typed, then cancelled");
        action(dialog);
        EXPECT_EQ(run.Join(), 0);
        EXPECT_FALSE(IsWindow(dialog));
        EXPECT_EQ(zelUploaderReproSteps(), "");
        // No interface thread was ever started: the end of the run does not wait.
        run.ui.Finish();
        EXPECT_EQ(run.ui.Window(), 0u);
    }
}

TEST_F(UploaderUIWin32Test, PromptWithoutCancelClosesOnlyWithOkAndPassesLongStepsWhole)
{
    zelUploaderGetProcessState().promptMode = ZEL_UPLOADER_PROMPT_NO_CANCEL;
    zelUploaderGetProcessState().pastCrash = true;
    PromptRun run("Quillon");
    const Hwnd dialog = WaitForPrompt();
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC),
              std::string("Quillon crashed the last time it was run.  ") + kExplanationEnd);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)));

    SendMessage(dialog, WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), 0); // even when it reaches the dialog
    SendMessage(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    // Both messages were sent, not posted, so the dialog has already dealt with them by this
    // point.
    EXPECT_TRUE(IsWindow(dialog));

    std::string steps;
    // Stops at the first whole line that reaches 20000 bytes; comparing the full text later shows
    // that neither the edit box nor Prompt shortens it.
    for (int i = 0; steps.size() < 20000; ++i)
    {
        steps += "step " + std::to_string(i) + ": pressed a key\n";
    }
    SetDlgItemText(dialog, ZEL_UPLOADER_IDC_REPRO_STEPS, steps);
    Click(GetDlgItem(dialog, IDOK));
    EXPECT_EQ(run.Join(), 1);
    EXPECT_EQ(zelUploaderReproSteps(), steps);
}

TEST_F(UploaderUIWin32Test, ProgressDialogRunsOnItsOwnThreadAndFinishWaitsForTheUser)
{
    ZelUploaderUIWin32 ui;
    ui.Connecting("127.0.0.1:4000");
    const Hwnd dialog = ui.Window();
    ASSERT_NE(dialog, 0u);
    EXPECT_NE(GetWindowThreadId(dialog), GetCurrentThreadId());
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(GetWindowText(dialog), "Crash Report Upload");
    Rect client;
    GetClientRect(dialog, client);
    // Same base unit as the prompt: 450 * 6 / 4 is exactly 675, and 247 * 13 / 8 is 401.375, cut
    // to 401.
    EXPECT_EQ(client, (Rect{0, 0, 675, 401})); // 450 x 247 dialog units
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_FILE), "Connecting to 127.0.0.1:4000...");
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_CALLSTACK_LABEL), "Callstack Information");
    const Hwnd done = GetDlgItem(dialog, ZEL_UPLOADER_IDC_DONE);
    EXPECT_FALSE(IsWindowEnabled(done));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK_LABEL)));

    ui.Uploading("Kestrix.dmp");
    EXPECT_EQ(ui.Window(), dialog); // one thread, one dialog
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_FILE), "Uploading Kestrix.dmp...");
    const Hwnd bar = GetDlgItem(dialog, ZEL_UPLOADER_IDC_PROGRESS);
    // The first call sets the range and the second moves only the position.
    ui.Progress(0, 1500000);
    ui.Progress(750000, 1500000);
    EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, 0, 0), 1500000);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 750000);
    ui.Progress(3000000000u, 4000000000u); // beyond the bar's int range: shown at half scale
    EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, 0, 0), 2000000000);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 1500000000);
    ui.Error("Unable to connect to the kivra server");
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC), "Unable to connect to the kivra server");

    // Before the end of the run the user cannot close the dialog.
    SendMessage(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    SendMessage(dialog, WM_COMMAND, MakeWParam(ZEL_UPLOADER_IDC_DONE, BN_CLICKED), 0);
    EXPECT_TRUE(IsWindow(dialog));

    std::atomic<bool> finished{false};
    // Finish blocks until the dialog is closed, so it gets a helper thread while this one acts as
    // the user.
    std::thread run(
        [&]
        {
            ui.Finish();
            finished = true;
        });
    // Finish sets the finished flag before it enables the button, so from here on a click is able
    // to close the dialog.
    WaitUntil([&] { return IsWindowEnabled(done); });
    EXPECT_FALSE(finished); // waits for the user
    Click(done);
    run.join();
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(ui.Window(), 0u);
}

TEST_F(UploaderUIWin32Test, AfterSuccessTheUserClosesTheDialogAndALaterReportShowsItAgain)
{
    // UploadComplete reports on the standard output and leaves the dialog alone, so the stream is
    // captured.
    testing::internal::CaptureStdout();
    ZelUploaderUIWin32 ui;
    ui.Uploading("a.dmp");
    const Hwnd dialog = ui.Window();
    ASSERT_NE(dialog, 0u);
    ui.UploadComplete("a.dmp");
    ui.Success();
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC), "Success!");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, ZEL_UPLOADER_IDC_DONE)));
    // Success has already set the finished flag, which is why the request works before Finish is
    // called.
    InjectCloseRequest(dialog);
    WaitUntil([&] { return ui.Window() == 0; });
    ui.Finish(); // the thread has ended: nothing to wait for
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UploadFile: successfully uploaded a.dmp to the kivra server\n");

    // A new report starts the interface thread again; deleting the interface closes that dialog.
    ui.Connecting("127.0.0.1:4000");
    EXPECT_NE(ui.Window(), 0u);
    // A different handle shows that a second dialog was made and the first not brought back.
    EXPECT_NE(ui.Window(), dialog);
}

TEST_F(UploaderUIWin32Test, CallstackStatusReports)
{
    struct Report
    {
        // 1 means queued and 2 complete, as the expected texts show; 0 and 7 both fall to the
        // not-found text.
        int state;
        bool fresh;
        const char* text;
    };
    struct Case
    {
        std::vector<Report> reports;
        std::string shown;
        // Compared with the answer to the last report only; earlier answers are overwritten.
        bool askAgain;
    };
    // In the first case the first report writes the text and the two repeats add a dot each. A
    // changed queue position replaces the text instead, and a not-found state ignores the text
    // that came with it.
    const Case cases[] = {
        {{{1, true, "In queue"}, {1, true, "In queue"}, {1, true, "In queue"}},
         "Status: Queued\n\nIn queue..",
         true},
        {{{1, true, "position 3"}, {1, true, "position 2"}}, "Status: Queued\n\nposition 2", true},
        {{{1, true, ""}}, "Status: Queued\n\n", true},
        {{{2, true, "frame 1\n"}, {2, false, "frame 2\n"}}, "Status: Complete\n\nframe 1\nframe 2\n", false},
        {{{1, true, "In queue"}, {2, true, "main+0x10"}}, "Status: Complete\n\nmain+0x10", false},
        {{{1, true, "In queue"}, {0, true, "ignored"}},
         "Status: Not Found\n\nThe server was unable to provide a callstack.",
         false},
        {{{7, false, ""}}, "Status: Not Found\n\nThe server was unable to provide a callstack.", false},
    };
    for (const Case& c : cases)
    {
        // Each case needs a new interface, because the last queued report and the box's text are
        // remembered between calls.
        ZelUploaderUIWin32 ui;
        ui.Connecting("127.0.0.1:4000");
        const Hwnd dialog = ui.Window();
        bool askAgain = false;
        for (const Report& r : c.reports)
        {
            askAgain = ui.CallstackStatus(r.state, r.fresh, r.text);
        }
        EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_CALLSTACK), c.shown);
        EXPECT_EQ(askAgain, c.askAgain) << c.shown;
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK_LABEL)));
    }
}

TEST_F(UploaderUIWin32Test, OutsideTextsAreBounded)
{
    testing::internal::CaptureStdout();
    ZelUploaderUIWin32 ui;
    ui.Connecting(std::string(1000, 'h').c_str());
    const Hwnd dialog = ui.Window();
    // "Connecting to " takes 14 bytes of the limit of 387, which leaves 373 for the name.
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_FILE), "Connecting to " + std::string(373, 'h'));
    ui.Uploading((std::string(375, 'f') + "\xC3\xA9\xC3\xA9.dmp").c_str()); // the second "é" does not fit
    // "Uploading " and the 375 letters make 385 bytes; the first two-byte character fills the line
    // to 387.
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_FILE),
              "Uploading " + std::string(375, 'f') + "\xC3\xA9");
    ui.Error(std::string(5000, 'e').c_str());
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC).size(), kZelUploaderMaxLineText);
    // Only the escape and the line break are dropped; the printable "[2J" stays as harmless text.
    ui.UploadComplete("evil\x1B[2J\r\nforged line.dmp");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UploadFile: successfully uploaded evil[2Jforged line.dmp to the kivra server\n");

    // The megabyte is cut to 16384 bytes as a single report, and the heading of 18 bytes comes on
    // top.
    ui.CallstackStatus(2, true, std::string(1 << 20, 'c').c_str());
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_CALLSTACK).size(),
              std::string("Status: Complete\n\n").size() + kZelUploaderMaxCallstackReport);
    // The box starts at 16402 bytes. Four more reports bring it to 56402, the fifth is cut to the
    // 9134 bytes left, and the remaining three add nothing.
    for (int i = 0; i < 8; ++i)
    {
        ui.CallstackStatus(2, false, std::string(10000, 'd').c_str());
    }
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_CALLSTACK).size(), kZelUploaderMaxCallstackText);
    // The box is full, but a first queued report replaces its text, which makes room for the 100
    // dots.
    ui.CallstackStatus(1, true, "queued");
    for (int i = 0; i < 100; ++i)
    {
        ui.CallstackStatus(1, true, "queued");
    }
    EXPECT_EQ(GetDlgItemText(dialog, ZEL_UPLOADER_IDC_CALLSTACK),
              "Status: Queued\n\nqueued" + std::string(100, '.'));
}

TEST_F(UploaderUIWin32Test, ADialogThatCannotBeMadeIsReportedAndLeavesTheRunGoing)
{
    ASSERT_TRUE(zelUploaderCanCreateProgressDialog());
    // The progress dialog contains a rich edit control, so removing that class makes its creation
    // fail.
    ASSERT_TRUE(UnregisterClass(WC_RICHEDIT)); // as without the rich edit library
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelUploaderCanCreateProgressDialog());
    ZelUploaderUIWin32 ui;
    ui.Connecting("127.0.0.1:4000");
    EXPECT_EQ(ui.Window(), 0u);
    // The handle is 0 from here on, and the reports must still return without blocking.
    ui.Progress(10, 100);
    ui.Error("Unable to connect");
    EXPECT_FALSE(ui.CallstackStatus(2, true, "main"));
    ui.Success();
    ui.Finish();
    // One line comes from the trial creation and one from the interface thread. 1407 is the Win32
    // error for a window class that cannot be found.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to create progress dialog.  Error 1407\n"
                                                      "Unable to create progress dialog.  Error 1407\n");
}

} // namespace
