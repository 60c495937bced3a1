// What only the WebKit engine does: CSS layout and DOM changes in the picture, typing, the wheel, a web
// process that dies or hangs, and the translation of window key messages.
#include "platform/webengine/EngineTestSupport.h"
#include "platform/webengine/webkit/Keys.h"

#include <wpe/wpe.h>

#include <csignal>
#include <dirent.h>

using namespace WebEngine;
using namespace EngineTestSupport;

namespace
{

constexpr unsigned kKeyDown = WebKeyboardEvent::MessageKeyDown;
constexpr unsigned kKeyUp = WebKeyboardEvent::MessageKeyUp;
constexpr unsigned kChar = WebKeyboardEvent::MessageChar;

// The processes this test started whose command name is name.
std::vector<pid_t> Children(const std::string& name)
{
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr)
    {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
        {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
        {
            continue;
        }
        const std::string comm = text.substr(open + 1, close - open - 1);
        const int parent = std::atoi(text.c_str() + close + 4); // ") S ppid"
        if (comm == name && parent == getpid())
        {
            out.push_back(pid);
        }
    }
    if (proc)
    {
        closedir(proc);
    }
    return out;
}

class WebKitEngineTest : public EngineTest
{
protected:
    bool RenderUntil(const std::function<bool(const RenderBuffer*)>& check)
    {
        return UpdateUntil(
            [&]
            {
                const RenderBuffer* buffer = view->render();
                return buffer != nullptr && check(buffer);
            });
    }
};

} // namespace

TEST(WebKitKeysTest, WindowKeyMessagesBecomeKeyEvents)
{
    using WebKitEngine::KeyEvent;
    WebKitEngine::KeyTranslator keys;
    struct Case
    {
        unsigned message;
        uintptr_t wParam;
        std::vector<uint32_t> syms; // pressed ones positive, released ones as ~sym
        uint32_t modifiers;
    };
    const Case cases[] = {
        {kKeyDown, 'A', {}, 0},                                      // typed through its character
        {kChar, 'a', {'a', ~uint32_t('a')}, 0},
        {kKeyUp, 'A', {}, 0},
        {kKeyDown, 0x08, {WPE_KEY_BackSpace}, 0},
        {kKeyUp, 0x08, {~uint32_t(WPE_KEY_BackSpace)}, 0},
        {kKeyDown, 0x25, {WPE_KEY_Left}, 0},
        {kKeyDown, 0x10, {WPE_KEY_Shift_L}, wpe_input_keyboard_modifier_shift},
        {kChar, 'B', {'B', ~uint32_t('B')}, 0},                     // the character carries the shift
        {kKeyUp, 0x10, {~uint32_t(WPE_KEY_Shift_L)}, 0},
        {kKeyDown, 0x11, {WPE_KEY_Control_L}, wpe_input_keyboard_modifier_control},
        {kKeyDown, 'C', {'c'}, wpe_input_keyboard_modifier_control}, // a chord goes by its key
        {kChar, 0x03, {}, 0},                                        // and not by its control character
        {kKeyUp, 0x11, {~uint32_t(WPE_KEY_Control_L)}, 0},
        {kChar, 0x00E9, {0x00E9, ~uint32_t(0x00E9)}, 0},            // é
        {kKeyDown, 0x70, {WPE_KEY_F1}, 0},
    };
    for (const Case& c : cases)
    {
        std::vector<uint32_t> got;
        uint32_t modifiers = 0;
        for (const KeyEvent& e : keys.Translate(c.message, c.wParam))
        {
            got.push_back(e.pressed ? e.keySym : ~e.keySym);
            modifiers = e.modifiers;
        }
        EXPECT_EQ(got, c.syms) << std::hex << c.message << " " << c.wParam;
        if (!got.empty() && c.syms.front() < 0x80000000u)
        {
            EXPECT_EQ(modifiers, c.modifiers) << std::hex << c.message << " " << c.wParam;
        }
    }
}

TEST_F(WebKitEngineTest, CssLayoutAndDomChangesReachThePictureWithTheirArea)
{
    site.Write("r.html", "<style>body { margin: 0; background: #00ff00 } #box { position: absolute; left: 10px;"
                         " top: 20px; width: 8px; height: 8px; background: #0000ff }</style><div id=box></div>");
    ASSERT_TRUE(Load("local:r.html"));
    ASSERT_TRUE(RenderUntil([&](const RenderBuffer* b)
                            { return Pixel(b, 12, 22) == 0xFF0000FFu && Pixel(b, 9, 22) == 0xFF00FF00u; }));

    view->executeJavascript(u"document.getElementById('box').style.background = '#ff0000'", u"");
    ASSERT_TRUE(RenderUntil([&](const RenderBuffer* b) { return Pixel(b, 12, 22) == 0xFFFF0000u; }));
    const Rect dirty = view->getDirtyBounds();
    EXPECT_EQ(dirty.x, 10);
    EXPECT_EQ(dirty.y, 20);
    EXPECT_EQ(dirty.width, 8);
    EXPECT_EQ(dirty.height, 8);
}

