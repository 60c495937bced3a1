#pragma once

// The launcher's views, script bridge and browser engine library, each behind the seam through which the
// application object drives it.

#include "foundation/DynamicLibrary.h"
#include "launcher/identity/ProcessSyncEvent.h"
#include "launcher/interfaces/ClientComponents.h"
#include "platform/webengine/WebEngine.h"
#include "webui/ExternalCommandManager.h"
#include "webui/KestrixView.h"
#include "webui/PatcherBrowserProcessor.h"
#include "webui/ScriptObjectHost.h"

#include <functional>
#include <memory>
#include <string>

class KestrixClient;

// Answers a rate tracker's figures through the client's seam.
class RateTrackerView : public RateTrackerInterface
{
public:
    explicit RateTrackerView(TarnGems::IRateTracker& tracker) : m_tracker(tracker) {}
    int64_t GetCountRate(int periodMs) const override { return m_tracker.GetCountRate(periodMs); }
    int64_t GetValueRate(int periodMs) const override { return m_tracker.GetValueRate(periodMs); }
    int64_t GetAverage() const override { return m_tracker.GetAverage(); }

private:
    TarnGems::IRateTracker& m_tracker;
};

// One view; its reports go to the client with this seam as the view.
class KestrixViewComponent : public KestrixViewInterface, public KestrixViewHandler
{
public:
    explicit KestrixViewComponent(KestrixClient& client);
    ~KestrixViewComponent() override;
    bool Create(const ViewSetup& setup, WebEngine::WebCore* webCore,
                const GraphicsDriver::ViewHandleRetrieverInterface* retriever);

    const char* GetName() const override { return m_view.GetName(); }
    void GiveTime() override { m_view.GiveTime(); }
    bool IsRenderingEnabled() const override { return m_view.IsRenderingEnabled(); }
    void Render(bool force) override { m_view.Render(force); }
    void CallExternalObjectMethod(const char* objectName, const char* methodName,
                                  const std::vector<std::string>& args) override;
    const RateTrackerInterface* GetRenderRateTracker() const override { return &m_renderRate; }
    void Destroy() override;
    void LoadUrl(const char* url) override { m_view.LoadUrl(url); }
    std::string GetUrl() const override { return m_view.GetCurrentUrl(); }
    bool IsLoadReported() const override { return m_view.IsLoadReported(); }
    std::string GetErrorStatusText() const override { return m_view.GetErrorStatusText(); }
    bool HasDocument() const override { return m_view.HasDocument(); }
    void EnableRendering(bool enable) override { m_view.EnableRendering(enable); }
    void SetFocus(bool focus) override { m_view.SetFocus(focus); }
    void Resize(int width, int height) override { m_view.Resize(width, height); }
    void InjectKeyboardEvent(const WebEngine::WebKeyboardEvent& event) override
    {
        m_view.InjectKeyboardEvent(event);
    }
    void InjectMouseMove(int x, int y) override;
    void InjectMouseButton(int button, bool down) override;
    void InjectMouseWheel(int vertical, int horizontal) override;
    void ExecuteScript(const char* text) override { m_view.ExecuteScript(text); }
    void SetExternalObjectProperty(const char* objectName, const char* propertyName,
                                   const char* value) override
    {
        m_view.SetExternalObjectProperty(objectName, propertyName, value);
    }
    void SetLocalSiteDirectory(const char* folder) override { m_view.SetLocalSiteDirectory(folder); }

    // KestrixViewHandler
    void OnLoadViewSite(KestrixView* view, const char* url, int result) override;
    void OnViewTitleChanged(KestrixView* view, const char* title) override;
    void OnViewResizeComplete(KestrixView* view, int width, int height) override;
    void OnViewCrash(KestrixView* view, const char* lastNavigationUrl) override;

    KestrixView& GetView() { return m_view; }

private:
    KestrixClient& m_client;
    KestrixView m_view;
    RateTrackerView m_renderRate;
    std::unique_ptr<GraphicsDriver::ViewHandleRetriever> m_retriever;
};

