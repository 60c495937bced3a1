#include "platform/webengine/webkit/WebKitEngine.h"

#include "platform/webengine/LocalFiles.h"
#include "platform/webengine/OwnedRequest.h"
#include "platform/webengine/webkit/ScriptText.h"

#include <wpe/fdo.h>
#include <wpe/unstable/fdo-shm.h>
#include <wpe/webkit.h>
#include <wayland-server.h>
#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace WebKitEngine
{

using WebEngineImpl::Utf8;

// Owned by the view backend (destroyed with it): WebKit may hold the backend a little longer than the view.
struct FrameSink
{
    View* view = nullptr;
    wpe_view_backend_exportable_fdo* exportable = nullptr;
};

namespace
{

// How long a call that must answer at once (cookies) waits for WebKit's network process; its first
// call on a busy machine includes starting that process.
constexpr int kNestedWaitMs = 3000;
// How long a closing core waits for answers WebKit still owes it.
constexpr long long kOwedAnswersWaitMs = 5000;
// A web process that stays unresponsive this long after WebKit noticed it is ended (the crash path).
constexpr long long kUnresponsiveLimitMs = 5000;
// Time limit of one update's run of the GLib context, so that a flood of events cannot hold the frame.
constexpr long long kPumpBudgetMs = 50;
// At most this many script dialogs of one document within kDialogBurstMs are shown.
constexpr int kDialogBurstLimit = 5;
constexpr long long kDialogBurstMs = 10000;
const char* const kAnswerSchemePrefix = "kestrix-";

long long MonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The process's GLib default context, which WebKit's side in this process runs on. The main thread owns
// it for good, so that every change another thread makes to it (a message of WebKit's processes, a task
// that ended) signals its wake-up descriptor. After a run that found nothing more to dispatch, the
// descriptors it polls and its time-out are kept: until one of them fires, or the program calls into
// WebKit, it has nothing to do, and the frames of a page at rest do not run it at all.
class GlibPump
{
public:
    static GlibPump& Get()
    {
        static GlibPump pump;
        return pump;
    }

    // Something may have changed the context: the next update runs it.
    void Touch() { m_valid = false; }

    // Runs the context until it has nothing to dispatch, for at most budgetMs.
    void Run(long long budgetMs)
    {
        GMainContext* context = g_main_context_default();
        const long long start = MonotonicMs();
        m_valid = false;
        for (;;)
        {
            gint priority = 0;
            g_main_context_prepare(context, &priority);
            gint timeout = -1;
            gint count;
            while ((count = g_main_context_query(context, priority, &timeout, m_fds.data(),
                                                 static_cast<gint>(m_fds.size()))) > static_cast<gint>(m_fds.size()))
            {
                m_fds.resize(static_cast<size_t>(count));
            }
            m_count = count;
            if (count > 0)
            {
                g_poll(m_fds.data(), static_cast<guint>(count), 0);
            }
            if (!g_main_context_check(context, priority, m_fds.data(), count))
            {
                // Nothing ready: what can wake the context is in m_fds and the time-out.
                m_valid = true;
                m_due = timeout < 0 ? -1 : MonotonicMs() + timeout;
                Watch();
                return;
            }
            g_main_context_dispatch(context);
            if (MonotonicMs() - start >= budgetMs)
            {
                return;
            }
        }
    }

    // Whether the context may have something to do now.
    bool Due() const { return !m_valid || (m_due >= 0 && MonotonicMs() >= m_due); }

    // Runs the context when it has something to do. A wait that watched its descriptors since the last
    // call saved looking at them again.
    void RunIfReady(long long budgetMs)
    {
        const bool watched = m_watched;
        m_watched = false;
        if (!Due() && (watched || !Ready()))
        {
            return;
        }
        Run(budgetMs);
    }

    // Waits up to ms for the context to have something to do, and runs it when it has; false when a
    // signal cut the wait short.
    bool WaitAndRun(long long ms)
    {
        m_watched = true;
        if (Due())
        {
            Run(ms);
            return true;
        }
        long long wait = ms;
        if (m_due >= 0)
        {
            wait = std::min(wait, std::max(0LL, m_due - MonotonicMs()));
        }
        const int ready = Poll(wait);
        if (ready < 0 && errno == EINTR)
        {
            m_watched = false;
            return false;
        }
        if (ready != 0 || Due())
        {
            Run(ms);
        }
        return true;
    }

private:
    GlibPump() { g_main_context_acquire(g_main_context_default()); }

    // The epoll events for what a source polls its descriptor for.
    static uint32_t EpollEvents(const GPollFD& fd)
    {
        return ((fd.events & G_IO_IN) ? EPOLLIN : 0u) | ((fd.events & G_IO_OUT) ? EPOLLOUT : 0u) |
               ((fd.events & G_IO_PRI) ? EPOLLPRI : 0u);
    }

    // Puts the context's descriptors into one epoll set, so that a wait looks at one descriptor instead of
    // each of them. The set is made anew after every run: a descriptor closed and opened again under the
    // same number is another file. Where a descriptor cannot be watched that way, they are polled.
    void Watch()
    {
        if (m_epoll >= 0)
        {
            close(m_epoll);
        }
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        for (gint i = 0; i < m_count && m_epoll >= 0; ++i)
        {
            const GPollFD& fd = m_fds[static_cast<size_t>(i)];
            epoll_event event{};
            event.events = EpollEvents(fd);
            event.data.fd = fd.fd;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd.fd, &event) == 0)
            {
                continue;
            }
            // Two sources of one descriptor: it is watched for what either asks.
            epoll_event both = event;
            for (gint j = 0; j < i; ++j)
            {
                if (m_fds[static_cast<size_t>(j)].fd == fd.fd)
                {
                    both.events |= EpollEvents(m_fds[static_cast<size_t>(j)]);
                }
            }
            if (errno != EEXIST || epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd.fd, &both) != 0)
            {
                close(m_epoll);
                m_epoll = -1;
            }
        }
    }

    // Waits up to ms for a descriptor of the context to be ready: 1 ready, 0 none, -1 failed (errno).
    int Poll(long long ms)
    {
        const int timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
        if (m_epoll >= 0)
        {
            epoll_event event;
            return std::min(1, epoll_wait(m_epoll, &event, 1, timeout));
        }
        for (gint i = 0; i < m_count; ++i)
        {
            m_fds[static_cast<size_t>(i)].revents = 0;
        }
        return std::min(1, g_poll(m_fds.data(), static_cast<guint>(m_count), timeout));
    }

    // Whether a descriptor of the context is ready now.
    bool Ready() { return Poll(0) > 0; }

    std::vector<GPollFD> m_fds = std::vector<GPollFD>(16);
    gint m_count = 0;
    int m_epoll = -1;
    bool m_valid = false;
    bool m_watched = false; // a wait watched the descriptors since the last update
    long long m_due = -1;   // monotonic ms of the context's time-out; -1 none
};

std::string Str(const char* text)
{
    return text ? text : "";
}

// The URL the page asked for, without the "kestrix-" prefix of a rerouted answer.
std::string Original(const std::string& url)
{
    const size_t n = std::strlen(kAnswerSchemePrefix);
    if (url.compare(0, n, kAnswerSchemePrefix) == 0 &&
        (url.compare(n, 5, "http:") == 0 || url.compare(n, 6, "https:") == 0))
    {
        return url.substr(n);
    }
    return url;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "local:page.html" as "local:///page.html": the same file, in a form against which the page's relative
// addresses resolve.
std::string HierarchicalLocal(const std::string& url)
{
    if (StartsWith(url, "local:") && !StartsWith(url, "local:/"))
    {
        return "local:///" + url.substr(6);
    }
    return url;
}

std::string Folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The folder of this library, where the web-process extension is installed.
std::string LibraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr)
    {
        return ".";
    }
    char resolved[4096];
    if (realpath(info.dli_fname, resolved) == nullptr)
    {
        return Folder(info.dli_fname);
    }
    return Folder(resolved);
}

