// Tests of the small engine, loaded from its binary folder the way the launcher loads it.
#include "platform/webengine/EngineTestSupport.h"

using namespace WebEngine;
using namespace EngineTestSupport;

// Drives the engine through its public interface against a local HTTP server and a folder of
// pages, and compares what the listener was told, recorded as strings, with what is expected. The
// usual path is to ask for a load, run updates until the recorder has seen it end, and then check
// events, cookies, requests or pixels. Callbacks arrive inside updates, so queued work needs an
// update before its effect can be checked. The fixture supplies the clock, so its timers become
// due only when a test moves the time on.
TEST_F(EngineTest, SuccessfulLoadGivesCallbacksInBrowserOrder)
{
    HttpServer server;
    server.Set("/",
               {200,
                "text/html; charset=utf-8",
                "<html><head><title>Home</title><link rel=stylesheet href=\"s.css\">"
                "<script src=\"/a.js\"></script></head><body><p>Hello</p><img src=\"i.png\"></body></html>",
                {}});
    server.Set("/a.js", {200, "application/javascript", "console.log('script', 1 + 1);", {}});
    server.Set("/s.css", {200, "text/css", "body { background: #102030 }", {}});
    // The body is no real picture. The load only needs the request to end, so "finish" still
    // follows.
    server.Set("/i.png", {200, "image/png", "PNG", {}});
    // The main URL as given, without the trailing slash a browser would add.
    const std::string url = server.Url("");

    view->loadURL(url.c_str(), u"", u"", u"");
    EXPECT_TRUE(recorder.events.empty()); // nothing before update
    // The text is the last event of a load, so waiting for it means the whole list below has been
    // recorded.
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("text Hello"); }));

    // The whole list is compared, so order counts: the title comes before the head's resources,
    // the style sheet before the script as in the document, "domready" after both, and the image
    // between "domready" and "finish". The console line shows 1 + 1 worked out as 2, with the
    // script's address and line.
    const std::vector<std::string> expected = {
        "nav " + url,
        "request " + url,
        "response " + url + " 200",
        "loading " + url + " 200 text/html",
        "title Home",
        "request " + server.Url("/s.css"),
        "response " + server.Url("/s.css") + " 200",
        "request " + server.Url("/a.js"),
        "response " + server.Url("/a.js") + " 200",
        "console script 2 @" + server.Url("/a.js") + ":1",
        "domready",
        "request " + server.Url("/i.png"),
        "response " + server.Url("/i.png") + " 200",
        "finish " + url,
        "contents " + url,
        "text Hello",
    };
    EXPECT_EQ(recorder.events, expected);
    EXPECT_STREQ(view->getURL(), url.c_str());
    EXPECT_TRUE(view->hasDocument());

    std::vector<std::string> requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    // With the line end in the search text the value has to match in full; a longer one with the
    // same start would fail.
    EXPECT_NE(requests[0].find("User-Agent: KestrixTest/1.0\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Accept-Language: en-US\r\n"), std::string::npos);

    // The style sheet's background is the picture's.
    const RenderBuffer* buffer = view->render();
    // Pixels are compared as alpha, red, green, blue: #102030 with full alpha is 0xFF102030.
    EXPECT_EQ(Pixel(buffer, 0, 0), 0xFF102030u);
}

// A failed main load has no callback of its own. It passes through the same sequence as a good
// one, up to "finish" and "contents", and only the status and the page shown tell it apart.
TEST_F(EngineTest, FailedLoadsReportTheirStatusToTheMainResourceCallbacks)
{
    HttpServer server;
    server.Set("/moved", {302, "text/html", "", {"Location: /gone"}});
    server.Set("/broken", {500, "text/html", "<p>Server broke</p>", {}});
    int closedPort;
    {
        // The server ends with this scope and leaves a port number on which nothing listens, so a
        // connection to it is refused.
        HttpServer closed;
        closedPort = closed.port;
    }
    // The custom page replaces only what is shown; the status reported stays 404.
    const std::string custom = site.Write("errors/404.html", "<html><body>Custom not found</body></html>");
    core->setCustomResponsePage(404, custom.c_str());

    struct Case
    {
        std::string url;
        int status;
        std::string text; // text of the page shown
    };
    // Nothing is set for /gone, so the server answers 404. /moved answers 302 and leads to /gone,
    // so it ends with the same status and the same custom page. The refused connection has no
    // server text to show, so its page comes from the engine, as does the one for the local:
    // address that is turned away with 403.
    const Case cases[] = {
        {server.Url("/gone"), 404, "Custom not found"},
        {server.Url("/moved"), 404, "Custom not found"}, // a redirect keeps the URL given to the load
        {server.Url("/broken"), 500, "Server broke"},    // no custom page: the server's own
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 502, "502 Bad Gateway"},
        {"file://" + site.path + "/missing.html", 404, "Custom not found"},
        {"local:../outside.html", 403, "403 Forbidden"},
    };
    for (const Case& c : cases)
    {
        recorder.events.clear();
        ASSERT_TRUE(Load(c.url)) << c.url;
        const std::vector<std::string> expected = {
            "nav " + c.url,
            "request " + c.url,
            "response " + c.url + " " + std::to_string(c.status),
            "loading " + c.url + " " + std::to_string(c.status) + " text/html",
        };
        // Guards the next line: with fewer than four events, begin() + 4 would pass the end of the
        // list.
        ASSERT_GE(recorder.events.size(), expected.size()) << c.url;
        EXPECT_EQ(std::vector<std::string>(recorder.events.begin(), recorder.events.begin() + 4), expected);
        EXPECT_TRUE(recorder.Has("finish " + c.url)) << c.url;
        EXPECT_TRUE(recorder.Has("contents " + c.url)) << c.url;
        // Looks for the expected words at the start of the text, because a page may show more
        // after them.
        EXPECT_FALSE(recorder.Matching("text " + c.text).empty()) << c.url;
    }
}

