/*
 * Drives the script objects as a page would: processor classes are registered, processors are
 * created for a fake view, and calls go through the manager by object and method name. The host,
 * the plug-in and the view write to one journal, so each check covers both what happened and in
 * which order. Creating a processor already binds properties in its view, which is why the journal
 * is cleared between setup and calls.
 */
#include "webui/ScriptObjectProcessors.h"

#include "webui/ExternalCommandManager.h"
#include "webui/ExternalCommandProcessorPatcher.h"
#include "webui/ScriptObjectTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <initializer_list>

namespace
{
using namespace ScriptObjectTest;

class ScriptObjectProcessorsTest : public ::testing::Test
{
protected:
    // The switches, the session id and the plug-in are set before the processors exist, because
    // creation already reads from the host: properties are bound then, and the diagnostics switch
    // decides whether CrashTest is there.
    void SetUp() override
    {
        host.switches["Settings:EnableDiagnostics"] = true;
        // With this switch on, createPlugin also reports the install directory; the failure test
        // turns it off and expects that line to be gone.
        host.switches["Settings:SetLoc"] = true;
        // All bits set, so that the session id shows up as -1 when it is bound as a signed number.
        host.sessionId = 0xFFFFFFFFFFFFFFFFull;
        host.plugin = &plugin;
        host.viewErrors["Main"] = "404";
        RegisterScriptObjectProcessors(manager, "external");
        for (const char* name : {"LauncherViewport", "TrackingManager", "UpdateManager", "external"})
        {
            manager.CreateProcessor(name, main);
        }
        manager.EnableCommandProcessing(true);
        // Drops the property lines that creating the processors has written for the main view.
        journal.clear();
    }

    // Returns only the lines of this one call. Processors and fakes keep their state between
    // calls.
    std::vector<std::string> Call(const char* object, const char* method,
                                  std::initializer_list<const char*> args)
    {
        journal.clear();
        ScriptArgumentList list;
        for (const char* arg : args)
        {
            list.Emplace(arg);
        }
        manager.OnCommand(&main, object, method, list);
        return journal;
    }

