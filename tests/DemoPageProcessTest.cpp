// The demo's launcher page in a real window under Xvfb, drawn by the default engine: the test reads the
// window's pixels and finds what the page's style sheet places where it places it, the logo image, the
// progress the plug-in reports, and the change a click on a news item makes; the page's close button ends
// the launcher as a user exit.

#include "platform/ui/XvfbTestServer.h"
#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

// Colours of demo/site/launcher.css (0xRRGGBB) and where the style sheet puts them in the 900 x 560 window.
constexpr uint32_t kTitleBar = 0x0b131c;    // #titlebar, 0..900 x 0..40
constexpr uint32_t kLogo = 0xf2b705;        // logo.svg's square, at 32,64 (128 x 128)
constexpr uint32_t kNewsClosed = 0x1c2c3e;  // .item
constexpr uint32_t kNewsOpen = 0x2f5a85;    // .item.open
constexpr uint32_t kPlayReady = 0x2e9e4f;   // #play.ready, at 688,484 (180 x 56)
constexpr uint32_t kProgressFill = 0x3fa7ff; // #fill, at 32,490 (600 x 14)

// The processes named name whose parent is parent.
std::vector<int> ChildrenNamed(int parent, const std::string& name)
{
    std::vector<int> out;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr)
    {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
        {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open != std::string::npos && close != std::string::npos && close + 4 < text.size() &&
            text.substr(open + 1, close - open - 1) == name && std::atoi(text.c_str() + close + 4) == parent)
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

// Windows come and go while the test looks at them; an X error must not end the test program.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class DemoPageProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!xvfb.Start(1280, 800, why))
        {
            GTEST_SKIP() << why;
        }
        display = XOpenDisplay(xvfb.DisplayName().c_str());
        ASSERT_NE(display, nullptr);
        XSetErrorHandler(IgnoreXError);
        std::system(("mkdir -p '" + dir.Path() + "/run'").c_str());
        site = std::make_unique<E2e::DemoSite>(dir.Path());
        ASSERT_TRUE(site->Started()) << "the demo's site server did not start";
    }
    void TearDown() override
    {
        if (HasFailure())
        {
            // How the views were sized, for the reader of a failure.
            const std::string views = E2e::ReadAll(dir.Path() + "/run/Quillon.libs/Logs/KestrixView.log");
            std::istringstream lines(views);
            for (std::string line; std::getline(lines, line);)
            {
                if (line.find("esize") != std::string::npos || line.find("Create -") != std::string::npos)
                {
                    std::printf("%s\n", line.c_str());
                }
            }
        }
        launcher.reset();
        if (display)
        {
            XCloseDisplay(display);
        }
        site.reset();
        xvfb.Stop();
    }

    std::string Url(const std::string& page) const { return site->Url(page); }
    std::string Log() const { return E2e::ReadAll(dir.Path() + "/run/Quillon.libs/Logs/Kestrix.log"); }

    void StartLauncher()
    {
        const std::string work = dir.Path() + "/run";
        launcher = std::make_unique<E2e::Child>(E2e::BinDir() + "/Kestrix",
                                                site->LauncherArgs(work, "main.html?autoplay=0"), work,
                                                std::vector<std::string>{"DISPLAY=" + xvfb.DisplayName()});
        ASSERT_TRUE(launcher->Started());
    }

    // The launcher's top-level window once it has the main page's size.
    Window FindWindow()
    {
        Window root = DefaultRootWindow(display);
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display, root, &root, &parent, &children, &count))
        {
            for (unsigned i = 0; i < count; ++i)
            {
                XWindowAttributes a;
                if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width == 900 &&
                    a.height == 560)
                {
                    found = children[i];
                }
            }
            XFree(children);
        }
        return found;
    }

    uint32_t Pixel(int x, int y)
    {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
        {
            return 0xFFFFFFFF;
        }
        const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return value;
    }

    // Waits up to 20 s for what the window shows to pass check.
    bool WaitFor(const std::function<bool()>& check)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end)
        {
            if (check())
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // A click at (x, y) of the window; the window system reads the pointer's position on the screen.
    void Click(int x, int y)
    {
        const Window root = DefaultRootWindow(display);
        int rootX = 0;
        int rootY = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, x, y, &rootX, &rootY, &child);
        XEvent ev{};
        ev.xmotion.type = MotionNotify;
        ev.xmotion.display = display;
        ev.xmotion.window = window;
        ev.xmotion.root = root;
        ev.xmotion.x = x;
        ev.xmotion.y = y;
        ev.xmotion.x_root = rootX;
        ev.xmotion.y_root = rootY;
        ev.xmotion.same_screen = True;
        XSendEvent(display, window, True, PointerMotionMask, &ev);
        for (int type : {ButtonPress, ButtonRelease})
        {
            XEvent button{};
            button.xbutton.type = type;
            button.xbutton.display = display;
            button.xbutton.window = window;
            button.xbutton.root = root;
            button.xbutton.x = x;
            button.xbutton.y = y;
            button.xbutton.x_root = rootX;
            button.xbutton.y_root = rootY;
            button.xbutton.button = Button1;
            button.xbutton.same_screen = True;
            XSendEvent(display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &button);
        }
        XFlush(display);
    }

    Ui::Testing::XvfbTestServer xvfb;
    Display* display = nullptr;
    Window window = 0;
    E2e::TempDir dir;
    std::unique_ptr<E2e::DemoSite> site;
    std::unique_ptr<E2e::Child> launcher;
};

} // namespace

