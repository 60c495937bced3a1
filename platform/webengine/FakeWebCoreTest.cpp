/*
 * Checks that the scripted engine replays queued callbacks in order and inside update, and that a
 * view keeps a trace of what it was asked to do. A recorder serves as both listener and resource
 * interceptor of one view, so callbacks of both kinds land in a single list whose order can be
 * compared. Each test creates a core and a view, attaches the recorder, queues steps and inspects
 * the results once update has run them. Direct calls on the view need no update, and their traces
 * are read back at once.
 */
#include "platform/webengine/FakeWebCore.h"
#include "platform/webengine/WebViewListenerStub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace WebEngine;

namespace
{

// Records listener and interceptor callbacks as text, and whether each came inside update.
class Recorder : public WebViewListenerStub, public ResourceInterceptor
{
public:
    explicit Recorder(FakeWebCore& core) : m_core(core) {}
    std::vector<std::string> events;
    // Sticky: a single callback arriving while no step runs leaves it true for the rest of the
    // test.
    bool outsideUpdate = false;
    ResourceResponse* answer = nullptr;

    void Add(std::string e)
    {
        outsideUpdate |= !m_core.InUpdate();
        events.push_back(std::move(e));
    }

    void onBeginNavigation(WebView*, const char* url, const char*) override
    {
        Add(std::string("nav ") + url);
    }
    void onBeginLoading(WebView*, const char* url, const char*, int status, const char* mime) override
    {
        Add(std::string("loading ") + url + " " + std::to_string(status) + " " + mime);
    }
    void onFinishLoading(WebView*) override { Add("finish"); }
    void onCallback(WebView*, const char* o, const char* m, const JSValue* args, int n) override
    {
        // Arguments follow the method name after one space each, so o.m called with the texts a
        // and b reads "callback o.m a b".
        std::string e = std::string("callback ") + o + "." + m;
        for (int i = 0; i < n; ++i)
        {
            e += std::string(" ") + args[i].toUtf8String();
        }
        Add(e);
    }
    void onReceiveTitle(WebView*, const char* title, const char*) override
    {
        Add(std::string("title ") + title);
    }
    void onWebViewCrashed(WebView*) override { Add("crashed"); }
    void onGetPageContents(WebView*, const char* url, const char*) override
    {
        Add(std::string("contents ") + url);
    }
    void onDOMReady(WebView*) override { Add("domready"); }
    void onShowJavascriptDialog(WebView* caller, int id, int, const char*, const char*, const char*) override
    {
        Add("dialog");
        // Answering from inside the callback means the view already holds the answer when update
        // returns.
        caller->didSelectJavascriptDialog(id, true, u"");
    }

    ResourceResponse* onRequest(WebView*, const ResourceRequest* request) override
    {
        Add(std::string("request ") + request->getURL());
        ResourceResponse* a = answer;
        // Cleared before returning because the view takes ownership of the response; handing the
        // same pointer out twice would give it two owners. Later requests get null.
        answer = nullptr;
        return a;
    }
    void onResponse(WebView*, const char* url, int status, const ResourceResponseInfo&) override
    {
        Add(std::string("response ") + url + " " + std::to_string(status));
    }

private:
    FakeWebCore& m_core;
};

} // namespace

TEST(FakeWebCoreTest, DeliversQueuedStepsInOrderOnlyInsideUpdate)
{
    FakeWebCore core;
    // The core owns the view, so the test must not delete it. The cast reaches the fake's recorded
    // state, which the WebView interface lacks.
    auto* view = static_cast<FakeWebView*>(core.createWebView(800, 600, false));
    Recorder recorder(core);
    view->setListener(&recorder);
    view->setResourceInterceptor(&recorder);

    core.QueueLoad(view, "http://site/", 200, "text/html", "Home");
    core.Queue([&] { core.QueueCrash(view); }); // queued during update: waits for the next one
    // Queueing alone delivers nothing.
    EXPECT_TRUE(recorder.events.empty());

    core.update();
    // "response" comes from the interceptor and the other lines from the listener, so this also
    // fixes the order between the two.
    const std::vector<std::string> expected = {"nav http://site/",
                                               "response http://site/ 200",
                                               "loading http://site/ 200 text/html",
                                               "title Home",
                                               "domready",
                                               "finish",
                                               "contents http://site/"};
    EXPECT_EQ(recorder.events, expected);
    core.update();
    EXPECT_EQ(recorder.events.back(), "crashed");
    // Checked last so that it covers both updates.
    EXPECT_FALSE(recorder.outsideUpdate);
}

TEST(FakeWebCoreTest, KeepsInterceptorAnswersAndRecordsCalls)
{
    FakeWebCore core;
    auto* view = static_cast<FakeWebView*>(core.createWebView(4, 4, false));
    Recorder recorder(core);
    view->setResourceInterceptor(&recorder);
    view->setListener(&recorder);

    const unsigned char body[] = {'o', 'k'};
    recorder.answer = ResourceResponse::Create(2, body, "text/plain");
    // The order of these two matters: the first request uses up the answer and the second finds
    // none.
    core.QueueRequest(view, "local://pages.local/a.txt");
    core.QueueRequest(view, "http://other/");
    core.QueueDialog(view, 7, DialogHasOkButton | DialogHasCancelButton, "Sure?", "caption");
    core.update();
    // A request without a response still takes a slot, so the index matches the order of the
    // requests. The size is asserted because the lines below index into the vector.
    ASSERT_EQ(view->interceptedResponses.size(), 2u);
    ASSERT_NE(view->interceptedResponses[0], nullptr);
    EXPECT_STREQ(view->interceptedResponses[0]->getMimeType(), "text/plain");
    EXPECT_EQ(view->interceptedResponses[1], nullptr);
    ASSERT_EQ(view->dialogAnswers.size(), 1u);
    EXPECT_EQ(view->dialogAnswers[0].requestId, 7);
    EXPECT_TRUE(view->dialogAnswers[0].cancelled);

    view->createObject(u"LauncherViewport");
    view->setObjectProperty(u"LauncherViewport", u"LastErrorCode", JSValue(u"404"));
    view->loadURL("local://pages.local/index.html", u"", u"", u"");
    EXPECT_EQ(view->properties["LauncherViewport.LastErrorCode"], "404");
    EXPECT_STREQ(view->getURL(), "local://pages.local/index.html");
    // Only the last three calls are compared, since attaching the recorder may have left lines
    // before them.
    const std::vector<std::string> tail(view->calls.end() - 3, view->calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"createObject LauncherViewport",
                                              "setObjectProperty LauncherViewport.LastErrorCode=404",
                                              "loadURL local://pages.local/index.html"}));
    EXPECT_EQ(core.allCalls.back(), "0:loadURL local://pages.local/index.html");

    uint32_t colour = 0xFF102030;
    view->fillColour = colour;
    const RenderBuffer* buffer = view->render();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->width, 4);
    // Pixels are stored low byte first: 0xFF102030 starts with 0x30 and has 0x10 at offset 2.
    EXPECT_EQ(buffer->buffer[0], 0x30);
    EXPECT_EQ(buffer->buffer[2], 0x10);
}