TEST_F(WebKitEngineTest, KeysAndCharactersTypeIntoTheFocusedField)
{
    view->createObject(u"Obj");
    view->setObjectCallback(u"Obj", u"Value");
    site.Write("k.html", "<input id=f autofocus oninput=\"Obj.Value(this.value)\">"
                         "<script>document.getElementById('f').focus()</script>");
    ASSERT_TRUE(Load("local:k.html"));
    view->focus();
    for (const auto& [message, key] : std::vector<std::pair<unsigned, uintptr_t>>{
             {kKeyDown, 0x10}, {kChar, 'H'}, {kKeyUp, 0x10}, {kChar, 'i'}, {kChar, 'x'}, {kKeyDown, 0x08},
             {kKeyUp, 0x08}, {kChar, '!'}})
    {
        view->injectKeyboardEvent(WebKeyboardEvent(message, key, 0));
    }
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("callback Obj.Value(Hi!)"); }))
        << ::testing::PrintToString(recorder.Matching("callback"));
}

TEST_F(WebKitEngineTest, TheWheelScrollsThePage)
{
    view->createObject(u"Obj");
    view->setObjectCallback(u"Obj", u"Scrolled");
    site.Write("s.html", "<body style='height: 5000px'><script>"
                         "addEventListener('scroll', function () { Obj.Scrolled(scrollY > 0 ? 'down' : 'top') });"
                         "</script></body>");
    ASSERT_TRUE(Load("local:s.html"));
    view->injectMouseMove(30, 30);
    // The launcher passes a negative step for a wheel turned towards the user (again until the page has
    // its first picture and takes it).
    EXPECT_TRUE(UpdateUntil(
        [&]
        {
            view->render();
            view->injectMouseWheel(-40, 0);
            return recorder.Has("callback Obj.Scrolled(down)");
        }));
}

TEST_F(WebKitEngineTest, AKilledWebProcessIsReportedAsACrash)
{
    site.Write("a.html", "<p>alive</p>");
    ASSERT_TRUE(Load("local:a.html"));
    const std::vector<pid_t> web = Children("WPEWebProcess");
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web)
    {
        kill(pid, SIGKILL);
    }
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("crashed"); }));

    // A new view of the same core works again.
    view->destroy();
    recorder.events.clear();
    view = core->createWebView(64, 48, false);
    view->setListener(&recorder);
    view->setResourceInterceptor(&recorder);
    EXPECT_TRUE(Load("local:a.html"));
    EXPECT_TRUE(UpdateUntil([&] { return recorder.Has("text alive"); }));
}

// A cookie call gives up on a network process that does not answer; the answer WebKit still owes must
// not arrive into a destroyed core.
TEST(WebKitEngineStoreTest, ACoreDestroyedWhileACookieAnswerIsOwedTakesItFirst)
{
    TempFolder data;
    CreateWebCoreFunction factory = LoadFactory();
    ASSERT_NE(factory, nullptr);
    WebCoreConfig config;
    config.setSaveCacheAndCookies(true);
    config.setUserDataPath(data.path.c_str());
    std::unique_ptr<WebCore> core(factory(&config, kInterfaceVersion));
    ASSERT_NE(core, nullptr);
    EXPECT_STREQ(core->getCookies("http://127.0.0.1/", false), ""); // starts the network process
    const std::vector<pid_t> network = Children("WPENetworkProce"); // the kernel keeps 15 characters
    ASSERT_FALSE(network.empty());
    for (pid_t pid : network)
    {
        kill(pid, SIGSTOP);
    }
    EXPECT_STREQ(core->getCookies("http://127.0.0.1/", false), "");
    for (pid_t pid : network)
    {
        kill(pid, SIGCONT);
    }
    core.reset();
}

TEST_F(WebKitEngineTest, AnEndlessScriptNeitherHoldsUpdateNorLivesForEver)
{
    site.Write("loop.html", "<p>x</p><script>setTimeout(function () { for (;;) {} }, 0)</script>");
    ASSERT_TRUE(Load("local:loop.html"));
    // The program's frame goes on: an update takes no time while the page's script runs.
    for (int i = 0; i < 200; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        Update();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A key that the page does not answer makes WebKit find the web process unresponsive; the view ends
    // it once the engine's limit has passed on its clock.
    view->injectKeyboardEvent(WebKeyboardEvent(kKeyDown, 0x09, 0));
    view->injectKeyboardEvent(WebKeyboardEvent(kKeyUp, 0x09, 0));
    ASSERT_TRUE(UpdateUntil(
        [&]
        {
            now += 100;
            return recorder.Has("crashed");
        }));
}

TEST_F(WebKitEngineTest, APageThatOpensDialogAfterDialogIsStoppedAfterAFew)
{
    view->createObject(u"Obj");
    view->setObjectCallback(u"Obj", u"Done");
    site.Write("d.html", "<script>for (var i = 0; i < 50; ++i) alert('again ' + i); Obj.Done();</script>");
    ASSERT_TRUE(Load("local:d.html"));
    ASSERT_TRUE(UpdateUntil([&] { return recorder.Has("callback Obj.Done()"); }));
    EXPECT_EQ(recorder.Matching("dialog ").size(), 5u);
    EXPECT_FALSE(recorder.Matching("console Further dialogs of this page are not shown").empty());
}
