#pragma once

// The dialog interface of a run: the prompt, modal on the run's thread, and the progress dialog on an
// interface thread of its own ("zel_crashreport_uploader_ui"), started by the first connection or upload
// report. The run's thread sets the dialog's texts and states through the window system, which hands
// them to the dialog's thread.

#include "platform/ui/Types.h"
#include "uploader/platform/Thread.h"
#include "uploader/upload/ZelUploaderUI.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

// Longest text of one callstack report, and of the whole callstack box.
constexpr size_t kZelUploaderMaxCallstackReport = 16 * 1024;
constexpr size_t kZelUploaderMaxCallstackText = 64 * 1024;

class ZelUploaderUIWin32 : public ZelUploaderUI
{
public:
    ZelUploaderUIWin32();
    // Closes a dialog still shown and waits for the interface thread.
    ~ZelUploaderUIWin32() override;

    ZelUploaderUIWin32(const ZelUploaderUIWin32&) = delete;
    ZelUploaderUIWin32& operator=(const ZelUploaderUIWin32&) = delete;

    bool Prompt(const char* applicationName) override;
    void Connecting(const char* server) override;
    void Uploading(const char* fileName) override;
    void UploadComplete(const char* fileName) override;
    void Progress(uint32_t done, uint32_t total) override;
    void Success() override;
    void Error(const char* text) override;
    bool CallstackStatus(int state, bool fresh, const char* text) override;
    // Lets the user close the dialog and waits until the user has, when the interface thread was started.
    void Finish() override;

    // The progress dialog while the interface thread shows it; 0 otherwise.
    Ui::Hwnd Window() const { return m_dialog.load(); }

private:
    void StartThreadIfNeeded();
    void JoinThread();
    static void ThreadMain(void* self);
    void RunProgressDialog();

    std::atomic<Ui::Hwnd> m_dialog{0};
    std::atomic<bool> m_started{false}; // cleared by the interface thread when it ends
    zel::Platform::ThreadRecord m_thread;
    bool m_threadCreated = false; // the record still needs a join; the run's thread only

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_threadEnded = false; // guarded by m_mutex

    // The run's thread only.
    uint32_t m_lastTotal = 0;
    std::optional<std::string> m_lastQueued;
    std::string m_callstackText;
};
