/*
 * Puts the browser engine, its views and the script bridge behind the interfaces the client uses.
 * LoadWebEngineLibrary loads the engine and finds its factory function, CreateWebCore makes the
 * core from it, and CreateKestrixView needs that core and a window to make a view. View events and
 * script calls travel back to the client through handlers, which are detached before their targets
 * go. Script objects reach the client by another path, a process-wide host that
 * CommandManagerComponent installs and removes.
 */
#include "launcher/components/WebComponents.h"

#include "launcher/components/ClientScriptObjectHost.h"

#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/System.h"
#include "launcher/client/KestrixClient.h"
#include "webui/ScriptObjectProcessors.h"

// m_view is declared before m_renderRate, so the tracker taken from it here already exists;
// swapping the two members would break that.
KestrixViewComponent::KestrixViewComponent(KestrixClient& client)
    : m_client(client), m_view(this), m_renderRate(m_view.GetRenderRateTracker())
{
}

KestrixViewComponent::~KestrixViewComponent()
{
    // Both handlers are cleared while this object is still whole, because m_view is destroyed
    // after this body and could otherwise report to a half-destroyed component.
    m_view.SetHandler(nullptr);
    m_view.SetCommandHandler(nullptr);
}

bool KestrixViewComponent::Create(const ViewSetup& setup, WebEngine::WebCore* webCore,
                                  const GraphicsDriver::ViewHandleRetrieverInterface* retriever)
{
    if (!m_view.Create(setup.name.c_str(), webCore, retriever, setup.width, setup.height))
    {
        return false;
    }
    // File output is switched on only after the view has been created, and a failed creation
    // returns before it.
    if (setup.fileOutput)
    {
        m_view.EnableFileOutput(true);
    }
    return true;
}

void KestrixViewComponent::CallExternalObjectMethod(const char* objectName, const char* methodName,
                                                    const std::vector<std::string>& args)
{
    ScriptArgumentList list;
    for (const std::string& arg : args)
    {
        list.Emplace(arg.c_str());
    }
    m_view.CallExternalObjectMethod(objectName, methodName, list);
}

// Reports are cut off first, so nothing that the teardown raises reaches the client.
void KestrixViewComponent::Destroy()
{
    m_view.SetHandler(nullptr);
    m_view.SetCommandHandler(nullptr);
    m_view.Destroy();
}

void KestrixViewComponent::InjectMouseMove(int x, int y)
{
    // Without a web view, before creation for example, the input is dropped; the button and wheel
    // methods do the same.
    if (WebEngine::WebView* webView = m_view.GetWebView())
    {
        webView->injectMouseMove(x, y);
    }
}

void KestrixViewComponent::InjectMouseButton(int button, bool down)
{
    WebEngine::WebView* webView = m_view.GetWebView();
    if (!webView)
    {
        return;
    }
    // 2 is the right button and 1 the middle one; 0 and any other number count as the left.
    WebEngine::MouseButton which = button == 2   ? WebEngine::RightMouseButton
                                   : button == 1 ? WebEngine::MiddleMouseButton
                                                 : WebEngine::LeftMouseButton;
    if (down)
    {
        webView->injectMouseDown(which);
    }
    else
    {
        webView->injectMouseUp(which);
    }
}

void KestrixViewComponent::InjectMouseWheel(int vertical, int horizontal)
{
    if (WebEngine::WebView* webView = m_view.GetWebView())
    {
        webView->injectMouseWheel(vertical, horizontal);
    }
}

// The client is given this component instead of the inner KestrixView, so it can tell its views
// apart by the interface it already holds. The other reports below do the same.
void KestrixViewComponent::OnLoadViewSite(KestrixView*, const char* url, int result)
{
    m_client.OnLoadViewSite(*this, url, result);
}

void KestrixViewComponent::OnViewTitleChanged(KestrixView*, const char* title)
{
    m_client.OnViewTitleChanged(*this, title);
}

void KestrixViewComponent::OnViewResizeComplete(KestrixView*, int width, int height)
{
    m_client.OnViewResizeComplete(*this, width, height);
}

void KestrixViewComponent::OnViewCrash(KestrixView*, const char* lastNavigationUrl)
{
    m_client.OnViewCrash(*this, lastNavigationUrl);
}

// ---------------------------------------------------------------------------------------------------------

namespace
{
// The loaded engine library of the process, kept until the process ends.
TarnUtil::DynamicLibrary* g_keptWebEngineLibrary = nullptr;
} // namespace

// Held by a raw pointer because the destructor may have to leave the object alive, which a member
// or a smart pointer would not allow.
WebEngineLibrary::WebEngineLibrary() : m_library(new TarnUtil::DynamicLibrary) {}

// With two loaded objects, the first to be destroyed hands its library to the process-wide pointer
// and the second deletes its own. A library that loaded but lacked the factory symbol counts as
// loaded too, so it can be the one kept.
WebEngineLibrary::~WebEngineLibrary()
{
    // The first loaded one stays; a later one only drops its reference to the same library.
    if (m_library->IsLoaded() && !g_keptWebEngineLibrary)
    {
        g_keptWebEngineLibrary = m_library;
    }
    else
    {
        delete m_library;
    }
}

