#pragma once

// One web page shown by the browser engine and drawn into the launcher's window through the graphics
// device: it loads its page and reports the outcome, recovers from a crash of the engine's renderer, draws
// the page when it changed, serves script objects to the page, answers "local://" requests from its local
// site directory and can write every page it receives to disk. Main thread only; every engine callback
// arrives inside WebCore::update.

#include "foundation/Clock.h"
#include "foundation/LoggingHeader.h"
#include "foundation/RateTracker.h"
#include "platform/webengine/WebEngine.h"
#include "webui/ExternalCommandInterface.h"
#include "webui/GraphicsDriver.h"
#include "webui/WebRequestLogger.h"

#include <string>
#include <vector>

class KestrixView;

// The owner of a view (the application object).
class KestrixViewHandler
{
public:
    // result 0 success, 1 client error (HTTP 400 to 499), 2 server error (500 to 599).
    virtual void OnLoadViewSite(KestrixView* view, const char* url, int result) = 0;
    virtual void OnViewTitleChanged(KestrixView* view, const char* title) = 0;
    virtual void OnViewResizeComplete(KestrixView* view, int width, int height) = 0;
    virtual void OnViewCrash(KestrixView* view, const char* lastNavigationUrl) = 0;
    virtual ~KestrixViewHandler() = default;
};

// The desktop services a view uses for the page: message boxes for script dialogs, the application
// cursor and the user's browser for links the page opens. Replaceable so that tests start nothing.
class KestrixViewPlatform
{
public:
    virtual ~KestrixViewPlatform() = default;
    // True exactly when the user chose Cancel.
    virtual bool ShowMessageBox(const char* title, const char* text, bool okCancel) = 0;
    // Cursor ids 1 to 42 stand for the engine's cursor types 0 to 41.
    virtual bool SetApplicationCursor(int cursorId) = 0;
    // Opens an http or https address in the user's browser; anything else is refused.
    virtual bool LaunchUrl(const char* url) = 0;
};

// Message boxes of the window system, the window system's cursors and the user's browser.
KestrixViewPlatform& GetDefaultKestrixViewPlatform();

