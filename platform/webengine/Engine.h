// The engine's web core and web views (the implementation behind WebEngine.h).
#pragma once

#include "platform/webengine/CookieJar.h"
#include "platform/webengine/HtmlScan.h"
#include "platform/webengine/Painter.h"
#include "platform/webengine/ScriptHost.h"
#include "platform/webengine/WebEngine.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace WebEngineImpl
{

// Declares the two halves of a web engine: views that each load, script and draw one page, and a
// core that holds what they share, such as cookies, cached answers, the painter and the running
// transfers. A view asks for an address through Request; what cannot be answered at once becomes a
// Fetch in the core, and its end comes back through FetchFinished. The load then moves on through
// the stages of View::Stage. Views hold the core by reference, so it has to outlive them.
class Core;

// The outcome of one request.
struct Answer
{
    // An HTTP-style status whatever the address's scheme: the tests see 404 for a missing file:
    // page, 403 for a local: address with ".." and 502 for a refused connection.
    int status = 0;
    std::string mime;
    std::string body;
    std::string finalUrl; // after redirects
    bool cached = false;
    bool intercepted = false;
    long long requestTime = 0;
    long long responseTime = 0;
    // Starts at -1, which no byte count can be, so an unset size stays distinct from an empty body
    // of 0 bytes.
    long long expectedSize = -1;
};

struct Fetch; // an HTTP transfer in flight

// ScriptClient is a private base, so only the view itself can hand itself out as the client of a
// script host.
class View : public WebEngine::WebView, private ScriptClient
{
public:
    View(Core& core, int width, int height, bool viewSource);
    ~View() override;

    void Pump();
    bool Destroyed() const { return m_destroyed; }
    void FetchFinished(Fetch* fetch, const Answer& answer);

    // The tests call this from inside the view's own listener callbacks. Code that raises a
    // callback therefore has to check Alive() before it goes on with the load.
    void destroy() override;
    void setListener(WebEngine::WebViewListener* listener) override { m_listener = listener; }
    void setResourceInterceptor(WebEngine::ResourceInterceptor* interceptor) override
    {
        m_interceptor = interceptor;
    }
    void loadURL(const char* url, const char16_t* frameName, const char16_t* username,
                 const char16_t* password) override;
    // The pointer leads into m_url and goes stale when that string changes, so a caller that keeps
    // the address across a load has to copy it.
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
    // Pausing hides a pending change but does not drop it: m_needsPaint stays set, so the view
    // reports dirty again after resumeRendering(). Both flags start as true, so a view that is not
    // yet resumed reports clean.
    bool isDirty() const override { return m_needsPaint && !m_paused; }
    // The tests read this after render(), which is when it describes what changed in the picture.
    WebEngine::Rect getDirtyBounds() const override { return m_lastBounds; }
    const WebEngine::RenderBuffer* render() override;
    void pauseRendering() override { m_paused = true; }
    void resumeRendering() override { m_paused = false; }
    void injectMouseMove(int x, int y) override;
    void injectMouseDown(WebEngine::MouseButton button) override;
    void injectMouseUp(WebEngine::MouseButton button) override;
    // Wheel and keyboard input is accepted and dropped; the interface still requires both methods.
    void injectMouseWheel(int, int) override {}
    void injectKeyboardEvent(const WebEngine::WebKeyboardEvent&) override {}
    void resize(int width, int height, bool waitForRepaint, int repaintTimeoutMs) override;
    // Stays true from resize() until the update that carries the new size out and tells the
    // listener.
    bool isResizing() const override { return m_resizePending; }
    void unfocus() override { m_focused = false; }
    void focus() override { m_focused = true; }
    void setOpensExternalLinks(bool enabled) override { m_opensExternalLinks = enabled; }
    void didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText) override;

private:
    // Listed in the order a load passes through them. The tests see style sheets and scripts
    // before "domready", images after it, and "finish" after the last image.
    enum class Stage
    {
        Idle,
        Main,    // waiting for the main resource
        Scripts, // scripts and style sheets, in document order
        Images,
        Done,
    };
    // What the program attached to one script object. It is kept in the view and not in a
    // document, so ApplyRegistry can give it to the host of the next page as well.
    struct Registered
    {
        std::string name;
        std::vector<std::string> callbacks;
        // A list allows the same name twice, so setting a property again has to leave the newest
        // value in effect: after "404" and then "500", the next page reads 500.
        std::vector<std::pair<std::string, WebEngine::JSValue>> properties;
    };

    // ScriptClient
    void ScriptConsole(const std::string& message, int line, const std::string& source) override;
    void ScriptTitle(const std::string& title) override;
    // The script stands still during this call, so the listener's answer has to arrive through
    // didSelectJavascriptDialog before it returns.
    bool ScriptDialog(int flags, const std::string& message, const std::string& defaultText,
                      std::string& text) override;
    void ScriptNavigate(const std::string& url) override;
    void ScriptOpen(const std::string& url) override;
    std::string ScriptGetCookie() override;
    void ScriptSetCookie(const std::string& text) override;
    void ScriptCallback(const std::string& object, const std::string& method,
                        const std::vector<WebEngine::JSValue>& args) override;
    long long ScriptNow() override;

    // Destroyed and crashed are separate states, but both end the callbacks and the loading, so
    // steps that follow a callback test them together.
    bool Alive() const { return !m_destroyed && !m_dead; }
    void StartNavigation(const std::string& url);
    // Answers a request at once (returns true) or starts a transfer whose end arrives in FetchFinished.
    bool Request(const std::string& url, Answer& answer);
    void Respond(const std::string& url, const Answer& answer);
    void CommitDocument(const Answer& answer);
    void Advance();
    void HandleResource(const PageResource& resource, const Answer* answer);
    void FinishLoad();
    void CheckHost();
    void Crash();
    void CancelFetch();
    void ApplyRegistry(ScriptHost& host);
    // The index in m_scan.actions of the clickable block drawn at (x, y); -1 when none.
    int ActionAt(int x, int y) const;
    void Click(const BlockAction& action);
    Registered& RegisteredObject(const std::string& name);

    Core& m_core;
    WebEngine::WebViewListener* m_listener = nullptr;
    WebEngine::ResourceInterceptor* m_interceptor = nullptr;
    bool m_viewSource;
    bool m_destroyed = false;
    bool m_dead = false;
    bool m_paused = true;
    bool m_focused = false;
    bool m_opensExternalLinks = false;

    std::string m_url;     // as given to the load
    std::string m_baseUrl; // against which the document's addresses resolve
    std::string m_frameName;
    bool m_hasPendingNavigation = false;
    std::string m_pendingNavigation;
    bool m_hasDocument = false;
    Stage m_stage = Stage::Idle;
    std::string m_source;
    PageScan m_scan;
    std::vector<PageResource> m_images;
    size_t m_next = 0;
    // A single pointer, so a view tracks one transfer at a time. The tests accordingly see each
    // request's response before the next request begins.
    Fetch* m_fetch = nullptr;
    std::string m_fetchUrl;
    std::unique_ptr<ScriptHost> m_host;
    // Work queued by calls made outside an update, run first in, first out, so a script sees a
    // property that was set just before it.
    std::deque<std::function<void()>> m_ops;
    // Adding an entry can move the others in the vector, so a reference into it must not be kept
    // across another registration.
    std::vector<Registered> m_registry;

    int m_dialogCounter = 0;
    int m_openDialog = 0;
    // Without an answer the dialog counts as cancelled, so this has to be false again before each
    // new dialog.
    bool m_dialogAnswered = false;
    bool m_dialogCancelled = false;
    std::string m_dialogText;

    int m_width;
    int m_height;
    bool m_resizePending = false;
    bool m_needsPaint = true;
    bool m_sizeChanged = true;
    std::vector<Painter::Box> m_boxes; // of the blocks as last drawn
    // Minus one lies outside the picture, so a press before the first mouse move hits no block.
    int m_mouseX = -1;
    int m_mouseY = -1;
    // The action under the last press, -1 for none. A click needs the release to find the same
    // one: pressing on one block and releasing on another does nothing.
    int m_pressedAction = -1;
    unsigned m_documentSerial = 0;
    std::vector<uint32_t> m_pixels;
    std::vector<uint32_t> m_frame;
    std::unique_ptr<WebEngine::RenderBuffer> m_buffer;
    WebEngine::Rect m_lastBounds;
};