class WebCoreComponent : public WebCoreInterface
{
public:
    explicit WebCoreComponent(WebEngine::WebCore* core) : m_core(core) {}
    ~WebCoreComponent() override { delete m_core; }
    WebCoreComponent(const WebCoreComponent&) = delete;
    WebCoreComponent& operator=(const WebCoreComponent&) = delete;
    void Update() override { m_core->update(); }
    bool Wait(int minMs, int maxMs) override
    {
        m_core->wait(minMs, maxMs);
        return true;
    }
    void SetBaseDirectory(const char* path) override { m_core->setBaseDirectory(path); }
    void SetCustomResponsePage(int statusCode, const char* filePath) override
    {
        m_core->setCustomResponsePage(statusCode, filePath);
    }
    void ClearCookies() override { m_core->clearCookies(); }
    void ClearCache() override { m_core->clearCache(); }
    WebEngine::WebCore* GetWebCore() override { return m_core; }

private:
    WebEngine::WebCore* m_core;
};

// The engine library, loaded for the rest of the run: it is not unloaded even when this object goes, so
// that nothing the engine left behind (thread-local data, threads ending) can point into unmapped code.
class WebEngineLibrary : public WebEngineLibraryInterface
{
public:
    WebEngineLibrary();
    ~WebEngineLibrary() override;
    WebEngineLibrary(const WebEngineLibrary&) = delete;
    WebEngineLibrary& operator=(const WebEngineLibrary&) = delete;

    // False, with the loader's error text, when the library or its factory cannot be found.
    bool Load(const std::string& path, std::string& error);
    std::unique_ptr<WebCoreInterface> CreateWebCore(const WebEngine::WebCoreConfig& config) override;

private:
    TarnUtil::DynamicLibrary* m_library;
    WebEngine::CreateWebCoreFunction m_create = nullptr;
};

// The script bridge; calls of page script reach the client (telemetry) before they are processed.
class CommandManagerComponent : public CommandManagerInterface, public ExternalCommandCalllbackHandler
{
public:
    using Registration = std::function<void(ExternalCommandManager&, const char* patcherObjectName)>;

    // registerProcessors registers the processor classes in the manager.
    explicit CommandManagerComponent(Registration registerProcessors);
    ~CommandManagerComponent() override;
    void EnableCommandProcessing(bool enable) override { m_manager.EnableCommandProcessing(enable); }
    void RegisterProcessors(const char* patcherObjectName) override;
    void SetCallbackHandler(KestrixClient* client) override;
    void CreateProcessor(const char* objectName, KestrixViewInterface& view) override;
    void OnCommand(ExternalCommandInterface* source, const char* objectName, const char* methodName,
                   const ScriptArgumentList& args) override;

    ExternalCommandManager& GetManager() { return m_manager; }

private:
    Registration m_registerProcessors;
    ExternalCommandManager m_manager;
    KestrixClient* m_client = nullptr;
    std::unique_ptr<ScriptObjectHost> m_host;
};

// The named event a started game sets when it is ready, for the working folder.
class GameReadyEventComponent : public GameReadyEventInterface
{
public:
    bool Create();
    bool IsSet() const override { return m_event.IsSet(); }

private:
    ProcessSyncEvent m_event;
};

// Hands the plug-in's script text to the patcher browser processor.
class PatcherBrowserProcessorComponent : public PatcherBrowserProcessorInterface
{
public:
    void ProcessCommand(const char* script) override { m_processor.ProcessCommand(script); }

private:
    PatcherBrowserProcessor m_processor;
};

std::unique_ptr<GameReadyEventInterface> CreateGameReadyEventComponent();

// Registers the launcher's script-object processor classes: the patcher object under patcherObjectName,
// "LauncherViewport", "TrackingManager" and "UpdateManager".
void RegisterLauncherProcessors(ExternalCommandManager& manager, const char* patcherObjectName);

// The factory's operations for these components.
bool SetWebEngineSearchFolder(const std::string& folder);
std::unique_ptr<WebEngineLibraryInterface> LoadWebEngineLibrary(const std::string& path, std::string& error);
std::unique_ptr<KestrixViewInterface> CreateKestrixView(KestrixClient& client, const ViewSetup& setup,
                                                        WebCoreInterface& core,
                                                        KestrixEngineInterface& window);