void ExportShmBuffer(void* data, wpe_fdo_shm_exported_buffer* buffer)
{
    FrameSink* sink = static_cast<FrameSink*>(data);
    wl_shm_buffer* shm = wpe_fdo_shm_exported_buffer_get_shm_buffer(buffer);
    if (sink->view != nullptr && shm != nullptr)
    {
        wl_shm_buffer_begin_access(shm);
        const uint32_t format = wl_shm_buffer_get_format(shm);
        sink->view->FrameArrived(static_cast<const unsigned char*>(wl_shm_buffer_get_data(shm)),
                                 wl_shm_buffer_get_width(shm), wl_shm_buffer_get_height(shm),
                                 wl_shm_buffer_get_stride(shm), format == WL_SHM_FORMAT_XRGB8888);
        wl_shm_buffer_end_access(shm);
    }
    wpe_view_backend_exportable_fdo_dispatch_release_shm_exported_buffer(sink->exportable, buffer);
}

const wpe_view_backend_exportable_fdo_client kExportClient = {nullptr, nullptr, ExportShmBuffer, nullptr,
                                                              nullptr};

void DestroyBackend(gpointer data)
{
    FrameSink* sink = static_cast<FrameSink*>(data);
    wpe_view_backend_exportable_fdo_destroy(sink->exportable);
    delete sink;
}

// Signal trampolines.
void OnLoadChangedSignal(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    static_cast<View*>(self)->OnLoadChanged(event);
}
gboolean OnLoadFailedSignal(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self)
{
    return static_cast<View*>(self)->OnLoadFailed(uri, error ? static_cast<int>(error->domain) : 0,
                                                  error ? error->code : 0);
}
gboolean OnDecidePolicySignal(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self)
{
    return static_cast<View*>(self)->OnDecidePolicy(decision, type);
}
void OnTitleSignal(GObject*, GParamSpec*, gpointer self)
{
    static_cast<View*>(self)->OnTitle();
}

