/*
 * Tests dialogs built from templates, the controls on them, message boxes and the shell progress
 * dialog. Mouse and keyboard input is injected and takes effect when the messages are pumped, so
 * the checks on it follow a Pump. Several tests share the template from Prompt and the procedure
 * RecordingDialog, which leaves what it received in two globals; the test that reads the commands
 * clears them first.
 */
#include "platform/ui/TestSupport.h"

#include <atomic>
#include <thread>

namespace Ui
{
namespace
{
using namespace Testing;

class DialogTest : public UiTest
{
};

// Written on whichever thread runs the dialog. ControlsOfADialogOnAnotherThread fills it from its
// own thread and therefore does not read it.
std::vector<int> g_commands;
LParam g_initParam = 0;

// Answering WM_COMMAND with 1 ends its handling without closing anything, so a dialog stays open
// after IDCANCEL until the test ends it.
std::intptr_t RecordingDialog(Hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    if (message == WM_INITDIALOG)
        g_initParam = lParam;
    if (message == WM_COMMAND)
    {
        g_commands.push_back(LoWord(wParam));
        return 1;
    }
    return 0;
}

// Positions and sizes are in dialog units. OK is the first item with WS_TABSTOP, which makes it
// the control that gets the initial focus.
DialogTemplate Prompt()
{
    DialogTemplate t;
    t.caption = "Crash";
    t.width = 100;
    t.height = 80;
    t.style = WS_POPUP | WS_CAPTION | DS_CENTER | WS_VISIBLE;
    t.items = {
        {WC_BUTTON, IDOK, "OK", 10, 60, 40, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {WC_BUTTON, IDCANCEL, "Cancel", 52, 60, 40, 14, WS_TABSTOP},
        {WC_STATIC, -1, "Explain", 4, 4, 92, 10, SS_LEFT},
        {WC_EDIT, 1001, "", 4, 20, 92, 30, ES_MULTILINE | ES_WANTRETURN | WS_BORDER | WS_TABSTOP},
    };
    return t;
}

void Click(Hwnd control)
{
    Rect r;
    GetWindowRect(control, r);
    // Two pixels in from the corner, so that the point lies on the control itself. It is in screen
    // coordinates, like the rectangle it comes from.
    const Point p{r.left + 2, r.top + 2};
    InjectMouseButton(MouseButton::Left, true, p);
    InjectMouseButton(MouseButton::Left, false, p);
}

TEST_F(DialogTest, TemplateMakesControlsAndButtonsSendCommands)
{
    // A fixed screen makes the centred position predictable: (1000 - 150) / 2 = 425 and (800 -
    // 130) / 2 = 335.
    Headless::SetScreenSize(1000, 800);
    g_commands.clear();
    const Hwnd dlg = CreateDialogIndirect(Prompt(), 0, RecordingDialog, 77);
    ASSERT_NE(dlg, 0u);
    EXPECT_EQ(g_initParam, 77);
    Rect r;
    GetWindowRect(dlg, r);
    EXPECT_EQ(r, (Rect{425, 335, 575, 465})); // 100 x 80 units = 150 x 130 pixels, centred
    GetWindowRect(GetDlgItem(dlg, IDOK), r);
    // In pixels OK spans 10 * 6 / 4 = 15 to 75 across and 60 * 13 / 8 = 97 to 120 down, added to
    // the dialog's corner at (425, 335).
    EXPECT_EQ(r, (Rect{440, 432, 500, 455}));
    EXPECT_EQ(GetDlgItemText(dlg, IDCANCEL), "Cancel");
    EXPECT_EQ(GetFocus(), GetDlgItem(dlg, IDOK)); // the first tab stop
    Pump();

    Click(GetDlgItem(dlg, IDCANCEL));
    Pump();
    EXPECT_EQ(g_commands, (std::vector<int>{IDCANCEL}));

    // Closing posts IDCANCEL, but not while the Cancel button is disabled.
    g_commands.clear();
    EnableWindow(GetDlgItem(dlg, IDCANCEL), false);
    SendMessage(dlg, WM_CLOSE, 0, 0);
    Click(GetDlgItem(dlg, IDCANCEL)); // a disabled button takes no click
    Pump();
    EXPECT_TRUE(g_commands.empty());
    EnableWindow(GetDlgItem(dlg, IDCANCEL), true);
    SendMessage(dlg, WM_CLOSE, 0, 0);
    Pump();
    EXPECT_EQ(g_commands, (std::vector<int>{IDCANCEL}));
    DestroyWindow(dlg);
    // One control of an unknown class makes the whole creation fail, not just that control.
    EXPECT_EQ(CreateDialogIndirect(
                  DialogTemplate{"x", 0, 0, 10, 10, WS_POPUP, {{"NoSuchClass", 1, "", 0, 0, 5, 5, 0}}}, 0,
                  nullptr, 0),
              0u);
}

TEST_F(DialogTest, EditTakesTypedTextAndStaticShowsWrappedText)
{
    const Hwnd dlg = CreateDialogIndirect(Prompt(), 0, RecordingDialog, 0);
    const Hwnd edit = GetDlgItem(dlg, 1001);
    Click(edit);
    Pump();
    EXPECT_EQ(GetFocus(), edit);
    // Enter becomes '\n' because the box has ES_WANTRETURN, and 0x08 takes the y away again, which
    // leaves H, é, a line break, x and z.
    const char32_t typed[] = {U'H', U'é', U'\r', U'x', U'y', 0x08, U'z'};
    for (char32_t c : typed)
    {
        // Printable characters all go in under the key 'A', so the expected text shows that the
        // character comes from c and not from the key.
        InjectKey(c == 0x08 ? VK_BACK : c == U'\r' ? VK_RETURN : 'A', true, c);
        InjectKey(c == 0x08 ? VK_BACK : c == U'\r' ? VK_RETURN : 'A', false);
    }
    Pump();
    EXPECT_EQ(GetDlgItemText(dlg, 1001), "Hé\nxz");
    Pump();
    bool shown = false;
    // The box draws its lines separately, so the second line is looked for by itself.
    for (const auto& t : Headless::Texts(dlg))
        shown = shown || t.text == "xz";
    EXPECT_TRUE(shown);

    // Read-only text refuses typing but takes texts set by the program.
    const Hwnd box = CreateWindowEx(0, WC_RICHEDIT, "", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY, 0,
                                    0, 50, 50, dlg, 1007, nullptr);
    SetFocus(box);
    InjectKey('A', true, U'a');
    Pump();
    EXPECT_EQ(GetWindowText(box), "");
    SetWindowText(box, "Status: Queued\n\nwaiting");
    EXPECT_EQ(GetWindowText(box), "Status: Queued\n\nwaiting");
}

TEST_F(DialogTest, ProgressBarRangeAndPosition)
{
    const Hwnd top = MakeWindow(0, 0, 100, 20);
    const Hwnd bar =
        CreateWindowEx(0, WC_PROGRESS, "", WS_CHILD | WS_VISIBLE, 0, 0, 102, 20, top, 1004, nullptr);
    // With a word parameter of 0, PBM_GETRANGE returns the upper end of the range.
    EXPECT_EQ(SendMessage(bar, PBM_GETRANGE, 0, 0), 100);
    SendMessage(bar, PBM_SETRANGE32, 0, 1500000);
    // PBM_SETPOS returns the position before the change, here still 0.
    EXPECT_EQ(SendMessage(bar, PBM_SETPOS, 750000, 0), 0);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 750000);
    SendMessage(bar, PBM_SETPOS, 2000000, 0);
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 1500000); // clamped
    SendMessage(bar, PBM_SETRANGE32, 0, 200);
    // Narrowing the range pulls the position in with it, from 1500000 to 200.
    EXPECT_EQ(SendMessage(bar, PBM_GETPOS, 0, 0), 200);
    SendMessage(bar, PBM_SETPOS, 100, 0);
    ShowWindow(top, SW_SHOW);
    Pump();
    // Half of the 100 inner pixels are filled.
    const auto px = Headless::ReadPixels(top);
    // The inner pixels start at column 1, so half of them are columns 1 to 50: 50 is the last
    // filled one and 52 lies beyond. Rows are 100 pixels long, the width of the top-level window,
    // which also cuts off the last two columns of the bar.
    EXPECT_EQ(px[10 * 100 + 50], ColorProgress);
    EXPECT_NE(px[10 * 100 + 52], ColorProgress);
}

// The shape of the uploader's dialog thread: the dialog lives on its own thread, another thread sets
// texts and states through the window system.
TEST_F(DialogTest, ControlsOfADialogOnAnotherThread)
{
    std::atomic<Hwnd> dlg{0};
    std::thread ui(
        [&]
        {
            DialogTemplate t = Prompt();
            const Hwnd d = CreateDialogIndirect(t, 0, RecordingDialog, 0);
            // Published only after CreateDialogIndirect has returned, so the controls exist by the
            // time the test thread looks for them.
            dlg = d;
            Message msg;
            while (IsWindow(d) && GetMessage(msg, 0, 0, 0) > 0)
            {
                TranslateMessage(msg);
                DispatchMessage(msg);
            }
        });
    while (!dlg)
        std::this_thread::yield();
    EXPECT_TRUE(SetDlgItemText(dlg, 1001, "Uploading foo.dmp..."));
    EXPECT_EQ(GetDlgItemText(dlg, 1001), "Uploading foo.dmp...");
    EnableWindow(GetDlgItem(dlg, IDOK), false);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, IDOK)));
    EXPECT_FALSE(DestroyWindow(dlg)); // only its own thread may
    EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
    PostMessage(dlg, WM_CLOSE, 0, 0); // IDCANCEL reaches the dialog procedure, which keeps the dialog
    // RecordingDialog does not destroy the dialog, so the loop needs WM_QUIT to end; without it
    // the join below would wait forever.
    PostThreadMessage(GetWindowThreadId(dlg), WM_QUIT, 0, 0);
    ui.join();
    // The thread ended: its windows went with it.
    EXPECT_FALSE(IsWindow(dlg));
}

