// Timings of the browser engine library, loaded from the binary folder the way the launcher loads it: a
// small local page with one script and one image up to its first bound call, an idle update and an idle
// frame, and the frame copy.
#include "platform/webengine/WebEngine.h"
#include "platform/webengine/WebViewListenerStub.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <string>
#include <time.h>
#include <unistd.h>

using namespace WebEngine;

namespace
{

CreateWebCoreFunction Factory()
{
    static CreateWebCoreFunction factory = []
    {
        const char* dir = std::getenv("KESTRIX_BIN_DIR");
        std::string path = std::string(dir ? dir : WEBENGINE_BENCH_BIN_DIR) + "/WebEngine.dll";
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
            std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
            return CreateWebCoreFunction(nullptr);
        }
        return reinterpret_cast<CreateWebCoreFunction>(dlsym(library, kCreateWebCoreSymbol));
    }();
    return factory;
}

// Counts the bound calls; every other callback is ignored.
class Listener : public WebViewListenerStub
{
public:
    int calls = 0;

    void onCallback(WebView*, const char*, const char*, const JSValue*, int) override { ++calls; }
};

// A folder with the page, its script and its image, and a core whose base directory it is.
class Site
{
public:
    Site()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/webengine-bench-XXXXXX";
        m_path = mkdtemp(pattern.data());
        Write("index.html", "<html><head><title>Start</title><script src=\"app.js\"></script></head>"
                            "<body><p>Welcome</p><img src=\"logo.png\"></body></html>");
        Write("app.js",
              "var state = { ready: false };\n"
              "window.addEventListener('load', function () { state.ready = true; Viewport.Ready(1); });\n");
        Write("logo.png", std::string(2048, 'x'));
        std::string text;
        while (text.size() < 1024 * 1024)
        {
            text += "Launcher news and patch notes, one word after another. ";
        }
        Write("large.html", "<body><p>" + text + "</p><script>addEventListener('load', function () {"
                            " Viewport.Ready(3) })</script></body>");
        for (const char* colour : {"green", "blue"})
        {
            Write(std::string(colour) + ".html",
                  std::string("<body style='margin: 0; background: ") + colour +
                      "'><p>Frame</p><script>addEventListener('load', function () { Viewport.Ready(2) })"
                      "</script></body>");
        }
        WebCoreConfig config;
        config.setSaveCacheAndCookies(false);
        CreateWebCoreFunction factory = Factory();
        if (factory)
        {
            core.reset(factory(&config, kInterfaceVersion));
            core->setBaseDirectory(m_path.c_str());
        }
    }
    ~Site()
    {
        core.reset();
        for (const char* name : {"index.html", "app.js", "logo.png", "green.html", "blue.html", "large.html"})
        {
            unlink((m_path + "/" + name).c_str());
        }
        rmdir(m_path.c_str());
    }

    WebView* NewView(Listener& listener, int width = 800, int height = 600)
    {
        WebView* view = core->createWebView(width, height, false);
        view->setListener(&listener);
        view->createObject(u"Viewport");
        view->setObjectCallback(u"Viewport", u"Ready");
        view->resumeRendering();
        return view;
    }
    // Loads the page and runs updates until its bound call arrives; false when it never does.
    bool Load(WebView* view, Listener& listener, const char* url = "local:index.html")
    {
        int before = listener.calls;
        view->loadURL(url, u"", u"", u"");
        return UpdateUntil([&] { return listener.calls > before; });
    }

    // Runs updates until done() holds, for at most 20 s (an engine with processes of its own answers
    // between updates).
    bool UpdateUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end)
        {
            core->update();
            if (done())
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    std::unique_ptr<WebCore> core;

private:
    void Write(const std::string& name, const std::string& content)
    {
        std::ofstream(m_path + "/" + name, std::ios::binary) << content;
    }
    std::string m_path;
};

void BM_LoadLocalPageInNewView(benchmark::State& state)
{
    Site site;
    if (!site.core)
    {
        state.SkipWithError("no engine");
        return;
    }
    Listener listener;
    for (auto _ : state)
    {
        WebView* view = site.NewView(listener);
        bool loaded = site.Load(view, listener);
        view->destroy();
        if (!loaded)
        {
            state.SkipWithError("the bound call did not arrive");
            return;
        }
    }
}
BENCHMARK(BM_LoadLocalPageInNewView)->Unit(benchmark::kMillisecond);

