/*
 * Tests drive a KestrixView through its public methods and check what comes out on the other side:
 * the calls a fake web view recorded, the texture's pixels, the captured log and the texts
 * gathered by recording handlers. With the fake core a test queues engine events and then calls
 * update() to have them delivered to the view; work the view puts off, such as crash recovery,
 * runs in GiveTime or Render. Further tests cover MIME types and the answering of local page
 * requests. The last group loads the real engine library and polls update() and GiveTime until the
 * expected state is reached. One clock value that stands still is shared by all of it.
 */
#include "webui/KestrixView.h"

#include "platform/webengine/FakeWebCore.h"
#include "webui/WebUiTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using WebEngine::FakeWebCore;
using WebEngine::FakeWebView;

namespace
{

constexpr const char* kSite = "http://site.test/";

// Nothing advances this value, so each duration the view measures with it is 0. The log texts that
// end in "totalTimeMs=0." depend on that.
int64_t g_now = 1000;
int64_t TestClock()
{
    return g_now;
}

// Flattens each notification into one text and keeps them in order of arrival, so a test can
// compare content, order and number with a single vector comparison.
class RecordingHandler : public KestrixViewHandler
{
public:
    void OnLoadViewSite(KestrixView*, const char* url, int result) override
    {
        events.push_back("load " + std::string(url) + " " + std::to_string(result));
    }
    void OnViewTitleChanged(KestrixView*, const char* title) override
    {
        events.push_back("title " + std::string(title));
    }
    void OnViewResizeComplete(KestrixView*, int width, int height) override
    {
        events.push_back("resized " + std::to_string(width) + "x" + std::to_string(height));
    }
    void OnViewCrash(KestrixView* view, const char* url) override
    {
        // The flag is read while the callback runs, so the text shows the state the handler sees
        // at that moment and not the one left behind later.
        events.push_back("crash " + std::string(url) + " loaded=" + (view->IsLoadReported() ? "1" : "0"));
    }
    std::vector<std::string> events;
};

class RecordingPlatform : public KestrixViewPlatform
{
public:
    // The return value means "cancelled": with answerCancel set, the dialog test finds its first
    // answer recorded as cancelled. The box is logged title first, then text, then the kind of
    // buttons.
    bool ShowMessageBox(const char* title, const char* text, bool okCancel) override
    {
        events.push_back(std::string("box ") + title + "|" + text + "|" + (okCancel ? "okcancel" : "ok"));
        return answerCancel;
    }
    bool SetApplicationCursor(int cursorId) override
    {
        events.push_back("cursor " + std::to_string(cursorId));
        return true;
    }
    bool LaunchUrl(const char* url) override
    {
        events.push_back(std::string("launch ") + url);
        return true;
    }
    std::vector<std::string> events;
    bool answerCancel = false;
};

class RecordingCommands : public ExternalCommandCalllbackHandler
{
public:
    // Each argument is followed by a semicolon, also the last one, so an empty argument still
    // shows. Two arguments "800" and "600" give "SetSize(800;600;)".
    void OnCommand(ExternalCommandInterface* source, const char* objectName, const char* methodName,
                   const ScriptArgumentList& args) override
    {
        std::string line = std::string(source->GetViewName()) + " " + objectName + "." + methodName + "(";
        for (const auto& arg : args)
        {
            line += std::string(arg.GetData()) + ";";
        }
        calls.push_back(line + ")");
    }
    std::vector<std::string> calls;
};

// The software device, whose textures can be made to fail.
bool g_failTextures = false;
// Forwards to a real software device and steps in at texture creation and error reporting. The
// flag is looked up at each TextureCreate, so a test can let Create succeed and make a later
// Resize fail on the same device.
class FailingTextureDevice : public GraphicsDriver::DeviceInterface
{
public:
    // The wrapper owns the inner device from here on. Its own Release deletes the wrapper, whose
    // destructor then releases the inner device, so one Release by the owner ends both.
    FailingTextureDevice() : m_inner(GraphicsDriver::CreateDevice()) {}
    ~FailingTextureDevice() override { m_inner->Release(); }
    bool Initialize(const GraphicsDriver::ViewHandleRetrieverInterface* r, int a, int w, int h, int t, int m,
                    int r1, int r2) override
    {
        return m_inner->Initialize(r, a, w, h, t, m, r1, r2);
    }
    void Release() override { delete this; }
    void TextureDestroy(GraphicsDriver::TextureInterface* texture) override
    {
        m_inner->TextureDestroy(texture);
    }
    void Present() override { m_inner->Present(); }
    void SetSize(int w, int h, int a, int b, int c, int d) override { m_inner->SetSize(w, h, a, b, c, d); }
    int GetWidth() const override { return m_inner->GetWidth(); }
    int GetHeight() const override { return m_inner->GetHeight(); }
    GraphicsDriver::TextureInterface* TextureCreate(int id, int w, int h, int l, int t, int a, int b, int c,
                                                    int d) override
    {
        // A refused request never gets to the inner device, so textures made earlier are not
        // touched by the failure.
        return g_failTextures ? nullptr : m_inner->TextureCreate(id, w, h, l, t, a, b, c, d);
    }
    uint32_t GetStatistic(int row, int column) const override { return m_inner->GetStatistic(row, column); }
    void SetTexture(GraphicsDriver::TextureInterface* texture) override { m_inner->SetTexture(texture); }
    void ClearTexture() override { m_inner->ClearTexture(); }
    bool IsInitialized() const override { return m_inner->IsInitialized(); }
    void GetDeviceInfo(GraphicsDriver::DeviceInfo& out) const override { m_inner->GetDeviceInfo(out); }
    // Fixed together with the text "no texture", because the log expectations for a failed Create
    // and a failed Resize spell out both.
    uint32_t GetLastErrorCode() const override { return 7; }
    const std::string& GetLastErrorString() const override { return m_error; }

private:
    GraphicsDriver::DeviceInterface* m_inner;
    std::string m_error = "no texture";
};
// Has the shape the view expects of a device factory. The caller takes over the new object and has
// to end it with Release, not delete.
GraphicsDriver::DeviceInterface* MakeFailingTextureDevice()
{
    return new FailingTextureDevice();
}

// A folder that is removed with its content.
struct TempFolder
{
    // An empty TMPDIR counts as unset. mkdtemp creates the folder and replaces the six X
    // characters in the buffer it is given, which is why the pattern is a modifiable string and
    // not a literal.
    TempFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrixview-test-XXXXXX";
        path = mkdtemp(pattern.data());
    }
    // Removing through rm takes nested folders along and deletes a symbolic link itself without
    // following it. One test places a link inside the folder that points back to its root.
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    // The name may hold subfolders: "site/img/logo.png" first creates "site/img" below the folder.
    // The stream is a temporary that closes at the end of its statement, so the content is on disk
    // when the method returns.
    void Write(const std::string& name, const std::string& content) const
    {
        const std::string full = path + "/" + name;
        std::system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str());
        std::ofstream(full, std::ios::binary) << content;
    }
    std::string path;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists. Binary mode keeps "\r\n" as it was written.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Gives each test a view named "Main" of 8x4 pixels on a fake core, created but with rendering
