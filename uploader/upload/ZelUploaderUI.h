#pragma once

#include <cstdint>
#include <string>

enum zelUploaderCallstackState
{
    ZEL_UPLOADER_CALLSTACK_NOT_FOUND = 0,
    ZEL_UPLOADER_CALLSTACK_QUEUED = 1,
    ZEL_UPLOADER_CALLSTACK_COMPLETE = 2,
};

// What the user sees of a run: a console or dialogs.
class ZelUploaderUI
{
public:
    virtual ~ZelUploaderUI() = default;

    // False when the user cancelled.
    virtual bool Prompt(const char* applicationName) = 0;
    virtual void Connecting(const char* server) = 0;
    virtual void Uploading(const char* fileName) = 0;
    virtual void UploadComplete(const char* fileName) = 0;
    virtual void Progress(uint32_t done, uint32_t total) = 0;
    virtual void Success() = 0;
    virtual void Error(const char* text) = 0;
    // True asks the server for the status again.
    virtual bool CallstackStatus(int state, bool fresh, const char* text) = 0;
    // The end of the run.
    virtual void Finish() = 0;
};

// The repro steps that the prompt collected; empty when none.
std::string& zelUploaderReproSteps();