TEST_F(DemoPageProcessTest, TheMainPageIsLaidOutShowsItsImageAndAnswersAClick)
{
    StartLauncher();
    ASSERT_TRUE(WaitFor([&] { return (window = FindWindow()) != 0; })) << "no 900 x 560 window";

    // The patch runs by itself: its progress fills the bar and makes Play ready.
    EXPECT_TRUE(WaitFor([&] { return Pixel(700, 490) == kPlayReady; })) << std::hex << Pixel(700, 490);
    // The whole window shows the page (the view follows the size the page gave the window).
    EXPECT_TRUE(WaitFor([&] { return Pixel(850, 170) == kNewsClosed; })) << std::hex << Pixel(850, 170);
    EXPECT_EQ(Pixel(620, 496), kProgressFill);
    EXPECT_EQ(Pixel(300, 4), kTitleBar);
    EXPECT_EQ(Pixel(96, 72), kLogo);

    // A click on the first news item opens it.
    Click(700, 170);
    EXPECT_TRUE(WaitFor([&] { return Pixel(850, 170) == kNewsOpen; })) << std::hex << Pixel(850, 170);
    EXPECT_EQ(Pixel(850, 250), kNewsClosed); // the second item is unchanged

    // The close button of the page ends the launcher as a user exit.
    Click(880, 20);
    int status = -1;
    ASSERT_TRUE(launcher->Wait(20000, status)) << "the launcher did not close";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(Log().find("reason=UserExit"), std::string::npos);
}

TEST_F(DemoPageProcessTest, AKilledWebProcessLeadsToTheRecoveryPageAndBackToTheMainPage)
{
    StartLauncher();
    ASSERT_TRUE(WaitFor([&] { return (window = FindWindow()) != 0; })) << "no 900 x 560 window";
    ASSERT_TRUE(WaitFor([&] { return Pixel(96, 72) == kLogo; }));
    const std::vector<int> web = ChildrenNamed(launcher->Pid(), "WPEWebProcess");
    ASSERT_FALSE(web.empty());
    for (int pid : web)
    {
        kill(pid, SIGKILL);
    }
    // The launcher shows its recovery page, then the main page again, drawn anew.
    EXPECT_TRUE(
        WaitFor([&] { return E2e::Count(Log(), "Main screen displayed, url=" + Url("main.html")) == 2; }))
        << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("OnViewCrash - Web view crashed will attempt recovery, viewName=Main"), std::string::npos);
    EXPECT_NE(log.find("Loading the recovery screen, url=" + Url("recovery.html")), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return Pixel(96, 72) == kLogo && Pixel(700, 490) == kPlayReady; }));

    Click(880, 20);
    int status = -1;
    ASSERT_TRUE(launcher->Wait(20000, status)) << "the launcher did not close";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
