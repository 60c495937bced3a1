/*
 * Builds the layouts of the two dialogs and decides when the progress dialog may close. That
 * decision rests on one atomic flag, which the dialog procedure reads whenever a close is
 * requested; it belongs to the process, not to a window, and keeps its value from one dialog to
 * the next. The trial creation uses the same template and procedure as the real dialog, so a
 * missing control class is noticed before an interface is chosen.
 */
#include "uploader/ui/ZelUploaderDialogs.h"

#include "platform/ui/Messages.h"
#include "platform/ui/Window.h"

#include <atomic>
#include <cstdio>

using namespace Ui;

namespace
{

std::atomic<bool> g_finished{false};

constexpr std::uint32_t kDialogStyle = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER | DS_SETFONT;

} // namespace

DialogTemplate zelUploaderPromptDialogTemplate()
{
    DialogTemplate t;
    t.caption = "Crash Report Uploader";
    t.width = 263;
    t.height = 188;
    t.style = kDialogStyle | WS_SYSMENU;
    // The four numbers are x, y, width and height. Cancel ends at 206 + 50 = 256, which leaves a
    // margin of 7 in the width of 263.
    t.items = {
        {WC_BUTTON, IDOK, "OK", 149, 167, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {WC_BUTTON, IDCANCEL, "Cancel", 206, 167, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        {WC_STATIC, ZEL_UPLOADER_IDC_STATIC, "Text explaining what's going on", 7, 7, 249, 30, SS_LEFT},
        {WC_EDIT, ZEL_UPLOADER_IDC_REPRO_STEPS, "", 7, 76, 249, 75,
         ES_MULTILINE | WS_BORDER | WS_VSCROLL | ES_AUTOVSCROLL | ES_WANTRETURN | WS_TABSTOP},
        {WC_STATIC, ZEL_UPLOADER_IDC_REPRO_LABEL, "If possible, please describe what caused the crash", 7, 60,
         249, 16, SS_CENTER},
    };
    return t;
}

DialogTemplate zelUploaderProgressDialogTemplate()
{
    DialogTemplate t;
    t.caption = "Crash Report Upload";
    t.width = 450;
    t.height = 247;
    t.style = kDialogStyle;
    // Done starts disabled and is enabled once the finished flag is set. It is centred: 200 plus
    // half its width of 50 is 225, half of 450.
    t.items = {
        {WC_BUTTON, ZEL_UPLOADER_IDC_DONE, "Done", 200, 226, 50, 14,
         BS_DEFPUSHBUTTON | BS_CENTER | WS_DISABLED},
        {WC_PROGRESS, ZEL_UPLOADER_IDC_PROGRESS, "", 7, 32, 436, 22, PBS_SMOOTH | WS_BORDER},
        {WC_STATIC, ZEL_UPLOADER_IDC_STATIC, "", 7, 56, 436, 11, SS_LEFT},
        {WC_STATIC, ZEL_UPLOADER_IDC_FILE, "Uploading foo.dmp", 7, 7, 436, 18, SS_LEFT},
        {WC_STATIC, ZEL_UPLOADER_IDC_CALLSTACK_LABEL, "Callstack Information", 7, 75, 74, 8, SS_LEFT},
        {WC_RICHEDIT, ZEL_UPLOADER_IDC_CALLSTACK, "", 7, 85, 436, 140,
         ES_MULTILINE | ES_READONLY | WS_BORDER | WS_TABSTOP},
    };
    return t;
}

void zelUploaderSetFinished(bool finished)
{
    g_finished.store(finished);
}

bool zelUploaderIsFinished()
{
    return g_finished.load();
}

std::intptr_t zelUploaderProgressDialogProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam)
{
    const bool closeRequest =
        message == WM_CLOSE || (message == WM_COMMAND && LoWord(wParam) == ZEL_UPLOADER_IDC_DONE);
    if (!closeRequest)
    {
        return 0;
    }
    if (zelUploaderIsFinished())
    {
        DestroyWindow(hwnd);
    }
    return 1;
}

bool zelUploaderCanCreateProgressDialog()
{
    const Hwnd dialog =
        CreateDialogIndirect(zelUploaderProgressDialogTemplate(), 0, zelUploaderProgressDialogProc, 0);
    if (dialog == 0)
    {
        std::printf("Unable to create progress dialog.  Error %d\n", static_cast<int>(GetLastError()));
        std::fflush(stdout);
        return false;
    }
    // The template does not ask for a visible window and nothing shows it, so the trial does not
    // appear on the screen.
    DestroyWindow(dialog);
    return true;
}
