#pragma once

#include "webui/BaseExternalCommandProcessor.h"

// The script object "LauncherViewport": the window's size, title, closing, minimising, maximising and
// dragging, and the last load error of the calling view. Every view gets it.
class ExternalCommandProcessorViewport : public BaseExternalCommandProcessor
{
public:
    static constexpr const char* kObjectName = "LauncherViewport";

    ExternalCommandProcessorViewport();

    // LastErrorMessage and LastErrorCode, both empty.
    void BindProperties(ExternalCommandInterface& view) override;

    void ReadyToShow();
    void SetSize(const int& width, const int& height);
    void SetTitle(const TarnUtil::StringFixed<32>& title);
    void AppCloseBySystem();
    void AppCloseByUser();
    void AppMinimizeByUser();
    void AppMaximizeByUser();
    void StartDrag();
    void StopDrag();
    void SetDragHeight(const int& height);
    void GetLastErrorCode();
    // Registered only with [Settings] EnableDiagnostics on.
    void CrashTest();
};