TEST_F(EngineTest, InterceptorAnswersLocalRequestsOfLocalPages)
{
    // The page has two kinds of local address: the script names a host and is left to the
    // interceptor, while the image is a relative path to a file in the site folder.
    site.Write("index.html", "<html><head><script src=\"local://pages.local/app.js\"></script></head>"
                             "<body><img src=\"img/logo.png\">Loading</body></html>");
    site.Write("img/logo.png", "PNG");
    // The key is the beginning of an address, so the request for app.js below it gets this type
    // and body.
    recorder.intercept["local://pages.local/"] = {"application/javascript",
                                                  "console.log('from interceptor')"};

    ASSERT_TRUE(Load("local:index.html"));
    EXPECT_TRUE(recorder.Has("response local:index.html 200"));
    EXPECT_TRUE(recorder.Has("loading local:index.html 200 text/html"));
    EXPECT_TRUE(recorder.Has("response local://pages.local/app.js 200"));
    EXPECT_TRUE(recorder.Has("console from interceptor @local://pages.local/app.js:1"));
    // Relative addresses of a local page resolve in the base directory.
    EXPECT_TRUE(recorder.Has("response local:img/logo.png 200"));
}

TEST_F(EngineTest, AMissingImageDoesNotFailThePage)
{
    HttpServer server;
    // The script stands between the two images and sets onload, so the test also shows when the
    // load handler runs: one image fails at the server and one in the base directory before it
    // does.
    server.Set("/",
               {200,
                "text/html",
                "<img src=\"gone.png\"><p>Page</p><script>onload = function () { console.log('loaded'); };"
                "</script><img src=\"local:nothere.png\">",
                {}});
    ASSERT_TRUE(Load(server.Url("/")));
    // Both 404 answers are reported, yet the load goes on. The load handler's line comes after the
    // last image and before "finish".
    const std::vector<std::string> expected = {
        "loading " + server.Url("/") + " 200 text/html",
        "domready",
        "request " + server.Url("/gone.png"),
        "response " + server.Url("/gone.png") + " 404",
        "request local:nothere.png",
        "response local:nothere.png 404",
        "console loaded @" + server.Url("/") + ":1",
        "finish " + server.Url("/"),
        "contents " + server.Url("/"),
        "text Page",
    };
    // Skips the events before "loading". If that event is absent, the range is empty and the
    // comparison fails instead of reading past the end.
    auto loading = std::find(recorder.events.begin(), recorder.events.end(), expected[0]);
    EXPECT_EQ(std::vector<std::string>(loading, recorder.events.end()), expected);
}

TEST_F(EngineTest, LocalAddressesStayInsideTheBaseDirectory)
{
    TempFolder outside;
    outside.Write("secret.html", "secret");
    site.Write("inside.html", "<p>inside</p>");
    // The link's own path lies inside the base directory and only its target lies outside, so a
    // check of the address text alone would let it through.
    ASSERT_EQ(symlink((outside.path + "/secret.html").c_str(), (site.path + "/link.html").c_str()), 0);

    struct Case
    {
        std::string url;
        int status;
    };
    // "sub/../inside.html" would end up inside the folder and is still refused, so ".." itself is
    // enough for a 403. "%2e%2e" decodes to "..", so the check has to see the decoded path. Three
    // slashes name the same file as none, while the fourth leaves an absolute path. 404 is left
    // for an allowed address without a file.
    const Case cases[] = {
        {"local:inside.html", 200},        {"local:///inside.html", 200},
        {"local:sub/../inside.html", 403}, {"local:%2e%2e/secret.html", 403},
        {"local:link.html", 403},          {"local:////" + outside.path + "/secret.html", 403},
        {"local:nothere.html", 404},
    };
    for (const Case& c : cases)
    {
        recorder.events.clear();
        ASSERT_TRUE(Load(c.url)) << c.url;
        EXPECT_TRUE(recorder.Has("response " + c.url + " " + std::to_string(c.status))) << c.url;
        // Checked for all cases, so the outside file's text must not show up whatever the status
        // says.
        EXPECT_TRUE(recorder.Matching("text secret").empty()) << c.url;
    }
}

