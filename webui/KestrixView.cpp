/*
 * Shows one web page in the launcher window: the web engine draws it, Render copies the changed
 * part into a software texture and the graphics device presents that. Create builds the device,
 * the texture and the web view in this order, and Destroy takes them down. LoadUrl starts a page
 * and resets the fields from which the engine's callbacks work out whether the load succeeded. A
 * crash callback only sets a flag; GiveTime later builds a new web view and restores its script
 * objects, drawing state and page. Resize changes the device at once but leaves the web view to
 * Render or onFinishResize. A null m_webView means there is no page, and the methods test for it.
 */
#include "webui/KestrixView.h"

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/ProfilerHandler.h"
#include "foundation/Sha256Hasher.h"
#include "foundation/StringHash.h"
#include "foundation/Text.h"
#include "platform/webengine/Utf8Text.h"
#include "webui/AppCursors.h"
#include "webui/Dialogs.h"
#include "webui/WebBrowserLauncher.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

constexpr int kDeviceMode = 22;
// The highest cursor type that onChangeCursor accepts. It passes on the type plus one, so 0 to 41
// become the ids 1 to 42.
constexpr int kMaxCursorType = 41;

// Shared by all views in the process, so that two pages without a usable address get different
// file names. Atomic, so the count holds across threads.
std::atomic<int> g_unknownOutputCounter{0};

// The profiler's names of the per-frame steps; hashed once, not at every frame.
const int kGiveTimeSampleHash = TarnUtil::HashString("KestrixView::GiveTime");
// The hashed text has to stay the same as the name that Render gives to its profiler scope.
const int kRenderSampleHash = TarnUtil::HashString("KestrixView::Render");

// Lets null text go to %s and std::string, both of which need a real string. The pointer is passed
// through and not copied, so it lives only as long as the caller's text.
const char* Safe(const char* text)
{
    return text ? text : "";
}

// UTF-8 to the engine's UTF-16. A byte that does not belong to a well-formed sequence becomes U+FFFD, so
// that text from a plug-in or a file in another encoding reaches the page whole instead of cut short.
std::u16string ToUtf16(const char* text)
{
    TarnUtil::WideString wide;
    TarnUtil::Utf8ToUtf16(WebEngineImpl::ValidUtf8(Safe(text)).c_str(), wide);
    // Copies by length into a string of its own, since the converted text ends with this function.
    return std::u16string(reinterpret_cast<const char16_t*>(wide.GetData()), static_cast<size_t>(wide.GetLength()));
}

// The cookie text with every name=value pair reduced to its name; a pair without '=' (a value alone)
// leaves nothing. The separators stay as the engine wrote them.
std::string CookieNames(const char* cookies)
{
    // For "a=1; b; c=2" the result is "a;; c": the lone value b disappears, and the space before c
    // stays because only the text from '=' on is dropped.
    std::string out;
    const char* p = Safe(cookies);
    while (*p)
    {
        const char* end = std::strchr(p, ';');
        if (end == nullptr)
        {
            end = p + std::strlen(p);
        }
        // The search stops at the end of this pair; otherwise a pair without '=' would find the
        // one of the next pair and take in its text.
        const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        if (equals)
        {
            out.append(p, equals);
        }
        if (*end == '\0')
        {
            // Ends here for the last pair, because stepping past its terminating zero would read
            // beyond the text.
            break;
        }
        out.push_back(';');
        p = end + 1;
    }
    return out;
}

// The platform services of a view that was given none of its own. It has no state, so one object
// serves all views.
class DefaultPlatform final : public KestrixViewPlatform
{
public:
    bool ShowMessageBox(const char* title, const char* text, bool okCancel) override
    {
        return Gui::ShowMessageBox(Safe(title), Safe(text), okCancel);
    }
    bool SetApplicationCursor(int cursorId) override { return Gui::SetApplicationCursor(cursorId); }
    bool LaunchUrl(const char* url) override { return WebBrowserLauncher::LaunchUrl(url); }
};

} // namespace

// Built at the first call and kept until the process ends, so views can hold a plain pointer to it
// without owning it.
KestrixViewPlatform& GetDefaultKestrixViewPlatform()
{
    static DefaultPlatform platform;
    return platform;
}

// Only stores what it is given; nothing is shown or allocated on the device before Create. The
// render rate runs on the same clock as the timings in the log, so a test clock drives both.
KestrixView::KestrixView(KestrixViewHandler* handler, KestrixViewPlatform* platform,
                         TarnUtil::MillisecondClock clock, DeviceFactory deviceFactory)
    : m_handler(handler), m_platform(platform ? platform : &GetDefaultKestrixViewPlatform()), m_clock(clock),
      m_deviceFactory(deviceFactory), m_renderRate(clock)
{
}

KestrixView::~KestrixView()
{
    Destroy();
}

// The start has to be a reading of m_clock, since the difference is taken against a new reading of
// the same clock.
int KestrixView::ElapsedMs(int64_t start) const
{
    return TarnUtil::ElapsedMilliseconds(start, m_clock());
}

// Never returns null. The text belongs to the web view, so callers that go on to call a handler
// copy it first, as the handler may load another page.
const char* KestrixView::WebViewUrl() const
{
    return m_webView ? Safe(m_webView->getURL()) : "";
}