class Core : public WebEngine::WebCore
{
public:
    explicit Core(const WebEngine::WebCoreConfig& config);
    ~Core() override;

    // A null pointer becomes an empty string here, because assigning null to a std::string is
    // undefined.
    void setBaseDirectory(const char* path) override { m_baseDirectory = path ? path : ""; }
    void setCustomResponsePage(int statusCode, const char* filePath) override;
    void update() override;
    void wait(int minMs, int maxMs) override;
    WebEngine::WebView* createWebView(int width, int height, bool viewSource) override;
    const char* getCookies(const char* url, bool excludeHttpOnly) override;
    void clearCookies() override { m_cookies.Clear(); }
    void clearCache() override;

    // For the views.
    long long Now() const;
    long long WallSeconds() const;
    bool InUpdate() const { return m_inUpdate; }
    void Release(View* view);
    bool JavascriptEnabled() const { return m_javascript; }
    const std::string& UserAgent() const { return m_userAgent; }
    const std::string& Language() const { return m_language; }
    const std::string& CustomCss() const { return m_customCss; }
    Painter& GetPainter() { return m_painter; }
    CookieJar& Cookies() { return m_cookies; }
    // A file of the base directory for a "local:" address; false (status 403 or 404) when refused or absent.
    bool LocalFile(const std::string& url, std::string& path, int& status) const;
    // False when no page is set for the status; the server's own error text is then shown.
    bool CustomPage(int status, std::string& path) const;
    bool FromCache(const std::string& url, Answer& answer);
    Fetch* StartFetch(View* view, const std::string& url);
    void CancelFetch(Fetch* fetch);

private:
    // Lets curl move the transfers on and keeps those that ended, for the update to finish.
    void TakeFinishedTransfers();
    // The curl result is passed as a plain int, so this header does not need curl's own.
    void FinishTransfer(Fetch* fetch, int curlCode);
    void Launch(Fetch* fetch);
    void Drop(Fetch* fetch);
    void Store(const std::string& url, const Answer& answer, long long maxAgeSeconds);

    WebEngine::ClockFunction m_clock;
    void* m_clockContext;
    bool m_javascript;
    bool m_saveCookies;
    std::string m_cookieFile;
    std::string m_userAgent;
    std::string m_language;
    std::string m_customCss;
    size_t m_maxCache;
    std::string m_baseDirectory;
    std::map<int, std::string> m_customPages;
    CookieJar m_cookies;
    // Holds the text whose pointer getCookies hands out, so a later call can change what an
    // earlier pointer shows.
    std::string m_cookieAnswer;
    struct CacheEntry
    {
        std::string body;
        std::string mime;
        long long expires;
        long long order;
    };
    std::map<std::string, CacheEntry> m_cache;
    // A running total, so it has to change with each entry that is added, replaced or dropped.
    size_t m_cacheBytes = 0;
    long long m_cacheOrder = 0;
    Painter m_painter;
    void* m_multi = nullptr;
    std::vector<Fetch*> m_fetches;
    struct Finished
    {
        Fetch* fetch;
        int curlCode;
    };
    // Transfers that ended (in a wait or an update) and are not finished yet, oldest first.
    std::vector<Finished> m_finished;
    std::vector<View*> m_views;
    bool m_inUpdate = false;
};

} // namespace WebEngineImpl