TEST_F(EngineTest, RegisteredObjectsAndCallbacksReachPageScriptInEveryDocument)
{
    // Set up before any load; both documents below have to find the object without a second
    // registration.
    view->createObject(u"LauncherViewport");
    view->setObjectCallback(u"LauncherViewport", u"SetSize");
    view->setObjectProperty(u"LauncherViewport", u"LastErrorCode", JSValue(u"404"));
    // One call with a value of each kind: the object arrives as its text "[object Object]", 1.5
    // keeps its fraction, and the second call arrives with no arguments at all.
    site.Write("a.html", "<script>console.log('code=' + LauncherViewport.LastErrorCode);"
                         "LauncherViewport.SetSize(800, 'x y', true, null, {a: 1}, 1.5);"
                         "LauncherViewport.SetSize();</script>");
    // The property was given as text, so typeof yields "string" although it looks like a number.
    site.Write("b.html", "<script>LauncherViewport.SetSize(typeof LauncherViewport.LastErrorCode)</script>");

    ASSERT_TRUE(Load("local:a.html"));
    EXPECT_TRUE(recorder.Has("console code=404 @local:a.html:1"));
    EXPECT_TRUE(recorder.Has("callback LauncherViewport.SetSize(800|x y|true|null|[object Object]|1.5)"));
    EXPECT_TRUE(recorder.Has("callback LauncherViewport.SetSize()"));

    ASSERT_TRUE(Load("local:b.html"));
    EXPECT_TRUE(recorder.Has("callback LauncherViewport.SetSize(string)"));

    // Calls made outside update run in the next update, in order.
    recorder.events.clear();
    // Set before the script is queued, so the script has to read 500 and not the earlier 404.
    view->setObjectProperty(u"LauncherViewport", u"LastErrorCode", JSValue(u"500"));
    view->executeJavascript(u"LauncherViewport.SetSize(LauncherViewport.LastErrorCode)", u"");
    const JSValue args[] = {JSValue(u"a"), JSValue(7)};
    view->executeJavascript(u"function greet(x, n) { LauncherViewport.SetSize(x, n + 1) }", u"");
    // Names no object and so reaches the page's global function. The second argument stays a
    // number: 7 + 1 gives 8, where text would have given 71.
    view->callJavascriptFunction(u"", u"greet", args, 2, u"");
    // Calling a function that does not exist is reported on the console as a script error, and the
    // calls queued before it still take effect.
    view->callJavascriptFunction(u"LauncherViewport", u"Missing", nullptr, 0, u"");
    EXPECT_TRUE(recorder.events.empty());
    Update();
    EXPECT_EQ(recorder.Matching("callback"),
              (std::vector<std::string>{"callback LauncherViewport.SetSize(500)",
                                        "callback LauncherViewport.SetSize(a|8)"}));
    EXPECT_FALSE(recorder.Matching("console Uncaught TypeError: LauncherViewport.Missing").empty());

    // What was set while a document was shown is there after the page navigates itself, with the last value.
    view->createObject(u"Later");
    view->setObjectProperty(u"Later", u"Flag", JSValue(true));
    site.Write("c.html",
               "<script>LauncherViewport.SetSize(LauncherViewport.LastErrorCode, Later.Flag)</script>");
    // The relative address resolves against the page shown, local:b.html, which gives
    // local:c.html.
    view->executeJavascript(u"location.href = 'c.html'", u"");
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("finish local:c.html"); }));
    EXPECT_TRUE(recorder.Has("callback LauncherViewport.SetSize(500|true)"));
}

