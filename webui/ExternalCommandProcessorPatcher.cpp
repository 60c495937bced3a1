/*
 * Lets page script drive the patcher plug-in and the launcher's viewport. Calls arrive at the
 * methods registered in the constructor, are logged, and go on to whatever ScriptObjectHost::Get()
 * supplies at that moment; without the host or plug-in they need, they do nothing more. Answers
 * return to the calling view as properties of the script object or as script text that calls a
 * function named by the page.
 */
#include "webui/ExternalCommandProcessorPatcher.h"

#include "foundation/Log.h"
#include "foundation/System.h"
#include "launcher/interfaces/PatcherPlugin.h"
#include "webui/ScriptObjectHost.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

using TarnUtil::LogError;
using TarnUtil::LogInfo;

namespace
{
// Falls back to "external" when there is no host or its name is empty. The constructor reads this
// once, so the host has to know the name before the processor is created.
std::string PatcherObjectName()
{
    ScriptObjectHost* host = ScriptObjectHost::Get();
    std::string name = host ? host->GetPatcherJavascriptObjectName() : std::string();
    return name.empty() ? std::string("external") : name;
}

// Null without a host or when the host has no plug-in, so callers check the result before each
// use.
PatcherBrowser* Plugin()
{
    ScriptObjectHost* host = ScriptObjectHost::Get();
    return host ? host->GetPatcherBrowser() : nullptr;
}

// Empty when getcwd fails, which includes a path that does not fit in 4096 bytes with its
// terminator.
std::string CurrentDirectory()
{
    std::vector<char> buffer(4096);
    if (!::getcwd(buffer.data(), buffer.size()))
    {
        return std::string();
    }
    return buffer.data();
}
} // namespace

ExternalCommandProcessorPatcher::ExternalCommandProcessorPatcher()
    : BaseExternalCommandProcessor(PatcherObjectName().c_str())
{
    using P = ExternalCommandProcessorPatcher;
    RegisterMethod("createPlugin", &P::CreatePlugin);
    RegisterMethod("destroyPlugin", &P::DestroyPlugin);
    RegisterMethod("addPluginParam", &P::AddPluginParam);
    RegisterMethod("performPluginCommand", &P::PerformPluginCommand);
    RegisterMethod("sendJavascriptToPlugin", &P::SendJavascriptToPlugin);
    RegisterMethod("initComplete", &P::InitComplete);
    RegisterMethod("appMinimize", &P::AppMinimize);
    RegisterMethod("appClose", &P::AppClose);
    RegisterMethod("setDragHeight", &P::SetDragHeight);
}

// The values are copied to the page once, when the view registers the object. A later version
// change reaches the page only if CreateProcessor runs again for that view.
void ExternalCommandProcessorPatcher::BindProperties(ExternalCommandInterface& view)
{
    ScriptObjectHost* host = ScriptObjectHost::Get();
    if (!host)
    {
        return;
    }
    view.SetExternalObjectProperty(GetObjectName(), "version", host->GetLauncherVersion().c_str());
    view.SetExternalObjectProperty(GetObjectName(), "pluginVersion", host->GetPatcherVersion(true).c_str());
}

void ExternalCommandProcessorPatcher::CreatePlugin(const TarnUtil::StringFixed<32>& gameFolder)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorPatcher - method=CreatePlugin, gameFolder=%s.",
            gameFolder.GetData());
    PatcherBrowser* plugin = Plugin();
    if (!plugin)
    {
        return;
    }
    // Not null here, because Plugin() has just obtained the plug-in through the same host.
    ScriptObjectHost* host = ScriptObjectHost::Get();
    // With the switch on, the folder is taken relative to the working directory: /opt/game and
    // "live" give /opt/game/live. This is set before Initialize runs.
    if (host->GetSwitch("Settings", "SetLoc"))
    {
        std::string path = CurrentDirectory() + "/" + gameFolder.GetData();
        host->SetGameInstallDirectory(path.c_str());
    }
    // A failure is only logged; the page gets no answer.
    if (!plugin->Initialize())
    {
        LogError(kLogChannel, "CreatePlugin - Failed to create the plugin.");
    }
}

void ExternalCommandProcessorPatcher::DestroyPlugin(const TarnUtil::StringFixed<32>& gameFolder)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorPatcher - method=DestroyPlugin, gameFolder=%s.",
            gameFolder.GetData());
}

void ExternalCommandProcessorPatcher::AddPluginParam(const TarnUtil::StringFixed<32>& gameFolder,
                                                     const TarnUtil::StringFixed<32>& name,
                                                     const TarnUtil::StringFixed<32>& value)
{
    LogInfo(kLogChannel,
            "ExternalCommandProcessorPatcher - method=AddPluginParam, gameFolder=%s, name=%s, value=%s.",
            gameFolder.GetData(), name.GetData(), value.GetData());
    // The folder appears only in the log; the plug-in gets just the name and value.
    if (PatcherBrowser* plugin = Plugin())
    {
        plugin->SetParameter(name.GetData(), value.GetData());
    }
}

