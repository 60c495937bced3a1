/*
 * Asks the user about the crash and shows the upload's progress in dialogs. Prompt creates its
 * dialog on the calling thread and pumps messages until an answer destroys it. Connecting and
 * Uploading start a second thread that creates and pumps the progress dialog, and wait until its
 * handle is in m_dialog or the thread has ended; the other reports use that handle as it stands, 0
 * included. Finish and the destructor set the finished flag, without which the dialog refuses to
 * close, and then join the thread.
 */
#include "uploader/ui/ZelUploaderUIWin32.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/Messages.h"
#include "platform/ui/Window.h"
#include "uploader/ui/ZelUploaderDialogs.h"
#include "uploader/ui/ZelUploaderText.h"
#include "uploader/upload/ZelUploaderOptions.h"

#include <climits>
#include <cstdio>

using namespace Ui;

namespace
{

constexpr size_t kThreadStackSize = 16384;
constexpr const char* kThreadName = "zel_crashreport_uploader_ui";
// The application name is at most a short product name; bound it all the same.
constexpr size_t kMaxApplicationName = 255;

// Lives on Prompt's stack while the dialog's user data points to it, so the window must be gone
// before Prompt returns. An answer of 0 means that no button was accepted.
struct PromptState
{
    int mode = ZEL_UPLOADER_PROMPT_NONE;
    int answer = 0;
};

std::intptr_t PromptDialogProc(Hwnd hwnd, std::uint32_t message, WParam wParam, LParam lParam)
{
    if (message == WM_INITDIALOG)
    {
        SetWindowUserData(hwnd, lParam);
        return 1;
    }
    if (message != WM_COMMAND)
    {
        return 0;
    }
    auto* state = reinterpret_cast<PromptState*>(GetWindowUserData(hwnd));
    switch (LoWord(wParam))
    {
    case IDOK:
    {
        state->answer = IDOK;
        // Read before DestroyWindow, which takes the edit box with it. An empty box leaves the
        // stored steps as they were.
        std::string text = GetDlgItemText(hwnd, ZEL_UPLOADER_IDC_REPRO_STEPS);
        if (!text.empty())
        {
            zelUploaderReproSteps() = std::move(text);
        }
        DestroyWindow(hwnd);
        return 1;
    }
    case IDCANCEL:
        // Closing the window ends up here too, so without this test a prompt that allows no cancel
        // could be dismissed that way.
        if (state->mode == ZEL_UPLOADER_PROMPT)
        {
            state->answer = IDCANCEL;
            DestroyWindow(hwnd);
        }
        return 1;
    default:
        return 0;
    }
}

// Retrieve, translate, dispatch, until the dialog is gone (or the thread is told to quit).
void RunDialogLoop(Hwnd dialog)
{
    Message msg;
    // Tested before each wait: once a handler has destroyed the dialog, GetMessage might block
    // with nothing left to arrive.
    while (IsWindow(dialog))
    {
        // 0 is the quit message and a negative value an error. The dialog may then still exist, so
        // the callers destroy it.
        if (GetMessage(msg, 0, 0, 0) <= 0)
        {
            break;
        }
        TranslateMessage(msg);
        DispatchMessage(msg);
    }
}

// The bar holds int positions: totals above INT_MAX are shown at half scale.
LParam BarValue(uint32_t value, uint32_t total)
{
    // The total decides for both values, which keeps their ratio: 3000000000 of 4000000000 becomes
    // 1500000000 of 2000000000. Even the largest uint32_t halves to exactly INT_MAX.
    const uint32_t scaled = total > static_cast<uint32_t>(INT_MAX) ? value / 2 : value;
    return static_cast<LParam>(scaled > static_cast<uint32_t>(INT_MAX) ? INT_MAX : scaled);
}

std::string Text(const char* text)
{
    // Building a std::string from a null pointer is undefined, so null becomes empty text.
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace

ZelUploaderUIWin32::ZelUploaderUIWin32()
{
    // A flag left set by an earlier interface would let the user close this one's dialog in the
    // middle of the run.
    zelUploaderSetFinished(false);
}

ZelUploaderUIWin32::~ZelUploaderUIWin32()
{
    if (m_threadCreated)
    {
        // Must come before the WM_CLOSE: the dialog procedure swallows a close request while the
        // flag is clear, and the join would then wait for the user.
        zelUploaderSetFinished(true);
        if (const Hwnd dialog = m_dialog.load())
        {
            PostMessage(dialog, WM_CLOSE, 0, 0);
        }
        JoinThread();
    }
}

bool ZelUploaderUIWin32::Prompt(const char* applicationName)
{
    const zelUploaderProcessState& process = zelUploaderGetProcessState();
    if (process.promptMode == ZEL_UPLOADER_PROMPT_NONE)
    {
        return true;
    }
    PromptState state;
    state.mode = process.promptMode;
    const Hwnd dialog = CreateDialogIndirect(zelUploaderPromptDialogTemplate(), 0, PromptDialogProc,
                                             reinterpret_cast<LParam>(&state));
    if (dialog == 0)
    {
        // Without a prompt the report is sent as if none had been asked for, rather than lost.
        std::printf("Unable to create prompt dialog.  Error %d\n", static_cast<int>(GetLastError()));
        std::fflush(stdout);
        return true;
    }
    // Only the name is bounded, so a long one cannot push out the fixed text that follows.
    const std::string name = zelUploaderBoundText(Text(applicationName), kMaxApplicationName);
    std::string explanation = name;
    explanation += process.pastCrash ? " crashed the last time it was run.  " : " has crashed.  ";
    explanation += "Uploading technical information about this error to the developers will help improve the "
                   "quality of future releases.\n";
    SetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC, explanation);
    SetWindowText(dialog, "Error in " + name);
    EnableWindow(GetDlgItem(dialog, IDCANCEL), state.mode == ZEL_UPLOADER_PROMPT);
    ShowWindow(dialog, SW_SHOWNORMAL);
    RunDialogLoop(dialog);
    // A quit message ends the loop with the dialog still open, and its procedure must not outlive
    // state.
    if (IsWindow(dialog))
    {
        DestroyWindow(dialog);
    }
    return state.answer == IDOK;
}

void ZelUploaderUIWin32::Connecting(const char* server)
{
    StartThreadIfNeeded();
    // The limit covers the whole line: "Connecting to " takes 14 of the 387 bytes, so a long
    // server name keeps 373 and the closing dots are lost.
    SetDlgItemText(m_dialog.load(), ZEL_UPLOADER_IDC_FILE,
                   zelUploaderBoundText("Connecting to " + Text(server) + "...", kZelUploaderMaxLineText));
}

void ZelUploaderUIWin32::Uploading(const char* fileName)
{
    StartThreadIfNeeded();
    SetDlgItemText(m_dialog.load(), ZEL_UPLOADER_IDC_FILE,
                   zelUploaderBoundText("Uploading " + Text(fileName) + "...", kZelUploaderMaxLineText));
}

void ZelUploaderUIWin32::UploadComplete(const char* fileName)
{
    std::printf("UploadFile: successfully uploaded %s to the kivra server\n",
                zelUploaderConsoleText(Text(fileName)).c_str());
    std::fflush(stdout);
}

void ZelUploaderUIWin32::Progress(uint32_t done, uint32_t total)
{
    const Hwnd bar = GetDlgItem(m_dialog.load(), ZEL_UPLOADER_IDC_PROGRESS);
    if (total != m_lastTotal)
    {
        // The range goes first, since a bar still set to a smaller one would cut the new position.
        SendMessage(bar, PBM_SETRANGE32, 0, BarValue(total, total));
        m_lastTotal = total;
    }
    SendMessage(bar, PBM_SETPOS, static_cast<WParam>(BarValue(done, total)), 0);
}

void ZelUploaderUIWin32::Success()
{
    const Hwnd dialog = m_dialog.load();
    SetDlgItemText(dialog, ZEL_UPLOADER_IDC_STATIC, "Success!");
    // Finished first, so that a click on the button as soon as it is enabled closes the dialog.
    zelUploaderSetFinished(true);
    EnableWindow(GetDlgItem(dialog, ZEL_UPLOADER_IDC_DONE), true);
}

void ZelUploaderUIWin32::Error(const char* text)
{
    // Neither the finished flag nor the Done button changes, so an error alone does not let the
    // user close the dialog.
    SetDlgItemText(m_dialog.load(), ZEL_UPLOADER_IDC_STATIC,
                   zelUploaderBoundText(Text(text), kZelUploaderMaxLineText));
}

bool ZelUploaderUIWin32::CallstackStatus(int state, bool fresh, const char* text)
{
    const Hwnd dialog = m_dialog.load();
    EnableWindow(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK), true);
    EnableWindow(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK_LABEL), true);

    const std::string report = zelUploaderBoundText(Text(text), kZelUploaderMaxCallstackReport);
    const auto append = [this](const std::string& more)
    {
        // Each addition gets only the room left in the box; once that is full, further text is
        // dropped.
        if (m_callstackText.size() < kZelUploaderMaxCallstackText)
        {
            m_callstackText +=
                zelUploaderBoundText(more, kZelUploaderMaxCallstackText - m_callstackText.size());
        }
    };
    bool askAgain = false;
    switch (state)
    {
    case ZEL_UPLOADER_CALLSTACK_QUEUED:
        // A changed report restarts the box, while a repeated one adds a dot: "In queue" three
        // times shows "In queue..".
        if (!m_lastQueued.has_value() || *m_lastQueued != report)
        {
            m_callstackText = "Status: Queued\n\n";
            append(report);
        }
        else
        {
            append(".");
        }
        m_lastQueued = report;
        askAgain = true;
        break;
    case ZEL_UPLOADER_CALLSTACK_COMPLETE:
        // Without fresh the report continues the text already shown, so a callstack can arrive in
        // pieces.
        if (fresh)
        {
            m_callstackText = "Status: Complete\n\n";
        }
        append(report);
        break;
    default:
        m_callstackText = "Status: Not Found\n\nThe server was unable to provide a callstack.";
        break;
    }
    SetDlgItemText(dialog, ZEL_UPLOADER_IDC_CALLSTACK, m_callstackText);
    return askAgain;
}