TEST_F(EngineTest, TitleConsoleAndDialogs)
{
    site.Write("p.html",
               "<title>First</title><script>\n"
               "document.title = 'Second';\n"
               "console.log('a', 1, document.title);\n"
               "alert('hi');\n"
               "LauncherViewport.R(confirm('sure?'), confirm('again?'), prompt('name', 'x'), confirm('x'));\n"
               "throw new Error('boom');\n"
               "</script>");
    view->createObject(u"LauncherViewport");
    view->setObjectCallback(u"LauncherViewport", u"R");
    // Each entry says whether the dialog is cancelled and what text it returns. The alert uses up
    // the first, "sure?" gets false and so returns true, "again?" gets true and returns false, and
    // the prompt returns "Ann". Nothing is left for the last confirm.
    recorder.dialogAnswers = {{false, ""}, {false, ""}, {true, ""}, {false, "Ann"}};

    ASSERT_TRUE(Load("local:p.html"));
    const std::vector<std::string> expected = {
        "title First",
        "title Second",
        "console a 1 Second @local:p.html:3",
        "dialog 1 hi []",
        "dialog 3 sure? []",
        "dialog 3 again? []",
        "dialog 7 name [x]",
        "dialog 3 x []", // no answer given: counts as cancelled
        "callback LauncherViewport.R(true|false|Ann|false)",
        "console Uncaught Error: boom @local:p.html:6",
    };
    // Picks four kinds of event but keeps their order among each other, so a dialog reported
    // before an earlier console line would fail.
    EXPECT_EQ(recorder.Matching({"title", "console", "dialog", "callback"}), expected);
}

TEST_F(EngineTest, TimersFireOnlyInsideUpdateWhenDue)
{
    // Four delays in one page: 100 for a single timer, 50 for one that repeats and clears itself
    // at its second tick, 10 for one cleared at once, and 0 for one set by the load handler.
    site.Write("t.html",
               "<script>\n"
               "setTimeout(function () { console.log('timeout'); }, 100);\n"
               "var n = 0; var id = setInterval(function () {\n"
               "  console.log('tick ' + (++n)); if (n == 2) clearInterval(id); }, 50);\n"
               "var c = setTimeout(function () { console.log('cancelled'); }, 10); clearTimeout(c);\n"
               "window.addEventListener('load', function () { setTimeout(function () {\n"
               "  console.log('zero'); }, 0); });\n"
               "</script>");
    ASSERT_TRUE(Load("local:t.html"));
    // Cuts the 8 characters of "console " from the front and the source from the end, so "console
    // tick 1 @local:t.html:4" becomes "tick 1".
    auto ticks = [&]
    {
        std::vector<std::string> out;
        for (const std::string& e : recorder.Matching("console"))
        {
            out.push_back(e.substr(8, e.find(" @") - 8));
        }
        return out;
    };
    // A zero delay timer set by the load handler is due in the same update; the others wait for the clock.
    EXPECT_EQ(ticks(), (std::vector<std::string>{"zero"}));
    Update();
    EXPECT_EQ(ticks().size(), 1u);
    // At 49 the repeating timer is one short of its time. The cleared timer's 10 have passed, so
    // it would show here if it still ran.
    now += 49;
    Update();
    EXPECT_EQ(ticks().size(), 1u);
    now += 1;
    Update();
    EXPECT_EQ(ticks(), (std::vector<std::string>{"zero", "tick 1"}));
    // At 100 the single timer and the second tick are both due; the single one was set first and
    // runs first.
    now += 50;
    Update();
    EXPECT_EQ(ticks(), (std::vector<std::string>{"zero", "tick 1", "timeout", "tick 2"}));
    // Time for ten more ticks passes, but the interval cleared itself at n == 2, so the count
    // stays at four.
    now += 500;
    Update();
    EXPECT_EQ(ticks().size(), 4u);
}

TEST_F(EngineTest, TimersSetLaterOrInsideTimersFireWhenDueAfterIdleUpdates)
{
    // Updates with no timer due leave the script alone; a timer set later (by a timer, by the program, or
    // after an earlier one was cleared) still fires in the first update at or after its time.
    site.Write("c.html",
               "<script>\n"
               "function chain(n) { console.log('chain ' + n); if (n < 3) setTimeout(function () {\n"
               "  chain(n + 1); }, 30); }\n"
               "setTimeout(function () { chain(1); }, 30);\n"
               "</script>");
    ASSERT_TRUE(Load("local:c.html"));
    auto fired = [&] { return recorder.Matching("console").size(); };
    auto idle = [&](int updates)
    {
        for (int i = 0; i < updates; ++i)
        {
            Update();
        }
    };
    // Round n ends at 30 * n after the load. Five updates at 29 must bring nothing early, and the
    // single update at 30 must not miss the timer.
    for (int n = 1; n <= 3; ++n)
    {
        now += 29;
        idle(5);
        EXPECT_EQ(fired(), static_cast<size_t>(n - 1)) << "chain " << n << " early";
        now += 1;
        Update();
        EXPECT_EQ(fired(), static_cast<size_t>(n)) << "chain " << n << " late";
    }
    // A long jump shows that the chain has ended; a leftover timer would fire now.
    now += 10000;
    idle(5);
    EXPECT_EQ(fired(), 3u);

    // Set by the program's script: the earlier one is cleared, the later one keeps its time.
    view->executeJavascript(u"var early = setTimeout(function () { console.log('early'); }, 10);"
                            u"setTimeout(function () { console.log('late'); }, 40); clearTimeout(early);",
                            u"");
    // Runs the queued script first, so both delays count from this moment. The checks then come at
    // 10, where the cleared timer would have fired, at 39, and at 40, where the other one does.
    Update();
    now += 10;
    idle(3);
    EXPECT_EQ(fired(), 3u);
    now += 29;
    idle(3);
    EXPECT_EQ(fired(), 3u);
    now += 1;
    Update();
    // rfind from position 0 that returns 0 means "starts with"; the source after the message is
    // left out of the comparison.
    EXPECT_EQ(recorder.Matching("console").back().rfind("console late", 0), 0u);
}