bool KestrixView::HasDocument() const
{
    return m_webView && m_webView->hasDocument();
}

// Starts from nothing each time by calling Destroy first. Each failure also goes through Destroy,
// so the caller gets either a complete view and true, or an empty one and false.
bool KestrixView::Create(const char* name, WebEngine::WebCore* webCore,
                         const GraphicsDriver::ViewHandleRetrieverInterface* retriever, int width, int height)
{
    Destroy();
    m_viewName = Safe(name);
    m_header.Format("(%s) ", m_viewName.c_str());
    m_webCore = webCore;
    m_width = width;
    m_height = height;
    LogInfo(kLogChannel, "Create - viewName=%s, width=%d, height=%d.", m_viewName.c_str(), width, height);

    // A missing factory counts as one that returned no device, and both end in the same error.
    m_device = m_deviceFactory ? m_deviceFactory() : nullptr;
    if (m_device == nullptr)
    {
        LogError(kLogChannel, "CreateDevice - Failed to create the device.");
        Destroy();
        return false;
    }
    if (!m_device->Initialize(retriever, 0, width, height, GraphicsDriver::kDeviceTypeSoftware, kDeviceMode,
                              0, 0))
    {
        // The code and the text are read before Destroy, which releases the device they come from.
        const int code = static_cast<int>(m_device->GetLastErrorCode());
        const std::string text = m_device->GetLastErrorString();
        LogError(kLogChannel,
                 "CreateDevice - Failed to initialize the device, deviceErrorCode=%d, deviceErrorString=%s",
                 code, text.c_str());
        LogError(kLogChannel,
                 "Create - Failed to initialize the device, deviceErrorCode=%d, deviceErrorString=%s", code,
                 text.c_str());
        Destroy();
        return false;
    }
    LogInfo(kLogChannel, "Successfully initialized the graphics device.");

    m_texture = m_device->TextureCreate(TarnUtil::HashString("KestrixView"), width, height, 1,
                                        GraphicsDriver::kTextureTypeSoftware, 0, 0, 0, 0);
    if (m_texture == nullptr)
    {
        LogError(kLogChannel, "Create - Failed to create a texture, deviceErrorCode=%d, deviceErrorString=%s",
                 static_cast<int>(m_device->GetLastErrorCode()), m_device->GetLastErrorString().c_str());
        Destroy();
        return false;
    }
    // A new texture holds none of the page yet, so the first Render has to copy the whole picture
    // and not just the changed part.
    m_textureIsNew = true;
    // A missing web core is noticed only here, after the device and the texture were made; Destroy
    // releases both again.
    if (m_webCore == nullptr || !CreateWebView())
    {
        LogError(kLogChannel, "Create - Failed to create the web browser view.");
        Destroy();
        return false;
    }
    m_renderRate.Reset(kRenderRateWindowMs);
    // Set last, so that Destroy after a failed Create writes neither its log line nor the cookies.
    m_created = true;
    return true;
}

// Shared by Create and by the recovery in GiveTime. The new view uses m_width and m_height and
// starts with drawing off and no resize pending, so the caller has to turn drawing on again.
bool KestrixView::CreateWebView()
{
    m_renderingEnabled = false;
    m_resizePending = false;
    m_pendingWidth = 0;
    m_pendingHeight = 0;
    m_webView = m_webCore ? m_webCore->createWebView(m_width, m_height, false) : nullptr;
    if (m_webView == nullptr)
    {
        LogError(kLogChannel, "Create - Failed to create the web view");
        return false;
    }
    m_webView->setOpensExternalLinks(true);
    m_webView->setListener(this);
    m_webView->setResourceInterceptor(&m_requestLogger);
    // Paused to match m_renderingEnabled, which was set to false above; EnableRendering changes
    // the two together.
    m_webView->pauseRendering();
    // The logger gets its owner only once there is a web view, so a failed creation leaves it
    // without one.
    m_requestLogger.SetOwner(this);
    return true;
}

void KestrixView::DestroyWebView()
{
    if (m_webView)
    {
        // The interceptor and the listener are detached before the web view is destroyed, so that
        // nothing it does while ending calls back into this object.
        m_webView->setResourceInterceptor(nullptr);
        m_webView->setListener(nullptr);
        m_webView->destroy();
        // The rest of the class takes null as "no web view"; a pointer left here would be used
        // after its end.
        m_webView = nullptr;
    }
}

// Can be called at any stage and more than once, because each part is tested before it is
// released. The script registrations are kept.
void KestrixView::Destroy()
{
    m_requestLogger.SetOwner(nullptr);
    if (m_created)
    {
        LogInfo(kLogChannel, "Destroy - viewName=%s, width=%d, height=%d.", m_viewName.c_str(), m_width,
                m_height);
        // Has to come before the web view and the web core are dropped, as LogCookieData does
        // nothing without them.
        LogCookieData((m_viewName + "-Shutdown").c_str());
    }
    if (m_texture)
    {
        // The texture was made by the device, so it is released first.
        m_texture->Release();
        m_texture = nullptr;
    }
    DestroyWebView();
    if (m_device)
    {
        m_device->Release();
        m_device = nullptr;
    }
    // The web core is only forgotten, not released: Create took the caller's pointer, and the view
    // does not own it.
    m_webCore = nullptr;
    m_created = false;
    m_crashed = false;
    m_mainResource = MainResource::None;
}