void ZelUploaderUIWin32::Finish()
{
    // With no interface thread the handle is 0 and JoinThread returns at once; otherwise the join
    // lasts until the user closes the dialog.
    zelUploaderSetFinished(true);
    EnableWindow(GetDlgItem(m_dialog.load(), ZEL_UPLOADER_IDC_DONE), true);
    JoinThread();
}

void ZelUploaderUIWin32::StartThreadIfNeeded()
{
    if (m_started.load())
    {
        return;
    }
    // A thread that showed a dialog earlier has ended (or is ending): collect it before starting anew.
    JoinThread();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Left over from an earlier thread, a true value would end the wait below before the new
        // dialog exists.
        m_threadEnded = false;
    }
    zel::Platform::ThreadParams params;
    params.stackSize = kThreadStackSize;
    params.name = kThreadName;
    // Set before the thread exists, because one that fails quickly clears it again and a later
    // store here would undo that.
    m_started.store(true);
    if (!zel::Platform::ThreadCreate(&m_thread, &params, &ThreadMain, this))
    {
        m_started.store(false);
        return;
    }
    m_threadCreated = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_threadEnded covers a dialog that could not be made, or was closed before this thread woke;
    // waiting for the handle alone would then never end.
    m_changed.wait(lock, [this] { return m_dialog.load() != 0 || m_threadEnded; });
}