// still paused. Tests that draw must call EnableRendering(true) first.
class KestrixViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The flag is a global that outlives a test. Left over from an earlier one, it would make
        // the Create below fail.
        g_failTextures = false;
        view.SetCommandHandler(&commands);
        ASSERT_TRUE(view.Create("Main", &core, nullptr, 8, 4));
    }

    // The fake core keeps web views that were destroyed, so after crash recovery index 0 is still
    // the old one and index 1 its replacement. An index out of range throws.
    FakeWebView* Web(size_t index = 0) { return core.views.at(index).get(); }
    // The texture's pixel at (x, y) as a 0xAARRGGBB word.
    uint32_t Pixel(int x, int y)
    {
        // Rows follow each other without padding, four bytes per pixel. The view must hold a
        // texture, which is not so after a Resize whose texture could not be made.
        const uint8_t* p = view.GetTexture()->GetPixels() + (y * view.GetTexture()->GetWidth() + x) * 4;
        // Putting the word together byte by byte gives the same result on any host. The bytes 33
        // 22 11 FF become 0xFF112233, so blue comes first in memory.
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    // The pixels set to colour, as "x,y" texts.
    std::set<std::string> PixelsOf(uint32_t colour)
    {
        std::set<std::string> out;
        for (int y = 0; y < view.GetTexture()->GetHeight(); ++y)
            for (int x = 0; x < view.GetTexture()->GetWidth(); ++x)
                if (Pixel(x, y) == colour)
                    out.insert(std::to_string(x) + "," + std::to_string(y));
        return out;
    }
    // Compares whole recorded lines, arguments included. The list grows over the test, so to prove
    // that something is not called again a test has to clear web->calls first.
    bool Called(FakeWebView* web, const std::string& call)
    {
        for (const auto& line : web->calls)
            if (line == call)
                return true;
        return false;
    }

    // Members are destroyed in reverse order, so the view goes first, while the core, the handlers
    // and the log capture it may still use are alive. Keep the view last.
    WebUiTesting::LogCapture log;
    FakeWebCore core;
    RecordingHandler handler;
    RecordingPlatform platform;
    RecordingCommands commands;
    KestrixView view{&handler, &platform, TestClock, MakeFailingTextureDevice};
};

} // namespace

TEST_F(KestrixViewTest, CreateSetsUpAPausedWebViewListenedToByTheView)
{
    FakeWebView* web = Web();
    EXPECT_EQ(core.calls.front(), "createWebView 8x4");
    // The whole list is compared, so both the order and the absence of further calls are fixed.
    // The final pauseRendering matches IsRenderingEnabled being false below.
    EXPECT_EQ(web->calls, (std::vector<std::string>{"setOpensExternalLinks 1", "setListener",
                                                    "setResourceInterceptor", "pauseRendering"}));
    EXPECT_EQ(web->listener, static_cast<WebEngine::WebViewListener*>(&view));
    EXPECT_TRUE(view.IsCreated());
    EXPECT_FALSE(view.IsRenderingEnabled());
    EXPECT_TRUE(log.Has("INFO #KestrixView.log (Main) Create - viewName=Main, width=8, height=4."));

    // A second core carries the failure, so the fixture's own web view is not affected.
    FakeWebCore failing;
    failing.failCreateWebView = true;
    KestrixView other(&handler, &platform, TestClock, MakeFailingTextureDevice);
    EXPECT_FALSE(other.Create("Loading", &failing, nullptr, 8, 4));
    EXPECT_FALSE(other.IsCreated());
    EXPECT_TRUE(log.Has("ERROR #KestrixView.log (Loading) Create - Failed to create the web browser view."));

    // Here the web view can be made but the texture cannot. Create must still return false and
    // pass on the device's error code and text.
    g_failTextures = true;
    KestrixView noTexture(&handler, &platform, TestClock, MakeFailingTextureDevice);
    EXPECT_FALSE(noTexture.Create("Recovery", &core, nullptr, 8, 4));
    EXPECT_TRUE(
        log.Has("ERROR #KestrixView.log (Recovery) Create - Failed to create a texture, deviceErrorCode=7, "
                "deviceErrorString=no texture"));
}