void KestrixView::LoadUrl(const char* url)
{
    LogInfo(kLogChannel, "LoadUrl - url=%s", Safe(url));
    if (m_webView == nullptr)
    {
        return;
    }
    // A view that has no document yet is told to stop first, so that a load still on its way does
    // not mix with the new one.
    if (!m_webView->hasDocument())
    {
        m_webView->stop();
    }
    m_webView->loadURL(Safe(url), u"", u"", u"");
    m_loadReported = false;
    // Remembered for the reload after a crash. The argument must not point into m_currentUrl
    // itself, since it is being assigned here.
    m_currentUrl = Safe(url);
    // An error text left from the page before would suppress the success report of this one.
    m_errorStatusText.clear();
    // Starts the watch for the page's own status. The next navigation moves it to Navigating, and
    // the first response after that is taken as the page's answer.
    m_mainResource = MainResource::Requested;
    LogCookieData((m_viewName + "-LoadUrl").c_str());
}

// Does nothing in a normal frame. After a crash it replaces the web view here, outside the
// engine's callback, where the old view can be destroyed.
void KestrixView::GiveTime()
{
    TarnUtil::ProfilerScope scope("KestrixView::GiveTime", kGiveTimeSampleHash);
    if (!m_crashed)
    {
        return;
    }
    LogInfo(kLogChannel,
            "GiveTime - Web view crashed, destroying the view and notifying our handler, lastUrl=%s.",
            m_lastNavigationUrl.c_str());
    // Read before the next line, which turns the flag off.
    const bool wasRendering = m_renderingEnabled;
    EnableRendering(false);
    DestroyWebView();
    m_crashed = false;
    m_loadReported = false;
    m_mainResource = MainResource::None;
    if (CreateWebView())
    {
        // The new web view comes back as the page knew the old one: its script objects, their methods and
        // properties, the current page and the drawing state.
        ReplayScriptRegistrations();
        // Drawing resumes only if it was on before the crash; a view that was paused stays paused.
        if (wasRendering)
        {
            EnableRendering(true);
        }
        if (!m_currentUrl.empty())
        {
            // A copy, because LoadUrl assigns its argument to m_currentUrl, which would otherwise
            // be its own source.
            const std::string url = m_currentUrl;
            LoadUrl(url.c_str());
        }
    }
    else
    {
        // m_webView is null from here on, so calls that need a page return early until Create
        // succeeds again.
        LogFatal(kLogChannel, "GiveTime - Failed to re-create the web browser view.");
    }
    if (m_handler)
    {
        // Called whether or not the new view could be made. The address is that of the last
        // navigation, which may differ from the reloaded one when the user had followed a link.
        m_handler->OnViewCrash(this, m_lastNavigationUrl.c_str());
    }
}

// Draws when the page has changed or force is set, then applies a waiting resize. Force does not
// override EnableRendering(false).
void KestrixView::Render(bool force)
{
    TarnUtil::ProfilerScope scope("KestrixView::Render", kRenderSampleHash);
    if (m_webView == nullptr)
    {
        return;
    }
    if (m_renderingEnabled && (m_webView->isDirty() || force) && m_texture && m_texture->IsValid() &&
        m_device && m_device->IsInitialized())
    {
        const int64_t start = m_clock();
        int rowSpan = 0;
        uint8_t* pixels = m_texture->Lock(0, &rowSpan, 0);
        if (pixels == nullptr)
        {
            // Without a locked texture there is nothing to unlock. A waiting resize is left for
            // the next call.
            return;
        }
        const int textureWidth = m_texture->GetWidth();
        const int textureHeight = m_texture->GetHeight();
        // Four bytes a pixel are needed, so 400 pixels take at least 1600 bytes; a smaller span
        // would let each row overwrite part of the one before.
        if (rowSpan < textureWidth * 4)
        {
            rowSpan = textureWidth * 4;
        }
        const WebEngine::RenderBuffer* buffer = m_webView->render();
        // After a resize the page's buffer can still have the old size while the texture has the
        // new one. Nothing is copied or presented until the two agree.
        if (buffer && buffer->buffer && buffer->width == textureWidth && buffer->height == textureHeight)
        {
            const WebEngine::Rect changed = m_webView->getDirtyBounds();
            // An empty changed area does not say what to copy, and a new texture has no earlier
            // picture to add to; both take the whole buffer.
            if ((changed.width < 1 && changed.height < 1) || m_textureIsNew)
            {
                buffer->copyTo(pixels, rowSpan, 4, false, false);
                m_textureIsNew = false;
            }
            else
            {
                // Only the part of the changed rectangle that lies inside both pixel areas is copied.
                const int64_t left = std::max<int64_t>(changed.x, 0);
                // The sums are made in 64 bits so that a large position plus a size cannot
                // overflow. For example, x = -10 with a width of 30 in a 400-pixel texture gives
                // left 0 and right 20.
                const int64_t top = std::max<int64_t>(changed.y, 0);
                const int64_t right =
                    std::min<int64_t>(static_cast<int64_t>(changed.x) + changed.width, textureWidth);
                const int64_t bottom =
                    std::min<int64_t>(static_cast<int64_t>(changed.y) + changed.height, textureHeight);
                // A rectangle wholly outside the picture has no area left here and copies nothing.
                if (right > left && bottom > top)
                {
                    const WebEngine::Rect clipped(static_cast<int>(left), static_cast<int>(top),
                                                  static_cast<int>(right - left),
                                                  static_cast<int>(bottom - top));
                    WebEngine::RenderBuffer target(pixels, textureWidth, textureHeight, rowSpan, false);
                    // Source and target use the same rectangle, which works because both areas
                    // were found to have the same size.
                    target.copyArea(*buffer, clipped, clipped);
                }
            }
            m_device->SetTexture(m_texture);
            m_device->Present();
        }
        m_texture->Unlock();
        // The sample covers the lock, the drawing, the copying and the presenting.
        m_renderRate.AddSample(ElapsedMs(start));
    }
    // Stands outside the drawing test, so a resize goes through even while drawing is off. If the
    // web view is still busy with an earlier resize, this waits for a later call or for
    // onFinishResize.
    if (m_resizePending && !m_webView->isResizing())
    {
        m_webView->resize(m_pendingWidth, m_pendingHeight, true, kResizeRepaintTimeoutMs);
        m_width = m_pendingWidth;
        m_height = m_pendingHeight;
        // Cleared before the handler is called, so that a Resize made by the handler stays pending
        // and is not wiped out.
        m_resizePending = false;
        if (m_handler)
        {
            m_handler->OnViewResizeComplete(this, m_width, m_height);
        }
    }
}