void OnResponsiveSignal(GObject* object, GParamSpec*, gpointer self)
{
    static_cast<View*>(self)->OnResponsive(
        webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object)));
}
void OnTerminatedSignal(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self)
{
    static_cast<View*>(self)->OnCrashed();
}
void OnResourceFinishedSignal(WebKitWebResource* resource, gpointer self)
{
    static_cast<View*>(self)->OnResourceDone(resource, false);
}
void OnResourceFailedSignal(WebKitWebResource* resource, GError*, gpointer self)
{
    static_cast<View*>(self)->OnResourceDone(resource, true);
}
void OnResourceStartedSignal(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self)
{
    static_cast<View*>(self)->OnResourceStarted(resource);
}
gboolean OnScriptDialogSignal(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self)
{
    return static_cast<View*>(self)->OnScriptDialog(dialog);
}
void OnScriptMessageSignal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
{
    static_cast<View*>(self)->OnScriptMessage(result);
}
WebKitWebView* OnCreateSignal(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
{
    // window.open: reported to the listener, and no window is made.
    static_cast<View*>(self)->OpenRequested(Str(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
    return nullptr;
}
void OnMouseTargetSignal(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer self)
{
    static_cast<View*>(self)->OnTargetChanged(
        webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : "");
}
// Nothing a page asks for may reach outside the engine: no permission is granted, no file chooser, no
// notification, no context menu.
gboolean OnPermissionSignal(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}
gboolean OnFileChooserSignal(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self)
{
    View* view = static_cast<View*>(self);
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    webkit_file_chooser_request_cancel(request);
    view->Queue([view, multiple] {
        if (WebEngine::WebViewListener* listener = view->Listener())
        {
            listener->onRequestFileChooser(view, multiple, "", "");
        }
    });
    return TRUE;
}
gboolean OnRefuseSignal(WebKitWebView*, gpointer, gpointer)
{
    return TRUE;
}

void OnScriptFinished(GObject* object, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    WebKitJavascriptResult* js = webkit_web_view_run_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    {
        g_error_free(error);
        return; // the view is gone
    }
    static_cast<View*>(data)->OnScriptDone(js, false, error ? error->message : nullptr);
    if (js != nullptr)
    {
        webkit_javascript_result_unref(js);
    }
    if (error != nullptr)
    {
        g_error_free(error);
    }
}

// "local:" requests of any view of the context.
void OnLocalScheme(WebKitURISchemeRequest* request, gpointer core)
{
    View* view = static_cast<Core*>(core)->ViewOfNative(webkit_uri_scheme_request_get_web_view(request));
    if (view == nullptr)
    {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no view");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    view->ServeLocal(request);
}

void Finish(WebKitURISchemeRequest* request, int status, const std::string& mime, const std::string& body)
{
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Answers of the interceptor, fetched by the web process under the "kestrix-" schemes.
void OnAnswerScheme(WebKitURISchemeRequest* request, gpointer core)
{
    StoredAnswer answer;
    const std::string url = Original(Str(webkit_uri_scheme_request_get_uri(request)));
    if (static_cast<Core*>(core)->TakeAnswer(url, answer))
    {
        Finish(request, 200, answer.mime, answer.bytes);
        return;
    }
    Finish(request, 404, "text/html", WebEngineImpl::ErrorPage(404, url));
}

gboolean OnListenReady(gint, GIOCondition, gpointer core)
{
    static_cast<Core*>(core)->Accept();
    return G_SOURCE_CONTINUE;
}

gboolean OnClientReady(gint fd, GIOCondition, gpointer core)
{
    static_cast<Core*>(core)->Read(fd);
    return G_SOURCE_CONTINUE;
}

using Request = WebEngine::OwnedRequest;

std::string FromLines(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\x1e')
        {
            out += "\r\n";
        }
        else
        {
            out += c;
        }
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------- View

View::View(Core& core, int width, int height) : m_core(core), m_width(width), m_height(height)
{
    m_sink = new FrameSink;
    m_sink->view = this;
    m_exportable = wpe_view_backend_exportable_fdo_create(&kExportClient, m_sink, static_cast<uint32_t>(width),
                                                          static_cast<uint32_t>(height));
    m_sink->exportable = m_exportable;
    m_backend = wpe_view_backend_exportable_fdo_get_view_backend(m_exportable);
    WebKitWebViewBackend* backend = webkit_web_view_backend_new(m_backend, DestroyBackend, m_sink);
    m_content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(m_content, "kestrix");
    g_signal_connect(m_content, "script-message-received::kestrix", G_CALLBACK(OnScriptMessageSignal), this);
    if (!core.CustomCss().empty())
    {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            core.CustomCss().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER,
            nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(m_content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "backend", backend, "web-context",
                                          core.Context(), "user-content-manager", m_content, "settings",
                                          core.Settings(), nullptr));
    m_pageId = webkit_web_view_get_page_id(m_view);
    m_cancellable = g_cancellable_new();
    wpe_view_backend_add_activity_state(m_backend,
                                        wpe_view_activity_state_visible | wpe_view_activity_state_in_window);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChangedSignal), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(OnLoadFailedSignal), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicySignal), this);
    g_signal_connect(m_view, "notify::title", G_CALLBACK(OnTitleSignal), this);
    g_signal_connect(m_view, "notify::is-web-process-responsive", G_CALLBACK(OnResponsiveSignal), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(OnTerminatedSignal), this);
    g_signal_connect(m_view, "resource-load-started", G_CALLBACK(OnResourceStartedSignal), this);
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(OnScriptDialogSignal), this);
    g_signal_connect(m_view, "create", G_CALLBACK(OnCreateSignal), this);
    g_signal_connect(m_view, "mouse-target-changed", G_CALLBACK(OnMouseTargetSignal), this);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(OnPermissionSignal), this);
    g_signal_connect(m_view, "run-file-chooser", G_CALLBACK(OnFileChooserSignal), this);
    g_signal_connect(m_view, "show-notification", G_CALLBACK(OnRefuseSignal), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(OnRefuseSignal), this);
    m_objectsChanged = true;
    FlushObjects();
}

View::~View()
{
    if (m_cancellable != nullptr)
    {
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }
    if (m_sink != nullptr)
    {
        m_sink->view = nullptr;
    }
    for (void* resource : m_resources)
    {
        g_signal_handlers_disconnect_by_data(resource, this);
        g_object_unref(resource);
    }
    if (m_content != nullptr)
    {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
    }
    if (m_view != nullptr)
    {
        g_signal_handlers_disconnect_by_data(m_view, this);
        g_object_unref(m_view);
    }
}

void View::destroy()
{
    if (m_destroyed)
    {
        return;
    }
    m_destroyed = true;
    m_listener = nullptr;
    m_interceptor = nullptr;
    m_ops.clear();
    m_events.clear();
    m_core.Release(this);
}

void View::Queue(std::function<void()> event)
{
    if (!m_destroyed)
    {
        m_events.push_back(std::move(event));
    }
}

void View::Op(std::function<void()> op)
{
    if (!m_destroyed)
    {
        m_ops.push_back(std::move(op));
    }
}

void View::Pump()
{
    if (!m_ops.empty() || !m_events.empty())
    {
        m_core.Touch(); // operations and answers call into WebKit
    }
    // Operations the program asked for, then the events WebKit reported; callbacks may queue more.
    for (int round = 0; round < 4 && !m_destroyed && (!m_ops.empty() || !m_events.empty()); ++round)
    {
        std::deque<std::function<void()>> ops;
        ops.swap(m_ops);
        for (auto& op : ops)
        {
            if (m_destroyed)
            {
                break;
            }
            op();
        }
        FlushObjects();
        std::deque<std::function<void()>> events;
        events.swap(m_events);
        for (auto& event : events)
        {
            if (m_destroyed)
            {
                break;
            }
            event();
        }
    }
}

void View::Tick(long long now)
{
    if (m_destroyed)
    {
        return;
    }
    if (m_frameCompleteOwed && !m_paused)
    {
        m_frameCompleteOwed = false;
        m_core.Touch();
        wpe_view_backend_exportable_fdo_dispatch_frame_complete(m_exportable);
    }
    if (m_resizing && now - m_resizeStart >= m_resizeTimeoutMs)
    {
        // WebKit did not draw the new size in time: show what there is at the new size.
        std::vector<unsigned char> pixels(static_cast<size_t>(m_pendingWidth) * m_pendingHeight * 4, 0xFF);
        const int w = std::min(m_backWidth, m_pendingWidth);
        for (int row = 0; row < std::min(m_backHeight, m_pendingHeight); ++row)
        {
            std::memcpy(&pixels[static_cast<size_t>(row) * m_pendingWidth * 4],
                        &m_back[static_cast<size_t>(row) * m_backWidth * 4], static_cast<size_t>(w) * 4);
        }
        m_back.swap(pixels);
        m_backWidth = m_pendingWidth;
        m_backHeight = m_pendingHeight;
        FrameArrived(nullptr, m_pendingWidth, m_pendingHeight, 0, true);
    }
    if (m_unresponsiveSince >= 0 && now - m_unresponsiveSince >= kUnresponsiveLimitMs && Alive())
    {
        m_unresponsiveSince = -1;
        m_core.Touch();
        webkit_web_view_terminate_web_process(m_view);
    }
}

void View::FrameArrived(const unsigned char* pixels, int width, int height, int stride, bool opaque)
{
    if (pixels != nullptr)
    {
        m_back.resize(static_cast<size_t>(width) * height * 4);
        for (int row = 0; row < height; ++row)
        {
            std::memcpy(&m_back[static_cast<size_t>(row) * width * 4], pixels + static_cast<size_t>(row) * stride,
                        static_cast<size_t>(width) * 4);
        }
        if (opaque)
        {
            for (size_t i = 3; i < m_back.size(); i += 4)
            {
                m_back[i] = 0xFF;
            }
        }
        m_backWidth = width;
        m_backHeight = height;
        m_frameCompleteOwed = true;
    }
    if (m_resizing && width == m_pendingWidth && height == m_pendingHeight)
    {
        m_resizing = false;
        m_width = width;
        m_height = height;
        m_wholeDirty = true;
        FinishResize(width, height);
    }
    m_newFrame = true;
}

void View::FinishResize(int width, int height)
{
    Queue([this, width, height] {
        if (m_listener)
        {
            m_listener->onFinishResize(this, width, height);
        }
    });
}

const WebEngine::RenderBuffer* View::render()
{
    if (m_newFrame && !m_back.empty() && !(m_resizing && m_backWidth != m_width))
    {
        const bool sameSize = m_frontWidth == m_backWidth && m_frontHeight == m_backHeight;
        if (!sameSize || m_wholeDirty)
        {
            m_dirty = WebEngine::Rect(0, 0, m_backWidth, m_backHeight);
        }
        else
        {
            // The bounding box of the rows and columns that differ.
            int top = -1;
            int bottom = -1;
            int left = m_backWidth;
            int right = -1;
            const size_t rowBytes = static_cast<size_t>(m_backWidth) * 4;
            for (int row = 0; row < m_backHeight; ++row)
            {
                const uint32_t* a = reinterpret_cast<const uint32_t*>(&m_back[row * rowBytes]);
                const uint32_t* b = reinterpret_cast<const uint32_t*>(&m_front[row * rowBytes]);
                if (std::memcmp(a, b, rowBytes) == 0)
                {
                    continue;
                }
                if (top < 0)
                {
                    top = row;
                }
                bottom = row;
                int l = 0;
                while (l < m_backWidth && a[l] == b[l])
                {
                    ++l;
                }
                int r = m_backWidth - 1;
                while (r > l && a[r] == b[r])
                {
                    --r;
                }
                left = std::min(left, l);
                right = std::max(right, r);
            }
            m_dirty = top < 0 ? WebEngine::Rect() : WebEngine::Rect(left, top, right - left + 1, bottom - top + 1);
        }
        m_front = m_back;
        m_frontWidth = m_backWidth;
        m_frontHeight = m_backHeight;
        m_wholeDirty = false;
        m_newFrame = false;
        m_buffer = std::make_unique<WebEngine::RenderBuffer>(m_front.data(), m_frontWidth, m_frontHeight,
                                                             m_frontWidth * 4, false);
    }
    else if (m_newFrame)
    {
        m_newFrame = false;
    }
    if (!m_buffer)
    {
        // Nothing drawn yet: a white page of the view's size.
        m_front.assign(static_cast<size_t>(m_width) * m_height * 4, 0xFF);
        m_frontWidth = m_width;
        m_frontHeight = m_height;
        m_dirty = WebEngine::Rect(0, 0, m_width, m_height);
        m_buffer = std::make_unique<WebEngine::RenderBuffer>(m_front.data(), m_frontWidth, m_frontHeight,
                                                             m_frontWidth * 4, false);
    }
    return m_buffer.get();
}

void View::resize(int width, int height, bool, int repaintTimeoutMs)
{
    if (width < 1 || height < 1 || m_destroyed)
    {
        return;
    }
    if (!m_resizing && width == m_width && height == m_height)
    {
        // Nothing to wait for: the picture already has that size.
        m_wholeDirty = true;
        m_newFrame = true;
        FinishResize(width, height);
        return;
    }
    m_pendingWidth = width;
    m_pendingHeight = height;
    m_resizeStart = m_core.Now();
    m_resizeTimeoutMs = repaintTimeoutMs > 0 ? repaintTimeoutMs : 300;
    m_resizing = true;
    if (m_dead)
    {
        m_resizeTimeoutMs = 0;
    }
    m_core.Touch();
    wpe_view_backend_dispatch_set_size(m_backend, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

// ------------------------------------------------------------------------------------------- loading

void View::loadURL(const char* url, const char16_t*, const char16_t*, const char16_t*)
{
    const std::string target = ValidUtf8(Str(url));
    Op([this, target] { StartLoad(target); });
}

void View::StartLoad(const std::string& url)
{
    if (m_dead)
    {
        return;
    }
    FlushObjects(); // the new document gets the objects set so far
    m_url = url;
    m_mainStatus = 0;
    m_mainMime.clear();
    m_replacing = false;
    m_replacementBody.clear();
    m_askedMainUrl.clear();
    // A load still running is cancelled by this one; its failure marks its own end to be ignored.
    m_ignoreFinish = false;
    if (m_listener)
    {
        m_listener->onBeginNavigation(this, m_url.c_str(), "");
    }
    if (m_destroyed)
    {
        return;
    }
    if (url == "about:crash")
    {
        webkit_web_view_terminate_web_process(m_view);
        return;
    }
    if (m_interceptor)
    {
        StoredAnswer answer;
        const bool answered = Intercept("GET", url, "", answer);
        if (m_destroyed)
        {
            return;
        }
        if (answered)
        {
            LoadReplacement(answer.bytes, 200, answer.mime.empty() ? "text/html" : answer.mime);
            return;
        }
    }
    if (StartsWith(url, "local:"))
    {
        std::string path;
        int status = 404;
        if (!WebEngineImpl::ResolveLocalFile(m_core.BaseDirectory(), url, path, status) && status == 403)
        {
            LoadStatusPage(403);
            return;
        }
    }
    const std::string target = HierarchicalLocal(url);
    m_askedMainUrl = target;
    m_ownLoad = true;
    m_ignoreFinish = false;
    webkit_web_view_load_uri(m_view, target.c_str());
}

void View::LoadReplacement(const std::string& body, int status, const std::string& mime)
{
    FlushObjects();
    m_mainStatus = status;
    m_mainMime = mime;
    m_replacing = true;
    m_replacementBody = body;
    m_ownLoad = true;
    if (mime == "text/html" || mime == "application/xhtml+xml")
    {
        webkit_web_view_load_alternate_html(m_view, body.c_str(), m_url.c_str(), m_url.c_str());
    }
    else
    {
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        webkit_web_view_load_bytes(m_view, bytes, mime.c_str(), nullptr, m_url.c_str());
        g_bytes_unref(bytes);
    }
}

void View::LoadStatusPage(int status)
{
    std::string page;
    if (!m_core.CustomPage(status, page))
    {
        page = WebEngineImpl::ErrorPage(status, m_url);
    }
    LoadReplacement(page, status, "text/html");
}

void View::stop()
{
    Op([this] {
        if (webkit_web_view_is_loading(m_view))
        {
            webkit_web_view_stop_loading(m_view);
        }
        m_events.clear();
    });
}

void View::OnLoadChanged(int event)
{
    if (event == WEBKIT_LOAD_STARTED)
    {
        if (m_ownLoad)
        {
            m_ownLoad = false;
            return;
        }
        // The page navigates itself; WebKit tells its address once it commits or fails.
        m_pageNavigation = true;
        return;
    }
    if (event == WEBKIT_LOAD_COMMITTED)
    {
        if (m_pageNavigation)
        {
            PageNavigated(Str(webkit_web_view_get_uri(m_view)));
        }
        m_dialogBurstCount = 0;
        m_dialogsSuppressed = false;
        // Documents that WebKit gives no user scripts (about:blank), or that began before the last change
        // of the objects, get them now.
        RunScript(CatchUpScript(m_objects, m_objectsVersion));
        int status = m_mainStatus;
        std::string mime = m_mainMime;
        if (!m_replacing)
        {
            WebKitWebResource* main = webkit_web_view_get_main_resource(m_view);
            WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
            if (response != nullptr)
            {
                status = static_cast<int>(webkit_uri_response_get_status_code(response));
                mime = Str(webkit_uri_response_get_mime_type(response));
            }
        }
        Queue([this, status, mime] {
            const int shown = status == 0 ? 200 : status;

            m_hasDocument = true;
            if (m_interceptor)
            {
                WebEngine::ResourceResponseInfo info;
                info.mimeType = mime.c_str();
                m_interceptor->onResponse(this, m_url.c_str(), shown, info);
            }
            if (m_listener && !m_destroyed)
            {
                m_listener->onBeginLoading(this, m_url.c_str(), "", shown, mime.c_str());
            }
        });
        return;
    }
    if (event == WEBKIT_LOAD_FINISHED)
    {
        if (m_ignoreFinish)
        {
            m_ignoreFinish = false;
            return;
        }
        Queue([this] {
            if (m_listener)
            {
                m_listener->onFinishLoading(this);
            }
        });
        if (m_replacing)
        {
            std::string body = m_replacementBody;
            Queue([this, body] {
                if (m_listener)
                {
                    m_listener->onGetPageContents(this, m_url.c_str(), body.c_str());
                }
            });
        }
        else
        {
            DeliverContents();
        }
    }
}

void View::DeliverContents()
{
    WebKitWebResource* main = webkit_web_view_get_main_resource(m_view);
    if (main == nullptr)
    {
        return;
    }
    struct Pending
    {
        View* view;
        GCancellable* cancellable;
    };
    Pending* pending = new Pending{this, G_CANCELLABLE(g_object_ref(m_cancellable))};
    webkit_web_resource_get_data(
        main, m_cancellable,
        [](GObject* object, GAsyncResult* result, gpointer data)
        {
            Pending* p = static_cast<Pending*>(data);
            gsize length = 0;
            guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(object), result, &length, nullptr);
            if (!g_cancellable_is_cancelled(p->cancellable))
            {
                View* view = p->view;
                std::string contents = bytes ? std::string(reinterpret_cast<char*>(bytes), length) : "";
                view->Queue([view, contents] {
                    if (WebEngine::WebViewListener* l = view->Listener())
                    {
                        l->onGetPageContents(view, view->getURL(), ValidUtf8(contents).c_str());
                    }
                });
            }
            g_free(bytes);
            g_object_unref(p->cancellable);
            delete p;
        },
        pending);
}

bool View::OnLoadFailed(const char* uri, int domain, int code)
{
    if (m_pageNavigation)
    {
        PageNavigated(Str(uri));
    }
    m_ignoreFinish = true;
    if (static_cast<GQuark>(domain) == WEBKIT_NETWORK_ERROR && code == WEBKIT_NETWORK_ERROR_CANCELLED)
    {
        return TRUE;
    }
    if (static_cast<GQuark>(domain) == WEBKIT_POLICY_ERROR)
    {
        // A response this view ignored (download, status page): its replacement is on its way.
        return TRUE;
    }
    const int status = static_cast<GQuark>(domain) == WEBKIT_NETWORK_ERROR &&
                               code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST
                           ? 404
                           : 502;
    Op([this, status] { LoadStatusPage(status); });
    return TRUE;
}

bool View::OnDecidePolicy(void* decisionPointer, int type)
{
    WebKitPolicyDecision* decision = static_cast<WebKitPolicyDecision*>(decisionPointer);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        OpenRequested(Str(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string url = Str(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        if (url == "about:crash")
        {
            webkit_policy_decision_ignore(decision);
            Queue([this, url] {
                m_url = url;
                if (m_listener)
                {
                    m_listener->onBeginNavigation(this, url.c_str(), "");
                }
                if (Alive())
                {
                    webkit_web_view_terminate_web_process(m_view);
                }
            });
            return TRUE;
        }
        // Only addresses the engine itself shows; nothing is handed to other programs.
        static const char* const kShown[] = {"http:", "https:", "local:", "file:", "about:", "data:",
                                             "blob:", "kestrix-http:", "kestrix-https:"};
        bool shown = false;
        for (const char* scheme : kShown)
        {
            shown |= g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0;
        }
        if (!shown)
        {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    {
        WebKitResponsePolicyDecision* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
        // The main frame's answer is the one for the address the view is loading.
        if (Str(webkit_uri_response_get_uri(r)) != Str(webkit_web_view_get_uri(m_view)))
        {
            return FALSE;
        }
        const int status = static_cast<int>(webkit_uri_response_get_status_code(r));
        if (!webkit_response_policy_decision_is_mime_type_supported(response))
        {
            std::string url = Original(Str(webkit_uri_response_get_uri(r)));
            webkit_policy_decision_ignore(decision);
            Queue([this, url] {
                if (m_listener)
                {
                    m_listener->onRequestDownload(this, url.c_str());
                }
            });
            return TRUE;
        }
        std::string page;
        if (status >= 400 && m_core.CustomPage(status, page))
        {
            webkit_policy_decision_ignore(decision);
            Op([this, page, status] { LoadReplacement(page, status, "text/html"); });
            return TRUE;
        }
    }
    return FALSE;
}

void View::OpenRequested(const std::string& url)
{
    Queue([this, url] {
        if (m_opensExternalLinks && m_listener)
        {
            m_listener->onOpenExternalLink(this, url.c_str(), m_url.c_str());
        }
    });
}

void View::PageNavigated(const std::string& raw)
{
    m_pageNavigation = false;
    const std::string url = Shown(raw);
    m_mainStatus = 0;
    m_mainMime.clear();
    m_replacing = false;
    Queue([this, url] {
        m_url = url;
        if (m_listener)
        {
            m_listener->onBeginNavigation(this, url.c_str(), "");
        }
    });
}

std::string View::Shown(const std::string& raw) const
{
    std::string url = Original(raw);
    if (StartsWith(url, "local:///") && StartsWith(m_url, "local:") && !StartsWith(m_url, "local://"))
    {
        url = "local:" + url.substr(9); // in the form the view's own loads use
    }
    return url;
}

void View::OnTitle()
{
    std::string title = Str(webkit_web_view_get_title(m_view));
    Queue([this, title] {
        // WebKit clears the title when the web process dies; that is no title of the page.
        if (m_listener && !m_dead)
        {
            m_listener->onReceiveTitle(this, title.c_str(), "");
        }
    });
}

void View::OnCrashed()
{
    if (m_dead)
    {
        return;
    }
    m_dead = true;
    m_resizing = false;
    Queue([this] {
        if (m_listener)
        {
            m_listener->onWebViewCrashed(this);
        }
    });
}

void View::OnResponsive(bool responsive)
{
    m_unresponsiveSince = responsive ? -1 : m_core.Now();
}

void View::OnResourceStarted(void* resourcePointer)
{
    WebKitWebResource* resource = static_cast<WebKitWebResource*>(resourcePointer);
    if (resource == webkit_web_view_get_main_resource(m_view))
    {
        return; // the main resource is reported with the document
    }
    g_signal_connect(resource, "finished", G_CALLBACK(OnResourceFinishedSignal), this);
    g_signal_connect(resource, "failed", G_CALLBACK(OnResourceFailedSignal), this);
    m_resources.push_back(WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
}

void View::OnResourceDone(void* resourcePointer, bool failed)
{
    WebKitWebResource* resource = static_cast<WebKitWebResource*>(resourcePointer);
    g_signal_handlers_disconnect_by_data(resource, this);
    auto held = std::find(m_resources.begin(), m_resources.end(), static_cast<void*>(resource));
    if (held != m_resources.end())
    {
        m_resources.erase(held);
        g_object_unref(resource);
    }
    const std::string raw = Str(webkit_web_resource_get_uri(resource));
    if (StartsWith(raw, "data:") || StartsWith(raw, "blob:"))
    {
        return;
    }
    const std::string url = Shown(raw);
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    int status = response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
    std::string mime = response ? Str(webkit_uri_response_get_mime_type(response)) : "";
    long long size = response ? static_cast<long long>(webkit_uri_response_get_content_length(response)) : -1;
    if (status == 0)
    {
        status = failed ? 502 : 200;
    }
    Queue([this, url, status, mime, size] {
        if (m_interceptor)
        {
            WebEngine::ResourceResponseInfo info;
            info.mimeType = mime.c_str();
            info.expectedContentSize = size > 0 ? size : -1;
            m_interceptor->onResponse(this, url.c_str(), status, info);
        }
    });
}

void View::ServeLocal(WebKitURISchemeRequest* request)
{
    g_object_ref(request);
    const std::string raw = Str(webkit_uri_scheme_request_get_uri(request));
    const std::string url = Shown(raw);
    m_core.PageWaits();
    Queue([this, request, url, raw] {
        StoredAnswer answer;
        if (raw == m_askedMainUrl)
        {
            m_askedMainUrl.clear(); // asked when the load began
        }
        else if (Intercept("GET", url, "", answer))
        {
            Finish(request, 200, answer.mime, answer.bytes);
            g_object_unref(request);
            return;
        }
        std::string path;
        std::string body;
        int status = 404;
        if (WebEngineImpl::ResolveLocalFile(m_core.BaseDirectory(), url, path, status) &&
            WebEngineImpl::ReadFile(path, body))
        {
            Finish(request, 200, WebEngineImpl::MimeOfPath(path), body);
        }
        else
        {
            status = status == 200 ? 404 : status;
            Finish(request, status, "text/html", WebEngineImpl::ErrorPage(status, url));
        }
        g_object_unref(request);
    });
}

void View::AskInterceptor(const std::string& method, const std::string& url, const std::string& headers,
                          std::function<void(bool)> reply)
{
    m_core.PageWaits();
    Queue([this, method, url, headers, reply] {
        if (url == m_askedMainUrl)
        {
            m_askedMainUrl.clear();
            reply(false);
            return;
        }
        StoredAnswer stored;
        if (!Intercept(method, url, FromLines(headers), stored))
        {
            reply(false);
            return;
        }
        m_core.StoreAnswer(url, std::move(stored));
        reply(true);
    });
}

bool View::Intercept(const std::string& method, const std::string& url, const std::string& headers,
                     StoredAnswer& answer)
{
    if (!m_interceptor)
    {
        return false;
    }
    Request request(url, method, headers);
    std::unique_ptr<WebEngine::ResourceResponse> response(m_interceptor->onRequest(this, &request));
    if (!response)
    {
        return false;
    }
    answer.bytes.assign(reinterpret_cast<const char*>(response->getBytes()), response->getNumBytes());
    answer.mime = Str(response->getMimeType());
    return true;
}

// -------------------------------------------------------------------------------------------- script

void View::RunScript(const std::string& script)
{
    if (!Alive())
    {
        return;
    }
    webkit_web_view_run_javascript(m_view, script.c_str(), m_cancellable, OnScriptFinished, this);
}

void View::OnScriptDone(void*, bool, const char* error)
{
    // Script the program ran threw: WebKit gives "source:line:column: message". (The page's own error
    // event only sees "Script error." for such scripts and leaves them to this report.)
    if (error == nullptr)
    {
        return;
    }
    std::string text = error;
    std::string source;
    int line = 0;
    const size_t end = text.find(": ");
    if (end != std::string::npos)
    {
        const std::string where = text.substr(0, end);
        const size_t column = where.rfind(':');
        const size_t row = column == std::string::npos ? std::string::npos : where.rfind(':', column - 1);
        if (row != std::string::npos)
        {
            source = Shown(where.substr(0, row));
            line = std::atoi(where.substr(row + 1, column - row - 1).c_str());
            text = text.substr(end + 2);
        }
    }
    ConsoleMessage("Uncaught " + text, source, line);
}

void View::ConsoleMessage(const std::string& message, const std::string& source, int line)
{
    Queue([this, message, source, line] {
        if (m_listener)
        {
            m_listener->onJScriptConsoleMessage(this, message.c_str(), line,
                                                source.empty() ? m_url.c_str() : source.c_str());
        }
    });
}

void View::executeJavascript(const char16_t* script, const char16_t*)
{
    std::string text = Utf8(script);
    Op([this, text] { RunScript(text); });
}

void View::callJavascriptFunction(const char16_t* object, const char16_t* function, const WebEngine::JSValue* args,
                                  int argCount, const char16_t*)
{
    std::vector<std::string> literals;
    for (int i = 0; args != nullptr && i < argCount; ++i)
    {
        literals.push_back(ScriptLiteral(args[i]));
    }
    std::string script = CallScript(Utf8(object), Utf8(function), literals);
    Op([this, script] { RunScript(script); });
}

ObjectDefinition& View::Object(const std::string& name)
{
    for (ObjectDefinition& object : m_objects)
    {
        if (object.name == name)
        {
            return object;
        }
    }
    m_objects.push_back({name, {}, {}});
    return m_objects.back();
}

void View::createObject(const char16_t* objectName)
{
    std::string name = Utf8(objectName);
    Op([this, name] {
        Object(name);
        m_objectsChanged = true;
        RunScript(DefineObjectScript(name));
    });
}

void View::setObjectProperty(const char16_t* objectName, const char16_t* propertyName, const WebEngine::JSValue& value)
{
    std::string name = Utf8(objectName);
    std::string property = Utf8(propertyName);
    std::string literal = ScriptLiteral(value);
    Op([this, name, property, literal] {
        ObjectDefinition& object = Object(name);
        bool found = false;
        for (auto& entry : object.properties)
        {
            if (entry.first == property)
            {
                entry.second = literal;
                found = true;
            }
        }
        if (!found)
        {
            object.properties.emplace_back(property, literal);
        }
        m_objectsChanged = true;
        RunScript(SetPropertyScript(name, property, literal));
    });
}

void View::setObjectCallback(const char16_t* objectName, const char16_t* callbackName)
{
    std::string name = Utf8(objectName);
    std::string callback = Utf8(callbackName);
    Op([this, name, callback] {
        ObjectDefinition& object = Object(name);
        if (std::find(object.callbacks.begin(), object.callbacks.end(), callback) == object.callbacks.end())
        {
            object.callbacks.push_back(callback);
        }
        m_objectsChanged = true;
        RunScript(BindCallbackScript(name, callback));
    });
}

void View::FlushObjects()
{
    if (!m_objectsChanged || m_content == nullptr)
    {
        return;
    }
    m_objectsChanged = false;
    std::string script = DocumentStartScript(m_objects, m_objectsVersion + 1);
    if (script == m_installedScript)
    {
        return;
    }
    ++m_objectsVersion;
    m_installedScript = script;
    webkit_user_content_manager_remove_all_scripts(m_content);
    WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content, user);
    webkit_user_script_unref(user);
}

void View::OnScriptMessage(void* resultPointer)
{
    JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(resultPointer));
    if (value == nullptr || !jsc_value_is_array(value))
    {
        return;
    }
    auto item = [](JSCValue* array, unsigned index) -> std::string
    {
        JSCValue* v = jsc_value_object_get_property_at_index(array, index);
        std::string out;
        if (v != nullptr && !jsc_value_is_undefined(v))
        {
            gchar* text = jsc_value_to_string(v);
            out = text ? text : "";
            g_free(text);
        }
        if (v != nullptr)
        {
            g_object_unref(v);
        }
        return out;
    };
    const std::string kind = item(value, 0);
    if (kind == "c")
    {
        std::string object = item(value, 1);
        std::string method = item(value, 2);
        JSCValue* list = jsc_value_object_get_property_at_index(value, 3);
        std::vector<std::pair<std::string, std::string>> args; // type, text
        if (list != nullptr && jsc_value_is_array(list))
        {
            JSCValue* length = jsc_value_object_get_property(list, "length");
            const int count = length ? jsc_value_to_int32(length) : 0;
            if (length)
            {
                g_object_unref(length);
            }
            for (int i = 0; i < count; ++i)
            {
                JSCValue* pair = jsc_value_object_get_property_at_index(list, static_cast<unsigned>(i));
                if (pair != nullptr)
                {
                    args.emplace_back(item(pair, 0), item(pair, 1));
                    g_object_unref(pair);
                }
            }
        }
        if (list != nullptr)
        {
            g_object_unref(list);
        }
        Queue([this, object, method, args] {
            if (!m_listener)
            {
                return;
            }
            std::vector<WebEngine::JSValue> values;
            for (const auto& [type, text] : args)
            {
                values.push_back(ValueOf(type, text));
            }
            m_listener->onCallback(this, object.c_str(), method.c_str(), values.empty() ? nullptr : values.data(),
                                   static_cast<int>(values.size()));
        });
    }
    else if (kind == "m")
    {
        ConsoleMessage(item(value, 1), Shown(item(value, 2)), std::atoi(item(value, 3).c_str()));
    }
    else if (kind == "d")
    {
        Queue([this] {
            if (m_listener)
            {
                m_listener->onDOMReady(this);
            }
        });
    }
    else if (kind == "t")
    {
        std::string text = item(value, 1);
        Queue([this, text] {
            if (m_listener)
            {
                m_listener->onTextNotice(this, text.c_str());
            }
        });
    }
}

void View::OnTargetChanged(const char* uri)
{
    std::string url = Original(Str(uri));
    Queue([this, url] {
        if (m_listener)
        {
            m_listener->onChangeTargetURL(this, url.c_str());
        }
    });
}

bool View::OnScriptDialog(void* dialogPointer)
{
    WebKitScriptDialog* dialog = webkit_script_dialog_ref(static_cast<WebKitScriptDialog*>(dialogPointer));
    Queue([this, dialog] {
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        {
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); // leaving a page is never held up
        }
        else
        {
            int flags = WebEngine::DialogHasOkButton;
            std::string defaultText;
            if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            {
                flags |= WebEngine::DialogHasCancelButton;
            }
            else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
            {
                flags |= WebEngine::DialogHasCancelButton | WebEngine::DialogHasPromptField;
                defaultText = Str(webkit_script_dialog_prompt_get_default_text(dialog));
            }
            const std::string message = Str(webkit_script_dialog_get_message(dialog));
            // A page that opens dialog after dialog would hold the program in them: past a few within a
            // short time, the document's further dialogs are cancelled without being shown.
            const long long now = m_core.Now();
            if (m_dialogBurstCount == 0 || now - m_dialogBurstStart > kDialogBurstMs)
            {
                m_dialogBurstStart = now;
                m_dialogBurstCount = 0;
            }
            if (++m_dialogBurstCount > kDialogBurstLimit)
            {
                if (!m_dialogsSuppressed && m_listener)
                {
                    m_listener->onJScriptConsoleMessage(this, "Further dialogs of this page are not shown", 0,
                                                        m_url.c_str());
                }
                m_dialogsSuppressed = true;
                webkit_script_dialog_close(dialog);
                webkit_script_dialog_unref(dialog);
                return;
            }
            m_openDialog = ++m_dialogCounter;
            m_dialogAnswered = false;
            m_dialogCancelled = true;
            m_dialogText.clear();
            if (m_listener)
            {
                m_listener->onShowJavascriptDialog(this, m_openDialog, flags, message.c_str(), "",
                                                   defaultText.c_str());
            }
            m_openDialog = 0;
            const bool confirmed = m_dialogAnswered && !m_dialogCancelled;
            if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            {
                webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
            }
            else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && confirmed)
            {
                webkit_script_dialog_prompt_set_text(dialog, m_dialogText.c_str());
            }
        }
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    });
    return TRUE;
}

void View::didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText)
{
    if (requestId == 0 || requestId != m_openDialog)
    {
        return;
    }
    m_dialogAnswered = true;
    m_dialogCancelled = wasCancelled;
    m_dialogText = Utf8(promptText);
}

// --------------------------------------------------------------------------------------------- input

void View::Pointer(int type, uint32_t button, uint32_t pressed)
{
    if (!Alive())
    {
        return;
    }
    wpe_input_pointer_event event{};
    event.type = static_cast<wpe_input_pointer_event_type>(type);
    event.time = static_cast<uint32_t>(MonotonicMs());
    event.x = m_mouseX;
    event.y = m_mouseY;
    event.button = button;
    event.state = pressed;
    event.modifiers = m_buttons | m_keys.Modifiers();
    m_core.Touch();
    wpe_view_backend_dispatch_pointer_event(m_backend, &event);
}

void View::injectMouseMove(int x, int y)
{
    m_mouseX = x;
    m_mouseY = y;
    Pointer(wpe_input_pointer_event_type_motion, 0, 0);
}

namespace
{
// WPE numbers the buttons 1 left, 2 right, 3 middle.
uint32_t WpeButton(WebEngine::MouseButton button)
{
    return button == WebEngine::LeftMouseButton ? 1 : button == WebEngine::RightMouseButton ? 2 : 3;
}
uint32_t ButtonBit(WebEngine::MouseButton button)
{
    return button == WebEngine::LeftMouseButton    ? wpe_input_pointer_modifier_button1
           : button == WebEngine::RightMouseButton ? wpe_input_pointer_modifier_button2
                                                   : wpe_input_pointer_modifier_button3;
}
} // namespace

void View::injectMouseDown(WebEngine::MouseButton button)
{
    m_buttons |= ButtonBit(button);
    Pointer(wpe_input_pointer_event_type_button, WpeButton(button), 1);
}

void View::injectMouseUp(WebEngine::MouseButton button)
{
    m_buttons &= ~ButtonBit(button);
    Pointer(wpe_input_pointer_event_type_button, WpeButton(button), 0);
}

void View::injectMouseWheel(int scrollAmountVert, int scrollAmountHorz)
{
    if (!Alive())
    {
        return;
    }
    // A positive amount scrolls up (towards the top of the page), as a wheel turned away from the user; so
    // does a positive value of WPE's axis event.
    for (const auto& [axis, amount] : {std::pair<uint32_t, int>{0, scrollAmountVert}, {1, scrollAmountHorz}})
    {
        if (amount == 0)
        {
            continue;
        }
        wpe_input_axis_event event{};
        event.type = wpe_input_axis_event_type_motion;
        event.time = static_cast<uint32_t>(MonotonicMs());
        event.x = m_mouseX;
        event.y = m_mouseY;
        event.axis = axis;
        event.value = amount;
        event.modifiers = m_keys.Modifiers();
        m_core.Touch();
        wpe_view_backend_dispatch_axis_event(m_backend, &event);
    }
}

void View::injectKeyboardEvent(const WebEngine::WebKeyboardEvent& keyboardEvent)
{
    for (const KeyEvent& key : m_keys.Translate(keyboardEvent.message, keyboardEvent.wParam))
    {
        if (!Alive())
        {
            return;
        }
        wpe_input_keyboard_event event{};
        event.time = static_cast<uint32_t>(MonotonicMs());
        event.key_code = key.keySym;
        event.pressed = key.pressed;
        event.modifiers = key.modifiers;
        m_core.Touch();
        wpe_view_backend_dispatch_keyboard_event(m_backend, &event);
    }
}

void View::unfocus()
{
    if (!m_destroyed)
    {
        m_core.Touch();
        wpe_view_backend_remove_activity_state(m_backend, wpe_view_activity_state_focused);
    }
}

void View::focus()
{
    if (!m_destroyed)
    {
        m_core.Touch();
        wpe_view_backend_add_activity_state(m_backend, wpe_view_activity_state_focused);
    }
}

// ---------------------------------------------------------------------------------------------- Core

Core::Core(const WebEngine::WebCoreConfig& config) : m_clock(config.getClock()), m_clockContext(config.getClockContext())
{
    Touch(); // also makes this thread the owner of GLib's default context
    static bool initialised = false;
    if (!initialised)
    {
        if (!wpe_loader_init("libWPEBackend-fdo-1.0.so.1") || !wpe_fdo_initialize_shm())
        {
            return;
        }
        initialised = true;
    }
    const std::string userData = Str(config.getUserDataPath());
    const bool persistent = config.getSaveCacheAndCookies() && !userData.empty();
    if (persistent)
    {
        const std::string base = userData + "/WebKit/data";
        const std::string cache = userData + "/WebKit/cache";
        m_data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                          base.c_str(), "base-cache-directory", cache.c_str(),
                                                          nullptr));
    }
    else
    {
        m_data = webkit_website_data_manager_new_ephemeral();
    }
    m_context = webkit_web_context_new_with_website_data_manager(m_data);
    // The document-browser model keeps a disk cache but no spare web processes of closed views.
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(m_context);
    if (persistent)
    {
        const std::string file = userData + "/WebKit/cookies.sqlite";
        g_mkdir_with_parents((userData + "/WebKit").c_str(), 0700);
        webkit_cookie_manager_set_persistent_storage(cookies, file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

    // The proxy of the environment, as every program of the launcher uses it.
    const char* proxy = std::getenv("http_proxy");
    if (proxy == nullptr || *proxy == '\0')
    {
        proxy = std::getenv("HTTP_PROXY");
    }
    if (proxy != nullptr && *proxy != '\0')
    {
        std::string uri = std::strstr(proxy, "://") ? proxy : std::string("http://") + proxy;
        const char* noProxy = std::getenv("no_proxy");
        gchar** ignore = g_strsplit(noProxy ? noProxy : "localhost,127.0.0.1,::1", ",", -1);
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), ignore);
        webkit_website_data_manager_set_network_proxy_settings(m_data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
        g_strfreev(ignore);
    }
    else
    {
        webkit_website_data_manager_set_network_proxy_settings(m_data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    }

    const std::string language = Str(config.getAcceptLanguageOverride());
    if (!language.empty())
    {
        const char* languages[] = {language.c_str(), nullptr};
        webkit_web_context_set_preferred_languages(m_context, languages);
    }

    webkit_web_context_register_uri_scheme(m_context, "local", OnLocalScheme, this, nullptr);
    webkit_web_context_register_uri_scheme(m_context, "kestrix-http", OnAnswerScheme, this, nullptr);
    webkit_web_context_register_uri_scheme(m_context, "kestrix-https", OnAnswerScheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    for (const char* scheme : {"local", "kestrix-http", "kestrix-https"})
    {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    // The socket over which the web process asks which requests the program answers: in a folder only
    // this user can enter.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrix-webkit-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
    {
        m_socketFolder = pattern;
        const std::string path = m_socketFolder + "/requests";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() < sizeof address.sun_path)
        {
            std::strcpy(address.sun_path, path.c_str());
            m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (m_listenFd >= 0 && bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(m_listenFd, 16) == 0)
            {
                m_listenWatch = g_unix_fd_add(m_listenFd, G_IO_IN, OnListenReady, this);
                webkit_web_context_set_web_extensions_directory(m_context,
                                                                (LibraryFolder() + "/WebEngine.extensions").c_str());
                webkit_web_context_set_web_extensions_initialization_user_data(
                    m_context, g_variant_new("(ss)", path.c_str(), language.c_str()));
            }
        }
    }

    m_settings = webkit_settings_new();
    const std::string agent = ValidUtf8(Str(config.getUserAgentOverride()));
    if (!agent.empty())
    {
        webkit_settings_set_user_agent(m_settings, agent.c_str());
    }
    webkit_settings_set_enable_html5_database(m_settings, config.getEnableDatabases());
    webkit_settings_set_enable_html5_local_storage(m_settings, config.getEnableDatabases());
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings, TRUE);
    webkit_settings_set_enable_developer_extras(m_settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(m_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(m_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(m_settings, FALSE);
    webkit_settings_set_enable_page_cache(m_settings, FALSE);

    std::string css;
    if (*config.getCustomCSSPath() != '\0' && WebEngineImpl::ReadFile(config.getCustomCSSPath(), css))
    {
        m_customCss = ValidUtf8(css);
    }
}

Core::~Core()
{
    for (View* view : m_views)
    {
        delete view;
    }
    m_views.clear();
    for (Client& client : m_clients)
    {
        g_source_remove(client.watch);
        close(client.fd);
    }
    if (m_listenWatch != 0)
    {
        g_source_remove(m_listenWatch);
    }
    if (m_listenFd >= 0)
    {
        close(m_listenFd);
    }
    if (!m_socketFolder.empty())
    {
        unlink((m_socketFolder + "/requests").c_str());
        rmdir(m_socketFolder.c_str());
    }
    // An answer WebKit still owes (a call that stopped waiting for it) must arrive while the context
    // lives: WebKit finishing it afterwards reads freed memory. When it never comes, the context and its
    // data manager are left alive rather than freed under it.
    const bool answered = RunNested([this] { return *m_owedAnswers == 0; }, kOwedAnswersWaitMs);
    if (m_settings)
    {
        g_object_unref(m_settings);
    }
    if (m_context && answered)
    {
        g_object_unref(m_context);
    }
    if (m_data && answered)
    {
        g_object_unref(m_data);
    }
    // Let WebKit finish what the destruction started (closing its processes' connections).
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i)
    {
    }
    Touch();
}

long long Core::Now() const
{
    return m_clock ? m_clock(m_clockContext) : MonotonicMs();
}

void Core::setCustomResponsePage(int statusCode, const char* filePath)
{
    if (filePath == nullptr || *filePath == '\0')
    {
        m_customPages.erase(statusCode);
        return;
    }
    m_customPages[statusCode] = filePath;
}

bool Core::CustomPage(int status, std::string& html) const
{
    auto it = m_customPages.find(status);
    return it != m_customPages.end() && WebEngineImpl::ReadFile(it->second, html);
}

WebEngine::WebView* Core::createWebView(int width, int height, bool)
{
    if (width < 1 || height < 1)
    {
        return nullptr;
    }
    Touch();
    View* view = new View(*this, width, height);
    m_views.push_back(view);
    return view;
}

void Core::Release(View* view)
{
    if (m_inUpdate)
    {
        return; // deleted at the end of the update
    }
    m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
    Touch();
    delete view;
}

View* Core::ViewOfNative(WebKitWebView* native) const
{
    for (View* view : m_views)
    {
        if (!view->Destroyed() && view->Native() == native)
        {
            return view;
        }
    }
    return nullptr;
}

void Core::StoreAnswer(const std::string& url, StoredAnswer answer)
{
    m_answers.emplace(url, std::move(answer));
}

bool Core::TakeAnswer(const std::string& url, StoredAnswer& answer)
{
    auto it = m_answers.find(url);
    if (it == m_answers.end())
    {
        return false;
    }
    answer = std::move(it->second);
    m_answers.erase(it);
    return true;
}

void Core::update()
{
    if (m_inUpdate)
    {
        return;
    }
    m_inUpdate = true;
    m_pageWaits = false; // what the pages wait for is delivered now
    GlibPump& pump = GlibPump::Get();
    for (size_t i = 0; i < m_views.size(); ++i)
    {
        m_views[i]->Pump();
    }
    pump.RunIfReady(kPumpBudgetMs);
    const long long now = Now();
    for (size_t i = 0; i < m_views.size(); ++i)
    {
        m_views[i]->Pump();
        m_views[i]->Tick(now);
    }
    m_inUpdate = false;
    for (size_t i = 0; i < m_views.size();)
    {
        if (m_views[i]->Destroyed())
        {
            Touch();
            delete m_views[i];
            m_views.erase(m_views.begin() + static_cast<long>(i));
        }
        else
        {
            ++i;
        }
    }
}

void Core::wait(int minMs, int maxMs)
{
    // WebKit's processes talk to this one while the program waits; everything that runs meanwhile only
    // queues events for the next update.
    GlibPump& pump = GlibPump::Get();
    const long long start = MonotonicMs();
    for (;;)
    {
        const long long left = (m_pageWaits ? std::min(minMs, maxMs) : maxMs) - (MonotonicMs() - start);
        if (left <= 0 || !pump.WaitAndRun(left))
        {
            return;
        }
    }
}

void Core::Touch()
{
    GlibPump::Get().Touch();
}

void Core::PageWaits()
{
    m_pageWaits = true;
}

bool Core::RunNested(const std::function<bool()>& done, long long timeoutMs)
{
    GlibPump::Get().Touch();
    const long long deadline = MonotonicMs() + timeoutMs;
    while (!done() && MonotonicMs() < deadline)
    {
        if (!g_main_context_iteration(nullptr, FALSE))
        {
            usleep(500);
        }
    }
    return done();
}

namespace
{
// The state of an asynchronous call that a nested run waits for; shared with the callback, which may come
// after the wait gave up.
struct Wait
{
    explicit Wait(const std::shared_ptr<int>& owedAnswers) : owed(owedAnswers) { ++*owed; }
    // Called by the callback: the answer arrived.
    void Done()
    {
        done = true;
        --*owed;
    }
    ~Wait() { g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free)); }

    std::shared_ptr<int> owed; // the core's count of answers not yet arrived
    bool done = false;
    GList* cookies = nullptr;
};
using SharedWait = std::shared_ptr<Wait>;
} // namespace

const char* Core::getCookies(const char* url, bool excludeHttpOnly)
{
    m_cookieAnswer.clear();
    if (m_context == nullptr || url == nullptr || *url == '\0')
    {
        return m_cookieAnswer.c_str();
    }
    SharedWait wait = std::make_shared<Wait>(m_owedAnswers);
    webkit_cookie_manager_get_cookies(
        webkit_web_context_get_cookie_manager(m_context), url, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data)
        {
            SharedWait* w = static_cast<SharedWait*>(data);
            (*w)->cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(object), result, nullptr);
            (*w)->Done();
            delete w;
        },
        new SharedWait(wait));
    // Everything the context runs meanwhile only queues events; they are delivered in the next update.
    RunNested([&wait] { return wait->done; }, kNestedWaitMs);
    for (GList* item = wait->cookies; item != nullptr; item = item->next)
    {
        SoupCookie* cookie = static_cast<SoupCookie*>(item->data);
        if (excludeHttpOnly && soup_cookie_get_http_only(cookie))
        {
            continue;
        }
        if (!m_cookieAnswer.empty())
        {
            m_cookieAnswer += "; ";
        }
        m_cookieAnswer += Str(soup_cookie_get_name(cookie)) + "=" + Str(soup_cookie_get_value(cookie));
    }
    return m_cookieAnswer.c_str();
}