TEST_F(EngineTest, AScriptThatRunsTooLongIsStoppedAndTheViewGoesOn)
{
    // Every reading of the clock moves it on, so a script that never yields reaches its time limit.
    clockStep = 50;
    // The first script loops without end. The second sets a timer that loops in its try and again
    // in its finally, and after it a plain timer that shows whether the view still works. Its own
    // loop after the alert is long but finite and has to complete.
    site.Write("loop.html",
               "<script>\nconsole.log('before');\nwhile (true) {}\n</script>"
               "<script>console.log('next');\n"
               "setTimeout(function () { try { for (;;) {} } catch (e) { console.log('caught'); }"
               " finally { for (;;) {} } }, 0);\n"
               "setTimeout(function () { console.log('later timer'); }, 1);\n"
               "alert('wait'); for (var i = 0; i < 500000; i++) {} console.log('after dialog');</script>");
    // The user takes longer than the limit to answer: the time in the dialog is not the script's.
    recorder.duringDialog = [&] { now += 60000; };

    ASSERT_TRUE(Load("local:loop.html"));
    // Waits past the end of the load, because the timers may run only in later updates.
    ASSERT_TRUE(UpdateUntil([&] { return !recorder.Matching("console later timer").empty(); }));
    view->executeJavascript(u"console.log('still running')", u"");
    Update();

    const std::vector<std::string> expected = {
        "console before @local:loop.html:2",
        "console Uncaught RangeError: execution timeout @local:loop.html:3",
        "console next @local:loop.html:1",
        "console after dialog @local:loop.html:4",
        "console Uncaught RangeError: execution timeout @local:loop.html:0",
        "console later timer @local:loop.html:3",
        "console still running @local:loop.html:1",
    };
    EXPECT_EQ(recorder.Matching("console"), expected);
    EXPECT_TRUE(recorder.Has("finish local:loop.html"));
    EXPECT_FALSE(recorder.Has("crashed"));
}

TEST_F(EngineTest, NavigationAndWindowOpenGoToTheListener)
{
    // The opened window goes to the listener as an event. The page's own navigation waits in a
    // timer, so the first load can end before it.
    site.Write("one.html", "<script>window.open('http://example.invalid/x');"
                           "setTimeout(function () { location.href = 'two.html'; }, 0);</script>");
    site.Write("two.html", "<p>two</p>");
    ASSERT_TRUE(Load("local:one.html"));
    EXPECT_TRUE(recorder.Has("open http://example.invalid/x from local:one.html"));
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("finish local:two.html"); }));
    // A navigation by the page raises "nav" like one by the program, and the view's address
    // becomes the resolved one: two.html next to local:one.html.
    EXPECT_TRUE(recorder.Has("nav local:two.html"));
    EXPECT_STREQ(view->getURL(), "local:two.html");
}