// Works in two steps: the device and the texture change now, the web view follows later. Sizes
// below 1 are logged and ignored.
void KestrixView::Resize(int width, int height)
{
    LogInfo(kLogChannel, "Resize - width=%d, height=%d.", width, height);
    if (m_webView == nullptr || m_device == nullptr || width < 1 || height < 1)
    {
        return;
    }
    if (m_texture)
    {
        m_texture->Release();
        m_texture = nullptr;
    }
    // Kept so that the device can go back to its old size if no texture of the new size can be
    // made.
    const int oldWidth = m_device->GetWidth();
    const int oldHeight = m_device->GetHeight();
    m_device->SetSize(width, height, 0, 0, 0, 0);
    m_texture = m_device->TextureCreate(TarnUtil::HashString(m_viewName.c_str()), width, height, 1,
                                        GraphicsDriver::kTextureTypeSoftware, 0, 0, 0, 0);
    if (m_texture)
    {
        // The new texture is empty, so the next copy has to be a full one. A further Resize before
        // the web view has followed overwrites the pending size, so only the latest one is
        // applied.
        m_textureIsNew = true;
        m_pendingWidth = width;
        m_pendingHeight = height;
        m_resizePending = true;
        return;
    }
    LogError(kLogChannel, "Resize - Failed to create a new texture, deviceErrorCode=%d, deviceErrorString=%s",
             static_cast<int>(m_device->GetLastErrorCode()), m_device->GetLastErrorString().c_str());
    // The web view never heard of the new size, so the device returns to the one it had.
    m_device->SetSize(oldWidth, oldHeight, 0, 0, 0, 0);
}

void KestrixView::EnableRendering(bool enable)
{
    LogInfo(kLogChannel, "EnableRendering - enable=%d.", enable ? 1 : 0);
    if (m_webView == nullptr)
    {
        return;
    }
    // This flag is what Render tests. It changes together with the web view's own paused state and
    // stays as it was when there is no web view.
    m_renderingEnabled = enable;
    if (enable)
    {
        m_webView->resumeRendering();
    }
    else
    {
        m_webView->pauseRendering();
    }
}

void KestrixView::SetFocus(bool focus)
{
    LogInfo(kLogChannel, "SetFocus - focus=%d.", focus ? 1 : 0);
    if (m_webView == nullptr)
    {
        return;
    }
    if (focus)
    {
        m_webView->focus();
    }
    else
    {
        m_webView->unfocus();
    }
}

// Keys that arrive while there is no web view are dropped, not kept for the next one.
void KestrixView::InjectKeyboardEvent(const WebEngine::WebKeyboardEvent& event)
{
    if (m_webView)
    {
        m_webView->injectKeyboardEvent(event);
    }
}

void KestrixView::EnableFileOutput(bool enable)
{
    m_fileOutput = enable;
    if (!enable)
    {
        return;
    }
    LogInfo(kLogChannel, "Enabling web file output.");
    // A folder for each view name, so that two views do not mix their files. Turning the output
    // off leaves the folder and its files in place.
    m_fileOutputFolder = "WebOutput/" + m_viewName;
    TarnUtil::CreateDirectory(m_fileOutputFolder.c_str(), true);
}

// Logs which cookies the current page has, under a tag that tells the moment, such as
// "main-LoadUrl" for a view named main.
void KestrixView::LogCookieData(const char* tag)
{
    if (m_webView == nullptr || m_webCore == nullptr)
    {
        return;
    }
    const std::string url = WebViewUrl();
    // Reduced to the names before it reaches the log, because cookie values can carry a login
    // session.
    const std::string names = CookieNames(m_webCore->getCookies(url.c_str(), false));
    LogInfo(kCookieLogChannel, "LogCookieData(%s) - url=%s cookies=(%s)", Safe(tag), url.c_str(),
            names.c_str());
}