// Engine call sequences after LoadUrl, and what the handler is told.
TEST_F(KestrixViewTest, LoadOutcomeFollowsTheMainResourceOnly)
{
    // A case queues engine events and lists the handler texts and the status text they must lead
    // to. All cases run one after another on the same view, so each also proves that LoadUrl
    // dropped the state of the one before.
    struct Case
    {
        const char* name;
        std::function<void(FakeWebCore&, FakeWebView*)> engine;
        std::vector<std::string> reports;
        const char* errorText;
    };
    WebEngine::ResourceResponseInfo info;
    const std::string image = std::string(kSite) + "logo.png";
    const std::string landing = std::string(kSite) + "landing/";
    // The number at the end of a report is the result: 0 for a success, 1 for the 404 and 2 for
    // the 503. The status text is empty unless the main resource failed.
    const std::vector<Case> cases = {
        {"success",
         [&](FakeWebCore& c, FakeWebView* w) { c.QueueLoad(w, kSite, 200); },
         {std::string("load ") + kSite + " 0"},
         ""},
        {"main 404 reported once",
         [&](FakeWebCore& c, FakeWebView* w) { c.QueueLoad(w, kSite, 404); },
         {std::string("load ") + kSite + " 1"},
         "404"},
        {"main 503",
         [&](FakeWebCore& c, FakeWebView* w) { c.QueueLoad(w, kSite, 503); },
         {std::string("load ") + kSite + " 2"},
         "503"},
        {"image 404 reports nothing",
         [&](FakeWebCore& c, FakeWebView* w)
         {
             c.QueueBeginNavigation(w, kSite);
             c.QueueResponse(w, kSite, 200, info);
             c.QueueBeginLoading(w, kSite, 200, "text/html");
             // The failing image arrives while the page is loading. Taking any failed response for
             // the page's own would turn this success into result 1.
             c.QueueResponse(w, image, 404, info);
             c.QueueFinishLoading(w);
             c.QueueGetPageContents(w, kSite, "<html></html>");
         },
         {std::string("load ") + kSite + " 0"},
         ""},
        {"redirected 404 is still the main resource's",
         [&](FakeWebCore& c, FakeWebView* w)
         {
             c.QueueBeginNavigation(w, kSite);
             // The response carries another address than the one asked for, so comparing with the
             // requested address would miss the failure. It counts because it comes between the
             // begin of the navigation and the begin of loading, and the report names the landing
             // address.
             c.QueueResponse(w, landing, 404, info);
             c.QueueBeginLoading(w, landing, 404, "text/html");
             c.QueueFinishLoading(w);
             c.QueueGetPageContents(w, landing, "");
         },
         {"load " + landing + " 1"},
         "404"},
        {"page contents report once per load",
         [&](FakeWebCore& c, FakeWebView* w)
         {
             c.QueueBeginNavigation(w, kSite);
             c.QueueBeginLoading(w, kSite, 200, "text/html");
             // No finish event is queued here, so the contents alone must trigger the report, and
             // the second delivery must not repeat it.
             c.QueueGetPageContents(w, kSite, "a");
             c.QueueGetPageContents(w, kSite, "b");
         },
         {std::string("load ") + kSite + " 0"},
         ""},
        {"every finished load reports",
         [&](FakeWebCore& c, FakeWebView* w)
         {
             c.QueueLoad(w, kSite, 200);
             // The load queued above has already been reported once. A finish event, unlike page
             // contents, leads to another report even then.
             c.QueueFinishLoading(w);
         },
         {std::string("load ") + kSite + " 0", std::string("load ") + kSite + " 0"},
         ""},
        {"a later navigation of the page is not the load's",
         [&](FakeWebCore& c, FakeWebView* w)
         {
             c.QueueLoad(w, kSite, 200);
             // By now the load has been reported, so neither this navigation nor its 404 may
             // change the status text or add a report.
             c.QueueBeginNavigation(w, image);
             c.QueueResponse(w, image, 404, info);
             c.QueueBeginLoading(w, image, 404, "text/html");
         },
         {std::string("load ") + kSite + " 0"},
         ""},
        {"a response before the navigation began is the old page's",
         [&](FakeWebCore& c, FakeWebView* w)
         {
             // This 404 arrives before the new navigation has begun, so it must not be held
             // against the page that then loads with 200.
             c.QueueResponse(w, image, 404, info);
             c.QueueLoad(w, kSite, 200);
         },
         {std::string("load ") + kSite + " 0"},
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        handler.events.clear();
        view.LoadUrl(kSite);
        // LoadUrl resets the flag itself, before the engine has delivered a single event.
        EXPECT_FALSE(view.IsLoadReported());
        c.engine(core, Web());
        // Queued events reach the view here, in the order in which they were queued.
        core.update();
        EXPECT_EQ(handler.events, c.reports);
        EXPECT_EQ(view.GetErrorStatusText(), c.errorText);
        EXPECT_TRUE(view.IsLoadReported());
    }
    EXPECT_TRUE(Called(Web(), std::string("loadURL ") + kSite));
}

TEST_F(KestrixViewTest, ANewLoadClearsTheFailureOfThePreviousOne)
{
    view.LoadUrl(kSite);
    core.QueueLoad(Web(), kSite, 404);
    core.update();
    view.LoadUrl(kSite);
    // The old "404" must be gone right after LoadUrl, and not just when the engine answers the new
    // load.
    EXPECT_EQ(view.GetErrorStatusText(), "");
    core.QueueLoad(Web(), kSite, 200);
    core.update();
    EXPECT_EQ(handler.events, (std::vector<std::string>{std::string("load ") + kSite + " 1",
                                                        std::string("load ") + kSite + " 0"}));
}

TEST_F(KestrixViewTest, CrashRecoveryRestoresScriptObjectsAndReloadsThePage)
{
    view.RegisterViewCommand("LauncherViewport");
    view.RegisterViewCommand("LauncherViewport", "SetSize");
    view.SetExternalObjectProperty("LauncherViewport", "LastErrorCode", "404");
    // Setting the same property twice checks that recovery restores the last value: the new web
    // view must end up with "0" and not "404".
    view.SetExternalObjectProperty("LauncherViewport", "LastErrorCode", "0");
    view.EnableRendering(true);
    view.LoadUrl(kSite);
    core.QueueLoad(Web(), kSite, 200);
    // A navigation that starts but does not finish before the crash makes two addresses differ:
    // the one that was loaded, which is reloaded, and the last one navigated to, which the handler
    // is told.
    const std::string next = std::string(kSite) + "next/";
    core.QueueBeginNavigation(Web(), next);
    core.QueueCrash(Web());
    core.update();
    // The crash callback leaves the flag as it was. It is cleared during GiveTime, before the
    // handler is called.
    ASSERT_TRUE(view.IsLoadReported());

    // Nothing is rebuilt inside the engine's callback.
    EXPECT_EQ(core.views.size(), 1u);
    EXPECT_TRUE(log.Has("ERROR #KestrixView.log (Main) Web view crashed, url=" + std::string(kSite)));
    handler.events.clear();

    // Recovery happens here, outside the engine's callback: the old web view is destroyed, a new
    // one is created, the script objects are registered again and the page is loaded.
    view.GiveTime();

    ASSERT_EQ(core.views.size(), 2u);
    EXPECT_TRUE(Web(0)->destroyed);
    FakeWebView* fresh = Web(1);
    EXPECT_EQ(view.GetWebView(), fresh);
    EXPECT_EQ(fresh->listener, static_cast<WebEngine::WebViewListener*>(&view));
    EXPECT_EQ(fresh->objects, (std::set<std::string>{"LauncherViewport"}));
    EXPECT_EQ(fresh->boundCallbacks, (std::set<std::string>{"LauncherViewport.SetSize"}));
    EXPECT_EQ(fresh->properties.at("LauncherViewport.LastErrorCode"), "0");
    // The reload uses the address given to LoadUrl and not "next/", where the page was heading
    // when it crashed.
    EXPECT_EQ(fresh->url, kSite);
    // A new web view starts paused, so the rendering state the caller had chosen must be applied
    // to it again.
    EXPECT_FALSE(fresh->paused);
    EXPECT_FALSE(view.IsLoadReported());
    // The handler hears the last navigation, with the load no longer counted as done.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"crash " + next + " loaded=0"}));

    // The new web view has to be wired up like the first one: a normal load on it reaches the same
    // handler.
    core.QueueLoad(fresh, kSite, 200);
    core.update();
    EXPECT_EQ(handler.events.back(), std::string("load ") + kSite + " 0");

    // A second GiveTime without a crash does nothing.
    view.GiveTime();
    EXPECT_EQ(core.views.size(), 2u);
}

TEST_F(KestrixViewTest, CrashRecoveryWithoutANewWebViewLeavesTheViewWithout)
{
    view.LoadUrl(kSite);
    // The crash report names the last navigation, so one has to begin before the crash for the
    // address expected below.
    core.QueueBeginNavigation(Web(), kSite);
    core.QueueCrash(Web());
    core.update();
    // Set after the crash but before GiveTime, so it is the re-creation that fails. The handler is
    // still told of the crash.
    core.failCreateWebView = true;

    view.GiveTime();

    EXPECT_EQ(view.GetWebView(), nullptr);
    EXPECT_TRUE(
        log.Has("FATAL #KestrixView.log (Main) GiveTime - Failed to re-create the web browser view."));
    EXPECT_EQ(handler.events, (std::vector<std::string>{"crash " + std::string(kSite) + " loaded=0"}));
    // Without a web view the view only logs.
    view.ExecuteScript("x()");
    // Forced, so the call cannot return early just because nothing has changed. It has to cope
    // with the null web view.
    view.Render(true);
    EXPECT_TRUE(log.Has("INFO #KestrixView.log (Main) ExecuteScript - text={x()}."));
}

TEST_F(KestrixViewTest, RenderCopiesTheWholeBufferOrOnlyTheChangedRectangle)
{
    FakeWebView* web = Web();
    view.EnableRendering(true);

    // Not changed and not forced: nothing is drawn.
    view.Render(false);
    EXPECT_FALSE(Called(web, "render"));

    // An empty rectangle copies everything.
    web->dirty = true;
    web->fillColour = 0xFF112233;
    view.Render(false);
    // 32 is the whole 8x4 texture.
    EXPECT_EQ(PixelsOf(0xFF112233).size(), 32u);

    // A rectangle copies only itself, clipped to the texture.
    web->fillColour = 0xFF445566;
    // The rectangle is x, y, width, height, so it covers columns 2 to 4 and rows 1 to 2. The other
    // pixels keep their earlier colour.
    web->dirtyBounds = WebEngine::Rect(2, 1, 3, 2);
    view.Render(true);
    EXPECT_EQ(PixelsOf(0xFF445566), (std::set<std::string>{"2,1", "3,1", "4,1", "2,2", "3,2", "4,2"}));

    web->fillColour = 0xFF778899;
    // Adding this width to x would overflow an int, so clipping must not depend on computing the
    // right edge first. What is left is columns 6 and 7 in rows 2 and 3.
    web->dirtyBounds = WebEngine::Rect(6, 2, 2147483647, 1000);
    view.Render(true);
    EXPECT_EQ(PixelsOf(0xFF778899), (std::set<std::string>{"6,2", "7,2", "6,3", "7,3"}));

    web->fillColour = 0xFF000001;
    // Six pixels from -5 reach up to 0, so a single column and a single row lie inside the
    // texture.
    web->dirtyBounds = WebEngine::Rect(-5, -5, 6, 6);
    view.Render(true);
    EXPECT_EQ(PixelsOf(0xFF000001), (std::set<std::string>{"0,0"}));

    // A buffer of another size (a resize on its way) is not drawn.
    web->width = 10;
    web->fillColour = 0xFFABCDEF;
    web->dirtyBounds = WebEngine::Rect();
    view.Render(true);
    EXPECT_TRUE(PixelsOf(0xFFABCDEF).empty());

    // Rendering switched off draws nothing even when forced.
    web->width = 8;
    // The sizes match again at this point, so the switch is the one reason left for not drawing.
    view.EnableRendering(false);
    // Earlier draws are on record too, and without clearing them the check below would find an old
    // "render".
    web->calls.clear();
    view.Render(true);
    EXPECT_FALSE(Called(web, "render"));
}

TEST_F(KestrixViewTest, TheFirstPictureInANewTextureIsCopiedWhole)
{
    FakeWebView* web = Web();
    view.EnableRendering(true);
    web->dirty = true;
    web->fillColour = 0xFF112233;
    // This draw uses up the first full copy for the original texture, so the full copy after the
    // resize can only come from the new texture.
    view.Render(false);

    // After a resize the engine may report only what changed on the page since its last frame; the new
    // texture still gets the whole picture, then only changed rectangles again.
    view.Resize(10, 6);
    // The fake's buffer is given the new size by hand, as a buffer that does not match the texture
    // would not be drawn at all.
    web->width = 10;
    web->height = 6;
    web->fillColour = 0xFF445566;
    web->dirtyBounds = WebEngine::Rect(2, 1, 3, 2);
    view.Render(true);
    // The reported rectangle holds 6 pixels, yet all 10x6 = 60 must be filled, since the rest of
    // the new texture has never been drawn.
    EXPECT_EQ(PixelsOf(0xFF445566).size(), 60u);

    web->fillColour = 0xFF778899;
    view.Render(true);
    // With one full picture in the texture, the same rectangle is honoured again: 3x2 = 6 pixels.
    EXPECT_EQ(PixelsOf(0xFF778899).size(), 6u);
}

TEST_F(KestrixViewTest, ResizeMakesANewTextureAndResizesTheWebViewAtTheNextRender)
{
    FakeWebView* web = Web();
    GraphicsDriver::TextureInterface* before = view.GetTexture();
    // A size with a zero side is refused as a whole, and the same texture object stays in place.
    view.Resize(0, 600);
    EXPECT_EQ(view.GetTexture(), before);

    view.Resize(10, 6);
    EXPECT_EQ(view.GetTexture()->GetWidth(), 10);
    // While the engine is still busy with a resize the view must hold back its own and tell the
    // handler nothing.
    web->resizing = true;
    view.Render(false);
    EXPECT_TRUE(handler.events.empty());

    web->resizing = false;
    // Rendering was never enabled in this test, so Render starts a pending resize even when it has
    // nothing to draw.
    view.Render(false);
    EXPECT_TRUE(Called(web, "resize 10x6 wait=1 timeout=300"));
    EXPECT_EQ(handler.events, (std::vector<std::string>{"resized 10x6"}));
    EXPECT_EQ(view.GetWidth(), 10);

    // A resize finished by the engine starts the pending one at once, and the view takes its size.
    view.Resize(12, 7);
    // The engine reports the end of a 10x6 resize while 12x7 is waiting. The view must start 12x7
    // from inside that callback, without another Render, and must not fall back to the outdated
    // 10x6.
    core.QueueFinishResize(web, 10, 6);
    core.update();
    EXPECT_TRUE(Called(web, "resize 12x7 wait=1 timeout=300"));
    EXPECT_EQ(view.GetWidth(), 12);
    EXPECT_EQ(view.GetHeight(), 7);
    // The handler still has just the "resized 10x6" from before.
    EXPECT_EQ(handler.events.size(), 1u);

    // After a crash the new web view is made at the new size.
    core.QueueCrash(web);
    core.update();
    view.GiveTime();
    EXPECT_EQ(core.calls.back(), "createWebView 12x7");
}

TEST_F(KestrixViewTest, AResizeWithoutATextureLeavesTheViewBlankUntilTheNextOne)
{
    view.EnableRendering(true);
    g_failTextures = true;
    view.Resize(10, 6);
    EXPECT_EQ(view.GetTexture(), nullptr);
    // The device keeps its old width when the texture could not be made.
    EXPECT_EQ(view.GetDevice()->GetWidth(), 8);
    EXPECT_TRUE(
        log.Has("ERROR #KestrixView.log (Main) Resize - Failed to create a new texture, deviceErrorCode=7, "
                "deviceErrorString=no texture"));
    // Even a forced draw does not ask the engine for a picture while there is no texture to
    // receive it.
    view.Render(true);
    EXPECT_FALSE(Called(Web(), "render"));

    g_failTextures = false;
    // The same size as in the failed attempt. It must not be skipped as unchanged, or the view
    // would stay blank.
    view.Resize(10, 6);
    view.Render(true);
    EXPECT_TRUE(Called(Web(), "render"));
}

TEST_F(KestrixViewTest, CookieValuesNeverReachTheLog)
{
    // Each entry is cut at its first "=", so "theme=dark=blue" logs as "theme". An entry without
    // "=" cannot be told apart from a bare value and is logged as empty, which gives the double
    // semicolon in "session; theme;; last".
    core.cookies[kSite] = "session=SECRET123; theme=dark=blue; standalonevalue; last=";
    view.LoadUrl(kSite);
    // Called explicitly because shutdown logs the cookies a second time, and that line has to be
    // there for the checks below.
    view.Destroy();

    EXPECT_TRUE(log.Has(std::string("INFO #WebCookies.log (Main) LogCookieData(Main-LoadUrl) - url=") +
                        kSite + " cookies=(session; theme;; last)"));
    EXPECT_TRUE(log.Has(std::string("INFO #WebCookies.log (Main) LogCookieData(Main-Shutdown) - url=") +
                        kSite + " cookies=(session; theme;; last)"));
    // Searches all captured lines, not just the cookie lines, so a value that slips into some
    // other message is found as well.
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.find("SECRET123"), std::string::npos) << line;
        EXPECT_EQ(line.find("dark"), std::string::npos) << line;
        EXPECT_EQ(line.find("standalonevalue"), std::string::npos) << line;
    }
}

