#pragma once

#include "uploader/upload/ZelUploaderOptions.h"

class ZelUploaderUI;

// Event types of the Kivra service; both transports use them.
enum zelUploaderEventType
{
    ZEL_EVENT_INIT = 0,
    ZEL_EVENT_LOG = 1,
    ZEL_EVENT_TRACE = 2,
    ZEL_EVENT_WARNING = 3,
    ZEL_EVENT_ASSERT_WARNING = 4,
    ZEL_EVENT_ERROR = 5,
    ZEL_EVENT_ASSERT_ERROR = 6,
    ZEL_EVENT_CRITICAL_ERROR = 7,
    ZEL_EVENT_CRASH = 8,
    ZEL_EVENT_SCREEN = 9,
    ZEL_EVENT_DUMP = 10,
    ZEL_EVENT_LABEL = 11,
    ZEL_EVENT_DBGP_MESSAGE = 12,
    ZEL_EVENT_DCMP_MESSAGE = 13,
    ZEL_EVENT_TTY0 = 14, // 14 to 29: TTY0 to TTY15
    ZEL_EVENT_TTY128 = 30,
    ZEL_EVENT_NTTY = 31,
    ZEL_EVENT_EXECUTE = 32,
    ZEL_EVENT_CALLSTACK_REQUEST = 33, // binary-XML protocol only; has no name
};

// The name of an event type ("Log", "Crash", ...); null for one without a name.
const char* zelUploaderEventTypeName(int eventType);

// How a run reaches the crash-collection service.
class ZelUploaderTransport
{
public:
    virtual ~ZelUploaderTransport() = default;

    virtual void SetUI(ZelUploaderUI* ui) = 0;
    virtual bool Connect(const zelUploaderOptions& options, int timeoutMs) = 0;
    virtual bool UploadFile(int eventType, const char* path) = 0;
    virtual bool SendMessage(int eventType, const char* text) = 0;
    virtual void RequestCallstack() = 0;
    // Lets queued data drain for up to this long.
    virtual void Wait(int milliseconds) = 0;
    virtual void Disconnect() = 0;
};