void Core::clearCookies()
{
    SharedWait wait = std::make_shared<Wait>(m_owedAnswers);
    webkit_website_data_manager_clear(
        m_data, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data)
        {
            SharedWait* w = static_cast<SharedWait*>(data);
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(object), result, nullptr);
            (*w)->Done();
            delete w;
        },
        new SharedWait(wait));
    RunNested([&wait] { return wait->done; }, kNestedWaitMs);
}

void Core::clearCache()
{
    Touch();
    // Not waited for, but counted, so that a closing core takes the answer before its context goes.
    webkit_website_data_manager_clear(
        m_data, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE),
        0, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data)
        {
            SharedWait* w = static_cast<SharedWait*>(data);
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(object), result, nullptr);
            (*w)->Done();
            delete w;
        },
        new SharedWait(std::make_shared<Wait>(m_owedAnswers)));
}

void Core::Accept()
{
    for (;;)
    {
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            return;
        }
        // Only processes of this user may ask.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid())
        {
            close(fd);
            continue;
        }
        unsigned watch = g_unix_fd_add(fd, G_IO_IN, OnClientReady, this);
        m_clients.push_back({fd, watch, {}});
    }
}

void Core::Read(int fd)
{
    auto client = std::find_if(m_clients.begin(), m_clients.end(), [fd](const Client& c) { return c.fd == fd; });
    if (client == m_clients.end())
    {
        return;
    }
    char buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
    {
        g_source_remove(client->watch);
        close(fd);
        m_clients.erase(client);
        return;
    }
    if (n < 0)
    {
        return;
    }
    client->pending.append(buffer, static_cast<size_t>(n));
    size_t eol;
    while ((eol = client->pending.find('\n')) != std::string::npos)
    {
        std::string line = client->pending.substr(0, eol);
        client->pending.erase(0, eol + 1);
        // page id, request id, method, url, headers
        std::vector<std::string> fields;
        size_t start = 0;
        for (int i = 0; i < 4; ++i)
        {
            size_t sep = line.find('\x1f', start);
            if (sep == std::string::npos)
            {
                break;
            }
            fields.push_back(line.substr(start, sep - start));
            start = sep + 1;
        }
        fields.push_back(line.substr(start));
        if (fields.size() != 5)
        {
            continue;
        }
        const uint64_t pageId = std::strtoull(fields[0].c_str(), nullptr, 10);
        const std::string id = fields[1];
        auto reply = [fd, id](bool answered)
        {
            std::string text = id + (answered ? " A\n" : " N\n");
            send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        };
        View* target = nullptr;
        for (View* view : m_views)
        {
            if (!view->Destroyed() && view->PageId() == pageId)
            {
                target = view;
            }
        }
        if (target == nullptr)
        {
            reply(false);
            continue;
        }
        target->AskInterceptor(fields[2], ValidUtf8(fields[3]), ValidUtf8(fields[4]), reply);
    }
}

} // namespace WebKitEngine

extern "C" __attribute__((visibility("default"))) WebEngine::WebCore*
WebEngine_CreateWebCore(const WebEngine::WebCoreConfig* config, int interfaceVersion)
{
    if (config == nullptr || interfaceVersion != WebEngine::kInterfaceVersion)
    {
        return nullptr;
    }
    auto* core = new WebKitEngine::Core(*config);
    if (!core->Ready())
    {
        delete core;
        return nullptr;
    }
    return core;
}