TEST_F(KestrixViewTest, ScriptCallsReachTheCommandHandlerWithTheirTexts)
{
    // One string, one number and one boolean: the command handler receives all three as text.
    core.QueueCallback(Web(), "LauncherViewport", "SetSize",
                       {WebEngine::JSValue("800"), WebEngine::JSValue(600), WebEngine::JSValue(true)});
    core.update();
    EXPECT_EQ(commands.calls, (std::vector<std::string>{"Main LauncherViewport.SetSize(800;600;true;)"}));
    EXPECT_TRUE(
        log.Has("INFO #KestrixView.log (Main) onCallback, objectName=LauncherViewport, callbackName=SetSize, "
                "argList=(arg0=800, arg1=600, arg2=true, )"));
}

TEST_F(KestrixViewTest, IllFormedUtf8BecomesReplacementCharactersOnEveryPathIntoThePage)
{
    FakeWebView* web = Web();
    // A plug-in answer holding a Latin-1 byte, a truncated sequence and a surrogate encoded in UTF-8.
    ScriptArgumentList args;
    args.Add(TarnUtil::StringFixed<32>("cb(\"Intel\xAE HD\")"));
    view.CallExternalObjectMethod("Patcher", "onLog", args);
    // Holds one stray byte and then the first two bytes of a three-byte sequence that never ends.
    view.SetExternalObjectProperty("TrackingManager", "Gpu", "Intel\xAE HD \xE2\x82");
    view.ExecuteScript("cb('\xED\xA0\x80 end')");
    view.RegisterViewCommand("Obj\xFF");

    // U+FFFD in UTF-8. Each ill-formed byte gives one of them: the cut-off sequence becomes two
    // and the encoded surrogate three, while the valid text around them is unchanged.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_TRUE(Called(web, "callJavascriptFunction Patcher.onLog(cb(\"Intel" + r + " HD\"))"));
    EXPECT_EQ(web->properties.at("TrackingManager.Gpu"), "Intel" + r + " HD " + r + r);
    EXPECT_TRUE(Called(web, "executeJavascript cb('" + r + r + r + " end')"));
    EXPECT_TRUE(Called(web, "createObject Obj" + r));
}

