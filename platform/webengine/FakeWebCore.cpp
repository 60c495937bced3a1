/*
 * Implements the engine's core and view interfaces in memory, without loading or drawing any page.
 * Calls are written down as lines of text, and the state they set is kept in fields that a test
 * can read or preset. View lines go to the view's own list and, with the view's index in front, to
 * the core's combined list. Callbacks start with the Queue functions, which store steps that the
 * next update runs in order. Those steps hold plain view pointers, so views stay in the core's
 * list after destroy and the core must outlive their use.
 */
#include "platform/webengine/FakeWebCore.h"

#include "platform/webengine/OwnedRequest.h"

#include <algorithm>

namespace WebEngine
{

// The returned string owns its characters, so it stays valid after the conversion buffer is gone.
std::string FakeUtf8(const char16_t* text)
{
    Detail::Text out;
    Detail::Utf16ToUtf8(text, out);
    return out.Get();
}

namespace
{

// The switch has no default, so compilers can warn about an enumerator without a name; a value
// outside the enum ends at the question mark.
const char* ButtonName(MouseButton button)
{
    switch (button)
    {
    case LeftMouseButton:
        return "left";
    case MiddleMouseButton:
        return "middle";
    case RightMouseButton:
        return "right";
    }
    return "?";
}

} // namespace

// ---------------------------------------------------------------- FakeWebView

FakeWebView::FakeWebView(FakeWebCore& core, int w, int h) : width(w), height(h), m_core(core) {}

FakeWebView::~FakeWebView() = default;

// Const so that queries such as isDirty can be recorded too, which is what the cast is for. The
// core gets the line first because the move below empties it.
void FakeWebView::Record(std::string line) const
{
    m_core.RecordView(this, line);
    const_cast<FakeWebView*>(this)->calls.push_back(std::move(line));
}

// Marks the view as destroyed without deleting it, so a test can still read its calls. With both
// pointers null, steps already queued for this view do nothing.
void FakeWebView::destroy()
{
    Record("destroy");
    destroyed = true;
    listener = nullptr;
    interceptor = nullptr;
}

// Steps look at this pointer when they run, so a listener set after queueing but before update
// still gets the callback.
void FakeWebView::setListener(WebViewListener* l)
{
    Record(l ? "setListener" : "setListener null");
    listener = l;
}

void FakeWebView::setResourceInterceptor(ResourceInterceptor* i)
{
    Record(i ? "setResourceInterceptor" : "setResourceInterceptor null");
    interceptor = i;
}

void FakeWebView::loadURL(const char* u, const char16_t* frameName, const char16_t* username,
                          const char16_t* password)
{
    std::string line = std::string("loadURL ") + (u ? u : "");
    std::string frame = FakeUtf8(frameName), user = FakeUtf8(username), pass = FakeUtf8(password);
    if (!frame.empty() || !user.empty() || !pass.empty())
    {
        line += " frame=" + frame + " user=" + user + " password=" + pass;
    }
    Record(line);
    // Stores the address and starts nothing; the callbacks of a load come from QueueLoad or the
    // single Queue functions.
    url = u ? u : "";
}

// Not recorded, unlike the other queries here. The pointer is valid until url changes, for example
// through the next loadURL.
const char* FakeWebView::getURL() const
{
    return url.c_str();
}

void FakeWebView::stop()
{
    Record("stop");
}

bool FakeWebView::hasDocument() const
{
    Record("hasDocument");
    // The answer is whatever the test has put in the field; loading does not change it.
    return hasDocumentAnswer;
}

// The script is not run. Its text is kept in scripts without the frame name, which appears in the
// recorded line alone.
void FakeWebView::executeJavascript(const char16_t* script, const char16_t* frameName)
{
    std::string frame = FakeUtf8(frameName);
    Record("executeJavascript " + FakeUtf8(script) + (frame.empty() ? "" : " frame=" + frame));
    scripts.push_back(FakeUtf8(script));
}

void FakeWebView::callJavascriptFunction(const char16_t* object, const char16_t* function,
                                         const JSValue* args, int argCount, const char16_t* frameName)
{
    // Arguments are joined with commas: object app, function show and the arguments 1 and x give
    // "callJavascriptFunction app.show(1,x)", followed by the frame name if there is one.
    std::string line = "callJavascriptFunction " + FakeUtf8(object) + "." + FakeUtf8(function) + "(";
    for (int i = 0; i < argCount; ++i)
    {
        line += (i ? "," : "");
        line += args[i].toUtf8String();
    }
    line += ")";
    std::string frame = FakeUtf8(frameName);
    Record(line + (frame.empty() ? "" : " frame=" + frame));
}

void FakeWebView::createObject(const char16_t* objectName)
{
    Record("createObject " + FakeUtf8(objectName));
    objects.insert(FakeUtf8(objectName));
}

void FakeWebView::setObjectProperty(const char16_t* objectName, const char16_t* propertyName,
                                    const JSValue& value)
{
    // Properties are keyed as "object.property". A later value for the same key replaces the
    // earlier one, and the text form is stored, not the JSValue. The object need not have been
    // created first.
    std::string key = FakeUtf8(objectName) + "." + FakeUtf8(propertyName);
    Record("setObjectProperty " + key + "=" + value.toUtf8String());
    properties[key] = value.toUtf8String();
}

void FakeWebView::setObjectCallback(const char16_t* objectName, const char16_t* callbackName)
{
    // The same key form as for properties, but kept in a separate container.
    std::string key = FakeUtf8(objectName) + "." + FakeUtf8(callbackName);
    Record("setObjectCallback " + key);
    boundCallbacks.insert(key);
}

// Asking does not clear the flag; render does.
bool FakeWebView::isDirty() const
{
    Record("isDirty");
    return dirty;
}

Rect FakeWebView::getDirtyBounds() const
{
    Record("getDirtyBounds");
    return dirtyBounds;
}

// Fills the whole view with fillColour, whatever dirtyBounds says. The returned buffer points into
// m_pixels, so it is valid until the next render, which rewrites the pixels and replaces the
// buffer object.
const RenderBuffer* FakeWebView::render()
{
    Record("render");
    // The cast comes first so that the whole product is computed as size_t and not as int.
    m_pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    // Written as i + 3 < size because size - 3 would wrap to a huge number for an empty view.
    for (size_t i = 0; i + 3 < m_pixels.size(); i += 4)
    {
        // The lowest byte goes first: 0x44332211 is stored as 11 22 33 44, the order in which
        // EngineTest::Pixel puts a pixel together again.
        m_pixels[i] = static_cast<unsigned char>(fillColour);
        m_pixels[i + 1] = static_cast<unsigned char>(fillColour >> 8);
        m_pixels[i + 2] = static_cast<unsigned char>(fillColour >> 16);
        m_pixels[i + 3] = static_cast<unsigned char>(fillColour >> 24);
    }
    // Rows follow each other without padding, so the row span is width * 4 bytes.
    m_buffer = std::make_unique<RenderBuffer>(m_pixels.data(), width, height, width * 4, false);
    dirty = false;
    return m_buffer.get();
}

void FakeWebView::pauseRendering()
{
    Record("pauseRendering");
    paused = true;
}

void FakeWebView::resumeRendering()
{
    Record("resumeRendering");
    paused = false;
}

void FakeWebView::injectMouseMove(int x, int y)
{
    Record("injectMouseMove " + std::to_string(x) + "," + std::to_string(y));
}

void FakeWebView::injectMouseDown(MouseButton button)
{
    Record(std::string("injectMouseDown ") + ButtonName(button));
}

void FakeWebView::injectMouseUp(MouseButton button)
{
    Record(std::string("injectMouseUp ") + ButtonName(button));
}

void FakeWebView::injectMouseWheel(int scrollAmountVert, int scrollAmountHorz)
{
    // The vertical amount comes first, so a turn of 120 down the page axis alone reads "120,0".
    Record("injectMouseWheel " + std::to_string(scrollAmountVert) + "," + std::to_string(scrollAmountHorz));
}

void FakeWebView::injectKeyboardEvent(const WebKeyboardEvent& e)
{
    Record("injectKeyboardEvent " + std::to_string(e.message) + "," + std::to_string(e.wParam) + "," +
           std::to_string(e.lParam));
}

// The new size holds at once, and the wait and timeout are recorded without any waiting. Neither
// resizing nor onFinishResize follows from this call; a test sets the field or uses
// QueueFinishResize.
void FakeWebView::resize(int w, int h, bool waitForRepaint, int repaintTimeoutMs)
{
    Record("resize " + std::to_string(w) + "x" + std::to_string(h) + " wait=" + (waitForRepaint ? "1" : "0") +
           " timeout=" + std::to_string(repaintTimeoutMs));
    width = w;
    height = h;
}

bool FakeWebView::isResizing() const
{
    Record("isResizing");
    return resizing;
}

void FakeWebView::unfocus()
{
    Record("unfocus");
    focused = false;
}

void FakeWebView::focus()
{
    Record("focus");
    focused = true;
}

void FakeWebView::setOpensExternalLinks(bool enabled)
{
    Record(std::string("setOpensExternalLinks ") + (enabled ? "1" : "0"));
    opensExternalLinks = enabled;
}

void FakeWebView::didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText)
{
    Record("didSelectJavascriptDialog " + std::to_string(requestId) +
           " cancelled=" + (wasCancelled ? "1" : "0") + " text=" + FakeUtf8(promptText));
    // Kept as separate values next to the recorded line, so a test can check an answer without
    // taking text apart.
    dialogAnswers.push_back({requestId, wasCancelled, FakeUtf8(promptText)});
}