TEST_F(EngineTest, AClickOnAClickableBlockRunsItsHandlerOrFollowsItsLink)
{
    view->createObject(u"LauncherViewport");
    view->setObjectCallback(u"LauncherViewport", u"Clicked");
    // Six blocks, each a different case: plain text, a button with a handler, a link to a new
    // window, a link whose handler prevents it, a javascript: link, and a link that has both a
    // handler and a target page.
    site.Write("click.html",
               "<body bgcolor=\"#ffffff\"><p>Title text</p>"
               "<button onclick=\"LauncherViewport.Clicked('play', this.tagName, event.type)\">Play</button>"
               "<a href=\"http://example.invalid/News\" target=\"_blank\">News</a>"
               "<a href=\"three.html\" onclick=\"event.preventDefault()\">Stay</a>"
               "<a href=\"javascript:LauncherViewport.Clicked('js%20link')\">Js</a>"
               "<a href=\"two.html\" onclick=\"LauncherViewport.Clicked('link')\">Next</a></body>");
    site.Write("two.html", "<p>two</p>");
    // The picture has to be tall enough for all six blocks and leave free space below them for the
    // click at 190.
    view->resize(200, 200, true, 300);
    ASSERT_TRUE(Load("local:click.html"));

    // The middle row of each block, found in the picture: bands of rows with text, top to bottom.
    const RenderBuffer* buffer = view->render();
    std::vector<int> rows;
    int bandStart = -1;
    // A row belongs to a band when any of its pixels is not white. With text in rows 10 to 25,
    // bandStart is 10, the band closes at row 26, and the row kept is (10 + 26) / 2 = 18.
    for (int y = 0; y < buffer->height; ++y)
    {
        bool text = false;
        for (int x = 0; x < buffer->width && !text; ++x)
        {
            text = Pixel(buffer, x, y) != 0xFFFFFFFFu;
        }
        if (text && bandStart < 0)
        {
            bandStart = y;
        }
        if (!text && bandStart >= 0)
        {
            rows.push_back((bandStart + y) / 2);
            bandStart = -1;
        }
    }
    // One band for each block. With any other number the names below would point at the wrong
    // rows.
    ASSERT_EQ(rows.size(), 6u);
    // In the order of the blocks on the page, so each name is an index into rows.
    enum
    {
        Title,
        Play,
        News,
        Stay,
        Js,
        Next
    };

    auto click = [&](int pressY, int releaseY, MouseButton button)
    {
        recorder.events.clear();
        // Buttons carry no position of their own, so the pointer is moved before the press and
        // again before the release. Column 12 lies just inside the left margin of 8, where each
        // block has its text.
        view->injectMouseMove(12, pressY);
        view->injectMouseDown(button);
        view->injectMouseMove(12, releaseY);
        view->injectMouseUp(button);
        EXPECT_TRUE(recorder.events.empty()); // the click acts inside update
        Update();
        return recorder.events;
    };
    const std::vector<std::string> none;
    // The handler sees its element as this and a click event, as in a browser, with the tag name
    // in capitals.
    EXPECT_EQ(click(rows[Play], rows[Play], LeftMouseButton),
              (std::vector<std::string>{"callback LauncherViewport.Clicked(play|BUTTON|click)"}));
    EXPECT_EQ(click(rows[Title], rows[Title], LeftMouseButton), none);
    EXPECT_EQ(click(190, 190, LeftMouseButton), none);
    EXPECT_EQ(click(rows[Play], rows[Title], LeftMouseButton), none); // released elsewhere
    EXPECT_EQ(click(rows[Play], rows[Play], RightMouseButton), none);
    // The "_blank" target sends the address to the listener, and the view stays on its page.
    EXPECT_EQ(click(rows[News], rows[News], LeftMouseButton),
              (std::vector<std::string>{"open http://example.invalid/News from local:click.html"}));
    // The handler's preventDefault() keeps the link from being followed, so no navigation is
    // reported.
    EXPECT_EQ(click(rows[Stay], rows[Stay], LeftMouseButton), none);
    // The address part is decoded before it runs as script: "js%20link" arrives with a space.
    EXPECT_EQ(click(rows[Js], rows[Js], LeftMouseButton),
              (std::vector<std::string>{"callback LauncherViewport.Clicked(js link)"}));

    // The handler runs before the link is followed, so its callback has to be the first event.
    // Only that one is checked here, since the navigation takes further updates to finish.
    click(rows[Next], rows[Next], LeftMouseButton);
    EXPECT_EQ(recorder.events.front(), "callback LauncherViewport.Clicked(link)");
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("finish local:two.html"); }));
    EXPECT_TRUE(recorder.Has("nav local:two.html"));
}

TEST_F(EngineTest, AboutCrashAndADyingScriptHostRaiseTheCrashCallback)
{
    // Ends in the crash alone: no request, no response and no "finish" are recorded for this
    // address.
    ASSERT_TRUE(Load("about:crash"));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"nav about:crash", "crashed"}));
    // A dead view loads nothing more.
    view->loadURL("about:blank", u"", u"", u"");
    Update();
    EXPECT_EQ(recorder.events.size(), 2u);
    view->destroy();

    // The same core makes the new view, which shows that a crash is confined to the view it
    // happened in.
    view = core->createWebView(64, 48, false);
    view->setListener(&recorder);
    recorder.events.clear();
    // The string doubles each round and the array keeps every copy: from 16 characters it passes
    // 16 million after 20 rounds, so the script runs out of memory.
    site.Write("hog.html", "<script>var a = []; var s = 'xxxxxxxxxxxxxxxx';"
                           "while (true) { a.push(s); s = s + s; }</script>");
    // Load has to accept the crash as the end of a load, because "finish" does not come, as
    // checked below.
    ASSERT_TRUE(Load("local:hog.html"));
    EXPECT_TRUE(recorder.Has("crashed"));
    EXPECT_FALSE(recorder.Has("finish local:hog.html"));
}