TEST_F(KestrixViewTest, ScriptServicesReachTheWebViewAndLogTheirTimes)
{
    FakeWebView* web = Web();
    ScriptArgumentList args;
    args.Add(TarnUtil::StringFixed<32>("a"));
    args.Add(TarnUtil::StringFixed<32>("\xC3\xA9"));
    view.CallExternalObjectMethod("GameEvents", "GameIsReady", args);
    view.SetExternalObjectProperty("LauncherViewport", "Title", "Caf\xC3\xA9");
    // A null script is run as an empty one. It shows up as "executeJavascript " with nothing after
    // it, and as {} in the log.
    view.ExecuteScript(nullptr);
    // The property has just been set to another text, yet the call must leave the caller's string
    // as it is. This read is logged and delivers no value.
    TarnUtil::StringFixed<32> value("kept");
    view.GetExternalObjectProperty("LauncherViewport", "Title", value);

    // Well-formed text beyond ASCII must pass unchanged, in contrast to the ill-formed bytes of
    // the test above.
    EXPECT_TRUE(Called(web, "callJavascriptFunction GameEvents.GameIsReady(a,\xC3\xA9)"));
    EXPECT_EQ(web->properties.at("LauncherViewport.Title"), "Caf\xC3\xA9");
    EXPECT_TRUE(Called(web, "executeJavascript "));
    EXPECT_STREQ(value.GetData(), "kept");
    EXPECT_TRUE(
        log.Has("INFO #KestrixView.log (Main) CallExternalObjectMethod - completed, objectName=GameEvents, "
                "methodName=GameIsReady, totalTimeMs=0."));
    EXPECT_TRUE(log.Has("INFO #KestrixView.log (Main) ExecuteScript - completed, text={}, totalTimeMs=0."));
    EXPECT_TRUE(
        log.Has("INFO #KestrixView.log (Main) GetExternalObjectProperty - objectName=LauncherViewport, "
                "propertyName=Title."));
}

