// The engine on WPE WebKit: real HTML, CSS, images and DOM, drawn offscreen into shared memory by WebKit's
// web process and copied into the view's own pixels. Everything WebKit reports arrives through GLib's
// default main context, which only WebCore::update runs; each signal handler queues an event, and the
// events are delivered to the listeners after the context ran, so that every callback comes inside update.
#pragma once

#include "platform/webengine/WebEngine.h"
#include "platform/webengine/webkit/Keys.h"
#include "platform/webengine/webkit/ScriptText.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GCancellable GCancellable;
struct wpe_view_backend_exportable_fdo;
struct wpe_view_backend;

namespace WebKitEngine
{

class Core;
struct FrameSink;

// A finished answer of the interceptor, waiting for the web process to fetch it.
struct StoredAnswer
{
    std::string bytes;
    std::string mime;
};

class View : public WebEngine::WebView
{
public:
    View(Core& core, int width, int height);
    ~View() override;

    // Runs queued operations and delivers queued events.
    void Pump();
    void Tick(long long now);
    bool Destroyed() const { return m_destroyed; }
    WebEngine::WebViewListener* Listener() const { return m_listener; }
    uint64_t PageId() const { return m_pageId; }
    WebKitWebView* Native() const { return m_view; }
    // A request of the web process, asked of the interceptor at the next delivery; reply gets the verdict.
    void AskInterceptor(const std::string& method, const std::string& url, const std::string& headers,
                        std::function<void(bool answered)> reply);
    // A "local:" request of the page.
    void ServeLocal(WebKitURISchemeRequest* request);
    void Queue(std::function<void()> event);
    void Op(std::function<void()> op);
    void FrameArrived(const unsigned char* pixels, int width, int height, int stride, bool opaque);

    // Signal handlers (called from GLib).
    void OnLoadChanged(int event);
    bool OnLoadFailed(const char* uri, int domain, int code);
    bool OnDecidePolicy(void* decision, int type);
    void OnTitle();
    void PageNavigated(const std::string& raw);
    // A URL of WebKit as the program knows it.
    std::string Shown(const std::string& raw) const;
    void OpenRequested(const std::string& url);
    void OnCrashed();
    void OnResponsive(bool responsive);
    void OnResourceStarted(void* resource);
    void OnResourceDone(void* resource, bool failed);
    bool OnScriptDialog(void* dialog);
    void OnScriptMessage(void* jsResult);
    void OnTargetChanged(const char* uri);
    void OnScriptDone(void* result, bool cancelled, const char* error);

    // WebView
    void destroy() override;
    void setListener(WebEngine::WebViewListener* listener) override { m_listener = listener; }
    void setResourceInterceptor(WebEngine::ResourceInterceptor* interceptor) override
    {
        m_interceptor = interceptor;
    }
    void loadURL(const char* url, const char16_t* frameName, const char16_t* username,
                 const char16_t* password) override;
    const char* getURL() const override { return m_url.c_str(); }
    void stop() override;
    bool hasDocument() const override { return m_hasDocument; }
    void executeJavascript(const char16_t* script, const char16_t* frameName) override;
    void callJavascriptFunction(const char16_t* object, const char16_t* function,
                                const WebEngine::JSValue* args, int argCount,
                                const char16_t* frameName) override;
    void createObject(const char16_t* objectName) override;
    void setObjectProperty(const char16_t* objectName, const char16_t* propertyName,
                           const WebEngine::JSValue& value) override;
    void setObjectCallback(const char16_t* objectName, const char16_t* callbackName) override;
    bool isDirty() const override { return m_newFrame && !m_paused; }
    WebEngine::Rect getDirtyBounds() const override { return m_dirty; }
    const WebEngine::RenderBuffer* render() override;
    void pauseRendering() override { m_paused = true; }
    void resumeRendering() override { m_paused = false; }
    void injectMouseMove(int x, int y) override;
    void injectMouseDown(WebEngine::MouseButton button) override;
    void injectMouseUp(WebEngine::MouseButton button) override;
    void injectMouseWheel(int scrollAmountVert, int scrollAmountHorz) override;
    void injectKeyboardEvent(const WebEngine::WebKeyboardEvent& keyboardEvent) override;
    void resize(int width, int height, bool waitForRepaint, int repaintTimeoutMs) override;
    bool isResizing() const override { return m_resizing; }
    void unfocus() override;
    void focus() override;
    void setOpensExternalLinks(bool enabled) override { m_opensExternalLinks = enabled; }
    void didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText) override;

private:
    bool Alive() const { return !m_destroyed && !m_dead; }
    void StartLoad(const std::string& url);
    void LoadReplacement(const std::string& html, int status, const std::string& mime);
    // The page of an HTTP status for the current URL: the program's own page for it, or the engine's.
    void LoadStatusPage(int status);
    // Asks the interceptor for a request; true, with its answer, when it gave one.
    bool Intercept(const std::string& method, const std::string& url, const std::string& headers,
                   StoredAnswer& answer);
    void RunScript(const std::string& script);
    // Queues a console message of the page; an empty source stands for the current URL.
    void ConsoleMessage(const std::string& message, const std::string& source, int line);
    ObjectDefinition& Object(const std::string& name);
    void FlushObjects();
    void DeliverContents();
    // Queues the listener's notice that the picture now has the size width x height.
    void FinishResize(int width, int height);
    void Pointer(int type, uint32_t button, uint32_t pressed);