class KestrixView : public TarnGems::LoggingHeader,
                    public WebEngine::WebViewListener,
                    public ExternalCommandInterface
{
public:
    static constexpr const char* kLogChannel = "#KestrixView.log";
    static constexpr const char* kCookieLogChannel = "#WebCookies.log";
    static constexpr const char* kConsoleLogChannel = "#JavascriptConsole.log";
    static constexpr int kRenderRateWindowMs = 5000;
    static constexpr int kResizeRepaintTimeoutMs = 300;

    using DeviceFactory = GraphicsDriver::DeviceInterface* (*)();

    // clock: milliseconds for the timing of script calls and of drawing. platform null: the default one.
    // deviceFactory makes the graphics device at Create.
    explicit KestrixView(KestrixViewHandler* handler = nullptr, KestrixViewPlatform* platform = nullptr,
                         TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds,
                         DeviceFactory deviceFactory = GraphicsDriver::CreateDevice);
    ~KestrixView() override;
    KestrixView(const KestrixView&) = delete;
    KestrixView& operator=(const KestrixView&) = delete;

    bool Create(const char* name, WebEngine::WebCore* webCore,
                const GraphicsDriver::ViewHandleRetrieverInterface* retriever, int width, int height);
    void Destroy();
    void LoadUrl(const char* url);
    // Recovers from a renderer crash reported since the last call.
    void GiveTime();
    // Draws the page when it changed (or when forced) and starts a pending resize.
    void Render(bool force);
    void Resize(int width, int height);
    void EnableRendering(bool enable);
    void SetFocus(bool focus);
    void InjectKeyboardEvent(const WebEngine::WebKeyboardEvent& event);
    void EnableFileOutput(bool enable);
    // Logs the names (never the values) of the cookies of the current address.
    void LogCookieData(const char* tag);

    void SetHandler(KestrixViewHandler* handler) { m_handler = handler; }
    KestrixViewHandler* GetHandler() const { return m_handler; }
    void SetCommandHandler(ExternalCommandCalllbackHandler* handler) { m_commandHandler = handler; }
    ExternalCommandCalllbackHandler* GetCommandHandler() const { return m_commandHandler; }
    // Empty: the view answers no "local://" request.
    void SetLocalSiteDirectory(const char* path) { m_localSiteDirectory = path ? path : ""; }
    const std::string& GetLocalSiteDirectory() const { return m_localSiteDirectory; }

    const char* GetName() const { return m_viewName.c_str(); }
    const std::string& GetCurrentUrl() const { return m_currentUrl; }
    const std::string& GetLastNavigationUrl() const { return m_lastNavigationUrl; }
    // The decimal HTTP status of a failed load of the current address; empty when none failed.
    const std::string& GetErrorStatusText() const { return m_errorStatusText; }
    bool IsLoadReported() const { return m_loadReported; }
    bool IsCreated() const { return m_created; }
    bool IsRenderingEnabled() const { return m_renderingEnabled; }
    bool IsFileOutputEnabled() const { return m_fileOutput; }
    const std::string& GetFileOutputFolder() const { return m_fileOutputFolder; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    // Whether the web view holds a document it can show (false without a web view).
    bool HasDocument() const;
    WebEngine::WebView* GetWebView() const { return m_webView; }
    GraphicsDriver::DeviceInterface* GetDevice() const { return m_device; }
    GraphicsDriver::TextureInterface* GetTexture() const { return m_texture; }
    TarnGems::IRateTracker& GetRenderRateTracker() { return m_renderRate; }

    // ExternalCommandInterface
    const char* GetViewName() const override { return m_viewName.c_str(); }
    void RegisterViewCommand(const char* objectName) override;
    void RegisterViewCommand(const char* objectName, const char* methodName) override;
    void CallExternalObjectMethod(const char* objectName, const char* methodName,
                                  const ScriptArgumentList& args) override;
    void SetExternalObjectProperty(const char* objectName, const char* propertyName,
                                   const char* value) override;
    void GetExternalObjectProperty(const char* objectName, const char* propertyName,
                                   TarnUtil::IString<char>& value) override;
    void ExecuteScript(const char* text) override;

    // WebEngine::WebViewListener
    void onBeginNavigation(WebEngine::WebView* caller, const char* url, const char* frameName) override;
    void onBeginLoading(WebEngine::WebView* caller, const char* url, const char* frameName, int statusCode,
                        const char* mimeType) override;
    void onFinishLoading(WebEngine::WebView* caller) override;
    void onCallback(WebEngine::WebView* caller, const char* objectName, const char* callbackName,
                    const WebEngine::JSValue* args, int argCount) override;
    void onReceiveTitle(WebEngine::WebView* caller, const char* title, const char* frameName) override;
    void onTextNotice(WebEngine::WebView* caller, const char* text) override;
    void onChangeCursor(WebEngine::WebView* caller, int cursorType) override;
    void onChangeKeyboardFocus(WebEngine::WebView* caller, bool isFocused) override;
    void onChangeTargetURL(WebEngine::WebView* caller, const char* url) override;
    void onOpenExternalLink(WebEngine::WebView* caller, const char* url, const char* source) override;
    void onRequestDownload(WebEngine::WebView* caller, const char* url) override;
    void onWebViewCrashed(WebEngine::WebView* caller) override;
    void onPluginViewCrashed(WebEngine::WebView* caller, const char* pluginName) override;
    void onRequestMove(WebEngine::WebView* caller, int x, int y) override;
    void onGetPageContents(WebEngine::WebView* caller, const char* url, const char* contents) override;
    void onDOMReady(WebEngine::WebView* caller) override;
    void onRequestFileChooser(WebEngine::WebView* caller, bool selectMultipleFiles, const char* title,
                              const char* defaultPath) override;
    void onScrollMetrics(WebEngine::WebView* caller, int contentWidth, int contentHeight, int preferredWidth,
                         int scrollX, int scrollY) override;
    void onJScriptConsoleMessage(WebEngine::WebView* caller, const char* message, int lineNumber,
                                 const char* source) override;
    void onGetFindResults(WebEngine::WebView* caller, int requestId, int numMatches, int curMatch,
                          bool finalUpdate) override;
    void onUpdateIME(WebEngine::WebView* caller, int imeState) override;
    void onShowContextMenu(WebEngine::WebView* caller, const char* pageURL) override;
    void onRequestLogin(WebEngine::WebView* caller, int requestId, const char* requestURL) override;
    void onChangeHistory(WebEngine::WebView* caller, int backCount, int forwardCount) override;
    void onFinishResize(WebEngine::WebView* caller, int width, int height) override;
    void onShowJavascriptDialog(WebEngine::WebView* caller, int requestId, int dialogFlags,
                                const char* message, const char* caption, const char* defaultPrompt) override;

    // The longest file name the page output writes; longer names are shortened with a digest.
    static constexpr size_t kMaxOutputFileName = 255;
    // The base name of the output files of url (without ".name.txt" or ".content.txt").
    static std::string OutputFileBaseName(const char* url);

private:
    friend class WebRequestLogger;

    // Where the main resource of the load last started by LoadUrl stands. Its answer is recognised by
    // its place in the engine's sequence (the first navigation after the load, then its response and its
    // begin-loading), never by comparing address texts, which redirects and normalising can change.
    enum class MainResource
    {
        None,       // no load started, or its answer has come
        Requested,  // LoadUrl called; the engine has not begun the navigation
        Navigating, // the navigation began; the next response and begin-loading are the main resource's
    };

    // A script object, callback or property the view was asked for, kept so that a web view re-created
    // after a crash gets them again.
    struct ScriptRegistration
    {
        enum Kind
        {
            Object,
            Callback,
            Property,
        };
        Kind kind;
        std::string objectName;
        std::string name;
        std::string value;
    };

    bool CreateWebView();
    void DestroyWebView();
    void ReplayScriptRegistrations();
    void Remember(ScriptRegistration::Kind kind, const char* objectName, const char* name, const char* value);
    // Reports a failed answer of the main resource (status 400 to 599), once per load.
    void ReportMainResourceStatus(const char* url, int statusCode);
    void WritePageOutput(const char* url, const char* contents);
    const char* WebViewUrl() const;
    int ElapsedMs(int64_t start) const;

    std::string m_viewName;
    std::string m_localSiteDirectory;
    std::string m_currentUrl;
    std::string m_lastNavigationUrl;
    std::string m_errorStatusText;
    std::string m_fileOutputFolder;

    KestrixViewHandler* m_handler;
    ExternalCommandCalllbackHandler* m_commandHandler = nullptr;
    KestrixViewPlatform* m_platform;
    TarnUtil::MillisecondClock m_clock;
    DeviceFactory m_deviceFactory;

    GraphicsDriver::DeviceInterface* m_device = nullptr;
    GraphicsDriver::TextureInterface* m_texture = nullptr;
    WebEngine::WebCore* m_webCore = nullptr;
    WebEngine::WebView* m_webView = nullptr;

    TarnGems::TRateTracker<128> m_renderRate;
    WebRequestLogger m_requestLogger;
    std::vector<ScriptRegistration> m_registrations;
    MainResource m_mainResource = MainResource::None;

    int m_width = 0;
    int m_height = 0;
    int m_pendingWidth = 0;
    int m_pendingHeight = 0;
    bool m_resizePending = false;
    // A texture just made holds no picture yet: its first copy takes the whole buffer, whatever part of
    // the page the engine reports as changed.
    bool m_textureIsNew = false;
    bool m_renderingEnabled = false;
    bool m_crashed = false;
    bool m_created = false;
    bool m_loadReported = false;
    bool m_fileOutput = false;
};
