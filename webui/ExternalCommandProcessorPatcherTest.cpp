/*
 * Drives the patcher object's answer path through the real web engine, loaded at run time from its
 * library. A page defines a callback; answers stored in a fake plug-in are requested through
 * sendJavascriptToPlugin, run as script in the view and come back through Probe.Got to a listener.
 * The texts received must equal the texts sent, in the same order. The test pumps core->update()
 * itself, both while the page loads and while it waits for callbacks.
 */
#include "webui/ExternalCommandProcessorPatcher.h"

#include "foundation/Text.h"
#include "platform/webengine/WebEngine.h"
#include "platform/webengine/WebViewListenerStub.h"
#include "webui/ScriptObjectTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace
{
using namespace ScriptObjectTest;
using namespace WebEngine;

// Converts through c_str(), so a text ends at its first zero byte. The result takes its length
// from the converted string, not from a terminator.
std::u16string Utf16(const std::string& text)
{
    TarnUtil::WideString wide;
    EXPECT_TRUE(TarnUtil::Utf8ToUtf16(text.c_str(), wide));
    return std::u16string(reinterpret_cast<const char16_t*>(wide.GetData()),
                          static_cast<size_t>(wide.GetLength()));
}

// Records the texts that page script hands to Probe.Got.
class Listener : public WebViewListenerStub
{
public:
    void onCallback(WebView*, const char*, const char*, const JSValue* args, int argCount) override
    {
        received.push_back(argCount > 0 ? args[0].toUtf8String() : std::string("<none>"));
    }
    void onJScriptConsoleMessage(WebView*, const char* message, int, const char*) override
    {
        console.push_back(message);
    }
    void onFinishLoading(WebView*) override { loaded = true; }

    std::vector<std::string> received;
    std::vector<std::string> console;
    bool loaded = false;
};

// A view of the real engine, as the processor sees a view.
class EngineView : public ExternalCommandInterface
{
public:
    explicit EngineView(WebView* view) : m_view(view) {}
    const char* GetViewName() const override { return "Main"; }
    void RegisterViewCommand(const char*) override {}
    void RegisterViewCommand(const char*, const char*) override {}
    void CallExternalObjectMethod(const char*, const char*, const ScriptArgumentList&) override {}
    void SetExternalObjectProperty(const char*, const char*, const char*) override {}
    void GetExternalObjectProperty(const char*, const char*, TarnUtil::IString<char>&) override {}
    // The one member that does real work here: the script built for the callback goes straight
    // into the engine's page.
    void ExecuteScript(const char* text) override { m_view->executeJavascript(Utf16(text).c_str(), u""); }

private:
    WebView* m_view;
};

// The answer a page's callback receives is the plug-in's answer, byte for byte, whatever it holds.
TEST(ExternalCommandProcessorPatcherTest, CallbackReceivesTheAnswerUnchangedInTheEngine)
{
    const char* dir = std::getenv("KESTRIX_BIN_DIR");
    std::string path = std::string(dir ? dir : "bin") + "/WebEngine.dll";
    // RTLD_NOW resolves the library's symbols at once, so an unresolved one fails here with
    // dlerror's text and not in a later call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<CreateWebCoreFunction>(dlsym(library, kCreateWebCoreSymbol));
    ASSERT_NE(create, nullptr);
    WebCoreConfig config;
    config.setSaveCacheAndCookies(false);
    std::unique_ptr<WebCore> core(create(&config, kInterfaceVersion));
    ASSERT_NE(core, nullptr);
    WebView* webView = core->createWebView(32, 32, false);
    Listener listener;
    webView->setListener(&listener);
    // Probe.Got is the page's way back to the test: calling it ends in Listener::onCallback.
    webView->createObject(u"Probe");
    webView->setObjectCallback(u"Probe", u"Got");
    webView->loadURL("about:blank", u"", u"", u"");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listener.loaded && std::chrono::steady_clock::now() < deadline)
    {
        core->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(listener.loaded);
    // A string is reported as it is, anything else as "object " and its field a, so one list of
    // texts also shows which type the callback was given.
    webView->executeJavascript(u"function cb(s) { Probe.Got(typeof s === 'string' ? s : 'object ' + s.a) }",
                               u"");

    // The characters 0x01 to 0x1F. Zero is left out because answers are handled as C strings and
    // would end there.
    std::string controls;
    for (char c = 1; c < 0x20; ++c)
    {
        controls += c;
    }
    // The last entry would close the string and make a call of its own if its quote were not
    // escaped. The sixth literal is split after \xa8 because a hex escape takes in every hex digit
    // that follows, and the next letter is an 'a'.
    const std::vector<std::string> answers = {
        "plain",
        "",
        "say \"hi\" \\ 'there'",
        "line\nbreak\r\ttab",
        controls + "\x7f",
        "sep\xe2\x80\xa8"
        "ara\xe2\x80\xa9tors",
        "\xc3\xa9t\xc3\xa9 </script><script>",
        "\");Probe.Got(\"injected",
    };
    std::vector<std::string> journal;
    FakeHost host(journal);
    FakePlugin plugin(journal);
    host.plugin = &plugin;
    ExternalCommandProcessorPatcher processor;
    EngineView view(webView);
    for (size_t i = 0; i < answers.size(); ++i)
    {
        plugin.answers["q" + std::to_string(i)] = answers[i];
        ScriptArgumentList args;
        args.Emplace("Game");
        args.Emplace(("q" + std::to_string(i)).c_str());
        args.Emplace("cb");
        processor.InvokeMethod(&view, "sendJavascriptToPlugin", args);
        core->update();
    }
    // An object literal is passed as an object.
    plugin.answers["obj"] = "{\"a\": 5}";
    ScriptArgumentList args;
    args.Emplace("Game");
    args.Emplace("obj");
    args.Emplace("cb");
    processor.InvokeMethod(&view, "sendJavascriptToPlugin", args);
    core->update();

    std::vector<std::string> expected = answers;
    expected.push_back("object 5");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The time limit turns a lost callback into a failed comparison below instead of a hang.
    while (listener.received.size() < expected.size() && std::chrono::steady_clock::now() < end)
    {
        core->update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(listener.received, expected);
    // The streamed operand is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(listener.console.empty()) << listener.console.front();
    // The view and the core must go before the listener they report to. The listener is declared
    // after the core, so scope exit alone would destroy it first.
    webView->destroy();
    core.reset();
}

} // namespace