TEST_F(EngineTest, RendersBackgroundAndTextWithChangedAreas)
{
    // The two pages differ in one letter, so the second picture can differ from the first only
    // within the text line.
    site.Write("c.html", "<body bgcolor=\"#336699\" text=\"#ffffff\"><p>Hi</p></body>");
    site.Write("d.html", "<body bgcolor=\"#336699\" text=\"#ffffff\"><p>Ho</p></body>");
    ASSERT_TRUE(Load("local:c.html"));
    ASSERT_TRUE(view->isDirty());
    const RenderBuffer* buffer = view->render();
    ASSERT_EQ(buffer->width, 64);
    ASSERT_EQ(buffer->height, 48);
    // Four bytes for each pixel and no padding at the end of a row.
    EXPECT_EQ(buffer->rowSpan, 64 * 4);
    Rect bounds = view->getDirtyBounds();
    EXPECT_EQ(bounds.x, 0);
    EXPECT_EQ(bounds.y, 0);
    EXPECT_EQ(bounds.width, 64);
    EXPECT_EQ(bounds.height, 48);
    EXPECT_FALSE(view->isDirty());
    // Background in the corners, text in the first line (left margin 8 pixels).
    EXPECT_EQ(Pixel(buffer, 0, 0), 0xFF336699u);
    EXPECT_EQ(Pixel(buffer, 63, 47), 0xFF336699u);
    int textPixels = 0;
    for (int y = 8; y < 28; ++y)
    {
        // Looks only at the area to the right of and below the 8 pixel margins. More than 20
        // differing pixels is a loose bound that does not depend on the exact shape of the
        // letters.
        for (int x = 8; x < 40; ++x)
        {
            textPixels += Pixel(buffer, x, y) != 0xFF336699u;
        }
    }
    EXPECT_GT(textPixels, 20);

    // A page that differs only in its text changes only that area.
    ASSERT_TRUE(Load("local:d.html"));
    view->render();
    bounds = view->getDirtyBounds();
    EXPECT_FALSE(bounds.isEmpty());
    // The background is the same on both pages, so the area has to start inside the margins and
    // end with the first line instead of covering the whole picture.
    EXPECT_GE(bounds.x, 8);
    EXPECT_GE(bounds.y, 8);
    EXPECT_LT(bounds.y + bounds.height, 30);

    // The first render after a resize is of the new size and reports the whole area.
    view->resize(100, 30, true, 300);
    // resize() only asks for the change; the update below carries it out and tells the listener.
    EXPECT_TRUE(view->isResizing());
    Update();
    EXPECT_TRUE(recorder.Has("resized 100x30"));
    EXPECT_FALSE(view->isResizing());
    // Fetched again, because the buffer from before the resize had the old size.
    buffer = view->render();
    EXPECT_EQ(buffer->width, 100);
    EXPECT_EQ(buffer->height, 30);
    bounds = view->getDirtyBounds();
    EXPECT_EQ(bounds.width, 100);
    EXPECT_EQ(bounds.height, 30);
    // The last pixel of a 100 by 30 picture, so the background has to fill the new area up to its
    // corner.
    EXPECT_EQ(Pixel(buffer, 99, 29), 0xFF336699u);
}