// ---------------------------------------------------------------- script services

void KestrixView::Remember(ScriptRegistration::Kind kind, const char* objectName, const char* name,
                           const char* value)
{
    // An entry with the same kind, object and name only gets the new value. Setting one property
    // three times leaves one entry with the last value, so the list does not grow with repeated
    // calls.
    for (ScriptRegistration& entry : m_registrations)
    {
        if (entry.kind == kind && entry.objectName == Safe(objectName) && entry.name == Safe(name))
        {
            entry.value = Safe(value);
            return;
        }
    }
    // New entries go to the end, so the replay follows the order of first registration and an
    // object registered before its methods is also created before them.
    m_registrations.push_back({kind, Safe(objectName), Safe(name), Safe(value)});
}

// Called only after CreateWebView has succeeded, so m_webView is used without a test. It calls the
// web view directly and not the public methods, which would record the entries again while the
// list is being read.
void KestrixView::ReplayScriptRegistrations()
{
    int objects = 0;
    int callbacks = 0;
    int properties = 0;
    for (const ScriptRegistration& entry : m_registrations)
    {
        const std::u16string object = ToUtf16(entry.objectName.c_str());
        const std::u16string name = ToUtf16(entry.name.c_str());
        switch (entry.kind)
        {
        case ScriptRegistration::Object:
            m_webView->createObject(object.c_str());
            ++objects;
            break;
        case ScriptRegistration::Callback:
            m_webView->setObjectCallback(object.c_str(), name.c_str());
            ++callbacks;
            break;
        case ScriptRegistration::Property:
        {
            // Held in a variable so that the text lasts until the value built from it has been
            // handed over.
            const std::u16string value = ToUtf16(entry.value.c_str());
            m_webView->setObjectProperty(object.c_str(), name.c_str(), WebEngine::JSValue(value.c_str()));
            ++properties;
            break;
        }
        }
    }
    LogInfo(kLogChannel,
            "GiveTime - Registered the script objects again, objects=%d, callbacks=%d, properties=%d.",
            objects, callbacks, properties);
}

void KestrixView::RegisterViewCommand(const char* objectName)
{
    LogInfo(kLogChannel, "RegisterViewCommand - creating web object, objectName=%s.", Safe(objectName));
    // Recorded before the test for a web view, so that a registration made without one is still
    // known when the list is replayed.
    Remember(ScriptRegistration::Object, objectName, "", "");
    if (m_webView == nullptr)
    {
        return;
    }
    const int64_t start = m_clock();
    m_webView->createObject(ToUtf16(objectName).c_str());
    LogInfo(kLogChannel, "RegisterViewCommand - created web object, objectName=%s, totalTimeMs=%d.",
            Safe(objectName), ElapsedMs(start));
}

void KestrixView::RegisterViewCommand(const char* objectName, const char* methodName)
{
    LogInfo(kLogChannel,
            "RegisterViewCommand - registering web object callback, objectName=%s, methodName=%s.",
            Safe(objectName), Safe(methodName));
    // The object and the method together form the key, so the same method name on two objects
    // gives two entries.
    Remember(ScriptRegistration::Callback, objectName, methodName, "");
    if (m_webView == nullptr)
    {
        return;
    }
    const int64_t start = m_clock();
    m_webView->setObjectCallback(ToUtf16(objectName).c_str(), ToUtf16(methodName).c_str());
    LogInfo(
        kLogChannel,
        "RegisterViewCommand - registered web object callback, objectName=%s, methodName=%s, totalTimeMs=%d.",
        Safe(objectName), Safe(methodName), ElapsedMs(start));
}

// A call is a single event and is not remembered: after a crash the script objects come back, but
// earlier calls are not repeated.
void KestrixView::CallExternalObjectMethod(const char* objectName, const char* methodName,
                                           const ScriptArgumentList& args)
{
    LogInfo(kLogChannel, "CallExternalObjectMethod - objectName=%s, methodName=%s", Safe(objectName),
            Safe(methodName));
    if (m_webView == nullptr)
    {
        return;
    }
    const int64_t start = m_clock();
    std::vector<WebEngine::JSValue> values;
    values.reserve(static_cast<size_t>(args.GetCount()));
    for (const auto& arg : args)
    {
        // Each argument is passed as text; a script that needs a number has to convert it.
        values.emplace_back(ToUtf16(arg.GetData()).c_str());
    }
    // An empty list is passed as null with a count of 0.
    m_webView->callJavascriptFunction(ToUtf16(objectName).c_str(), ToUtf16(methodName).c_str(),
                                      values.empty() ? nullptr : values.data(),
                                      static_cast<int>(values.size()), u"");
    LogInfo(kLogChannel,
            "CallExternalObjectMethod - completed, objectName=%s, methodName=%s, totalTimeMs=%d.",
            Safe(objectName), Safe(methodName), ElapsedMs(start));
}

