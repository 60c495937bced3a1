// The engine library's contract (WebEngine.h), run against each engine: the engine is loaded from the folder
// that KESTRIX_BIN_DIR names, as the launcher loads it from its browser folder.
#include "platform/webengine/EngineTestSupport.h"

using namespace WebEngine;
using namespace EngineTestSupport;

namespace
{

// Adds picture checks to the shared fixture. The tests drive a view through Update or UpdateUntil
// and compare the event strings that the recorder collects. Clearing recorder.events between steps
// keeps an event of an earlier load from satisfying a later wait.
class ContractTest : public EngineTest
{
protected:
    // Renders until the picture holds what check accepts.
    bool RenderUntil(const std::function<bool(const RenderBuffer*)>& check)
    {
        // Kept across the calls of the lambda, so check also runs in rounds where the view has
        // nothing new. The first round renders even when the view is clean, because an earlier
        // render may already have taken the change; waiting for isDirty alone could then time out.
        const RenderBuffer* last = nullptr;
        return UpdateUntil(
            [&]
            {
                if (view->isDirty() || last == nullptr)
                {
                    last = view->render();
                }
                return last != nullptr && check(last);
            });
    }
};

} // namespace

TEST(EngineContractLibraryTest, RefusesAnotherInterfaceVersion)
{
    CreateWebCoreFunction factory = LoadFactory();
    // An ASSERT rather than an EXPECT, because the next check calls through this pointer.
    ASSERT_NE(factory, nullptr);
    WebCoreConfig config;
    // A version one above the library's own has to yield no core at all, so a host built against
    // another interface gets a null pointer instead of an object with a different layout.
    EXPECT_EQ(factory(&config, kInterfaceVersion + 1), nullptr);
}

TEST_F(ContractTest, WaitEndsEarlyWhenTheLoadNeedsTheNextUpdate)
{
    // A load on loopback soon needs an update (a transfer ended, or the interceptor is to be asked): a
    // wait with a long maximum ends then, and what happened during it is delivered by the next update.
    HttpServer server;
    server.Set("/w.html", {200, "text/html", "<html><body><p>Waited</p></body></html>", {}});
    const std::string url = server.Url("/w.html");
    view->loadURL(url.c_str(), u"", u"", u"");
    // The load is only queued by loadURL. This update lets it start, so that the wait below has a
    // transfer to be woken by.
    Update();
    // steady_clock cannot jump when the system time is changed, which a wall clock could do during
    // the wait.
    const auto start = std::chrono::steady_clock::now();
    core->wait(1, 30000);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Half of the 30000 ms maximum: a wait that ignores the load and runs to its end fails here,
    // while a slow machine still has plenty of room.
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_FALSE(recorder.Has("finish " + url)); // nothing is delivered outside update
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("finish " + url); }));
}

