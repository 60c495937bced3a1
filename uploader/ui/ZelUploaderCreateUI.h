#pragma once

#include "uploader/upload/ZelUploaderOptions.h"
#include "uploader/upload/ZelUploaderUI.h"

// The interface of a run: the console with "-x", or when no display can show the dialogs (a window
// system without a screen: nobody could answer the prompt or close the dialog), or when the progress
// dialog cannot be made; the dialogs otherwise. The caller deletes it.
ZelUploaderUI* zelUploaderCreateUI(const zelUploaderOptions& options);