void KestrixView::SetExternalObjectProperty(const char* objectName, const char* propertyName,
                                            const char* value)
{
    LogInfo(kLogChannel, "SetExternalObjectProperty - objectName=%s, propertyName=%s, value=%s.",
            Safe(objectName), Safe(propertyName), Safe(value));
    // Only the latest value is kept for the replay, which is what the page would have seen before
    // the crash.
    Remember(ScriptRegistration::Property, objectName, propertyName, value);
    if (m_webView == nullptr)
    {
        return;
    }
    const int64_t start = m_clock();
    const std::u16string text = ToUtf16(value);
    m_webView->setObjectProperty(ToUtf16(objectName).c_str(), ToUtf16(propertyName).c_str(),
                                 WebEngine::JSValue(text.c_str()));
    LogInfo(
        kLogChannel,
        "SetExternalObjectProperty - completed, objectName=%s, propertyName=%s, value=%s, totalTimeMs=%d.",
        Safe(objectName), Safe(propertyName), Safe(value), ElapsedMs(start));
}

void KestrixView::GetExternalObjectProperty(const char* objectName, const char* propertyName,
                                            TarnUtil::IString<char>& /*value*/)
{
    LogInfo(kLogChannel, "GetExternalObjectProperty - objectName=%s, propertyName=%s.", Safe(objectName),
            Safe(propertyName));
}

// Runs the text once in the current page. Like a method call it is not recorded, so it does not
// run again after a crash.
void KestrixView::ExecuteScript(const char* text)
{
    LogInfo(kLogChannel, "ExecuteScript - text={%s}.", Safe(text));
    if (m_webView == nullptr)
    {
        return;
    }
    const int64_t start = m_clock();
    m_webView->executeJavascript(ToUtf16(text).c_str(), u"");
    LogInfo(kLogChannel, "ExecuteScript - completed, text={%s}, totalTimeMs=%d.", Safe(text),
            ElapsedMs(start));
}

// ---------------------------------------------------------------- load outcome

void KestrixView::ReportMainResourceStatus(const char* url, int statusCode)
{
    // The outcome given to the handler: 404 becomes 1, 503 becomes 2, and a status outside 400 to
    // 599, such as 200 or 302, stays 0.
    int result = 0;
    if (statusCode >= 400 && statusCode <= 499)
    {
        result = 1;
    }
    else if (statusCode >= 500 && statusCode <= 599)
    {
        result = 2;
    }
    // A result of 0 is not reported here, because an accepted request is not yet a loaded page;
    // onFinishLoading does that. A text already set means that this load's error has been
    // reported.
    if (result == 0 || m_handler == nullptr || !m_errorStatusText.empty())
    {
        return;
    }
    // Both fields are set before the handler runs. If the handler calls LoadUrl for another page,
    // that call's resets are then the last word.
    m_errorStatusText = std::to_string(statusCode);
    m_loadReported = true;
    m_handler->OnLoadViewSite(this, Safe(url), result);
}

void KestrixView::onBeginNavigation(WebEngine::WebView* /*caller*/, const char* url, const char* frameName)
{
    LogInfo(kLogChannel, "onBeginNavigation, url=%s, frameName=%s.", WebViewUrl(), Safe(frameName));
    // Kept for each navigation, also one that LoadUrl did not start, so the crash report can name
    // where the view was last going.
    m_lastNavigationUrl = Safe(url);
    // Only the first navigation after LoadUrl counts as the page's own. Later ones, from frames or
    // links, find another state and leave it alone.
    if (m_mainResource == MainResource::Requested)
    {
        m_mainResource = MainResource::Navigating;
    }
}

void KestrixView::onBeginLoading(WebEngine::WebView* /*caller*/, const char* url, const char* frameName,
                                 int statusCode, const char* mimeType)
{
    LogInfo(kLogChannel, "onBeginLoading, url=%s, frameName=%s, status=%d, mimeType=%s", Safe(url),
            Safe(frameName), statusCode, Safe(mimeType));
    // Responses also arrive for images, scripts and frames, and a missing picture must not count
    // as a failed page. For a page that answers 404, the state goes from Requested to Navigating
    // to None, the 404 is reported, and later responses end here.
    if (m_mainResource != MainResource::Navigating)
    {
        return;
    }
    // Cleared before the report, because the handler may call LoadUrl and so start the watch
    // again.
    m_mainResource = MainResource::None;
    ReportMainResourceStatus(url, statusCode);
}

void KestrixView::onFinishLoading(WebEngine::WebView* /*caller*/)
{
    const std::string url = WebViewUrl();
    LogInfo(kLogChannel, "onFinishLoading, url=%s", url.c_str());
    // The page can finish without its status having been seen. Ending the watch here keeps a late
    // response from being taken for the page's own.
    if (m_mainResource == MainResource::Navigating)
    {
        m_mainResource = MainResource::None;
    }
    m_loadReported = true;
    // An error page also finishes loading, so success is reported only when no error was.
    if (m_handler && m_errorStatusText.empty())
    {
        m_handler->OnLoadViewSite(this, url.c_str(), 0);
    }
}

void KestrixView::onGetPageContents(WebEngine::WebView* /*caller*/, const char* url, const char* contents)
{
    // The old value is read before the flag is set. The contents count as a successful load only
    // if neither a finish nor an error has been reported for this page.
    const bool alreadyReported = m_loadReported;
    m_loadReported = true;
    if (!alreadyReported && m_handler && m_errorStatusText.empty())
    {
        const std::string address = WebViewUrl();
        m_handler->OnLoadViewSite(this, address.c_str(), 0);
    }
    LogInfo(kLogChannel, "onGetPageContents, url=%s", Safe(url));
    // Does not depend on the outcome, so the contents of an error page are written as well.
    if (m_fileOutput)
    {
        WritePageOutput(url, contents);
    }
}

