/*
 * Turns page calls on the LauncherViewport object into window operations of the ScriptObjectHost.
 * Each registered method logs the call, fetches the host and forwards to it; without a host the
 * window operations do nothing further. Two methods also depend on the calling view, taken from
 * GetCurrentSource: ReadyToShow reports its name, and GetLastErrorCode writes its answer back into
 * one of its properties.
 */
#include "webui/ExternalCommandProcessorViewport.h"

#include "foundation/Log.h"
#include "webui/ScriptObjectHost.h"

using TarnUtil::LogInfo;

ExternalCommandProcessorViewport::ExternalCommandProcessorViewport()
    : BaseExternalCommandProcessor(kObjectName)
{
    using P = ExternalCommandProcessorViewport;
    RegisterMethod("ReadyToShow", &P::ReadyToShow);
    RegisterMethod("SetSize", &P::SetSize);
    RegisterMethod("SetTitle", &P::SetTitle);
    RegisterMethod("AppCloseBySystem", &P::AppCloseBySystem);
    RegisterMethod("AppCloseByUser", &P::AppCloseByUser);
    RegisterMethod("AppMinimizeByUser", &P::AppMinimizeByUser);
    RegisterMethod("AppMaximizeByUser", &P::AppMaximizeByUser);
    RegisterMethod("StartDrag", &P::StartDrag);
    RegisterMethod("StopDrag", &P::StopDrag);
    RegisterMethod("SetDragHeight", &P::SetDragHeight);
    RegisterMethod("GetLastErrorCode", &P::GetLastErrorCode);
    // The switch is read once, at construction. If the host does not exist yet, or the switch is
    // turned on later, CrashTest stays unknown to pages for the life of this object.
    ScriptObjectHost* host = ScriptObjectHost::Get();
    if (host && host->GetSwitch("Settings", "EnableDiagnostics"))
    {
        RegisterMethod("CrashTest", &P::CrashTest);
    }
}

void ExternalCommandProcessorViewport::BindProperties(ExternalCommandInterface& view)
{
    // Both properties start out empty, so a page can read them before any error has been asked
    // for.
    view.SetExternalObjectProperty(GetObjectName(), "LastErrorMessage", "");
    view.SetExternalObjectProperty(GetObjectName(), "LastErrorCode", "");
}

void ExternalCommandProcessorViewport::ReadyToShow()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=ReadyToShow.");
    ScriptObjectHost* host = ScriptObjectHost::Get();
    if (host)
    {
        // Without a calling view the host still gets the notice, with an empty name.
        host->OnViewReady(GetCurrentSource() ? GetCurrentSource()->GetViewName() : "");
    }
}

// Both numbers are forwarded as the page gave them; of the methods here only SetDragHeight filters
// its argument.
void ExternalCommandProcessorViewport::SetSize(const int& width, const int& height)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=SetSize, width=%d, height=%d.", width,
            height);
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->SetViewportSize(width, height);
    }
}

void ExternalCommandProcessorViewport::SetTitle(const TarnUtil::StringFixed<32>& title)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=SetTitle, title=%s.", title.GetData());
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->SetViewportTitle(title.GetData());
    }
}

void ExternalCommandProcessorViewport::AppCloseBySystem()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=AppCloseBySystem.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->CloseViewport();
    }
}

// Has the same effect as AppCloseBySystem; only the log line tells the two apart.
void ExternalCommandProcessorViewport::AppCloseByUser()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=AppCloseByUser.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->CloseViewport();
    }
}

void ExternalCommandProcessorViewport::AppMinimizeByUser()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=AppMinimizeByUser.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->MinimizeViewport();
    }
}

void ExternalCommandProcessorViewport::AppMaximizeByUser()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=AppMaximizeByUser.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->MaximizeViewport();
    }
}

// No drag state is kept here, so a repeated StartDrag, or a StopDrag without a start, is forwarded
// like any other call.
void ExternalCommandProcessorViewport::StartDrag()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=StartDrag.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->StartViewportDrag();
    }
}

void ExternalCommandProcessorViewport::StopDrag()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=StopDrag.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->StopViewportDrag();
    }
}

void ExternalCommandProcessorViewport::SetDragHeight(const int& height)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=SetDragHeight, height=%d.", height);
    ScriptObjectHost* host = ScriptObjectHost::Get();
    // A height of 40 becomes SetViewportDragMode(1, 40). Zero or a negative height is logged and
    // dropped, which leaves the earlier drag mode in force, so a page cannot switch dragging off
    // this way.
    if (host && height > 0)
    {
        host->SetViewportDragMode(1, height);
    }
}

// Returns nothing to the script: the result is stored in the calling view's LastErrorCode
// property, which the page reads afterwards. Without a calling view there is nowhere to put it, so
// the method ends early.
void ExternalCommandProcessorViewport::GetLastErrorCode()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=GetLastErrorCode.");
    ExternalCommandInterface* view = GetCurrentSource();
    if (!view)
    {
        return;
    }
    ScriptObjectHost* host = ScriptObjectHost::Get();
    // Despite the property's name the value is the host's error text for this view. Without a host
    // it is empty and overwrites whatever the property held.
    std::string code = host ? host->GetViewErrorText(view->GetViewName()) : std::string();
    view->SetExternalObjectProperty(GetObjectName(), "LastErrorCode", code.c_str());
}

void ExternalCommandProcessorViewport::CrashTest()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorViewport - method=CrashTest.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->ForceCrash();
    }
}