TEST_F(ContractTest, ALoadReportsItsMainResourceWithTheUrlAsGiven)
{
    HttpServer server;
    // The page names its style sheet relative to the document and its script from the root. Both
    // have to resolve against a main URL that has no path, giving /s.css and /a.js.
    server.Set("/", {200, "text/html; charset=utf-8",
                     "<html><head><title>Home</title><link rel=stylesheet href=\"s.css\">"
                     "<script src=\"/a.js\"></script></head><body><p>Hello</p></body></html>",
                     {}});
    server.Set("/a.js", {200, "application/javascript", "console.log('script', 1 + 1);", {}});
    server.Set("/s.css", {200, "text/css", "body { background: #102030; margin: 0 }", {}});
    // Without the slash that a browser adds to the path.
    const std::string url = server.Url("");

    view->loadURL(url.c_str(), u"", u"", u"");
    EXPECT_TRUE(recorder.events.empty()); // nothing outside update
    // Waits for both events, so the checks below don't depend on which of the two comes last.
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("contents " + url) && recorder.Has("text Hello"); }));

    // Comparing the whole filtered list proves the order and also that each of the three events
    // came exactly once, with the URL still lacking its slash.
    EXPECT_EQ(recorder.Matching({"nav", "loading", "finish"}),
              (std::vector<std::string>{"nav " + url, "loading " + url + " 200 text/html", "finish " + url}));
    EXPECT_TRUE(recorder.Has("title Home"));
    EXPECT_TRUE(recorder.Has("domready"));
    EXPECT_TRUE(recorder.Has("contents " + url));
    EXPECT_TRUE(recorder.Has("request " + server.Url("/a.js")));
    EXPECT_TRUE(recorder.Has("response " + server.Url("/s.css") + " 200"));
    EXPECT_TRUE(recorder.Has("console script 2 @" + server.Url("/a.js") + ":1"));
    EXPECT_STREQ(view->getURL(), url.c_str());
    EXPECT_TRUE(view->hasDocument());

    std::vector<std::string> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    // The first request is the document's own, since the style sheet and script become known only
    // from its content.
    EXPECT_NE(requests[0].find("User-Agent: KestrixTest/1.0\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("Accept-Language: en-US\r\n"), std::string::npos) << requests[0];

    // The style sheet's background is the picture's, at the view's size.
    ASSERT_TRUE(RenderUntil([&](const RenderBuffer* b) { return Pixel(b, 1, 1) == 0xFF102030u; }));
    const RenderBuffer* buffer = view->render();
    EXPECT_EQ(buffer->width, 64);
    EXPECT_EQ(buffer->height, 48);
}

TEST_F(ContractTest, FailedMainLoadsReportTheirStatusAndShowTheirPage)
{
    HttpServer server;
    server.Set("/moved", {302, "text/html", "", {"Location: /gone"}});
    server.Set("/broken", {500, "text/html", "<p>Server broke</p>", {}});
    // Creating a server and letting it go out of scope gives a port number that was free a moment
    // ago and that this test no longer listens on, so a connection to it is refused.
    int closedPort;
    {
        HttpServer closed;
        closedPort = closed.port;
    }
    const std::string custom = site.Write("errors/404.html", "<html><body>Custom not found</body></html>");
    // The page is set on the core for status 404 as such, so it has to appear for HTTP answers and
    // for missing local files alike, as the cases below expect.
    core->setCustomResponsePage(404, custom.c_str());

    struct Case
    {
        std::string url;
        int status;
        std::string text; // of the page shown
    };
    // Each row gives the URL to load, the status to be reported and a text that identifies the
    // page shown. /gone is not registered with the server and so answers 404, also as the target
    // of /moved. The last row climbs out of the site folder and must be refused with 403, not
    // reported as missing.
    const Case cases[] = {
        {server.Url("/gone"), 404, "Custom not found"},
        {server.Url("/moved"), 404, "Custom not found"}, // a redirect keeps the URL given to the load
        {server.Url("/broken"), 500, "Server broke"},    // no custom page: the server's own
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 502, "502 Bad Gateway"},
        {"local:missing.html", 404, "Custom not found"},
        {"local:../outside.html", 403, "403 Forbidden"},
    };
    for (const Case& c : cases)
    {
        // One view runs through all cases, so the text event of the previous page would otherwise
        // end the wait below at once.
        recorder.events.clear();
        view->loadURL(c.url.c_str(), u"", u"", u"");
        ASSERT_TRUE(UpdateUntil([&] { return !recorder.Matching("text ").empty() && recorder.Has("finish " + c.url); }))
            << c.url;
        EXPECT_EQ(recorder.Matching({"nav", "loading", "finish"}),
                  (std::vector<std::string>{"nav " + c.url,
                                            "loading " + c.url + " " + std::to_string(c.status) + " text/html",
                                            "finish " + c.url}))
            << c.url;
        // For /moved this expects the final status, 404, under the URL first asked for, not the
        // 302 of the first hop.
        EXPECT_TRUE(recorder.Has("response " + c.url + " " + std::to_string(c.status))) << c.url;
        EXPECT_FALSE(recorder.Matching("text " + c.text).empty()) << c.url;
    }
}