// Turns an address into a file name by URL-safe Base64, which avoids characters such as '/' and
// ':' that a file name cannot hold everywhere.
std::string KestrixView::OutputFileBaseName(const char* url)
{
    TarnUtil::StringFixed<256> encoded;
    const char* text = Safe(url);
    TarnUtil::Base64UrlEncode(text, static_cast<int>(std::strlen(text)), encoded);
    std::string name = encoded.GetData();
    if (name.empty())
    {
        // An address that encodes to nothing gets a numbered name, unknown1, then unknown2, so
        // that such pages do not overwrite each other.
        return "unknown" + std::to_string(++g_unknownOutputCounter);
    }
    // Room for the longer of the two suffixes.
    const size_t limit = kMaxOutputFileName - std::strlen(".content.txt");
    if (name.size() <= limit)
    {
        return name;
    }
    // A long address keeps its beginning and gets the digest of its full name, so that two addresses
    // that share a long beginning still write files of their own.
    Sha256Hasher hasher;
    // The digest is taken over the full encoded name before it is cut, as the cut part is where
    // two long addresses may differ.
    hasher.Update(name.data(), static_cast<int>(name.size()));
    const Sha256Hasher::Digest& digest = hasher.Finalize();
    // 32 digest bytes make 64 digits, plus the terminating zero.
    char hex[65];
    for (int i = 0; i < 32; ++i)
    {
        // Each write puts down two digits and a zero, and the next one starts on that zero, so the
        // text is terminated after the last.
        std::snprintf(hex + i * 2, 3, "%02x", digest[i]);
    }
    // 65 characters are one dash and 64 digits, so the finished name is exactly as long as the
    // limit allows.
    name.resize(limit - 65);
    return name + "-" + hex;
}

// Relies on the folder set by EnableFileOutput. The address gets a file of its own because a
// shortened name cannot be turned back into it.
void KestrixView::WritePageOutput(const char* url, const char* contents)
{
    const std::string base = m_fileOutputFolder + "/" + OutputFileBaseName(url);
    TarnUtil::WriteTextFile((base + ".name.txt").c_str(), Safe(url), true);
    TarnUtil::WriteTextFile((base + ".content.txt").c_str(), Safe(contents), true);
}

// ---------------------------------------------------------------- other callbacks

void KestrixView::onCallback(WebEngine::WebView* /*caller*/, const char* objectName, const char* callbackName,
                             const WebEngine::JSValue* args, int argCount)
{
    ScriptArgumentList list;
    std::string text;
    // A null array gives an empty list, whatever the count says.
    for (int i = 0; args && i < argCount; ++i)
    {
        const char* value = Safe(args[i].toUtf8String());
        list.Add(TarnUtil::StringFixed<32>(value));
        // The text for the log only, in the form "arg0=a, arg1=b, "; the handler gets the list.
        text += "arg" + std::to_string(i) + "=" + value + ", ";
    }
    LogInfo(kLogChannel, "onCallback, objectName=%s, callbackName=%s, argList=(%s)", Safe(objectName),
            Safe(callbackName), text.c_str());
    if (m_commandHandler)
    {
        // The list ends with this call, so a handler that needs the arguments later has to copy
        // them.
        m_commandHandler->OnCommand(this, Safe(objectName), Safe(callbackName), list);
    }
}

// Passes on the title of whichever frame sent it; the frame's name only goes to the log.
void KestrixView::onReceiveTitle(WebEngine::WebView* /*caller*/, const char* title, const char* frameName)
{
    LogInfo(kLogChannel, "onReceiveTitle, url=%s, title=%s, frameName=%s.", WebViewUrl(), Safe(title),
            Safe(frameName));
    if (m_handler)
    {
        m_handler->OnViewTitleChanged(this, Safe(title));
    }
}

void KestrixView::onTextNotice(WebEngine::WebView* /*caller*/, const char* /*text*/) {}

void KestrixView::onChangeCursor(WebEngine::WebView* /*caller*/, int cursorType)
{
    LogDebug(kLogChannel, "onChangeCursor, cursorType=%d.", cursorType);
    // A type outside the range leaves the current cursor as it is.
    if (cursorType >= 0 && cursorType <= kMaxCursorType)
    {
        m_platform->SetApplicationCursor(cursorType + 1);
    }
}

void KestrixView::onChangeKeyboardFocus(WebEngine::WebView* /*caller*/, bool isFocused)
{
    LogDebug(kLogChannel, "onChangeKeyboardFocus, isFocused=%d.", isFocused ? 1 : 0);
}

void KestrixView::onChangeTargetURL(WebEngine::WebView* /*caller*/, const char* url)
{
    LogDebug(kLogChannel, "onChangeTargetURL, url=%s", Safe(url));
}

void KestrixView::onOpenExternalLink(WebEngine::WebView* /*caller*/, const char* url, const char* source)
{
    LogInfo(kLogChannel, "onOpenExternalLink, url=%s, source=%s.", Safe(url), Safe(source));
    // A link without an address is logged but opens nothing.
    if (url && *url)
    {
        m_platform->LaunchUrl(url);
    }
}