TEST_F(KestrixViewTest, DialogsCursorsAndLinksGoToThePlatform)
{
    FakeWebView* web = Web();
    platform.answerCancel = true;
    core.QueueDialog(web, 7, WebEngine::DialogHasOkButton | WebEngine::DialogHasCancelButton, "Sure?",
                     "Question");
    core.QueueDialog(web, 8, WebEngine::DialogHasOkButton, "Done", "Note");
    // The values lie on both sides of the accepted range 0 to 41. The platform gets the type plus
    // one, so 0 becomes 1 and 41 becomes 42, while -1 and 42 are dropped without a call.
    for (int type : {-1, 0, 41, 42})
    {
        core.QueueChangeCursor(web, type);
    }
    core.QueueOpenExternalLink(web, "https://shop.test/", kSite);
    // An empty address must not be launched, so the event list ends with the shop link.
    core.QueueOpenExternalLink(web, "", kSite);
    core.update();

    EXPECT_EQ(platform.events,
              (std::vector<std::string>{"box Question|Sure?|okcancel", "box Note|Done|ok", "cursor 1",
                                        "cursor 42", "launch https://shop.test/"}));
    // Each dialog needs its answer, also the one with just an OK button. The answer carries the id
    // of its request, so the engine can match the two.
    ASSERT_EQ(web->dialogAnswers.size(), 2u);
    EXPECT_TRUE(web->dialogAnswers[0].cancelled);
    EXPECT_EQ(web->dialogAnswers[0].requestId, 7);
    EXPECT_EQ(web->dialogAnswers[0].text, "");
}

TEST_F(KestrixViewTest, ListenerCallbacksLogTheirOwnNames)
{
    // Called directly on the view, while the other events go through the core's queue. Five
    // different numbers reveal any mix-up of the parameters in the log.
    view.onScrollMetrics(Web(), 1, 2, 3, 4, 5);
    core.QueueConsoleMessage(Web(), "hello", 3, "page.js");
    core.QueueTitle(Web(), "Launcher");
    core.update();
    EXPECT_TRUE(log.Has("INFO #KestrixView.log (Main) onScrollMetrics, contentWidth=1, contentHeight=2, "
                        "preferredWidth=3, scrollX=4, scrollY=5"));
    // Messages from a page's console go to a log category of their own, apart from the view's
    // messages.
    EXPECT_TRUE(log.Has("INFO #JavascriptConsole.log (Main) JScript console message, line=3, source=page.js, "
                        "message=hello"));
    EXPECT_EQ(handler.events, (std::vector<std::string>{"title Launcher"}));
}

TEST_F(KestrixViewTest, FileOutputWritesEachPageUnderASafeName)
{
    TempFolder folder;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The view writes to "WebOutput" relative to the working directory, so the test moves into a
    // temporary folder. The working directory belongs to the whole process and has to be restored
    // at the end.
    ASSERT_EQ(chdir(folder.path.c_str()), 0);

    view.EnableFileOutput(true);
    // Both addresses agree for more than 300 characters and differ in the last part. A name that
    // was merely cut to length would be the same for both, and the second page would overwrite the
    // first.
    const std::string longA = std::string(kSite) + std::string(300, 'a') + "/one";
    const std::string longB = std::string(kSite) + std::string(300, 'a') + "/two";
    core.QueueGetPageContents(Web(), kSite, "line1\nline2");
    core.QueueGetPageContents(Web(), longA, "A");
    core.QueueGetPageContents(Web(), longB, "B");
    core.update();
    // Without an address the name is "unknown" and a running number, so two calls give different
    // names.
    const std::string first = KestrixView::OutputFileBaseName("");
    const std::string second = KestrixView::OutputFileBaseName("");

    // Base64 of "http://site.test/" with the URL-safe alphabet.
    const std::string base = "WebOutput/Main/aHR0cDovL3NpdGUudGVzdC8=";
    EXPECT_EQ(ReadFile(base + ".name.txt"), kSite);
    // Line ends are written as "\r\n" even though the page had a plain "\n".
    EXPECT_EQ(ReadFile(base + ".content.txt"), "line1\r\nline2");
    // For an address that is not empty the name depends on the address alone, so asking again here
    // finds the file the view wrote earlier.
    const std::string nameA = KestrixView::OutputFileBaseName(longA.c_str());
    const std::string nameB = KestrixView::OutputFileBaseName(longB.c_str());
    EXPECT_NE(nameA, nameB);
    // 255 bytes is the usual limit for one file name on Linux. The longest suffix has to fit in as
    // well.
    EXPECT_LE(nameA.size() + std::string(".content.txt").size(), 255u);
    EXPECT_EQ(ReadFile("WebOutput/Main/" + nameA + ".content.txt"), "A");
    EXPECT_EQ(ReadFile("WebOutput/Main/" + nameB + ".content.txt"), "B");
    // substr(7) skips the seven letters of "unknown", which leaves the number. "unknown4" would
    // have to be followed by "unknown5".
    EXPECT_EQ(std::stoi(second.substr(7)), std::stoi(first.substr(7)) + 1);
    EXPECT_EQ(first.substr(0, 7), "unknown");

    ASSERT_EQ(chdir(previous), 0);
}