// ---------------------------------------------------------------- FakeWebCore

FakeWebCore::~FakeWebCore() = default;

void FakeWebCore::Record(std::string line)
{
    // Copied here first, because the next line moves the text away.
    allCalls.push_back(line);
    calls.push_back(std::move(line));
}

// Puts the view's position in views before the line: render on the second view becomes "1:render",
// while the core's own calls have no prefix. Views are not removed on destroy, so an index keeps
// its meaning.
void FakeWebCore::RecordView(const FakeWebView* view, const std::string& line)
{
    size_t index = 0;
    while (index < views.size() && views[index].get() != view)
    {
        ++index;
    }
    allCalls.push_back(std::to_string(index) + ":" + line);
}

// Nothing runs here; the step waits for the next update.
void FakeWebCore::Queue(std::function<void()> step)
{
    m_steps.push_back(std::move(step));
}

void FakeWebCore::setBaseDirectory(const char* path)
{
    Record(std::string("setBaseDirectory ") + (path ? path : ""));
    baseDirectory = path ? path : "";
}

void FakeWebCore::setCustomResponsePage(int statusCode, const char* filePath)
{
    Record("setCustomResponsePage " + std::to_string(statusCode) + " " + (filePath ? filePath : ""));
    // A second call for the same status code replaces the path, and a null path is stored as
    // empty.
    customResponsePages[statusCode] = filePath ? filePath : "";
}

