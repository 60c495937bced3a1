/*
 * Picks the interface with the trial creation of the progress dialog last, because it makes a real
 * window and prints when it fails.
 */
#include "uploader/ui/ZelUploaderCreateUI.h"

#include "platform/ui/Backend.h"
#include "uploader/ui/ZelUploaderDialogs.h"
#include "uploader/ui/ZelUploaderUIWin32.h"
#include "uploader/upload/ZelUploaderUIConsole.h"

ZelUploaderUI* zelUploaderCreateUI(const zelUploaderOptions& options)
{
    if (options.noUI == 0 && Ui::ActiveBackend() != Ui::BackendKind::Headless &&
        zelUploaderCanCreateProgressDialog())
    {
        return new ZelUploaderUIWin32();
    }
    return new ZelUploaderUIConsole();
}