void ExternalCommandProcessorPatcher::PerformPluginCommand(const TarnUtil::StringFixed<32>& gameFolder,
                                                           const TarnUtil::StringFixed<32>& digestURL,
                                                           const TarnUtil::StringFixed<32>& folderName,
                                                           const TarnUtil::StringFixed<32>& command)
{
    LogInfo(kLogChannel,
            "ExternalCommandProcessorPatcher - method=PerformPluginCommand, gameFolder=%s, digestURL=%s, "
            "folderName=%s, command=%s.",
            gameFolder.GetData(), digestURL.GetData(), folderName.GetData(), command.GetData());
    PatcherBrowser* plugin = Plugin();
    if (!plugin)
    {
        return;
    }
    // All parameters are set before Run, and the stream is opened after it with the same URL that
    // was passed as "src".
    plugin->SetParameter("folder", gameFolder.GetData());
    plugin->SetParameter("command", command.GetData());
    plugin->SetParameter("src", digestURL.GetData());
    plugin->SetParameter("outputVersion", "2");
    plugin->Run();
    if (!plugin->OpenStream(digestURL.GetData()))
    {
        LogError(nullptr, "Failed to get stream from plugin.");
    }
}

void ExternalCommandProcessorPatcher::SendJavascriptToPlugin(const TarnUtil::StringFixed<32>& gameFolder,
                                                             const TarnUtil::StringFixed<32>& command,
                                                             const TarnUtil::StringFixed<32>& callback)
{
    LogInfo(kLogChannel,
            "ExternalCommandProcessorPatcher - method=SendJavascriptToPlugin, gameFolder=%s, command=%s, "
            "callback=%s.",
            gameFolder.GetData(), command.GetData(), callback.GetData());
    PatcherBrowser* plugin = Plugin();
    // Answers go to the view that made the call, so a call without a view ends before the plug-in
    // is asked.
    ExternalCommandInterface* view = GetCurrentSource();
    if (!plugin || !view)
    {
        return;
    }
    std::vector<char> buffer(kAnswerBufferBytes, '\0');
    // The answer is read as text only up to the buffer's end, whatever the plug-in wrote.
    auto query = [&](const char* request)
    {
        plugin->Query(request, buffer.data(), kAnswerBufferBytes);
        buffer[kAnswerBufferBytes - 1] = '\0';
    };
    // getHardwareInfo, in any case, is not sent to the plug-in as such: it is split into four
    // queries whose answers become properties of the script object. Any other command is passed on
    // unchanged.
    if (TarnUtil::CompareNoCase(command.GetData(), "getHardwareInfo") != 0)
    {
        query(command.GetData());
    }
    else
    {
        const std::pair<const char*, const char*> parts[] = {
            {"getOS", "os"}, {"getRAM", "ram"}, {"getCPUInfo", "cpu"}, {"getVideoInfo", "video"}};
        for (const auto& part : parts)
        {
            // The queries share one buffer, so each answer is handed to the view before the next
            // query overwrites it.
            query(part.first);
            view->SetExternalObjectProperty(GetObjectName(), part.second, buffer.data());
        }
        // Without this the callback would receive the video answer; now it gets an empty string
        // and the page reads the properties.
        buffer[0] = '\0';
    }
    // Without a callback the command has still run, but its text is dropped. The hardware
    // properties are set before the callback script runs, so it can read them.
    if (!callback.IsEmpty())
    {
        view->ExecuteScript(BuildCallbackScript(callback.GetData(), buffer.data()).c_str());
    }
}

void ExternalCommandProcessorPatcher::InitComplete()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorPatcher - method=InitComplete.");
}

void ExternalCommandProcessorPatcher::AppMinimize()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorPatcher - method=Minimize.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->MinimizeViewport();
    }
}

void ExternalCommandProcessorPatcher::AppClose()
{
    LogInfo(kLogChannel, "ExternalCommandProcessorPatcher - method=Close.");
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->CloseViewport();
    }
}

void ExternalCommandProcessorPatcher::SetDragHeight(const int& height)
{
    LogInfo(kLogChannel, "ExternalCommandProcessorPatcher - method=SetDragHeight, height=%d.", height);
    ScriptObjectHost* host = ScriptObjectHost::Get();
    // Zero and negative heights leave the drag mode as it is. That includes text without digits,
    // which converts to 0.
    if (host && height > 0)
    {
        host->SetViewportDragMode(1, height);
    }
}

// Builds the text of a call with one argument: "done" and the answer ok give done("ok"), and an
// empty or null answer gives done(""). An answer that starts with a brace is passed unquoted as an
// object literal, so {"a":1} gives done({"a":1}).
std::string ExternalCommandProcessorPatcher::BuildCallbackScript(const char* callback, const char* answer)
{
    std::string script = callback ? callback : "";
    const std::string text = answer ? answer : "";
    // Only the first character decides, so a blank before the brace makes the answer a quoted
    // string.
    if (!text.empty() && text[0] == '{')
    {
        return script + "(" + text + ")";
    }
    script += "(\"";
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Plain char may be signed. Bytes from 0x80 up would then be negative, pass the test for
        // control characters below and never equal 0xe2.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c)
        {
        case '\\':
            script += "\\\\";
            break;
        case '"':
            script += "\\\"";
            break;
        case '\n':
            script += "\\n";
            break;
        case '\r':
            script += "\\r";
            break;
        case '\t':
            script += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
            {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                // The bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029 in UTF-8. JavaScript
                // treats them as line ends, and older engines reject them inside a string literal.
                // The length test comes first so that a sequence cut off at the end of the text is
                // not read past it.
                script += escape;
            }
            else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xa9))
            {
                script += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                // Together with the loop's own step this skips all three bytes.
                i += 2;
            }
            else
            {
                // Other UTF-8 sequences pass through byte by byte, unchanged.
                script += static_cast<char>(c);
            }
        }
    }
    return script + "\")";
}
