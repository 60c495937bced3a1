/*
 * Keeps the uploader's fixed event names and its two process-wide values, which other code reaches
 * through functions.
 */
#include "uploader/upload/ZelUploaderOptions.h"
#include "uploader/upload/ZelUploaderTransport.h"
#include "uploader/upload/ZelUploaderUI.h"

namespace
{

const char* const kEventTypeNames[] = {
    "Init",          "Log",   "Trace",  "Warning", "AssertWarning", "Error",       "AssertError",
    "CriticalError", "Crash", "Screen", "Dump",    "Label",         "DBGPMessage", "DCMPMessage",
    "TTY0",          "TTY1",  "TTY2",   "TTY3",    "TTY4",          "TTY5",        "TTY6",
    "TTY7",          "TTY8",  "TTY9",   "TTY10",   "TTY11",         "TTY12",       "TTY13",
    "TTY14",         "TTY15", "TTY128", "NTTY",    "Execute",
};

} // namespace

// Table order is the numbering: 14 gives "TTY0", 32 gives "Execute", 33 and negative numbers give
// null.
const char* zelUploaderEventTypeName(int eventType)
{
    if (eventType < 0 || eventType >= static_cast<int>(sizeof(kEventTypeNames) / sizeof(kEventTypeNames[0])))
    {
        return nullptr;
    }
    return kEventTypeNames[eventType];
}

// Built on first call and shared by reference, so a change made through it is seen by later
// callers.
zelUploaderProcessState& zelUploaderGetProcessState()
{
    static zelUploaderProcessState state;
    return state;
}

std::string& zelUploaderReproSteps()
{
    static std::string text;
    return text;
}