    std::vector<std::string> journal;
    FakeHost host{journal};
    FakePlugin plugin{journal};
    FakeView main{"Main", journal};
    ExternalCommandManager manager;
};

TEST_F(ScriptObjectProcessorsTest, EveryScriptMethodHasItsEffect)
{
    char buffer[4096];
    // createPlugin reports an absolute path, so "Game" is expected below the directory the test
    // runs in.
    std::string cwd = getcwd(buffer, sizeof(buffer));
    struct Row
    {
        const char* object;
        const char* method;
        std::initializer_list<const char*> args;
        // The whole journal of the call, in order; an empty list means the call must leave no
        // line.
        std::vector<std::string> effect;
    };
    // Object and method names match in any letter case. A missing number reads as 0, a missing
    // text as empty, and surplus arguments are ignored. Drag heights of 0 and -1 have no effect.
    // performPluginCommand sets its parameters before Run and opens the stream last; its third
    // argument appears in no line. An empty callback name still queries the plug-in but runs no
    // script. GETHARDWAREINFO binds four properties and then calls back with an empty text.
    const Row rows[] = {
        {"LauncherViewport", "ReadyToShow", {}, {"OnViewReady(Main)"}},
        {"LauncherViewport", "SetSize", {"800"}, {"SetViewportSize(800,0)"}},
        {"launcherviewport", "setsize", {"800", "600", "9"}, {"SetViewportSize(800,600)"}},
        {"LauncherViewport", "SetTitle", {"Quillon"}, {"SetViewportTitle(Quillon)"}},
        {"LauncherViewport", "AppCloseBySystem", {}, {"CloseViewport"}},
        {"LauncherViewport", "AppCloseByUser", {}, {"CloseViewport"}},
        {"LauncherViewport", "AppMinimizeByUser", {}, {"MinimizeViewport"}},
        {"LauncherViewport", "AppMaximizeByUser", {}, {"MaximizeViewport"}},
        {"LauncherViewport", "StartDrag", {}, {"StartViewportDrag"}},
        {"LauncherViewport", "StopDrag", {}, {"StopViewportDrag"}},
        {"LauncherViewport", "SetDragHeight", {"40"}, {"SetViewportDragMode(1,40)"}},
        {"LauncherViewport", "SetDragHeight", {"0"}, {}},
        {"LauncherViewport", "GetLastErrorCode", {}, {"Main.property LauncherViewport.LastErrorCode=404"}},
        {"LauncherViewport", "CrashTest", {}, {"ForceCrash"}},
        {"TrackingManager", "SetWebSessionId", {"ws-1"}, {"SetWebSessionId(ws-1)"}},
        {"TrackingManager", "LogWebEvent", {"x"}, {"event 21(x||)"}},
        {"TrackingManager", "LogWebEvent", {"a", "b", "c"}, {"event 21(a|b|c)"}},
        {"TrackingManager", "ClearCookies", {}, {"ClearCookies"}},
        {"TrackingManager", "ClearCache", {}, {"ClearCache"}},
        {"UpdateManager", "Anything", {"1"}, {}},
        {"external",
         "createPlugin",
         {"Game"},
         {"SetGameInstallDirectory(" + cwd + "/Game)", "plugin.Initialize"}},
        {"external", "destroyPlugin", {"Game"}, {}},
        {"external", "addPluginParam", {"Game", "lang", "en"}, {"plugin.SetParameter(lang,en)"}},
        {"external",
         "performPluginCommand",
         {"Game", "http://h/d.xml", "Other", "run"},
         {"plugin.SetParameter(folder,Game)", "plugin.SetParameter(command,run)",
          "plugin.SetParameter(src,http://h/d.xml)", "plugin.SetParameter(outputVersion,2)", "plugin.Run",
          "plugin.OpenStream(http://h/d.xml)"}},
        {"external", "sendJavascriptToPlugin", {"Game", "getVersion", ""}, {"plugin.Query(getVersion)"}},
        {"external",
         "sendJavascriptToPlugin",
         {"Game", "GETHARDWAREINFO", "cb"},
         {"plugin.Query(getOS)", "Main.property external.os=Linux", "plugin.Query(getRAM)",
          "Main.property external.ram=", "plugin.Query(getCPUInfo)", "Main.property external.cpu=",
          "plugin.Query(getVideoInfo)", "Main.property external.video=", "Main.script cb(\"\")"}},
        {"external",
         "sendJavascriptToPlugin",
         {"Game", "getParameters", "cb"},
         {"plugin.Query(getParameters)", "Main.script cb({\"a\":1})"}},
        {"external",
         "sendJavascriptToPlugin",
         {"Game", "quote", "cb"},
         {"plugin.Query(quote)", "Main.script cb(\"say \\\"hi\\\"\\\\\")"}},
        {"external",
         "sendJavascriptToPlugin",
         {"Game", "long", "cb"},
         {"plugin.Query(long)", "Main.script cb(\"" + std::string(4095, 'z') + "\")"}},
        {"external", "initComplete", {}, {}},
        {"external", "appMinimize", {}, {"MinimizeViewport"}},
        {"external", "appClose", {}, {"CloseViewport"}},
        {"external", "setDragHeight", {"-1"}, {}},
        {"external", "setDragHeight", {"12"}, {"SetViewportDragMode(1,12)"}},
    };
    // The answers cover the ways a result reaches the callback: the JSON object of getParameters
    // is passed as it is, other text becomes a quoted string with quotes and backslashes escaped.
    // The "<fill>" answer leaves no terminator, and the script must then get 4095 characters.
    plugin.answers = {
        {"getOS", "Linux"}, {"getParameters", "{\"a\":1}"}, {"quote", "say \"hi\"\\"}, {"long", "<fill>"}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.object) + "." + row.method);
        // The rows share one fixture and run in table order, so createPlugin comes before the
        // other plug-in calls.
        EXPECT_EQ(Call(row.object, row.method, row.args), row.effect);
    }
}

