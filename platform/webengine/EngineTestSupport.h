// Test support for the engine libraries: loading an engine the way the launcher does, a loopback HTTP
// server, a listener that records every callback, and a fixture with one view.
#pragma once

#include "platform/webengine/WebEngine.h"
#include "platform/webengine/WebViewListenerStub.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace EngineTestSupport
{

using namespace WebEngine;


// The static is filled on the first call, so the library is opened once per process and later
// calls return the same pointer. A failed load is kept as well: the dlopen failure is reported in
// the first test that gets here, and later tests stop at the null check in SetUp. The handle is
// not closed, because the factory and the objects it makes need the library's code.
inline CreateWebCoreFunction LoadFactory()
{
    static CreateWebCoreFunction factory = []
    {
        // The environment variable wins over the folder compiled in: with /opt/bin the path
        // becomes /opt/bin/WebEngine.dll.
        const char* dir = std::getenv("KESTRIX_BIN_DIR");
        std::string path = std::string(dir ? dir : WEBENGINE_TEST_BIN_DIR) + "/WebEngine.dll";
        // RTLD_NOW resolves function symbols at once, so a missing one fails here with a dlerror
        // text and not in the middle of a test. RTLD_LOCAL keeps the engine's symbols out of the
        // lookups of libraries loaded later.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
        {
            ADD_FAILURE() << "dlopen failed: " << dlerror();
            return CreateWebCoreFunction(nullptr);
        }
        // A missing symbol gives null without a failure message here; SetUp asserts on it.
        return reinterpret_cast<CreateWebCoreFunction>(dlsym(library, kCreateWebCoreSymbol));
    }();
    return factory;
}

// A folder that is removed with its content.
class TempFolder
{
public:
    TempFolder()
    {
        // An empty TMPDIR counts as unset, otherwise the folder would be created in the root.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/webengine-test-XXXXXX";
        // mkdtemp creates the folder and writes the chosen name over the six X characters, so it
        // needs the writable buffer of pattern.
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    // The name may contain subfolders: "a/b.html" creates a below the folder, then writes b.html
    // into it. An existing file is replaced.
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::string full = path + "/" + name;
        // The separator added in the line above guarantees that a slash is found.
        size_t slash = full.rfind('/');
        std::system(("mkdir -p '" + full.substr(0, slash) + "'").c_str());
        // The temporary stream closes at the end of this statement, so the content has left the
        // stream's buffer before the path is returned.
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::string path;
};

// A small HTTP/1.1 server on 127.0.0.1 (a free port) answering each path from a table.
class HttpServer
{
public:
    // The defaults describe a successful HTML page, so a plain page needs just a body.
    struct Reply
    {
        int status = 200;
        std::string contentType = "text/html";
        std::string body;
        // Complete header lines without the line end, such as "Cache-Control: no-store"; Serve
        // adds the line end.
        std::vector<std::string> headers;
    };

    // The thread starts last, when the socket is listening and port is filled in. A client that
    // connects before Serve reaches accept4 waits in the listen queue.
    HttpServer()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, which lets the system pick a free one; getsockname
        // below reads it back.
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_socket, 16);
        socklen_t length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // The thread must be joined before the socket is closed, or Serve could poll a descriptor that
    // is closed or already reused. An idle Serve sees the flag within about 20 ms.
    ~HttpServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_socket);
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Replaces an earlier reply for the same path and may be called while the server runs, so a
    // test can change a page between two loads.
    void Set(const std::string& path, Reply reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[path] = std::move(reply);
    }
    // Request heads received, in order.
    std::vector<std::string> Requests()
    {
        // A copy is returned, so the caller can walk through it while Serve appends further
        // requests.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    int port = 0;

private:
    // Handles one connection at a time and one request per connection, so the order of m_requests
    // is the order in which the connections were served.
    void Serve()
    {
        while (!m_stop)
        {
            pollfd p{m_socket, POLLIN, 0};
            // The short timeout brings the loop back to m_stop when no client connects; without it
            // the destructor would wait in join.
            if (poll(&p, 1, 20) <= 0)
            {
                continue;
            }
            int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
            {
                continue;
            }
            std::string head;
            char buffer[4096];
            // A head can arrive in several pieces, so reading goes on until the blank line that
            // ends it. If the client closes early, what has arrived is used.
            while (head.find("\r\n\r\n") == std::string::npos)
            {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                {
                    break;
                }
                head.append(buffer, static_cast<size_t>(n));
            }
            // "GET /a?x=1 HTTP/1.1" is cut to "/a?x=1 HTTP/1.1" and then to "/a?x=1", so the query
            // is part of the table key. With an empty head, npos + 1 wraps to 0 and the path stays
            // empty.
            std::string path = head.substr(head.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            Reply reply;
            {
                // The reply is copied under the lock and sent after it is released, so a slow
                // client does not block Set or Requests.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(head);
                auto it = m_replies.find(path);
                if (it != m_replies.end())
                {
                    reply = it->second;
                }
                else
                {
                    reply.status = 404;
                    reply.body = "<html><body>missing</body></html>";
                }
            }
            // Content-Length is taken from the body in bytes, so it must not be repeated in the
            // extra headers.
            std::string response =
                "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType +
                "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
            for (const std::string& h : reply.headers)
            {
                response += h + "\r\n";
            }
            response += "\r\n" + reply.body;
            // MSG_NOSIGNAL turns a client that has hung up into an error result; the default
            // SIGPIPE would end the test process.
            send(client, response.data(), response.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    int m_socket = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_replies and m_requests, which the test's thread and the server thread both use.
    std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::vector<std::string> m_requests;
};

// Records every callback as a line of text and notes any that arrives outside update.
class Recorder : public WebViewListenerStub, public ResourceInterceptor
{
public:
    std::vector<std::string> events;
    // Set by EngineTest::Update around the engine's update.
    bool inUpdate = false;
    // Stays true after the first stray callback until a test resets it; TearDown checks it.
    bool outsideUpdate = false;
    // Answers of the interceptor by URL prefix: (mime type, body).
    std::map<std::string, std::pair<std::string, std::string>> intercept;
    // Dialog answers in order: (cancelled, reply text); none left means no answer.
    std::vector<std::pair<bool, std::string>> dialogAnswers;
    bool recordRequests = true;
    // Runs inside every dialog before it is answered.
    std::function<void()> duringDialog;

    // When set, the view is destroyed from inside the callback whose line starts with destroyOn.
    std::string destroyOn;
    // A test that puts the fixture's view here must also clear the fixture's pointer, because
    // TearDown destroys whatever view still points to.
    WebView* destroyTarget = nullptr;

    // The line is stored before the view is destroyed, so the callback that triggers the
    // destruction is in the list too.
    void Add(const std::string& e)
    {
        outsideUpdate |= !inUpdate;
        events.push_back(e);
        // An empty destroyOn would match every line as a prefix, hence the separate test for it.
        // Clearing the target below limits this to one destruction.
        if (destroyTarget && !destroyOn.empty() && e.compare(0, destroyOn.size(), destroyOn) == 0)
        {
            destroyTarget->destroy();
            destroyTarget = nullptr;
        }
    }
    // Compares the whole line, unlike Matching, which compares prefixes.
    bool Has(const std::string& e) const
    {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    std::vector<std::string> Matching(const std::string& prefix) const { return Matching({prefix}); }
    // The events that start with one of the prefixes, in order.
    std::vector<std::string> Matching(std::initializer_list<std::string> prefixes) const
    {
        std::vector<std::string> out;
        for (const std::string& e : events)
        {
            if (std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::string& prefix) { return e.compare(0, prefix.size(), prefix) == 0; }))
            {
                out.push_back(e);
            }
        }
        return out;
    }

    void onBeginNavigation(WebView*, const char* url, const char*) override
    {
        Add(std::string("nav ") + url);
    }
    void onBeginLoading(WebView*, const char* url, const char*, int status, const char* mime) override
    {
        Add(std::string("loading ") + url + " " + std::to_string(status) + " " + mime);
    }
    void onFinishLoading(WebView* view) override { Add(std::string("finish ") + view->getURL()); }
    void onCallback(WebView*, const char* o, const char* m, const JSValue* args, int n) override
    {
        // Arguments are joined with a bar: object app, method save and the arguments 1 and two
        // give "callback app.save(1|two)".
        std::string e = std::string("callback ") + o + "." + m + "(";
        for (int i = 0; i < n; ++i)
        {
            e += std::string(i ? "|" : "") + args[i].toUtf8String();
        }
        Add(e + ")");
    }
    void onReceiveTitle(WebView*, const char* title, const char*) override
    {
        Add(std::string("title ") + title);
    }
    void onTextNotice(WebView*, const char* text) override { Add(std::string("text ") + text); }
    void onOpenExternalLink(WebView*, const char* url, const char* source) override
    {
        Add(std::string("open ") + url + " from " + source);
    }
    void onWebViewCrashed(WebView*) override { Add("crashed"); }
    void onGetPageContents(WebView*, const char* url, const char*) override
    {
        Add(std::string("contents ") + url);
    }
    void onDOMReady(WebView*) override { Add("domready"); }
    void onJScriptConsoleMessage(WebView*, const char* message, int line, const char* source) override
    {
        Add(std::string("console ") + message + " @" + source + ":" + std::to_string(line));
    }
    void onFinishResize(WebView*, int w, int h) override
    {
        Add("resized " + std::to_string(w) + "x" + std::to_string(h));
    }
    void onShowJavascriptDialog(WebView* caller, int id, int flags, const char* message, const char*,
                                const char* defaultPrompt) override
    {
        // The line is recorded first, then duringDialog runs, then the answer is given, so a test
        // can look at the state while the dialog is still open.
        Add("dialog " + std::to_string(flags) + " " + message + " [" + defaultPrompt + "]");
        if (duringDialog)
        {
            duringDialog();
        }
        if (!dialogAnswers.empty())
        {
            // Copied because erase destroys the front element.
            auto answer = dialogAnswers.front();
            dialogAnswers.erase(dialogAnswers.begin());
            // Each char becomes one UTF-16 unit, so reply texts are meant to be ASCII.
            std::u16string reply(answer.second.begin(), answer.second.end());
            caller->didSelectJavascriptDialog(id, answer.first, reply.c_str());
        }
    }

    ResourceResponse* onRequest(WebView*, const ResourceRequest* request) override
    {
        std::string url = request->getURL();
        if (recordRequests)
        {
            Add("request " + url);
        }
        for (const auto& [prefix, answer] : intercept)
        {
            if (url.compare(0, prefix.size(), prefix) == 0)
            {
                return ResourceResponse::Create(static_cast<unsigned>(answer.second.size()),
                                                reinterpret_cast<const unsigned char*>(answer.second.data()),
                                                answer.first.c_str());
            }
        }
        return nullptr;
    }
    void onResponse(WebView*, const char* url, int status, const ResourceResponseInfo& info) override
    {
        Add(std::string("response ") + url + " " + std::to_string(status) +
            (info.wasCached ? " cached" : ""));
    }
};


// Gives each test a fresh core, one 64 by 48 view and an empty site folder. Tests drive the engine
// through Update, UpdateUntil or Load, so that the recorder knows when callbacks are allowed.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A proxy set in the environment could divert the requests meant for the loopback server.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        CreateWebCoreFunction factory = LoadFactory();
        // A failed assertion here skips the test body, but TearDown still runs, which is why it
        // checks view for null.
        ASSERT_NE(factory, nullptr);
        WebCoreConfig config;
        config.setUserAgentOverride("KestrixTest/1.0");
        config.setAcceptLanguageOverride("en-US");
        config.setSaveCacheAndCookies(false);
        config.setClock(Clock, this);
        core.reset(factory(&config, kInterfaceVersion));
        ASSERT_NE(core, nullptr);
        core->setBaseDirectory(site.path.c_str());
        view = core->createWebView(64, 48, false);
        ASSERT_NE(view, nullptr);
        // One recorder takes both roles, so page callbacks and requests share one ordered list.
        view->setListener(&recorder);
        view->setResourceInterceptor(&recorder);
        view->setOpensExternalLinks(true);
        view->resumeRendering();
    }
    void TearDown() override
    {
        // The view goes before the core that created it. The check comes last so that it also
        // covers callbacks raised during destruction.
        if (view)
        {
            view->destroy();
        }
        core.reset();
        EXPECT_FALSE(recorder.outsideUpdate) << "a callback arrived outside update";
    }

    void Update()
    {
        recorder.inUpdate = true;
        core->update();
        recorder.inUpdate = false;
    }
    // Runs updates until done() holds (transfers on loopback take a few of them; WebKit's processes
    // take longer to start).
    bool UpdateUntil(const std::function<bool()>& done)
    {
        // Measured in real time and not with the test's Clock, which may stand still.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            // The update comes before the check, so done() sees the result of at least one update.
            Update();
            if (done())
            {
                return true;
            }
            // The pause between two updates, spent in the engine as the launcher spends it.
            core->wait(1, 4);
        }
        return false;
    }
    // A crash also ends the wait with true, so the caller has to check which event came. The
    // finish line must carry exactly this URL, and one left from an earlier load of it counts too;
    // clear events before loading it again.
    bool Load(const std::string& url)
    {
        view->loadURL(url.c_str(), u"", u"", u"");
        return UpdateUntil([&] { return recorder.Has("finish " + url) || recorder.Has("crashed"); });
    }
    uint32_t Pixel(const RenderBuffer* buffer, int x, int y)
    {
        // rowSpan is in bytes and may exceed width * 4, so rows are stepped by it. Bytes 11 22 33
        // 44 (hex) give 0x44332211. The caller keeps x and y inside the buffer.
        const unsigned char* p = buffer->buffer + y * buffer->rowSpan + x * 4;
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

    // The test's clock; every reading of it adds clockStep.
    static long long Clock(void* context)
    {
        EngineTest* self = static_cast<EngineTest*>(context);
        // The step is added before the value is returned: with now at 1000 and a step of 5, the
        // first reading is 1005. With step 0 time stands still.
        self->now += self->clockStep;
        return self->now;
    }

    long long now = 1000;
    long long clockStep = 0;
    // Declared before core, as recorder is, so both outlive it even if TearDown did not reset it.
    TempFolder site;
    Recorder recorder;
    std::unique_ptr<WebCore> core;
    WebView* view = nullptr;
};


} // namespace EngineTestSupport
