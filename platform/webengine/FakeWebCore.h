// Scripted stand-in for the browser engine, for unit tests of the code that drives it.
//
// Tests queue engine callbacks in the exact order they want them; FakeWebCore::update delivers the steps
// queued before the call, in order (steps queued while it runs wait for the next update). Every call made
// on the core and on its views is recorded as a short text line, e.g. "loadURL http://x/" or
// "setObjectProperty LauncherViewport.LastErrorCode=404".
#pragma once

#include "platform/webengine/WebEngine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace WebEngine
{

class FakeWebCore;

class FakeWebView : public WebView
{
public:
    FakeWebView(FakeWebCore& core, int width, int height);
    ~FakeWebView() override;

    // Calls made on this view, in order.
    std::vector<std::string> calls;

    // Answers the view gives; tests change them at will.
    bool hasDocumentAnswer = false;
    bool dirty = false;
    Rect dirtyBounds;
    bool resizing = false;
    uint32_t fillColour = 0xFFFFFFFF; // every pixel of render()

    // State the calls left behind.
    WebViewListener* listener = nullptr;
    ResourceInterceptor* interceptor = nullptr;
    std::string url;
    int width;
    int height;
    bool paused = false;
    bool focused = false;
    bool destroyed = false;
    bool opensExternalLinks = false;
    std::set<std::string> objects;
    std::map<std::string, std::string> properties; // "Object.name" -> value text
    std::set<std::string> boundCallbacks;          // "Object.name"
    std::vector<std::string> scripts;              // executeJavascript texts
    struct DialogAnswer
    {
        int requestId;
        bool cancelled;
        std::string text;
    };
    std::vector<DialogAnswer> dialogAnswers;
    // Responses returned by the interceptor for queued requests (null where it returned none).
    std::vector<std::unique_ptr<ResourceResponse>> interceptedResponses;

    void destroy() override;
    void setListener(WebViewListener* l) override;
    void setResourceInterceptor(ResourceInterceptor* i) override;
    void loadURL(const char* u, const char16_t* frameName, const char16_t* username,
                 const char16_t* password) override;
    const char* getURL() const override;
    void stop() override;
    bool hasDocument() const override;
    void executeJavascript(const char16_t* script, const char16_t* frameName) override;
    void callJavascriptFunction(const char16_t* object, const char16_t* function, const JSValue* args,
                                int argCount, const char16_t* frameName) override;
    void createObject(const char16_t* objectName) override;
    void setObjectProperty(const char16_t* objectName, const char16_t* propertyName,
                           const JSValue& value) override;
    void setObjectCallback(const char16_t* objectName, const char16_t* callbackName) override;
    bool isDirty() const override;
    Rect getDirtyBounds() const override;
    const RenderBuffer* render() override;
    void pauseRendering() override;
    void resumeRendering() override;
    void injectMouseMove(int x, int y) override;
    void injectMouseDown(MouseButton button) override;
    void injectMouseUp(MouseButton button) override;
    void injectMouseWheel(int scrollAmountVert, int scrollAmountHorz) override;
    void injectKeyboardEvent(const WebKeyboardEvent& keyboardEvent) override;
    void resize(int w, int h, bool waitForRepaint, int repaintTimeoutMs) override;
    bool isResizing() const override;
    void unfocus() override;
    void focus() override;
    void setOpensExternalLinks(bool enabled) override;
    void didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText) override;

private:
    void Record(std::string line) const;

    FakeWebCore& m_core;
    std::vector<unsigned char> m_pixels;
    std::unique_ptr<RenderBuffer> m_buffer;
};

class FakeWebCore : public WebCore
{
public:
    FakeWebCore() = default;
    explicit FakeWebCore(const WebCoreConfig& config) : config(config) {}
    ~FakeWebCore() override;

    // The configuration it was made with.
    WebCoreConfig config;
    // Calls made on the core, in order.
    std::vector<std::string> calls;
    // Calls made on the core and on all its views, in order (view lines start with the view's index, "0:").
    std::vector<std::string> allCalls;
    // Cookie texts getCookies answers, by URL ("" for a URL not listed).
    std::map<std::string, std::string> cookies;
    std::string baseDirectory;
    std::map<int, std::string> customResponsePages;
    // Views in creation order; they live until the core is destroyed (destroyed ones are marked).
    std::vector<std::unique_ptr<FakeWebView>> views;
    // When set, createWebView answers null.
    bool failCreateWebView = false;
    int updateCount = 0;

    // Whether a queued step is running (callbacks are delivered only then).
    bool InUpdate() const { return m_inUpdate; }
    // Number of steps waiting for an update.
    size_t PendingSteps() const { return m_steps.size(); }

    // Any step.
    void Queue(std::function<void()> step);

    // Listener callbacks, delivered to the view's listener at the time of the update.
    void QueueBeginNavigation(FakeWebView* view, const std::string& url, const std::string& frameName = "");
    void QueueBeginLoading(FakeWebView* view, const std::string& url, int status, const std::string& mimeType,
                           const std::string& frameName = "");
    void QueueFinishLoading(FakeWebView* view);
    void QueueGetPageContents(FakeWebView* view, const std::string& url, const std::string& contents);
    void QueueDOMReady(FakeWebView* view);
    void QueueCallback(FakeWebView* view, const std::string& object, const std::string& method,
                       const std::vector<JSValue>& args);
    void QueueTitle(FakeWebView* view, const std::string& title, const std::string& frameName = "");
    void QueueConsoleMessage(FakeWebView* view, const std::string& message, int line,
                             const std::string& source);
    void QueueCrash(FakeWebView* view);
    void QueueFinishResize(FakeWebView* view, int width, int height);
    void QueueOpenExternalLink(FakeWebView* view, const std::string& url, const std::string& source);
    void QueueChangeCursor(FakeWebView* view, int cursorType);
    void QueueDialog(FakeWebView* view, int requestId, int flags, const std::string& message,
                     const std::string& caption, const std::string& defaultPrompt = "");
    // Interceptor callbacks: the response of onRequest is kept in view->interceptedResponses.
    void QueueRequest(FakeWebView* view, const std::string& url, const std::string& method = "GET",
                      const std::string& extraHeaders = "");
    void QueueResponse(FakeWebView* view, const std::string& url, int status,
                       const ResourceResponseInfo& info);
    // The sequence the engine gives for a main-resource load answered with status and mimeType:
    // onBeginNavigation, onResponse, onBeginLoading, onReceiveTitle (when title is not empty), onDOMReady,
    // onFinishLoading, onGetPageContents.
    void QueueLoad(FakeWebView* view, const std::string& url, int status,
                   const std::string& mimeType = "text/html", const std::string& title = "",
                   const std::string& contents = "");

    void setBaseDirectory(const char* path) override;
    void setCustomResponsePage(int statusCode, const char* filePath) override;
    void update() override;
    // Records the call ("wait min max") and returns at once.
    void wait(int minMs, int maxMs) override;
    WebView* createWebView(int width, int height, bool viewSource) override;
    const char* getCookies(const char* url, bool excludeHttpOnly) override;
    void clearCookies() override;
    void clearCache() override;

private:
    friend class FakeWebView;
    void Record(std::string line);
    void RecordView(const FakeWebView* view, const std::string& line);

    std::vector<std::function<void()>> m_steps;
    bool m_inUpdate = false;
    std::string m_cookieAnswer;
};

// UTF-16 text to UTF-8 (null gives "").
std::string FakeUtf8(const char16_t* text);

} // namespace WebEngine