TEST(WebRequestLoggerTest, MimeTypesByExactExtension)
{
    // The text after the last dot decides, and case counts: "style.CSS" is not recognised. A dot
    // in a folder name does not start an extension, and whatever is unknown, empty or absent gets
    // "application/octet-stream".
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a/index.html", "text/html"},
        {"x.htm", "text/html"},
        {"x.js", "application/javascript"},
        {"x.jpeg", "image/jpeg"},
        {"x.targa", "image/tga"},
        {"x.midi", "audio/midi"},
        {"x.svg", "image/svg+xml"},
        {"style.CSS", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"x.", "application/octet-stream"},
        {"dir.v1/file", "application/octet-stream"},
        {"x.tar.gz", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
    {
        EXPECT_STREQ(GetMimeType(path), type) << path;
    }
}

// Requests a view's web view makes, and whether the view answers them from its local site directory.
TEST(WebRequestLoggerTest, LocalRequestsAreAnsweredOnlyFromInsideTheSiteDirectory)
{
    WebUiTesting::LogCapture log;
    TempFolder root;
    root.Write("site/index.html", "<html>hi</html>");
    root.Write("site/img/logo.png", "PNG");
    root.Write("site/empty.txt", "");
    root.Write("site/style.CSS", "body{}");
    root.Write("secret.txt", "top secret");
    // The link lies inside the site but leads to the folder above it. "link/secret.txt" therefore
    // looks harmless as text, and the place it resolves to has to be checked.
    ASSERT_EQ(symlink((root.path + "/").c_str(), (root.path + "/site/link").c_str()), 0);
    const std::string site = root.path + "/site";

    FakeWebCore core;
    RecordingPlatform platform;
    KestrixView loading(nullptr, &platform, TestClock, MakeFailingTextureDevice);
    ASSERT_TRUE(loading.Create("Loading", &core, nullptr, 4, 4));
    loading.SetLocalSiteDirectory(site.c_str());

    struct Case
    {
        const char* url;
        const char* file; // relative to the site; null: not answered
        const char* mime;
        const char* body;
    };
    // The answered requests show that a query is left out of the file name and that an empty file
    // is still an answer. The others must yield nothing: a folder, a missing file, steps upwards
    // with either kind of slash, an absolute path, the link, and a scheme that is not exactly
    // "local".
    const Case cases[] = {
        {"local://pages.local/img/logo.png?v=3", "img/logo.png", "image/png", "PNG"},
        {"local://pages.local/index.html", "index.html", "text/html", "<html>hi</html>"},
        {"local://pages.local/empty.txt", "empty.txt", "text/plain", ""},
        {"local://pages.local/style.CSS", "style.CSS", "application/octet-stream", "body{}"},
        {"local://pages/img.png", nullptr, nullptr, nullptr},
        {"local://pages.local/", nullptr, nullptr, nullptr},
        {"local://", nullptr, nullptr, nullptr},
        {"local://pages.local/missing.html", nullptr, nullptr, nullptr},
        {"local://pages.local/../secret.txt", nullptr, nullptr, nullptr},
        {"local://pages.local/img/../../secret.txt", nullptr, nullptr, nullptr},
        {"local://pages.local/img/..", nullptr, nullptr, nullptr},
        {"local://pages.local//etc/passwd", nullptr, nullptr, nullptr},
        {"local://pages.local/img\\..\\..\\secret.txt", nullptr, nullptr, nullptr},
        {"local://pages.local/link/secret.txt", nullptr, nullptr, nullptr},
        {"LOCAL://pages.local/index.html", nullptr, nullptr, nullptr},
        {"http://pages.local/index.html", nullptr, nullptr, nullptr},
    };
    FakeWebView* web = core.views.at(0).get();
    for (const Case& c : cases)
    {
        // All requests are queued before a single update, and the responses are kept in the same
        // order, so index i below belongs to case i.
        core.QueueRequest(web, c.url);
    }
    core.update();
    // A request that was not answered is recorded as a null entry. Without that the indices would
    // shift.
    ASSERT_EQ(web->interceptedResponses.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.url);
        const WebEngine::ResourceResponse* response = web->interceptedResponses[i].get();
        EXPECT_TRUE(log.Has(std::string("INFO #WebRequestResponse.log (Loading) Request(") + c.url +
                            ") - method=GET, extraHeaders=."));
        if (c.file == nullptr)
        {
            EXPECT_EQ(response, nullptr);
            continue;
        }
        ASSERT_NE(response, nullptr);
        EXPECT_STREQ(response->getMimeType(), c.mime);
        // The body is built from pointer and length, as the bytes need not end in a zero. The
        // empty file gives a response of length 0 and not a null one.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(response->getBytes()), response->getNumBytes()),
                  c.body);
        EXPECT_TRUE(log.Has("INFO #WebRequestResponse.log Creating new local page request, filepath=" + site +
                            "/" + c.file + ", mimetype=" + c.mime));
    }
    EXPECT_TRUE(log.Has("ERROR #WebRequestResponse.log Failed to load local file, filepath=" + site +
                        "/missing.html."));
    // A path that leaves the site gets a message of its own, different from the one for a file
    // that is just missing.
    EXPECT_TRUE(log.Has("ERROR #WebRequestResponse.log Refused local page request outside the local site, "
                        "request=pages.local/link/secret.txt."));
    // The refusal has to come before the request is created, so no "Creating" line may exist for a
    // path through the link.
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.find("Creating new local page request, filepath=" + site + "/link"),
                  std::string::npos);
    }

    // A view without a local site directory leaves every request to the engine.
    loading.SetLocalSiteDirectory("");
    // The same address was answered above, so the null response can only come from the changed
    // directory.
    core.QueueRequest(web, "local://pages.local/index.html");
    core.update();
    EXPECT_EQ(web->interceptedResponses.back(), nullptr);

    // A detached logger only logs.
    loading.Destroy();
    WebRequestLogger detached;
    // Both pointers are null here. The logger must write "-" for each unknown part and must not
    // read through them.
    EXPECT_EQ(detached.onRequest(nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.Has("INFO #WebRequestResponse.log Request(-) - method=-, extraHeaders=-."));
}

// ---------------------------------------------------------------- with the real engine