// The line and the count come before the steps, so whatever the callbacks record follows "update"
// in allCalls and they see the current count.
void FakeWebCore::update()
{
    Record("update");
    ++updateCount;
    std::vector<std::function<void()>> steps;
    // The steps are taken out before they run. A callback may queue more, which then wait for the
    // next update and do not change the vector being walked through.
    steps.swap(m_steps);
    m_inUpdate = true;
    for (auto& step : steps)
    {
        step();
    }
    m_inUpdate = false;
}

// Returns at once and runs no steps, so tests lose no time here.
void FakeWebCore::wait(int minMs, int maxMs)
{
    Record("wait " + std::to_string(minMs) + " " + std::to_string(maxMs));
}

// The core owns the view and the caller gets a plain pointer. It stays valid as more views are
// added, since the list holds pointers and not the views themselves.
WebView* FakeWebCore::createWebView(int width, int height, bool viewSource)
{
    Record("createWebView " + std::to_string(width) + "x" + std::to_string(height) +
           (viewSource ? " viewSource" : ""));
    // The call is already recorded at this point, so a test can tell a refused view from one that
    // was not asked for.
    if (failCreateWebView)
    {
        return nullptr;
    }
    views.push_back(std::make_unique<FakeWebView>(*this, width, height));
    // A new view is paused until resumeRendering is called. The field is set directly so that no
    // pauseRendering line appears in the record.
    views.back()->paused = true;
    return views.back().get();
}