TEST_F(ContractTest, TheInterceptorAnswersRequestsInsteadOfTheNetwork)
{
    HttpServer server;
    server.Set("/", {200, "text/html",
                     "<script src=\"/answered.js\"></script><script src=\"local://pages.local/app.js\"></script>"
                     "<img src=\"local:img/logo.png\"><p>Page</p>",
                     {}});
    // Not a decodable picture, which doesn't matter: only the response event is checked. No
    // intercept entry covers this URL, so it shows that requests left unanswered still reach the
    // site folder.
    site.Write("img/logo.png", "PNG");
    recorder.intercept[server.Url("/answered.js")] = {"application/javascript", "console.log('answered')"};
    recorder.intercept["local://pages.local/"] = {"application/javascript", "console.log('local answer')"};

    ASSERT_TRUE(Load(server.Url("/")));
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("response local:img/logo.png 200"); }));
    EXPECT_TRUE(recorder.Has("request " + server.Url("/answered.js")));
    EXPECT_FALSE(recorder.Matching("console answered").empty());
    EXPECT_FALSE(recorder.Matching("console local answer").empty());
    EXPECT_TRUE(recorder.Has("response " + server.Url("/answered.js") + " 200"));
    EXPECT_TRUE(recorder.Has("response local://pages.local/app.js 200"));
    // The events alone can't show where an answer came from, so the heads that the server received
    // are searched for the intercepted path.
    for (const std::string& head : server.Requests())
    {
        EXPECT_EQ(head.find("/answered.js"), std::string::npos) << "the server was asked: " << head;
    }

    // A main resource the interceptor answers keeps the URL of the load.
    recorder.events.clear();
    // The server has no /page, so a status of 200 can only come from the interceptor.
    recorder.intercept[server.Url("/page")] = {"text/html", "<title>Answered</title><p>From the program</p>"};
    ASSERT_TRUE(Load(server.Url("/page")));
    EXPECT_TRUE(recorder.Has("loading " + server.Url("/page") + " 200 text/html"));
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("text From the program"); }));
}

TEST_F(ContractTest, ObjectsAndCallbacksArePresentInEveryDocument)
{
    // Object, callback and property are set up before the first load because a.html uses them in
    // an inline script, which runs while the document is still being parsed.
    view->createObject(u"LauncherViewport");
    view->setObjectCallback(u"LauncherViewport", u"SetSize");
    view->setObjectProperty(u"LauncherViewport", u"LastErrorCode", JSValue(u"404"));
    site.Write("a.html", "<script>LauncherViewport.SetSize('code=' + LauncherViewport.LastErrorCode);"
                         "LauncherViewport.SetSize(800, 'x y', true, null, {a: 1}, 1.5);"
                         "LauncherViewport.SetSize();</script>");
    site.Write("b.html", "<script>LauncherViewport.SetSize(typeof LauncherViewport.LastErrorCode)</script>");

    ASSERT_TRUE(Load("local:a.html"));
    // The call without arguments is the last one in the page. Once it has arrived, the two before
    // it must be there too, and the list can be compared as a whole.
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("callback LauncherViewport.SetSize()"); }));
    // Arguments are recorded as text joined by '|'. The plain object {a: 1} arrives as its script
    // string form, "[object Object]", not as a structure.
    EXPECT_EQ(recorder.Matching("callback"),
              (std::vector<std::string>{"callback LauncherViewport.SetSize(code=404)",
                                        "callback LauncherViewport.SetSize(800|x y|true|null|[object Object]|1.5)",
                                        "callback LauncherViewport.SetSize()"}));

    recorder.events.clear();
    ASSERT_TRUE(Load("local:b.html"));
    // The property was set from a string, so typeof has to give "string" although its text is a
    // number.
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("callback LauncherViewport.SetSize(string)"); }));

    // Script, properties and calls made outside update take effect in the next updates, in order.
    recorder.events.clear();
    view->setObjectProperty(u"LauncherViewport", u"LastErrorCode", JSValue(u"500"));
    view->executeJavascript(u"LauncherViewport.SetSize(LauncherViewport.LastErrorCode)", u"");
    const JSValue args[] = {JSValue(u"a"), JSValue(7)};
    view->executeJavascript(u"function greet(x, n) { LauncherViewport.SetSize(x, n + 1) }", u"");
    // An empty object name calls a global function. The 7 has to arrive as a number: n + 1 gives
    // 8, whereas a string would give "71".
    view->callJavascriptFunction(u"", u"greet", args, 2, u"");
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Matching("callback").size() >= 2; }));
    EXPECT_EQ(recorder.Matching("callback"),
              (std::vector<std::string>{"callback LauncherViewport.SetSize(500)",
                                        "callback LauncherViewport.SetSize(a|8)"}));

    // A call of a missing function is reported as a script error.
    view->callJavascriptFunction(u"LauncherViewport", u"Missing", nullptr, 0, u"");
    EXPECT_TRUE(UpdateUntil([&] { return !recorder.Matching("console Uncaught TypeError").empty(); }));

    // What was set while a document was shown is there after the page navigates itself, with the last value.
    view->createObject(u"Later");
    view->setObjectProperty(u"Later", u"Flag", JSValue(true));
    site.Write("c.html", "<script>LauncherViewport.SetSize(LauncherViewport.LastErrorCode, Later.Flag)</script>");
    // The page leaves by script, without a loadURL from the host, so the engine itself has to put
    // the objects into the new document. LastErrorCode must be 500, its latest value, not the 404
    // set first.
    view->executeJavascript(u"location.href = 'c.html'", u"");
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("finish local:c.html"); }))
        << ::testing::PrintToString(recorder.events);
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("callback LauncherViewport.SetSize(500|true)"); }));
}