TEST_F(EngineTest, CookiesAndCacheFollowTheResponses)
{
    HttpServer server;
    // One cookie is HttpOnly and one is not, so page script must see only pref, while a third is
    // added by the script itself after it has logged.
    server.Set("/", {200,
                     "text/html",
                     "<script src=\"lib.js\"></script><script>console.log('seen=' + document.cookie);"
                     "document.cookie = 'fromPage=1';</script>",
                     {"Set-Cookie: sid=secret; HttpOnly", "Set-Cookie: pref=blue; Path=/"}});
    server.Set("/lib.js", {200, "application/javascript", "var lib = 1;", {"Cache-Control: max-age=60"}});

    ASSERT_TRUE(Load(server.Url("/")));
    EXPECT_TRUE(recorder.Has("console seen=pref=blue @" + server.Url("/") + ":1"));
    // The program can ask for all cookies or, with true, leave out the HttpOnly one, which gives
    // what page script sees.
    EXPECT_STREQ(core->getCookies(server.Url("/").c_str(), false), "sid=secret; pref=blue; fromPage=1");
    EXPECT_STREQ(core->getCookies(server.Url("/").c_str(), true), "pref=blue; fromPage=1");

    recorder.events.clear();
    ASSERT_TRUE(Load(server.Url("/")));
    EXPECT_TRUE(recorder.Has("response " + server.Url("/lib.js") + " 200 cached"));
    std::vector<std::string> requests = server.Requests();
    // The second load asks the server for the page alone, since lib.js may be kept for 60 seconds.
    // The third request then carries all three cookies, the script's own included.
    ASSERT_EQ(requests.size(), 3u); // page, script, page again
    EXPECT_NE(requests[2].find("Cookie: sid=secret; pref=blue; fromPage=1\r\n"), std::string::npos);

    core->clearCache();
    core->clearCookies();
    EXPECT_STREQ(core->getCookies(server.Url("/").c_str(), false), "");
    recorder.events.clear();
    ASSERT_TRUE(Load(server.Url("/")));
    EXPECT_TRUE(recorder.Has("response " + server.Url("/lib.js") + " 200"));
    // With the cache emptied the last load fetches both page and script: 3 + 2 = 5.
    EXPECT_EQ(server.Requests().size(), 5u);
}

TEST_F(EngineTest, AViewDestroyedInsideACallbackGetsNoFurtherCallbacks)
{
    // Each entry is the start of an event's text and names the callback in which the view is
    // destroyed. The page below raises every one of them.
    const char* const points[] = {"nav", "response", "loading", "title", "callback", "domready"};
    site.Write("x.html", "<title>T</title><script>LauncherViewport.Go(1); LauncherViewport.Go(2);</script>"
                         "<img src=\"i.png\">");
    for (const char* point : points)
    {
        // The first round uses the fixture's view; later rounds need a new one, because the round
        // before destroyed its own.
        if (view == nullptr)
        {
            view = core->createWebView(64, 48, false);
            view->setListener(&recorder);
            view->setResourceInterceptor(&recorder);
        }
        view->createObject(u"LauncherViewport");
        view->setObjectCallback(u"LauncherViewport", u"Go");
        recorder.events.clear();
        recorder.destroyOn = point;
        recorder.destroyTarget = view;
        view->loadURL("local:x.html", u"", u"", u"");
        // The recorder destroys the view during the updates below, so the test gives up its
        // pointer now and cannot use it afterwards.
        view = nullptr;
        // Several updates, so that a callback held back for a later one would still be recorded.
        for (int i = 0; i < 5; ++i)
        {
            Update();
        }
        ASSERT_FALSE(recorder.events.empty()) << point;
        // The last event has to be of the kind the view was destroyed in; a different one after it
        // would fail here.
        EXPECT_EQ(recorder.events.back().compare(0, strlen(point), point), 0) << point;
    }
}

// Does without the fixture because it needs two cores, one after the other, over the same data
// folder.
TEST(EngineCookieStoreTest, PersistentCookiesOutliveTheCore)
{
    // curl reads this variable and would otherwise send the requests for the local server to a
    // proxy.
    unsetenv("http_proxy");
    CreateWebCoreFunction factory = LoadFactory();
    ASSERT_NE(factory, nullptr);
    TempFolder data;
    HttpServer server;
    // Only the first cookie has a lifetime. The second is a session cookie and should end with the
    // core that received it.
    server.Set("/",
               {200, "text/html", "<p>x</p>", {"Set-Cookie: keep=1; Max-Age=3600", "Set-Cookie: gone=2"}});
    WebCoreConfig config;
    config.setSaveCacheAndCookies(true);
    config.setUserDataPath(data.path.c_str());
    {
        // The core lives only in this scope, so it is gone before the second one opens the same
        // folder.
        std::unique_ptr<WebCore> core(factory(&config, kInterfaceVersion));
        WebView* view = core->createWebView(8, 8, false);
        view->loadURL(server.Url("/").c_str(), u"", u"", u"");
        // Updates until the answer's cookies have arrived, with a pause of a millisecond each
        // time, and gives up after 3000 rounds; the check below then fails instead of hanging.
        for (int i = 0; i < 3000 && std::string(core->getCookies(server.Url("/").c_str(), false)).empty();
             ++i)
        {
            core->update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_STREQ(core->getCookies(server.Url("/").c_str(), false), "keep=1; gone=2");
        // The view goes before its core, which ends at the closing brace.
        view->destroy();
    }
    // This core loads no page, so the cookie it returns can only come from the folder.
    std::unique_ptr<WebCore> again(factory(&config, kInterfaceVersion));
    EXPECT_STREQ(again->getCookies(server.Url("/").c_str(), false), "keep=1");
}