const char* FakeWebCore::getCookies(const char* url, bool excludeHttpOnly)
{
    Record(std::string("getCookies ") + (url ? url : "") + (excludeHttpOnly ? " excludeHttpOnly" : ""));
    // The URL must equal the stored key exactly; there is no matching by domain or path.
    // excludeHttpOnly is recorded but does not filter the answer.
    auto it = cookies.find(url ? url : "");
    // Kept in a member so that the returned pointer survives a clearCookies; the next getCookies
    // overwrites it.
    m_cookieAnswer = it == cookies.end() ? "" : it->second;
    return m_cookieAnswer.c_str();
}

void FakeWebCore::clearCookies()
{
    Record("clearCookies");
    cookies.clear();
}

void FakeWebCore::clearCache()
{
    Record("clearCache");
}

// ---------------------------------------------------------------- queued callbacks

void FakeWebCore::QueueBeginNavigation(FakeWebView* view, const std::string& url,
                                       const std::string& frameName)
{
    // The strings are captured by value because the step runs in a later update, when the caller's
    // strings may be gone. The listener is checked at that time and not now, so a view destroyed
    // in between gets no callback. The other Queue functions work the same way.
    Queue(
        [view, url, frameName]
        {
            if (view->listener)
            {
                view->listener->onBeginNavigation(view, url.c_str(), frameName.c_str());
            }
        });
}

void FakeWebCore::QueueBeginLoading(FakeWebView* view, const std::string& url, int status,
                                    const std::string& mimeType, const std::string& frameName)
{
    Queue(
        [view, url, status, mimeType, frameName]
        {
            if (view->listener)
            {
                // The listener takes the frame name before the status and MIME type, unlike the
                // parameters of this function.
                view->listener->onBeginLoading(view, url.c_str(), frameName.c_str(), status,
                                               mimeType.c_str());
            }
        });
}

void FakeWebCore::QueueFinishLoading(FakeWebView* view)
{
    Queue(
        [view]
        {
            if (view->listener)
            {
                view->listener->onFinishLoading(view);
            }
        });
}

void FakeWebCore::QueueGetPageContents(FakeWebView* view, const std::string& url, const std::string& contents)
{
    Queue(
        [view, url, contents]
        {
            if (view->listener)
            {
                view->listener->onGetPageContents(view, url.c_str(), contents.c_str());
            }
        });
}

void FakeWebCore::QueueDOMReady(FakeWebView* view)
{
    Queue(
        [view]
        {
            if (view->listener)
            {
                view->listener->onDOMReady(view);
            }
        });
}

void FakeWebCore::QueueCallback(FakeWebView* view, const std::string& object, const std::string& method,
                                const std::vector<JSValue>& args)
{
    Queue(
        [view, object, method, args]
        {
            if (view->listener)
            {
                // The array belongs to the step and is gone after this update, so a listener has
                // to copy the arguments it wants to keep. An empty list arrives as count 0.
                view->listener->onCallback(view, object.c_str(), method.c_str(), args.data(),
                                           static_cast<int>(args.size()));
            }
        });
}

void FakeWebCore::QueueTitle(FakeWebView* view, const std::string& title, const std::string& frameName)
{
    Queue(
        [view, title, frameName]
        {
            if (view->listener)
            {
                view->listener->onReceiveTitle(view, title.c_str(), frameName.c_str());
            }
        });
}

void FakeWebCore::QueueConsoleMessage(FakeWebView* view, const std::string& message, int line,
                                      const std::string& source)
{
    Queue(
        [view, message, line, source]
        {
            if (view->listener)
            {
                view->listener->onJScriptConsoleMessage(view, message.c_str(), line, source.c_str());
            }
        });
}