TEST_F(ContractTest, TextWithIllFormedUtf8ReachesThePageWithReplacementCharacters)
{
    view->createObject(u"Obj");
    view->setObjectCallback(u"Obj", u"Back");
    // "Intel" and a Latin-1 registered sign, as a plug-in may answer.
    view->setObjectProperty(u"Obj", u"Vendor", JSValue("Intel\xAE GPU"));
    site.Write("u.html", "<script>function echo(a, b) { Obj.Back(a, b, Obj.Vendor) }</script>");
    ASSERT_TRUE(Load("local:u.html"));
    // A lone \xAE is a continuation byte without a lead byte and becomes U+FFFD, the bytes EF BF
    // BD. \xC3 opens a two-byte sequence, but \x28 is a plain '(', so only the \xC3 is replaced
    // and the bracket survives. The property above takes the same conversion by another route.
    const JSValue args[] = {JSValue("cb(\"Intel\xAE\")"), JSValue("\xC3\x28 end")};
    view->callJavascriptFunction(u"", u"echo", args, 2, u"");
    const std::string expected =
        "callback Obj.Back(cb(\"Intel\xEF\xBF\xBD\")|\xEF\xBF\xBD( end|Intel\xEF\xBF\xBD GPU)";
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has(expected); })) << ::testing::PrintToString(recorder.events);
}

TEST_F(ContractTest, ScriptDialogsAreAnsweredByTheListener)
{
    site.Write("p.html",
               "<title>First</title><script>\n"
               "document.title = 'Second';\n"
               "alert('hi');\n"
               "Obj.R(confirm('sure?'), confirm('again?'), prompt('name', 'x'), confirm('x'));\n"
               "</script>");
    view->createObject(u"Obj");
    view->setObjectCallback(u"Obj", u"R");
    // Answers are used up in the order of the dialogs, the alert taking the first. True in the
    // first field means cancelled: confirm('sure?') gets false and returns true, confirm('again?')
    // gets true and returns false, and the prompt returns "Ann". The fifth dialog finds no answer
    // left.
    recorder.dialogAnswers = {{false, ""}, {false, ""}, {true, ""}, {false, "Ann"}};

    ASSERT_TRUE(Load("local:p.html"));
    ASSERT_TRUE(UpdateUntil([&] { return !recorder.Matching("callback Obj.R").empty(); }));
    // The square brackets hold the default text of a prompt, here "x"; they are empty for the
    // other dialogs.
    EXPECT_EQ(recorder.Matching({"dialog", "callback"}),
              (std::vector<std::string>{
                  "dialog 1 hi []",
                  "dialog 3 sure? []",
                  "dialog 3 again? []",
                  "dialog 7 name [x]",
                  "dialog 3 x []", // no answer given: counts as cancelled
                  "callback Obj.R(true|false|Ann|false)",
              }));
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("title Second"); }));
}