bool WebEngineLibrary::Load(const std::string& path, std::string& error)
{
    if (!m_library->Load(path.c_str()))
    {
        // The loader's error text is fetched right after the failure, before another system call
        // can replace it.
        TarnUtil::IString<char> text;
        TarnUtil::GetLastErrorText(text);
        error = text.c_str();
        return false;
    }
    m_create = reinterpret_cast<WebEngine::CreateWebCoreFunction>(
        m_library->GetSymbol(WebEngine::kCreateWebCoreSymbol));
    // The library stays loaded in this case, but without the factory function CreateWebCore
    // returns null.
    if (!m_create)
    {
        error = std::string("the library does not export ") + WebEngine::kCreateWebCoreSymbol;
        return false;
    }
    return true;
}

// The interface version goes to the factory function along with the configuration. A null core
// gives a null result; any other is owned by the returned component, which deletes it.
std::unique_ptr<WebCoreInterface> WebEngineLibrary::CreateWebCore(const WebEngine::WebCoreConfig& config)
{
    WebEngine::WebCore* core = m_create ? m_create(&config, WebEngine::kInterfaceVersion) : nullptr;
    if (!core)
    {
        return nullptr;
    }
    return std::make_unique<WebCoreComponent>(core);
}

// ---------------------------------------------------------------------------------------------------------

CommandManagerComponent::CommandManagerComponent(Registration registerProcessors)
    : m_registerProcessors(std::move(registerProcessors))
{
}

CommandManagerComponent::~CommandManagerComponent()
{
    m_manager.SetListener(nullptr);
    // The global host is cleared only if it is this object's own, so a host installed by another
    // manager since then stays in place.
    if (ScriptObjectHost::Get() == m_host.get())
    {
        ScriptObjectHost::Set(nullptr);
    }
}

void CommandManagerComponent::RegisterProcessors(const char* patcherObjectName)
{
    if (m_registerProcessors)
    {
        m_registerProcessors(m_manager, patcherObjectName);
    }
}

// Passing null detaches the client. The old host is taken out of the global pointer before it is
// destroyed, and the new one is complete before it is installed, so script objects do not find a
// dangling host in between.
void CommandManagerComponent::SetCallbackHandler(KestrixClient* client)
{
    m_client = client;
    m_manager.SetListener(client ? this : nullptr);
    // The script objects reach the client through the process-wide host.
    if (ScriptObjectHost::Get() == m_host.get())
    {
        ScriptObjectHost::Set(nullptr);
    }
    m_host.reset();
    if (client)
    {
        m_host = std::make_unique<ClientScriptObjectHost>(*client);
        ScriptObjectHost::Set(m_host.get());
    }
}

void CommandManagerComponent::CreateProcessor(const char* objectName, KestrixViewInterface& view)
{
    // The bridge needs the concrete KestrixView inside the component; any other implementation of
    // the interface, such as a fake, is silently ignored.
    auto* component = dynamic_cast<KestrixViewComponent*>(&view);
    if (!component)
    {
        return;
    }
    // The view is tied to the manager first, so commands have a receiver by the time the processor
    // exists.
    component->GetView().SetCommandHandler(&m_manager);
    m_manager.CreateProcessor(objectName, component->GetView());
}

void CommandManagerComponent::OnCommand(ExternalCommandInterface*, const char* objectName,
                                        const char* methodName, const ScriptArgumentList& args)
{
    // The client learns the names and the number of arguments, not their values.
    if (m_client)
    {
        m_client->OnCommand(objectName, methodName, static_cast<int>(args.GetCount()));
    }
}

// ---------------------------------------------------------------------------------------------------------

bool SetWebEngineSearchFolder(const std::string& folder)
{
    return TarnUtil::SetDllDirectory(folder.c_str());
}

// On failure the error text is filled in and the half-prepared library object is destroyed on
// return.
std::unique_ptr<WebEngineLibraryInterface> LoadWebEngineLibrary(const std::string& path, std::string& error)
{
    auto library = std::make_unique<WebEngineLibrary>();
    if (!library->Load(path, error))
    {
        return nullptr;
    }
    return library;
}

std::unique_ptr<KestrixViewInterface> CreateKestrixView(KestrixClient& client, const ViewSetup& setup,
                                                        WebCoreInterface& core,
                                                        KestrixEngineInterface& window)
{
    std::unique_ptr<GraphicsDriver::ViewHandleRetriever> retriever;
    // A core without an engine object ends the call before the window is asked for anything. The
    // caller gets null for this, for a window that provides no retriever and for a view that
    // cannot be created.
    if (!core.GetWebCore() || !window.CreateViewHandleRetriever(retriever))
    {
        return nullptr;
    }
    auto view = std::make_unique<KestrixViewComponent>(client);
    if (!view->Create(setup, core.GetWebCore(), retriever.get()))
    {
        return nullptr;
    }
    return view;
}

// Has the signature of CommandManagerComponent::Registration, so it can be passed to that
// constructor directly.
void RegisterLauncherProcessors(ExternalCommandManager& manager, const char* patcherObjectName)
{
    RegisterScriptObjectProcessors(manager, patcherObjectName);
}

// The event is tied to the directory current at this moment, so the working directory must be set
// before the call; changing it afterwards does not move the event.
bool GameReadyEventComponent::Create()
{
    TarnUtil::IString<char> folder;
    if (!TarnUtil::GetCurrentDirectory(folder))
    {
        return false;
    }
    return m_event.Create("GameIsReady", folder.c_str(), false);
}

// Creation can fail, which a constructor could not report here, so callers receive either a usable
// event or null.
std::unique_ptr<GameReadyEventInterface> CreateGameReadyEventComponent()
{
    auto event = std::make_unique<GameReadyEventComponent>();
    if (!event->Create())
    {
        return nullptr;
    }
    return event;
}
