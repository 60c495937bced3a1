// Public interface of the browser engine library (WebEngine.dll).
//
// The library is loaded at run time with dlopen; the only symbol bound is the C factory
// WebEngine_CreateWebCore. Everything else is reached through the abstract classes below or is a plain
// value type implemented inline in this header, so both sides of the boundary run the same code.
//
// Contract:
// - Every call is made on one thread (the main thread).
// - Every WebViewListener and ResourceInterceptor callback arrives inside WebCore::update. Calls made on a
//   view outside update (script, properties, loads) take effect at the next update, in the order made.
// - The program spends its pause between two updates in WebCore::wait, which keeps the engine's own work
//   going (its transfers, its processes) and makes no callback.
// - Main-resource callbacks carry the URL exactly as it was given to loadURL (no normalising, and the same
//   URL after redirects).
// - The first render after a resize reports the whole area as changed.
// - Bound-callback arguments arrive as the values' text (JSValue::toUtf8String of each is the script
//   value converted to a string).
// - Texts handed to listeners are UTF-8 and valid only during the callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace WebEngine
{

// Bumped whenever a class layout or a virtual table below changes.
constexpr int kInterfaceVersion = 2;

namespace Detail
{

// Owned, null-terminated UTF-8 text; never null once assigned.
class Text
{
public:
    Text() = default;
    explicit Text(const char* s) { Assign(s); }
    Text(const Text& other) { Assign(other.m_data); }
    Text& operator=(const Text& other)
    {
        if (this != &other)
        {
            Assign(other.m_data);
        }
        return *this;
    }
    ~Text() { std::free(m_data); }

    void Assign(const char* s, size_t length)
    {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (copy == nullptr)
        {
            std::abort();
        }
        if (length > 0)
        {
            std::memcpy(copy, s, length);
        }
        copy[length] = '\0';
        std::free(m_data);
        m_data = copy;
    }
    void Assign(const char* s) { Assign(s ? s : "", s ? std::strlen(s) : 0); }
    const char* Get() const { return m_data ? m_data : ""; }

private:
    char* m_data = nullptr;
};

// UTF-16 (null-terminated) to UTF-8; unpaired surrogates become U+FFFD.
inline void Utf16ToUtf8(const char16_t* s, Text& out)
{
    if (s == nullptr)
    {
        out.Assign("");
        return;
    }
    size_t units = 0;
    while (s[units] != 0)
    {
        ++units;
    }
    char* buffer = static_cast<char*>(std::malloc(units * 3 + 1));
    if (buffer == nullptr)
    {
        std::abort();
    }
    size_t n = 0;
    for (size_t i = 0; i < units; ++i)
    {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            c = 0xFFFD;
        }
        if (c < 0x80)
        {
            buffer[n++] = static_cast<char>(c);
        }
        else if (c < 0x800)
        {
            buffer[n++] = static_cast<char>(0xC0 | (c >> 6));
            buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            buffer[n++] = static_cast<char>(0xE0 | (c >> 12));
            buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            buffer[n++] = static_cast<char>(0xF0 | (c >> 18));
            buffer[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.Assign(buffer, n);
    std::free(buffer);
}

} // namespace Detail

// A script value. Every value carries its text (the script's string conversion of it).
class JSValue
{
public:
    enum Type
    {
        TypeUndefined = 0,
        TypeNull,
        TypeBoolean,
        TypeNumber,
        TypeString,
        TypeObject,
    };

    JSValue() : m_text("undefined") {}
    explicit JSValue(bool value)
        : m_type(TypeBoolean), m_number(value ? 1 : 0), m_text(value ? "true" : "false")
    {
    }
    explicit JSValue(int value) : m_type(TypeNumber), m_number(value)
    {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%d", value);
        m_text.Assign(buffer);
    }
    explicit JSValue(double value) : m_type(TypeNumber), m_number(value)
    {
        m_text.Assign(FormatNumber(value).text);
    }
    explicit JSValue(const char* utf8) : m_type(TypeString), m_text(utf8) {}
    explicit JSValue(const char16_t* utf16) : m_type(TypeString) { Detail::Utf16ToUtf8(utf16, m_text); }
    // A value of the given type whose text is already known (used for values coming out of a page).
    JSValue(Type type, const char* utf8Text, double number) : m_type(type), m_number(number), m_text(utf8Text)
    {
    }

    static JSValue Null() { return JSValue(TypeNull, "null", 0); }

    JSValue(const JSValue&) = default;
    JSValue& operator=(const JSValue&) = default;
    ~JSValue() = default;

    Type type() const { return m_type; }
    bool isString() const { return m_type == TypeString; }
    bool isNumber() const { return m_type == TypeNumber; }
    bool isBoolean() const { return m_type == TypeBoolean; }
    bool isNull() const { return m_type == TypeNull; }
    bool isUndefined() const { return m_type == TypeUndefined; }
    double toNumber() const { return m_number; }
    bool toBoolean() const { return m_type == TypeBoolean ? m_number != 0 : false; }
    // The value as UTF-8 text; valid while this value lives and is not assigned.
    const char* toUtf8String() const { return m_text.Get(); }

    struct NumberText
    {
        char text[40];
    };
    // Formats a number the way script converts it to a string (shortest text that reads back the same).
    static NumberText FormatNumber(double value)
    {
        NumberText out{};
        if (value != value)
        {
            std::snprintf(out.text, sizeof out.text, "NaN");
        }
        else if (value > 1.7976931348623157e308 || value < -1.7976931348623157e308)
        {
            std::snprintf(out.text, sizeof out.text, value > 0 ? "Infinity" : "-Infinity");
        }
        else if (value == static_cast<double>(static_cast<long long>(value)) && value < 1e21 && value > -1e21)
        {
            std::snprintf(out.text, sizeof out.text, "%lld", static_cast<long long>(value));
        }
        else
        {
            for (int precision = 1; precision <= 17; ++precision)
            {
                std::snprintf(out.text, sizeof out.text, "%.*g", precision, value);
                if (std::strtod(out.text, nullptr) == value)
                {
                    break;
                }
            }
        }
        return out;
    }

private:
    Type m_type = TypeUndefined;
    double m_number = 0;
    Detail::Text m_text;
};

struct Rect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    Rect() = default;
    Rect(int x_, int y_, int width_, int height_) : x(x_), y(y_), width(width_), height(height_) {}
    bool isEmpty() const { return width < 1 || height < 1; }
};

// 32-bit pixels, 4 bytes each in memory order B, G, R, A (a little-endian 0xAARRGGBB word).
class RenderBuffer
{
public:
    RenderBuffer(unsigned char* buffer, int width, int height, int rowSpan, bool autoDeleteBuffer)
        : buffer(buffer), width(width), height(height), rowSpan(rowSpan), ownsBuffer(autoDeleteBuffer)
    {
    }
    ~RenderBuffer()
    {
        if (ownsBuffer)
        {
            delete[] buffer;
        }
    }
    RenderBuffer(const RenderBuffer&) = delete;
    RenderBuffer& operator=(const RenderBuffer&) = delete;

    // Copies the whole buffer to dest (destRowSpan bytes a row). destDepth 4 keeps B,G,R,A, 3 drops alpha;
    // convertToRGBA swaps red and blue; flipY writes the rows bottom-up.
    void copyTo(unsigned char* dest, int destRowSpan, int destDepth, bool convertToRGBA, bool flipY) const
    {
        if (dest == nullptr || buffer == nullptr || (destDepth != 3 && destDepth != 4))
        {
            return;
        }
        for (int row = 0; row < height; ++row)
        {
            const unsigned char* src = buffer + static_cast<size_t>(row) * rowSpan;
            unsigned char* out = dest + static_cast<size_t>(flipY ? height - 1 - row : row) * destRowSpan;
            if (destDepth == 4 && !convertToRGBA)
            {
                std::memcpy(out, src, static_cast<size_t>(width) * 4);
                continue;
            }
            for (int col = 0; col < width; ++col)
            {
                const unsigned char* p = src + col * 4;
                unsigned char* q = out + col * destDepth;
                q[0] = convertToRGBA ? p[2] : p[0];
                q[1] = p[1];
                q[2] = convertToRGBA ? p[0] : p[2];
                if (destDepth == 4)
                {
                    q[3] = p[3];
                }
            }
        }
    }

    // Copies srcRect of source to destRect of this buffer (the smaller of the two sizes); pixels that fall
    // outside either buffer are skipped.
    void copyArea(const RenderBuffer& source, const Rect& srcRect, const Rect& destRect)
    {
        if (buffer == nullptr || source.buffer == nullptr)
        {
            return;
        }
        int w = srcRect.width < destRect.width ? srcRect.width : destRect.width;
        int h = srcRect.height < destRect.height ? srcRect.height : destRect.height;
        int c0 = 0;
        c0 = -srcRect.x > c0 ? -srcRect.x : c0;
        c0 = -destRect.x > c0 ? -destRect.x : c0;
        int c1 = w;
        c1 = source.width - srcRect.x < c1 ? source.width - srcRect.x : c1;
        c1 = width - destRect.x < c1 ? width - destRect.x : c1;
        if (c1 <= c0)
        {
            return;
        }
        for (int row = 0; row < h; ++row)
        {
            int sy = srcRect.y + row;
            int dy = destRect.y + row;
            if (sy < 0 || sy >= source.height || dy < 0 || dy >= height)
            {
                continue;
            }
            const unsigned char* from = source.buffer + static_cast<size_t>(sy) * source.rowSpan +
                                        static_cast<size_t>(srcRect.x + c0) * 4;
            unsigned char* to =
                buffer + static_cast<size_t>(dy) * rowSpan + static_cast<size_t>(destRect.x + c0) * 4;
            std::memmove(to, from, static_cast<size_t>(c1 - c0) * 4);
        }
    }

    unsigned char* buffer;
    int width;
    int height;
    int rowSpan;
    bool ownsBuffer;
};

// A finished answer to a request, made by a ResourceInterceptor. The bytes are copied: the caller may free
// its own buffer right after Create. The engine takes ownership of the returned object.
class ResourceResponse
{
public:
    static ResourceResponse* Create(unsigned int numBytes, const unsigned char* bytes, const char* mimeType)
    {
        return new ResourceResponse(numBytes, bytes, mimeType);
    }
    ~ResourceResponse() { delete[] m_bytes; }
    ResourceResponse(const ResourceResponse&) = delete;
    ResourceResponse& operator=(const ResourceResponse&) = delete;

    unsigned int getNumBytes() const { return m_numBytes; }
    const unsigned char* getBytes() const { return m_bytes; }
    const char* getMimeType() const { return m_mimeType.Get(); }

private:
    ResourceResponse(unsigned int numBytes, const unsigned char* bytes, const char* mimeType)
        : m_numBytes(bytes ? numBytes : 0), m_bytes(new unsigned char[m_numBytes ? m_numBytes : 1]),
          m_mimeType(mimeType)
    {
        if (bytes && m_numBytes > 0)
        {
            std::memcpy(m_bytes, bytes, m_numBytes);
        }
    }

    unsigned int m_numBytes;
    unsigned char* m_bytes;
    Detail::Text m_mimeType;
};

// A request the engine is about to make; texts are UTF-8 and live for the duration of onRequest.
class ResourceRequest
{
public:
    virtual const char* getURL() const = 0;
    virtual const char* getMethod() const = 0;
    // Extra request headers as "Name: value" lines separated by "\r\n"; empty when none.
    virtual const char* getExtraHeaders() const = 0;

protected:
    virtual ~ResourceRequest() = default;
};

// What the engine learned about a response (times are milliseconds of the engine's clock).
struct ResourceResponseInfo
{
    bool wasCached = false;
    long long requestTimeMs = 0;
    long long responseTimeMs = 0;
    long long expectedContentSize = -1; // -1 when unknown
    const char* mimeType = "";
};

// Windows-style keyboard message (the numeric values of the window messages below).
struct WebKeyboardEvent
{
    enum : unsigned int
    {
        MessageKeyDown = 0x0100,
        MessageKeyUp = 0x0101,
        MessageChar = 0x0102,
        MessageSysKeyDown = 0x0104,
        MessageSysKeyUp = 0x0105,
        MessageSysChar = 0x0106,
    };

    WebKeyboardEvent(unsigned int msg, uintptr_t wparam, intptr_t lparam)
        : message(msg), wParam(wparam), lParam(lparam)
    {
    }

    unsigned int message;
    uintptr_t wParam; // virtual-key code, or the character (UTF-16 unit) for the char messages
    intptr_t lParam;  // repeat count, scan code and flags
};

enum MouseButton
{
    LeftMouseButton = 0,
    MiddleMouseButton = 1,
    RightMouseButton = 2,
};

// Flags of onShowJavascriptDialog.
enum DialogFlags
{
    DialogHasOkButton = 1,
    DialogHasCancelButton = 2,
    DialogHasPromptField = 4,
};

class WebView;

// Implemented by the program; all callbacks arrive inside WebCore::update.
class WebViewListener
{
public:
    virtual ~WebViewListener() = default;

    // A navigation of the view starts (url as given to the load, or as the page asked for).
    virtual void onBeginNavigation(WebView* caller, const char* url, const char* frameName) = 0;
    // The main resource answered: its status code (200 for a file, local or intercepted answer) and mime
    // type.
    virtual void onBeginLoading(WebView* caller, const char* url, const char* frameName, int statusCode,
                                const char* mimeType) = 0;
    // The document and its resources finished loading.
    virtual void onFinishLoading(WebView* caller) = 0;
    // Page script called a bound callback; args are argCount values, each with its text.
    virtual void onCallback(WebView* caller, const char* objectName, const char* callbackName,
                            const JSValue* args, int argCount) = 0;
    virtual void onReceiveTitle(WebView* caller, const char* title, const char* frameName) = 0;
    // Plain text of the page (the text blocks joined by line breaks), given after each load.
    virtual void onTextNotice(WebView* caller, const char* text) = 0;
    virtual void onChangeCursor(WebView* caller, int cursorType) = 0;
    virtual void onChangeKeyboardFocus(WebView* caller, bool isFocused) = 0;
    virtual void onChangeTargetURL(WebView* caller, const char* url) = 0;
    // The page asked for a new window (window.open, or a link with a target other than the page).
    virtual void onOpenExternalLink(WebView* caller, const char* url, const char* source) = 0;
    virtual void onRequestDownload(WebView* caller, const char* url) = 0;
    // The view's script host died, or "about:crash" was loaded. The view stays dead until destroyed.
    virtual void onWebViewCrashed(WebView* caller) = 0;
    virtual void onPluginViewCrashed(WebView* caller, const char* pluginName) = 0;
    virtual void onRequestMove(WebView* caller, int x, int y) = 0;
    // Source text of the loaded document.
    virtual void onGetPageContents(WebView* caller, const char* url, const char* contents) = 0;
    virtual void onDOMReady(WebView* caller) = 0;
    virtual void onRequestFileChooser(WebView* caller, bool selectMultipleFiles, const char* title,
                                      const char* defaultPath) = 0;
    virtual void onScrollMetrics(WebView* caller, int contentWidth, int contentHeight, int preferredWidth,
                                 int scrollX, int scrollY) = 0;
    virtual void onJScriptConsoleMessage(WebView* caller, const char* message, int lineNumber,
                                         const char* source) = 0;
    virtual void onGetFindResults(WebView* caller, int requestId, int numMatches, int curMatch,
                                  bool finalUpdate) = 0;
    virtual void onUpdateIME(WebView* caller, int imeState) = 0;
    virtual void onShowContextMenu(WebView* caller, const char* pageURL) = 0;
    virtual void onRequestLogin(WebView* caller, int requestId, const char* requestURL) = 0;
    virtual void onChangeHistory(WebView* caller, int backCount, int forwardCount) = 0;
    virtual void onFinishResize(WebView* caller, int width, int height) = 0;
    // alert (flags DialogHasOkButton), confirm (OK and Cancel) and prompt (OK, Cancel and a field).
    // The answer must be given with WebView::didSelectJavascriptDialog before this callback returns;
    // without one the dialog counts as cancelled.
    virtual void onShowJavascriptDialog(WebView* caller, int requestId, int dialogFlags, const char* message,
                                        const char* caption, const char* defaultPrompt) = 0;
};

// Implemented by the program; all callbacks arrive inside WebCore::update.
class ResourceInterceptor
{
public:
    virtual ~ResourceInterceptor() = default;

    // Return a response to answer the request instead of the network, or null to let the engine fetch it.
    virtual ResourceResponse* onRequest(WebView* caller, const ResourceRequest* request) = 0;
    // Every answered request (intercepted, fetched or cached), with its status code (200 for intercepted
    // and local answers, the HTTP status otherwise).
    virtual void onResponse(WebView* caller, const char* url, int statusCode,
                            const ResourceResponseInfo& info) = 0;
};

class WebView
{
public:
    // Releases the view; no callback for it arrives afterwards.
    virtual void destroy() = 0;
    virtual void setListener(WebViewListener* listener) = 0;
    virtual void setResourceInterceptor(ResourceInterceptor* interceptor) = 0;
    // Starts loading url into the view (frame name, user name and password may be empty or null).
    virtual void loadURL(const char* url, const char16_t* frameName, const char16_t* username,
                         const char16_t* password) = 0;
    // The URL of the current (or loading) document as it was given to the load; "" when none.
    virtual const char* getURL() const = 0;
    // Cancels a load in progress; its remaining callbacks are dropped.
    virtual void stop() = 0;
    // Whether the view holds a document (a page or an error page) that can be shown.
    virtual bool hasDocument() const = 0;
    virtual void executeJavascript(const char16_t* script, const char16_t* frameName) = 0;
    // Calls object.function(args...) in the page; an empty object name calls a global function.
    virtual void callJavascriptFunction(const char16_t* object, const char16_t* function, const JSValue* args,
                                        int argCount, const char16_t* frameName) = 0;
    // Global script objects, their properties and bound callbacks are kept by the view and are present in
    // every document it loads from then on, as well as in the current one.
    virtual void createObject(const char16_t* objectName) = 0;
    virtual void setObjectProperty(const char16_t* objectName, const char16_t* propertyName,
                                   const JSValue& value) = 0;
    virtual void setObjectCallback(const char16_t* objectName, const char16_t* callbackName) = 0;
    // Whether the picture changed since the last render.
    virtual bool isDirty() const = 0;
    // The area that the last render changed: the whole area for the first render and for the first after a
    // resize, empty when it changed nothing.
    virtual Rect getDirtyBounds() const = 0;
    // Draws the page and returns the view's pixels (valid until the next render, resize or destroy).
    virtual const RenderBuffer* render() = 0;
    virtual void pauseRendering() = 0;
    virtual void resumeRendering() = 0;
    virtual void injectMouseMove(int x, int y) = 0;
    virtual void injectMouseDown(MouseButton button) = 0;
    virtual void injectMouseUp(MouseButton button) = 0;
    virtual void injectMouseWheel(int scrollAmountVert, int scrollAmountHorz) = 0;
    virtual void injectKeyboardEvent(const WebKeyboardEvent& keyboardEvent) = 0;
    // Resizes the view; onFinishResize follows in an update. waitForRepaint and the time-out are accepted
    // for compatibility: the view repaints at the next render in any case.
    virtual void resize(int width, int height, bool waitForRepaint, int repaintTimeoutMs) = 0;
    virtual bool isResizing() const = 0;
    virtual void unfocus() = 0;
    virtual void focus() = 0;
    // When on, window.open and links with a target report onOpenExternalLink; when off they are ignored.
    virtual void setOpensExternalLinks(bool enabled) = 0;
    // Answers the dialog of onShowJavascriptDialog (only inside that callback).
    virtual void didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText) = 0;

protected:
    virtual ~WebView() = default;
};

// Millisecond clock the engine uses for timers and request times (monotonic).
using ClockFunction = long long (*)(void* context);

// Settings of a web core. Texts are copied; paths are UTF-8 with '/' separators.
class WebCoreConfig
{
public:
    WebCoreConfig() = default;

    void setPackagePath(const char* path) { m_packagePath.Assign(path); }
    void setLogLevel(int level) { m_logLevel = level; }
    void setEnableDatabases(bool enabled) { m_enableDatabases = enabled; }
    void setEnableJavascript(bool enabled) { m_enableJavascript = enabled; }
    void setSaveCacheAndCookies(bool enabled) { m_saveCacheAndCookies = enabled; }
    void setLocalePath(const char* path) { m_localePath.Assign(path); }
    void setDisableWinMessagePump(bool disabled) { m_disableWinMessagePump = disabled; }
    void setForceSingleProcess(bool enabled) { m_forceSingleProcess = enabled; }
    void setEnablePlugins(bool enabled) { m_enablePlugins = enabled; }
    void setPluginPath(const char* path) { m_pluginPath.Assign(path); }
    // Folder of the saved cookies and cache (used when save cache and cookies is on).
    void setUserDataPath(const char* path) { m_userDataPath.Assign(path); }
    // Upper bound of the cache in bytes; 0 means the engine's default.
    void setMaxCacheSize(int bytes) { m_maxCacheSize = bytes; }
    void setCustomCSSFromFile(const char* path) { m_customCSSPath.Assign(path); }
    // Accept-Language header value of every HTTP request, and navigator.language.
    void setAcceptLanguageOverride(const char* value) { m_acceptLanguage.Assign(value); }
    // User-Agent header value of every HTTP request, and navigator.userAgent.
    void setUserAgentOverride(const char* value) { m_userAgent.Assign(value); }
    void setLogPath(const char* path) { m_logPath.Assign(path); }
    // Replaces the engine's monotonic clock (tests); null restores it.
    void setClock(ClockFunction clock, void* context)
    {
        m_clock = clock;
        m_clockContext = context;
    }

    const char* getPackagePath() const { return m_packagePath.Get(); }
    int getLogLevel() const { return m_logLevel; }
    bool getEnableDatabases() const { return m_enableDatabases; }
    bool getEnableJavascript() const { return m_enableJavascript; }
    bool getSaveCacheAndCookies() const { return m_saveCacheAndCookies; }
    const char* getLocalePath() const { return m_localePath.Get(); }
    bool getDisableWinMessagePump() const { return m_disableWinMessagePump; }
    bool getForceSingleProcess() const { return m_forceSingleProcess; }
    bool getEnablePlugins() const { return m_enablePlugins; }
    const char* getPluginPath() const { return m_pluginPath.Get(); }
    const char* getUserDataPath() const { return m_userDataPath.Get(); }
    int getMaxCacheSize() const { return m_maxCacheSize; }
    const char* getCustomCSSPath() const { return m_customCSSPath.Get(); }
    const char* getAcceptLanguageOverride() const { return m_acceptLanguage.Get(); }
    const char* getUserAgentOverride() const { return m_userAgent.Get(); }
    const char* getLogPath() const { return m_logPath.Get(); }
    ClockFunction getClock() const { return m_clock; }
    void* getClockContext() const { return m_clockContext; }

private:
    Detail::Text m_packagePath;
    int m_logLevel = 0;
    bool m_enableDatabases = false;
    bool m_enableJavascript = true;
    bool m_saveCacheAndCookies = true;
    Detail::Text m_localePath;
    bool m_disableWinMessagePump = false;
    bool m_forceSingleProcess = false;
    bool m_enablePlugins = false;
    Detail::Text m_pluginPath;
    Detail::Text m_userDataPath;
    int m_maxCacheSize = 0;
    Detail::Text m_customCSSPath;
    Detail::Text m_acceptLanguage;
    Detail::Text m_userAgent;
    Detail::Text m_logPath;
    ClockFunction m_clock = nullptr;
    void* m_clockContext = nullptr;
};

class WebCore
{
public:
    // Destroys the core; every view it made must have been destroyed first. Saves cookies when asked to.
    virtual ~WebCore() = default;

    // Folder against which "local:" addresses resolve.
    virtual void setBaseDirectory(const char* path) = 0;
    // Shows the file at filePath in place of the body of any main-resource answer with statusCode.
    virtual void setCustomResponsePage(int statusCode, const char* filePath) = 0;
    // Runs the engine: fetches, scripts, timers and every listener and interceptor callback.
    virtual void update() = 0;
    // The program's pause between two updates, of at most maxMs: the engine goes on with its own work
    // meanwhile and makes no callback. It returns early, once minMs have passed, when a page waits for
    // something that only the next update can give it (an answer of the interceptor, a finished fetch).
    virtual void wait(int minMs, int maxMs) = 0;
    // A new view, rendering paused. viewSource shows documents as their source text.
    virtual WebView* createWebView(int width, int height, bool viewSource) = 0;
    // The cookies that a request of url would send, as "name=value; name2=value2" (valid until the next
    // call); excludeHttpOnly leaves out HttpOnly cookies, as page script sees them.
    virtual const char* getCookies(const char* url, bool excludeHttpOnly) = 0;
    virtual void clearCookies() = 0;
    virtual void clearCache() = 0;
};

} // namespace WebEngine

// The one exported symbol. interfaceVersion must be WebEngine::kInterfaceVersion, otherwise null is
// returned. The caller deletes the core.
extern "C" WebEngine::WebCore* WebEngine_CreateWebCore(const WebEngine::WebCoreConfig* config,
                                                       int interfaceVersion);

namespace WebEngine
{
using CreateWebCoreFunction = WebCore* (*)(const WebCoreConfig* config, int interfaceVersion);
constexpr const char* kCreateWebCoreSymbol = "WebEngine_CreateWebCore";
} // namespace WebEngine
