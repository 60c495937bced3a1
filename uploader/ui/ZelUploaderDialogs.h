#pragma once

// The uploader's two dialogs: the prompt that tells the user about the crash and asks for repro steps, and
// the progress dialog of the upload. Both are laid out in dialog units.

#include "platform/ui/Dialog.h"
#include "platform/ui/Types.h"

#include <cstdint>

// Control identifiers.
constexpr int ZEL_UPLOADER_IDC_STATIC = -1;            // the prompt's explanation; the progress status line
constexpr int ZEL_UPLOADER_IDC_REPRO_STEPS = 1001;     // prompt: the repro-steps box
constexpr int ZEL_UPLOADER_IDC_REPRO_LABEL = 1002;     // prompt: the line above it
constexpr int ZEL_UPLOADER_IDC_DONE = 1;               // progress: the Done button
constexpr int ZEL_UPLOADER_IDC_PROGRESS = 1004;        // progress: the bar
constexpr int ZEL_UPLOADER_IDC_FILE = 1005;            // progress: the connection and file line
constexpr int ZEL_UPLOADER_IDC_CALLSTACK_LABEL = 1006; // progress: "Callstack Information"
constexpr int ZEL_UPLOADER_IDC_CALLSTACK = 1007;       // progress: the callstack status box

Ui::DialogTemplate zelUploaderPromptDialogTemplate();
Ui::DialogTemplate zelUploaderProgressDialogTemplate();

// Process-wide: the progress dialog may now be closed by the user. Set by the run's thread, read by the
// dialog procedure on the dialog's thread.
void zelUploaderSetFinished(bool finished);
bool zelUploaderIsFinished();

// The progress dialog's procedure: a close request or the Done button destroys the dialog only once the
// run has finished; the request is consumed either way.
std::intptr_t zelUploaderProgressDialogProc(Ui::Hwnd hwnd, std::uint32_t message, Ui::WParam wParam,
                                            Ui::LParam lParam);

// Creates the progress dialog and destroys it again. When it cannot be created, prints
// "Unable to create progress dialog.  Error %d\n" with the window system's error code on the standard
// output and returns false.
bool zelUploaderCanCreateProgressDialog();