TEST_F(ContractTest, NewWindowsGoToTheListenerOnly)
{
    // The link is never clicked, so the event can only come from window.open in the inline script.
    site.Write("w.html", "<a id=a target=_blank href=\"http://127.0.0.1:9/x\">x</a>"
                         "<script>window.open('http://127.0.0.1:9/popup');</script>");
    ASSERT_TRUE(Load("local:w.html"));
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("open http://127.0.0.1:9/popup from local:w.html"); }));
}

TEST_F(ContractTest, RenderingFollowsTheDocumentAndTheViewSize)
{
    site.Write("green.html", "<style>body { margin: 0; background: #00ff00 }</style><p>g</p>");
    site.Write("blue.html", "<style>body { margin: 0; background: #0000ff }</style><p>b</p>");
    site.Write("black.html", "<style>body { margin: 0; background: #000000 }</style><p>k</p>");
    ASSERT_TRUE(Load("local:green.html"));
    // The point lies near the far corner of the 64x48 view, so the background must fill the
    // picture, not just its start.
    ASSERT_TRUE(RenderUntil([&](const RenderBuffer* b) { return Pixel(b, 60, 40) == 0xFF00FF00u; }));

    // A new picture marks the view dirty.
    ASSERT_TRUE(Load("local:blue.html"));
    // The wait above took the green picture. The view must turn dirty again by itself, without a
    // resize or input from the host.
    ASSERT_TRUE(UpdateUntil([&] { return view->isDirty(); }));
    ASSERT_TRUE(RenderUntil([&](const RenderBuffer* b) { return Pixel(b, 60, 40) == 0xFF0000FFu; }));

    // After a resize the view renders at the new size and reports the whole area once.
    recorder.events.clear();
    view->resize(80, 60, true, 300);
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("resized 80x60"); }));
    EXPECT_FALSE(view->isResizing());
    const RenderBuffer* buffer = view->render();
    EXPECT_EQ(buffer->width, 80);
    EXPECT_EQ(buffer->height, 60);
    // Read after render: the bounds must cover all of the 80x60 picture, not only what differs
    // from the old one.
    Rect dirty = view->getDirtyBounds();
    EXPECT_EQ(dirty.width, 80);
    EXPECT_EQ(dirty.height, 60);

    // Paused, the view reports no change; resumed, it shows the document it loaded meanwhile.
    view->pauseRendering();
    ASSERT_TRUE(Load("local:black.html"));
    // Several updates rather than one, so that a change reported late would be caught as well.
    for (int i = 0; i < 20; ++i)
    {
        Update();
        EXPECT_FALSE(view->isDirty());
    }
    view->resumeRendering();
    // x = 70 and y = 50 lie outside the old 64x48 area, so this also shows that the new size
    // outlived the pause.
    EXPECT_TRUE(RenderUntil([&](const RenderBuffer* b) { return Pixel(b, 70, 50) == 0xFF000000u; }));
}