void BM_LoadLocalPageAgain(benchmark::State& state)
{
    Site site;
    if (!site.core)
    {
        state.SkipWithError("no engine");
        return;
    }
    Listener listener;
    WebView* view = site.NewView(listener);
    for (auto _ : state)
    {
        if (!site.Load(view, listener))
        {
            state.SkipWithError("the bound call did not arrive");
            break;
        }
    }
    view->destroy();
}
BENCHMARK(BM_LoadLocalPageAgain)->Unit(benchmark::kMillisecond);

// A site and a new view of it that has loaded url up to its bound call, destroyed with the object; when
// there is no engine or the call never arrives the benchmark is skipped and ready stays false.
struct LoadedView
{
    LoadedView(benchmark::State& state, int width, int height, const char* url = "local:index.html")
    {
        if (!site.core)
        {
            state.SkipWithError("no engine");
            return;
        }
        view = site.NewView(listener, width, height);
        ready = site.Load(view, listener, url);
        if (!ready)
        {
            state.SkipWithError("the bound call did not arrive");
        }
    }
    ~LoadedView()
    {
        if (view)
        {
            view->destroy();
        }
    }

    Site site;
    Listener listener;
    WebView* view = nullptr;
    bool ready = false;
};

// Runs frame once an iteration, on a core whose view shows the loaded page and has nothing to do.
void AtRest(benchmark::State& state, const std::function<void(WebCore&)>& frame)
{
    LoadedView loaded(state, 800, 600);
    if (!loaded.ready)
    {
        return;
    }
    for (auto _ : state)
    {
        frame(*loaded.site.core);
    }
}

// One update of the core at rest.
void BM_IdleUpdate(benchmark::State& state)
{
    AtRest(state, [](WebCore& core) { core.update(); });
}
BENCHMARK(BM_IdleUpdate)->Unit(benchmark::kMicrosecond);

// One frame of the launcher at rest as the engine sees it: the update, then the rest of a 60th of a second
// spent in the engine's wait. The CPU time per iteration is the engine's share of an idle frame, its
// wake-up included; BM_SleepFloor beside it is the wake-up alone.
void BM_IdleFrame(benchmark::State& state)
{
    AtRest(state,
           [](WebCore& core)
           {
               core.update();
               core.wait(5, 16);
           });
}
BENCHMARK(BM_IdleFrame)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A frame that does nothing but sleep a 60th of a second: what one wake-up costs on this machine, the
// least any program that runs 60 frames a second spends per frame.
void BM_SleepFloor(benchmark::State& state)
{
    for (auto _ : state)
    {
        timespec rest{0, 16666667};
        nanosleep(&rest, nullptr);
    }
}
BENCHMARK(BM_SleepFloor)->Unit(benchmark::kMicrosecond)->Iterations(600);

// One frame of a 900 x 560 view as the launcher's view takes it: render, then the copy of the buffer into
// the caller's pixels. Each iteration waits (untimed) for the engine to draw a new picture first.
void BM_FrameCopy(benchmark::State& state)
{
    LoadedView loaded(state, 900, 560);
    if (!loaded.ready)
    {
        return;
    }
    WebView* view = loaded.view;
    std::vector<unsigned char> texture(900 * 560 * 4);
    int page = 0;
    for (auto _ : state)
    {
        // A new document each time (the small engine has no DOM to change): untimed, up to its picture.
        state.PauseTiming();
        page = 1 - page;
        if (!loaded.site.Load(view, loaded.listener, page ? "local:green.html" : "local:blue.html") ||
            !loaded.site.UpdateUntil([&] { return view->isDirty(); }))
        {
            state.SkipWithError("no new picture");
            break;
        }
        state.ResumeTiming();
        const RenderBuffer* buffer = view->render();
        buffer->copyTo(texture.data(), buffer->width * 4, 4, false, false);
        benchmark::DoNotOptimize(texture.data());
    }
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond)->Iterations(50);

// One picture of a page holding 1 MB of text, after each resize of the view (the engine draws it anew).
void BM_RenderLargeText(benchmark::State& state)
{
    LoadedView loaded(state, 900, 560, "local:large.html");
    if (!loaded.ready)
    {
        return;
    }
    WebView* view = loaded.view;
    int width = 900;
    for (auto _ : state)
    {
        state.PauseTiming();
        width = width == 900 ? 880 : 900;
        view->resize(width, 560, true, 300);
        if (!loaded.site.UpdateUntil([&] { return !view->isResizing() && view->isDirty(); }))
        {
            state.SkipWithError("no new picture");
            break;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(view->render());
    }
}
BENCHMARK(BM_RenderLargeText)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