void KestrixView::onRequestDownload(WebEngine::WebView* /*caller*/, const char* url)
{
    LogInfo(kLogChannel, "onRequestDownload, url=%s", Safe(url));
}

void KestrixView::onWebViewCrashed(WebEngine::WebView* /*caller*/)
{
    const char* url = WebViewUrl();
    LogError(kLogChannel, "Web view crashed, url=%s", *url ? url : "BAD_URL");
    // Only a mark, since the web view is still in the middle of its callback and cannot be
    // destroyed here. Several crash reports before the next GiveTime lead to one new view.
    m_crashed = true;
}

// The page outlives its plug-in: m_crashed is not set, so the web view is not replaced.
void KestrixView::onPluginViewCrashed(WebEngine::WebView* /*caller*/, const char* pluginName)
{
    const char* url = WebViewUrl();
    LogError(kLogChannel, "Plugin view crashed, url=%s, pluginName=%s.", *url ? url : "BAD_URL",
             pluginName && *pluginName ? pluginName : "BAD_NAME");
}

void KestrixView::onRequestMove(WebEngine::WebView* /*caller*/, int x, int y)
{
    LogDebug(kLogChannel, "onRequestMove, x=%d, y=%d.", x, y);
}

void KestrixView::onDOMReady(WebEngine::WebView* /*caller*/)
{
    LogInfo(kLogChannel, "onDOMReady, url=%s", WebViewUrl());
}

void KestrixView::onRequestFileChooser(WebEngine::WebView* /*caller*/, bool /*selectMultipleFiles*/,
                                       const char* /*title*/, const char* /*defaultPath*/)
{
    LogError(kLogChannel, "onRequestFileChooser");
}

void KestrixView::onScrollMetrics(WebEngine::WebView* /*caller*/, int contentWidth, int contentHeight,
                                  int preferredWidth, int scrollX, int scrollY)
{
    LogInfo(kLogChannel,
            "onScrollMetrics, contentWidth=%d, contentHeight=%d, preferredWidth=%d, scrollX=%d, scrollY=%d",
            contentWidth, contentHeight, preferredWidth, scrollX, scrollY);
}

// Messages from the page's scripts go to a log channel of their own, apart from the view's.
void KestrixView::onJScriptConsoleMessage(WebEngine::WebView* /*caller*/, const char* message, int lineNumber,
                                          const char* source)
{
    LogInfo(kConsoleLogChannel, "JScript console message, line=%d, source=%s, message=%s", lineNumber,
            Safe(source), Safe(message));
}

void KestrixView::onGetFindResults(WebEngine::WebView* /*caller*/, int requestId, int /*numMatches*/,
                                   int /*curMatch*/, bool /*finalUpdate*/)
{
    LogError(kLogChannel, "onGetFindResults, requestId=%d", requestId);
}

void KestrixView::onUpdateIME(WebEngine::WebView* /*caller*/, int imeState)
{
    LogInfo(kLogChannel, "onUpdateIME, imeState=%d", imeState);
}

void KestrixView::onShowContextMenu(WebEngine::WebView* /*caller*/, const char* pageURL)
{
    LogInfo(kLogChannel, "onShowContextMenu, pageURL=%s,", Safe(pageURL));
}

void KestrixView::onRequestLogin(WebEngine::WebView* /*caller*/, int requestId, const char* /*requestURL*/)
{
    LogError(kLogChannel, "onRequestLogin, requestID=%d", requestId);
}

void KestrixView::onChangeHistory(WebEngine::WebView* /*caller*/, int backCount, int forwardCount)
{
    LogError(kLogChannel, "onChangeHistory, backCount=%d, forwardCount=%d.", backCount, forwardCount);
}

void KestrixView::onFinishResize(WebEngine::WebView* /*caller*/, int width, int height)
{
    LogInfo(kLogChannel, "onFinishResize, width=%d, height=%d.", width, height);
    // Applies a size that came in while the web view was busy. If 1024 x 768 is asked for while a
    // resize to 800 x 600 is running, Render holds it back and it is passed on here or by the next
    // Render, whichever comes first.
    if (m_resizePending && m_webView)
    {
        m_webView->resize(m_pendingWidth, m_pendingHeight, true, kResizeRepaintTimeoutMs);
        m_width = m_pendingWidth;
        m_height = m_pendingHeight;
        m_resizePending = false;
    }
}

void KestrixView::onShowJavascriptDialog(WebEngine::WebView* /*caller*/, int requestId, int dialogFlags,
                                         const char* message, const char* caption,
                                         const char* /*defaultPrompt*/)
{
    LogInfo(kLogChannel, "onShowJavascriptDialog, requestID=%d.", requestId);
    // Both low bits have to be set for a box with a Cancel button: 3 and 7 give one, 1 and 2 do
    // not.
    const bool okCancel = (dialogFlags & 3) == 3;
    const bool cancelled = m_platform->ShowMessageBox(Safe(caption), Safe(message), okCancel);
    if (m_webView)
    {
        // The request id ties the answer to the dialog the page is asking about. The text is
        // empty, as the box has no input field.
        m_webView->didSelectJavascriptDialog(requestId, cancelled, u"");
    }
}