    Core& m_core;
    WebEngine::WebViewListener* m_listener = nullptr;
    WebEngine::ResourceInterceptor* m_interceptor = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    wpe_view_backend_exportable_fdo* m_exportable = nullptr;
    wpe_view_backend* m_backend = nullptr;
    FrameSink* m_sink = nullptr;
    GCancellable* m_cancellable = nullptr;
    std::vector<void*> m_resources; // web resources whose end is awaited (one reference each)
    uint64_t m_pageId = 0;
    bool m_destroyed = false;
    bool m_dead = false;
    bool m_paused = true;
    bool m_opensExternalLinks = false;

    std::deque<std::function<void()>> m_ops;
    std::deque<std::function<void()>> m_events;

    // The current load.
    std::string m_url;
    bool m_hasDocument = false;
    bool m_ownLoad = false;        // the next load start is one this view made
    std::string m_askedMainUrl;    // the main resource already asked of the interceptor
    int m_mainStatus = 0;
    std::string m_mainMime;
    bool m_replacing = false;      // a replacement document (answer, status page) is being loaded
    std::string m_replacementBody; // its source text
    bool m_ignoreFinish = false;   // the finish of a failed or replaced load
    long long m_unresponsiveSince = -1;
    bool m_pageNavigation = false;   // a load the page started itself, not yet committed

    std::vector<ObjectDefinition> m_objects;
    bool m_objectsChanged = false;
    std::string m_installedScript;
    unsigned m_objectsVersion = 0;

    int m_dialogCounter = 0;
    int m_openDialog = 0;
    bool m_dialogAnswered = false;
    bool m_dialogCancelled = false;
    std::string m_dialogText;
    long long m_dialogBurstStart = 0;
    int m_dialogBurstCount = 0;
    bool m_dialogsSuppressed = false;

    // Pixels: back holds the last frame WebKit sent, front what render() gave out.
    int m_width;
    int m_height;
    std::vector<unsigned char> m_back;
    int m_backWidth = 0;
    int m_backHeight = 0;
    std::vector<unsigned char> m_front;
    int m_frontWidth = 0;
    int m_frontHeight = 0;
    bool m_newFrame = false;
    bool m_frameCompleteOwed = false;
    bool m_wholeDirty = true;
    WebEngine::Rect m_dirty;
    std::unique_ptr<WebEngine::RenderBuffer> m_buffer;
    bool m_resizing = false;
    int m_pendingWidth = 0;
    int m_pendingHeight = 0;
    long long m_resizeStart = 0;
    int m_resizeTimeoutMs = 300;

    int m_mouseX = 0;
    int m_mouseY = 0;
    uint32_t m_buttons = 0;
    KeyTranslator m_keys;
};

class Core : public WebEngine::WebCore
{
public:
    explicit Core(const WebEngine::WebCoreConfig& config);
    ~Core() override;
    bool Ready() const { return m_context != nullptr; }

    void setBaseDirectory(const char* path) override { m_baseDirectory = path ? path : ""; }
    void setCustomResponsePage(int statusCode, const char* filePath) override;
    void update() override;
    void wait(int minMs, int maxMs) override;
    WebEngine::WebView* createWebView(int width, int height, bool viewSource) override;
    const char* getCookies(const char* url, bool excludeHttpOnly) override;
    void clearCookies() override;
    void clearCache() override;

    // For the views.
    long long Now() const;
    // The program called into WebKit (or WebKit was told something): the next update runs GLib's context.
    void Touch();
    // A page waits for an answer of the next update (a request asked of the interceptor).
    void PageWaits();
    WebKitWebContext* Context() const { return m_context; }
    WebKitSettings* Settings() const { return m_settings; }
    const std::string& BaseDirectory() const { return m_baseDirectory; }
    const std::string& CustomCss() const { return m_customCss; }
    bool CustomPage(int status, std::string& html) const;
    void Release(View* view);
    void StoreAnswer(const std::string& url, StoredAnswer answer);
    bool TakeAnswer(const std::string& url, StoredAnswer& answer);
    View* ViewOfNative(WebKitWebView* view) const;

    // Requests of the web-process extension.
    void Accept();
    void Read(int fd);

private:
    // Runs the GLib context until done() holds or the time is up; returns done().
    bool RunNested(const std::function<bool()>& done, long long timeoutMs);

    WebEngine::ClockFunction m_clock;
    void* m_clockContext;
    WebKitWebsiteDataManager* m_data = nullptr;
    WebKitWebContext* m_context = nullptr;
    WebKitSettings* m_settings = nullptr;
    std::string m_baseDirectory;
    std::string m_customCss;
    std::map<int, std::string> m_customPages;
    std::multimap<std::string, StoredAnswer> m_answers;
    std::vector<View*> m_views;
    std::string m_cookieAnswer;
    std::shared_ptr<int> m_owedAnswers = std::make_shared<int>(0); // asynchronous calls not yet answered
    bool m_inUpdate = false;
    bool m_pageWaits = false;

    std::string m_socketFolder;
    int m_listenFd = -1;
    unsigned m_listenWatch = 0;
    struct Client
    {
        int fd;
        unsigned watch;
        std::string pending;
    };
    std::vector<Client> m_clients;
};

} // namespace WebKitEngine
