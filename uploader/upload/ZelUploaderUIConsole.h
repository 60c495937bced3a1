#pragma once

#include "uploader/upload/ZelUploaderUI.h"

#include <cstdint>

// The console interface: progress and results as lines on the standard output; it never prompts.
class ZelUploaderUIConsole : public ZelUploaderUI
{
public:
    bool Prompt(const char* applicationName) override;
    void Connecting(const char* server) override;
    void Uploading(const char* fileName) override;
    void UploadComplete(const char* fileName) override;
    void Progress(uint32_t done, uint32_t total) override;
    void Success() override;
    void Error(const char* text) override;
    bool CallstackStatus(int state, bool fresh, const char* text) override;
    void Finish() override;

private:
    int64_t m_lastTicks = 0; // counter value of the last progress report, 0 when none
    uint32_t m_lastDone = 0;
};