TEST_F(ContractTest, AClickReachesTheElementUnderTheMouse)
{
    view->createObject(u"Obj");
    view->setObjectCallback(u"Obj", u"Clicked");
    // The link fills the whole 64x48 view, and its javascript:void 0 target keeps the click from
    // navigating away.
    site.Write("c.html", "<style>body { margin: 0 } a { display: block; width: 64px; height: 48px }</style>"
                         "<a href=\"javascript:void 0\" onclick=\"Obj.Clicked('yes')\">Play</a>");
    ASSERT_TRUE(Load("local:c.html"));
    // Accepts the first picture of any content. It makes sure the page has been drawn before the
    // mouse looks for an element.
    ASSERT_TRUE(RenderUntil([&](const RenderBuffer*) { return true; }));
    // The button calls carry no position, so the move must come first to place the pointer on the
    // link.
    view->injectMouseMove(20, 20);
    view->injectMouseDown(LeftMouseButton);
    view->injectMouseUp(LeftMouseButton);
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("callback Obj.Clicked(yes)"); }));
}

TEST_F(ContractTest, AboutCrashEndsTheViewThroughTheCrashCallback)
{
    site.Write("a.html", "<p>alive</p>");
    ASSERT_TRUE(Load("local:a.html"));
    recorder.events.clear();
    view->loadURL("about:crash", u"", u"", u"");
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("crashed"); }));
    // A dead view can still be asked for its picture and destroyed.
    EXPECT_NE(view->render(), nullptr);
}

TEST_F(ContractTest, CookiesFollowTheResponses)
{
    HttpServer server;
    server.Set("/", {200, "text/html", "<p>c</p>",
                     {"Set-Cookie: a=1; Path=/", "Set-Cookie: secret=2; Path=/; HttpOnly"}});
    ASSERT_TRUE(Load(server.Url("/")));
    // The second argument leaves out HttpOnly cookies when true. With false both cookies are
    // returned; with true exactly "a=1" remains.
    const std::string all = core->getCookies(server.Url("/").c_str(), false);
    EXPECT_NE(all.find("a=1"), std::string::npos) << all;
    EXPECT_NE(all.find("secret=2"), std::string::npos) << all;
    EXPECT_STREQ(core->getCookies(server.Url("/").c_str(), true), "a=1");
    core->clearCookies();
    EXPECT_STREQ(core->getCookies(server.Url("/").c_str(), false), "");
}

// Works without the fixture because it needs two cores, one after the other, on the same user data
// folder.
TEST(EngineContractStoreTest, CookiesAreKeptInTheUserDataFolderAcrossCores)
{
    TempFolder data;
    HttpServer server;
    // Max-Age gives the cookie an expiry. Without one it would be a session cookie, which the jar
    // does not write to disk.
    server.Set("/", {200, "text/html", "<p>c</p>", {"Set-Cookie: kept=yes; Path=/; Max-Age=3600"}});
    CreateWebCoreFunction factory = LoadFactory();
    ASSERT_NE(factory, nullptr);
    WebCoreConfig config;
    config.setSaveCacheAndCookies(true);
    config.setUserDataPath(data.path.c_str());
    const std::string url = server.Url("/");
    {
        std::unique_ptr<WebCore> core(factory(&config, kInterfaceVersion));
        ASSERT_NE(core, nullptr);
        WebView* view = core->createWebView(32, 32, false);
        Recorder recorder;
        view->setListener(&recorder);
        view->loadURL(url.c_str(), u"", u"", u"");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Does by hand what the fixture's update helpers do elsewhere. The deadline ends the loop
        // if the load never finishes, and inUpdate tells the recorder when events are allowed to
        // arrive.
        while (!recorder.Has("finish " + url) && std::chrono::steady_clock::now() < deadline)
        {
            recorder.inUpdate = true;
            core->update();
            recorder.inUpdate = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_STREQ(core->getCookies(url.c_str(), false), "kept=yes");
        // Destroyed before the recorder and the core go out of scope, as the view still holds a
        // pointer to that recorder.
        view->destroy();
    }
    std::unique_ptr<WebCore> again(factory(&config, kInterfaceVersion));
    ASSERT_NE(again, nullptr);
    // The second core has loaded nothing, so the cookie can only come from the folder.
    EXPECT_STREQ(again->getCookies(url.c_str(), false), "kept=yes");
}
