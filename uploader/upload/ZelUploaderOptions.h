#pragma once

// What one run of the uploader is told to do: filled from its command line and the session folder's
// ".conf" file.

#include <cstddef>

enum zelUploaderTransportKind
{
    ZEL_UPLOADER_TRANSPORT_BINXML = 0,
    ZEL_UPLOADER_TRANSPORT_HTTPS = 1,
    // Asked for as "https without certificate checks"; certificates are verified all the same.
    ZEL_UPLOADER_TRANSPORT_HTTPS_NO_CERTS = 2,
};

enum zelUploaderPromptMode
{
    ZEL_UPLOADER_PROMPT_NONE = 0,
    ZEL_UPLOADER_PROMPT = 1,
    ZEL_UPLOADER_PROMPT_NO_CANCEL = 2,
};

// Texts point into the argument list or into the ".conf" values; null when unset.
struct zelUploaderOptions
{
    const char* applicationName = nullptr;
    const char* productVersion = nullptr;
    const char* host = nullptr;
    const char* sessionPath = nullptr;
    const char* sessionName = nullptr;
    unsigned char noUI = 0;
    unsigned char callstack = 0;
    int transport = ZEL_UPLOADER_TRANSPORT_BINXML;
};

// The values read from ".conf", each cut to its field.
struct zelUploaderConfValues
{
    char applicationName[64] = {};
    char sessionName[256] = {};
    char version[64] = {};
};

// Process-wide values beside the options.
struct zelUploaderProcessState
{
    bool pastCrash = false;
    int promptMode = ZEL_UPLOADER_PROMPT_NONE;
    int returnIndex = 0; // index of the program to start again in the argument list, 0 when none
};

zelUploaderProcessState& zelUploaderGetProcessState();