TEST_F(ScriptObjectProcessorsTest, PropertiesAreBoundInEveryViewThatRegistersTheObject)
{
    FakeView loading("Loading", journal);
    // The main view already has these objects. Creating them for a second view must bind the
    // properties there and leave the main view alone. A pluginVersion of 7 shows that the version
    // was asked for with allowFile set.
    manager.CreateProcessor("TrackingManager", loading);
    manager.CreateProcessor("external", loading);
    manager.CreateProcessor("LauncherViewport", loading);
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "Loading.property TrackingManager.LauncherShellVersion=5.2.5.22",
                           "Loading.property TrackingManager.LauncherBuildTime=Jan 10 2013 15:14:06",
                           "Loading.property TrackingManager.ClientGuid=user-id",
                           "Loading.property TrackingManager.UserFingerprint=user-id",
                           "Loading.property TrackingManager.SystemFingerprint=system-fp",
                           "Loading.property TrackingManager.ClientSessionId=-1",
                           "Loading.property external.version=5.2.5.22",
                           "Loading.property external.pluginVersion=7",
                           "Loading.property LauncherViewport.LastErrorMessage=",
                           "Loading.property LauncherViewport.LastErrorCode=",
                       }));
    // The error code is that of the calling view, which has none.
    journal.clear();
    ScriptArgumentList none;
    manager.OnCommand(&loading, "LauncherViewport", "GetLastErrorCode", none);
    EXPECT_EQ(journal, (std::vector<std::string>{"Loading.property LauncherViewport.LastErrorCode="}));
}

TEST_F(ScriptObjectProcessorsTest, WithoutThePluginOrWithItsFailuresOnlyLogsHappen)
{
    host.switches["Settings:SetLoc"] = false;
    plugin.initializeResult = false;
    plugin.openStreamResult = false;
    // A failed Initialize leaves just its own line: no script runs and no directory is set.
    EXPECT_EQ(Call("external", "createPlugin", {"Game"}), (std::vector<std::string>{"plugin.Initialize"}));
    host.plugin = nullptr;
    // Without a plug-in object, each of these methods must return before it touches the host or
    // the view.
    for (const char* method :
         {"createPlugin", "addPluginParam", "performPluginCommand", "sendJavascriptToPlugin"})
    {
        SCOPED_TRACE(method);
        EXPECT_TRUE(Call("external", method, {"Game", "a", "b", "c"}).empty());
    }
}

// Uses no fixture, because the object name and the diagnostics switch must differ from its setup
// before anything is created.
TEST(ScriptObjectProcessorsConfigTest, ObjectNameAndDiagnosticsComeFromTheConfiguration)
{
    std::vector<std::string> journal;
    FakeHost host(journal);
    host.patcherObjectName = "Patcher";
    ExternalCommandManager manager;
    RegisterScriptObjectProcessors(manager, "Patcher");
    FakeView main("Main", journal);
    ASSERT_NE(manager.CreateProcessor("Patcher", main), nullptr);
    // The patcher object answers only to the name it was registered under, so the usual "external"
    // is unknown here.
    EXPECT_EQ(manager.CreateProcessor("external", main), nullptr);
    BaseExternalCommandProcessor* viewport = manager.CreateProcessor("LauncherViewport", main);
    // An ASSERT, since the next lines use the pointer.
    ASSERT_NE(viewport, nullptr);
    // No switch is set in this host, so diagnostics read as off and CrashTest is absent, while the
    // ordinary methods remain.
    EXPECT_EQ(viewport->FindMethod("CrashTest"), nullptr);
    EXPECT_NE(viewport->FindMethod("GetLastErrorCode"), nullptr);
}

} // namespace