void ZelUploaderUIWin32::JoinThread()
{
    // ThreadJoin stops the program when the record is not running, so this flag is what allows
    // repeated calls.
    if (m_threadCreated)
    {
        zel::Platform::ThreadJoin(&m_thread);
        m_threadCreated = false;
    }
}

void ZelUploaderUIWin32::ThreadMain(void* self)
{
    static_cast<ZelUploaderUIWin32*>(self)->RunProgressDialog();
}

void ZelUploaderUIWin32::RunProgressDialog()
{
    const Hwnd dialog =
        CreateDialogIndirect(zelUploaderProgressDialogTemplate(), 0, zelUploaderProgressDialogProc, 0);
    if (dialog == 0)
    {
        std::printf("Unable to create progress dialog.  Error %d\n", static_cast<int>(GetLastError()));
        std::fflush(stdout);
    }
    else
    {
        EnableWindow(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK), false);
        EnableWindow(GetDlgItem(dialog, ZEL_UPLOADER_IDC_CALLSTACK_LABEL), false);
        UpdateWindow(dialog);
        ShowWindow(dialog, SW_SHOWNORMAL);
        {
            // Storing under the mutex keeps the change from falling between the waiter's check and
            // its sleep, where the notification would be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dialog.store(dialog);
        }
        m_changed.notify_all();
        RunDialogLoop(dialog);
        if (IsWindow(dialog))
        {
            DestroyWindow(dialog);
        }
    }
    // Both are cleared before m_threadEnded wakes the waiter, which then finds no dialog and can
    // start a thread with the next report.
    m_dialog.store(0);
    m_started.store(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threadEnded = true;
    m_changed.notify_all();
}