namespace
{

// Finds and opens the engine library on the first call and returns the stored result afterwards, a
// null result included. The library is never closed, so the factory stays valid until the process
// ends.
WebEngine::CreateWebCoreFunction LoadEngine()
{
    static WebEngine::CreateWebCoreFunction factory = []
    {
        std::string dir;
        if (const char* env = std::getenv("KESTRIX_BIN_DIR"))
        {
            dir = env;
        }
        else
        {
            // The engine is built beside the test binary.
            char self[4096];
            // readlink does not add a terminating zero, so the text is built from the returned
            // length.
            const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            // If the link cannot be read, "./x" stands in for the program's path. Cutting at the
            // last slash below then leaves ".", the current directory.
            dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
            dir.resize(dir.rfind('/'));
        }
        void* library = dlopen((dir + "/WebEngine.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
            // The fatal gtest checks need a function that returns void, so the failure is just
            // noted here. The null result then stops SetUp at its own assertion.
            ADD_FAILURE() << "dlopen failed: " << dlerror();
            return WebEngine::CreateWebCoreFunction(nullptr);
        }
        return reinterpret_cast<WebEngine::CreateWebCoreFunction>(
            dlsym(library, WebEngine::kCreateWebCoreSymbol));
    }();
    return factory;
}

// Gives the engine the same frozen time as the view. The pointer is the context passed to
// setClock, which is null and not needed.
long long EngineClock(void*)
{
    return g_now;
}

// Runs the view named "Loading" on the real engine with a small site in a temporary folder. No
// device factory is passed, so the view uses its default device.
class KestrixViewEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WebEngine::CreateWebCoreFunction factory = LoadEngine();
        ASSERT_NE(factory, nullptr);
        WebEngine::WebCoreConfig config;
        config.setSaveCacheAndCookies(false);
        config.setClock(EngineClock, nullptr);
        core = factory(&config, WebEngine::kInterfaceVersion);
        ASSERT_NE(core, nullptr);
        core->setBaseDirectory(site.path.c_str());
        // The script in the head calls its object as soon as the page is read. The object and its
        // method therefore have to be registered before a test calls LoadUrl.
        site.Write("index.html",
                   "<html><head><title>Loading</title><script>LauncherViewport.SetSize('800', 600);"
                   "</script></head><body><p>Hello from the loading page</p>"
                   "<img src=\"local://pages.local/logo.png\"></body></html>");
        // The content is no valid image, which does not matter: the tests check that the file is
        // requested and which MIME type it gets.
        site.Write("logo.png", "not really a picture");
        view.SetCommandHandler(&commands);
        ASSERT_TRUE(view.Create("Loading", core, nullptr, 64, 48));
        view.SetLocalSiteDirectory(site.path.c_str());
        view.RegisterViewCommand("LauncherViewport");
        view.RegisterViewCommand("LauncherViewport", "SetSize");
        view.EnableRendering(true);
    }
    void TearDown() override
    {
        // The view is a member and outlives this method, while the core is deleted here. It has to
        // let go of its web view first.
        view.Destroy();
        delete core;
    }
    // Runs engine updates (and the view's time) until done() holds; WebKit's processes take a moment to
    // start.
    bool UpdateUntil(const std::function<bool()>& done)
    {
        // Real time is used for the limit, because the test clock never moves and would make this
        // loop endless. After 20 seconds the result is false.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            core->update();
            // Needed in each round, because a web view that crashed is rebuilt here and not during
            // update().
            view.GiveTime();
            if (done())
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    WebUiTesting::LogCapture log;
    TempFolder site;
    WebEngine::WebCore* core = nullptr;
    RecordingHandler handler;
    RecordingPlatform platform;
    RecordingCommands commands;
    KestrixView view{&handler, &platform, TestClock};
};

} // namespace

TEST_F(KestrixViewEngineTest, ALocalPageLoadsCallsItsScriptObjectAndIsDrawn)
{
    const std::string url = "local://pages.local/index.html";
    view.LoadUrl(url.c_str());
    // Waits for two events, since the load report alone may come before the title and the check
    // below wants both.
    ASSERT_TRUE(UpdateUntil([&] { return view.IsLoadReported() && handler.events.size() >= 2; }));

    // The engines tell the title and the end of the load in either order.
    std::set<std::string> events(handler.events.begin(), handler.events.end());
    EXPECT_EQ(events, (std::set<std::string>{"title Loading", "load " + url + " 0"}));
    // The page passes '800' as a string and 600 as a number, and both arrive as text. A single
    // entry shows that the script ran once.
    EXPECT_EQ(commands.calls, (std::vector<std::string>{"Loading LauncherViewport.SetSize(800;600;)"}));
    EXPECT_TRUE(log.Has("INFO #WebRequestResponse.log Creating new local page request, filepath=" +
                        site.path + "/logo.png, mimetype=image/png"));

    std::set<uint32_t> colours;
    EXPECT_TRUE(UpdateUntil(
        [&]
        {
            // Drawn anew in each round, because the engine may finish painting some time after it
            // has reported the load.
            view.Render(true);
            const GraphicsDriver::TextureInterface* texture = view.GetTexture();
            const uint8_t* pixels = texture->GetPixels();
            colours.clear();
            for (int i = 0; i < texture->GetWidth() * texture->GetHeight(); ++i)
            {
                // Alpha is left out, so two pixels count as different only if their visible colour
                // differs.
                colours.insert(uint32_t(pixels[i * 4]) | uint32_t(pixels[i * 4 + 1]) << 8 |
                               uint32_t(pixels[i * 4 + 2]) << 16);
            }
            return colours.size() > 1;
        }))
        << "the page's text is drawn over its background";
}

TEST_F(KestrixViewEngineTest, AMissingMainPageIsAClientError)
{
    view.LoadUrl("local:missing.html");
    ASSERT_TRUE(UpdateUntil([&] { return view.IsLoadReported() && handler.events.size() >= 2; }));
    // The engine's error page follows, but its finished load reports no success.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"load local:missing.html 1", "title 404 Not Found"}));
    EXPECT_EQ(view.GetErrorStatusText(), "404");
}

TEST_F(KestrixViewEngineTest, ARendererCrashBringsThePageBackWithItsScriptObjects)
{
    const std::string url = "local://pages.local/index.html";
    view.LoadUrl(url.c_str());
    ASSERT_TRUE(UpdateUntil([&] { return view.IsLoadReported() && handler.events.size() >= 2; }));
    handler.events.clear();
    // Cleared so that the call expected at the end can only come from the page in the new web
    // view.
    commands.calls.clear();

    // Navigating to this address makes the renderer crash. It is also the last navigation, and so
    // the address named in the crash report.
    view.ExecuteScript("window.location.href = 'about:crash';");
    ASSERT_TRUE(UpdateUntil([&] { return !handler.events.empty(); }));
    EXPECT_EQ(handler.events, (std::vector<std::string>{"crash about:crash loaded=0"}));

    // The page loads again in the new web view and reaches its script object there.
    ASSERT_TRUE(UpdateUntil([&] { return view.IsLoadReported(); }));
    EXPECT_EQ(view.GetCurrentUrl(), url);
    EXPECT_EQ(commands.calls, (std::vector<std::string>{"Loading LauncherViewport.SetSize(800;600;)"}));
    // Searched for and not compared as a whole, because the title event may or may not have
    // arrived by now.
    EXPECT_NE(std::find(handler.events.begin(), handler.events.end(), "load " + url + " 0"),
              handler.events.end());
}