TEST_F(DialogTest, MessageBoxAnswersAsScripted)
{
    // Only one answer is queued. The first box uses it up, and the second, with none left, answers
    // IDOK.
    Headless::QueueMessageBoxAnswer(IDCANCEL);
    EXPECT_EQ(MessageBox(0, "Leave?", "Quillon", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBox(0, "The game launcher failed.", "Launcher Error", MB_OK), IDOK);
    const auto boxes = Headless::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Leave?");
    EXPECT_EQ(boxes[0].caption, "Quillon");
    EXPECT_EQ(boxes[0].type, MB_OKCANCEL);
    EXPECT_EQ(boxes[1].answer, IDOK);
    EXPECT_EQ(boxes[1].type, MB_OK);
}

TEST_F(DialogTest, ShellProgressDialogRunsOnItsOwnThread)
{
    const Hwnd parent = MakeWindow(0, 0, 10, 10);
    ShellProgressDialog dialog;
    dialog.SetTitle("Updating");
    // Title and line are set before there is a window; the checks after Start show that they are
    // kept and applied to it.
    dialog.SetLine(1, "Updating components...");
    ASSERT_TRUE(dialog.Start(parent, PROGDLG_MODAL));
    EXPECT_FALSE(dialog.Start(parent, PROGDLG_MODAL));
    const Hwnd w = dialog.Window();
    EXPECT_NE(GetWindowThreadId(w), GetCurrentThreadId());
    // PROGDLG_MODAL disables the parent while the dialog runs, and Stop enables it again.
    EXPECT_FALSE(IsWindowEnabled(parent));
    EXPECT_EQ(GetWindowText(w), "Updating");
    EXPECT_EQ(GetDlgItemText(w, ShellProgressDialog::IdLine1), "Updating components...");
    dialog.SetProgress(1, 100);
    dialog.SetProgress(40, 100);
    EXPECT_EQ(SendMessage(GetDlgItem(w, ShellProgressDialog::IdProgress), PBM_GETPOS, 0, 0), 40);
    EXPECT_FALSE(dialog.HasUserCancelled());
    // Cancelling only raises the flag that HasUserCancelled reports; the window stays until Stop.
    SendMessage(w, WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED), 0);
    EXPECT_TRUE(dialog.HasUserCancelled());
    EXPECT_TRUE(IsWindow(w));
    dialog.Stop();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_TRUE(IsWindowEnabled(parent));

    ShellProgressDialog noCancel;
    ASSERT_TRUE(noCancel.Start(0, PROGDLG_MODAL | PROGDLG_NOCANCEL));
    EXPECT_EQ(GetDlgItem(noCancel.Window(), IDCANCEL), 0u);
}

} // namespace
} // namespace Ui
