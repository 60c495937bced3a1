#pragma once

// One run of the uploader: check and lock the session folder, prompt, connect, send the user files, the
// repro steps and the first dump, request a callstack, and delete the folder once the dump was sent.

#include "uploader/upload/ZelUploaderOptions.h"
#include "uploader/upload/ZelUploaderTransport.h"
#include "uploader/upload/ZelUploaderUI.h"

#include <cstddef>

// Makes the interface and the transport of a run; the run deletes what it gets.
class ZelUploaderFactory
{
public:
    virtual ~ZelUploaderFactory() = default;

    // The size of the memory block that the program hands to every run for its transport.
    virtual size_t MemorySize() const { return 0; }

    // The transport the options ask for, over the caller's memory block where it needs one; null when it
    // cannot be made.
    virtual ZelUploaderTransport* CreateTransport(const zelUploaderOptions& options, void* memory,
                                                  size_t size) = 0;
    // The user interface; null when none can be made.
    virtual ZelUploaderUI* CreateUI(const zelUploaderOptions& options) = 0;
};

// The whole run. Every outcome is reported on the interface or the standard streams.
void zelUploaderRun(const zelUploaderOptions& options, void* memory, size_t size,
                    ZelUploaderFactory& factory);

// True when folder is a session folder directly inside one of the uploader's root folders (temporary,
// local data or current directory): a real directory, not a link, named "*.session".
bool zelUploaderIsSessionFolder(const char* folder);

// Sends the folder's files over a connected transport (the sending part of a run); true when the dump was
// sent, or there was none left to send, and the folder was dealt with.
bool zelUploaderUploadAll(const zelUploaderOptions& options, const char* folder,
                          ZelUploaderTransport& transport, ZelUploaderUI& ui);

// When the crash handler's cookie is left in the temporary root, deletes it and tells the server that the
// user's crash callback never returned.
bool zelUploaderCheckCallbackCookie(ZelUploaderTransport& transport);