// Reports the crash without changing the view, which still accepts calls afterwards.
void FakeWebCore::QueueCrash(FakeWebView* view)
{
    Queue(
        [view]
        {
            if (view->listener)
            {
                view->listener->onWebViewCrashed(view);
            }
        });
}

// The size is just reported to the listener. The view's width and height change through resize, so
// a test can also report a size that differs from them.
void FakeWebCore::QueueFinishResize(FakeWebView* view, int width, int height)
{
    Queue(
        [view, width, height]
        {
            if (view->listener)
            {
                view->listener->onFinishResize(view, width, height);
            }
        });
}

void FakeWebCore::QueueOpenExternalLink(FakeWebView* view, const std::string& url, const std::string& source)
{
    Queue(
        [view, url, source]
        {
            if (view->listener)
            {
                view->listener->onOpenExternalLink(view, url.c_str(), source.c_str());
            }
        });
}

void FakeWebCore::QueueChangeCursor(FakeWebView* view, int cursorType)
{
    Queue(
        [view, cursorType]
        {
            if (view->listener)
            {
                view->listener->onChangeCursor(view, cursorType);
            }
        });
}

// The step does not wait for an answer. One given through didSelectJavascriptDialog ends up in the
// view's dialogAnswers, with the request id it was called with.
void FakeWebCore::QueueDialog(FakeWebView* view, int requestId, int flags, const std::string& message,
                              const std::string& caption, const std::string& defaultPrompt)
{
    Queue(
        [view, requestId, flags, message, caption, defaultPrompt]
        {
            if (view->listener)
            {
                view->listener->onShowJavascriptDialog(view, requestId, flags, message.c_str(),
                                                       caption.c_str(), defaultPrompt.c_str());
            }
        });
}

void FakeWebCore::QueueRequest(FakeWebView* view, const std::string& url, const std::string& method,
                               const std::string& extraHeaders)
{
    Queue(
        [view, url, method, extraHeaders]
        {
            if (view->interceptor)
            {
                // The request lives until the end of this step, so the interceptor must not keep
                // the pointer.
                OwnedRequest request(url, method, extraHeaders);
                // A null answer adds an entry as well, so the entries match the requests put to an
                // interceptor one to one and in order.
                view->interceptedResponses.emplace_back(view->interceptor->onRequest(view, &request));
            }
        });
}

void FakeWebCore::QueueResponse(FakeWebView* view, const std::string& url, int status,
                                const ResourceResponseInfo& info)
{
    // info holds a bare pointer to the MIME type, and copying info would copy just that pointer.
    // The text is therefore captured in a string of its own, with null turned into empty.
    std::string mime = info.mimeType ? info.mimeType : "";
    Queue(
        [view, url, status, info, mime]
        {
            if (view->interceptor)
            {
                // Captured values are const inside the step, so the pointer is redirected in a
                // local copy. The interceptor can use it during the call.
                ResourceResponseInfo copy = info;
                copy.mimeType = mime.c_str();
                view->interceptor->onResponse(view, url.c_str(), status, copy);
            }
        });
}

// Queues the callbacks of one complete load, which a single update then delivers in this order.
// With a title there are seven steps, without one six. No request is put to the interceptor, and
// the view's url stays as loadURL left it, so a listener that calls getURL needs that call first.
void FakeWebCore::QueueLoad(FakeWebView* view, const std::string& url, int status,
                            const std::string& mimeType, const std::string& title,
                            const std::string& contents)
{
    QueueBeginNavigation(view, url);
    ResourceResponseInfo info;
    // Pointing into the parameter is enough, because QueueResponse copies the text before it
    // returns.
    info.mimeType = mimeType.c_str();
    // The size in bytes, so "é" in UTF-8 counts as 2.
    info.expectedContentSize = static_cast<long long>(contents.size());
    QueueResponse(view, url, status, info);
    QueueBeginLoading(view, url, status, mimeType);
    // An empty title stands for a page without one: the title callback is left out, not sent with
    // empty text.
    if (!title.empty())
    {
        QueueTitle(view, title);
    }
    QueueDOMReady(view);
    QueueFinishLoading(view);
    QueueGetPageContents(view, url, contents);
}

} // namespace WebEngine
