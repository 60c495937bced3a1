#pragma once

// The Ui window system: window classes and windows with window procedures, a message queue per thread,
// regions, capture, key state, drawing of 32-bit pixels, cursors, icons, dialogs, message boxes and a
// progress dialog, over an X display or in memory.

#include "platform/ui/Backend.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/Drawing.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/Image.h"
#include "platform/ui/Input.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/Messages.h"
#include "platform/ui/Region.h"
#include "platform/ui/ShellProgressDialog.h"
#include "platform/ui/Types.h"
#include "platform/ui/Window.h"
