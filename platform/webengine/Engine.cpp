/*
 * Runs web views on top of curl, a page scanner, a painter and a script host, all driven from the
 * program's calls to update(). Core owns the views, the transfers, the cookies and the response
 * cache; a View owns its document, its script host and at most one transfer at a time. Calls such
 * as loadURL or executeJavascript only record work, which Pump carries out in the next update. A
 * navigation goes from Request to CommitDocument, then Advance takes scripts and style sheets
 * followed by images, one by one, until FinishLoad. Listener callbacks may destroy the view or
 * navigate it, so the code checks Alive() after them, and Core delays deletion to the end of the
 * update.
 */
#include "platform/webengine/Engine.h"

#include "platform/webengine/LocalFiles.h"
#include "platform/webengine/Url.h"
#include "platform/webengine/Utf8Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace WebEngineImpl
{

namespace
{

const char* const kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Used when the configured size is zero or negative.
constexpr size_t kDefaultCacheBytes = 32u * 1024 * 1024;
// After ten followed redirects the next redirect response is handed to the view as an ordinary
// answer.
constexpr int kMaxRedirects = 10;
constexpr uint32_t kDefaultBackground = 0xFFFFFFFFu;
constexpr uint32_t kDefaultText = 0xFF000000u;

// A declared type decides; the body is looked at only when the type is missing or
// application/octet-stream. With an empty type "  <p>" counts as HTML, while the same body sent as
// text/plain does not.
bool IsHtml(const std::string& mime, const std::string& body)
{
    if (mime == "text/html" || mime == "application/xhtml+xml")
    {
        return true;
    }
    if (!mime.empty() && mime != "application/octet-stream")
    {
        return false;
    }
    size_t first = body.find_first_not_of(" \t\r\n");
    return first != std::string::npos && body[first] == '<';
}

class RequestImpl : public WebEngine::ResourceRequest
{
public:
    explicit RequestImpl(const std::string& url) : m_url(url) {}
    ~RequestImpl() override = default;
    const char* getURL() const override { return m_url.c_str(); }
    const char* getMethod() const override { return "GET"; }
    const char* getExtraHeaders() const override { return ""; }

private:
    // A reference, not a copy: the object must not outlive the string it was built from. Request
    // builds it on the stack just for the onRequest call.
    const std::string& m_url;
};

} // namespace

// ---------------------------------------------------------------- HTTP transfers

struct Fetch
{
    // Not owned. The view cancels its transfer when it is destroyed or deleted, so this pointer
    // stays valid as long as the Fetch exists.
    View* view = nullptr;
    CURL* easy = nullptr;
    // curl keeps using this list during the transfer without copying it, so it is freed in Drop
    // and not before.
    curl_slist* headers = nullptr;
    // The address of the current hop; FinishTransfer replaces it when it follows a redirect.
    std::string url;
    int redirects = 0;
    // Set once in StartFetch, so the reported time covers all redirects.
    long long requestTime = 0;
    long status = 0;
    std::string body;
    std::string contentType;
    std::string cacheControl;
    std::string location;
    std::vector<std::string> setCookies;
};

namespace
{

// The real monotonic clock: waits run on it even where a test replaces the engine's clock.
long long SteadyMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// False when a signal cut the sleep short.
bool SleepMs(long long ms)
{
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&rest, nullptr) == 0;
}

// curl calls this once for each piece of the body as it arrives, so the pieces are appended.
// Returning a different number than was received would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<Fetch*>(user)->body.append(data, size * count);
    return size * count;
}

// Receives one header line per call and keeps the few that FinishTransfer needs. Like OnBody, it
// must return the full size on every path, or curl gives up the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    Fetch* fetch = static_cast<Fetch*>(user);
    // The data curl passes is not null-terminated, so the string is built with its length.
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    {
        line.pop_back();
    }
    if (line.compare(0, 5, "HTTP/") == 0)
    {
        // A new response (after an interim one): forget the headers of the previous.
        fetch->contentType.clear();
        fetch->cacheControl.clear();
        fetch->location.clear();
        fetch->setCookies.clear();
        return size * count;
    }
    size_t colon = line.find(':');
    // The blank line that ends the headers has no colon and leaves here.
    if (colon == std::string::npos)
    {
        return size * count;
    }
    // Header names are case-insensitive, so they are compared in lower case.
    std::string name = Lower(line.substr(0, colon));
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    if (name == "content-type")
    {
        fetch->contentType = value;
    }
    else if (name == "cache-control")
    {
        // Lowered as a whole because FinishTransfer searches it for lower-case directives.
        fetch->cacheControl = Lower(value);
    }
    else if (name == "location")
    {
        fetch->location = value;
    }
    else if (name == "set-cookie")
    {
        // A response may carry several of these, so they are collected, while for the other
        // headers the last one wins.
        fetch->setCookies.push_back(value);
    }
    return size * count;
}

} // namespace

Core::Core(const WebEngine::WebCoreConfig& config)
    : m_clock(config.getClock()), m_clockContext(config.getClockContext()),
      m_javascript(config.getEnableJavascript()), m_saveCookies(config.getSaveCacheAndCookies()),
      m_userAgent(config.getUserAgentOverride()), m_language(config.getAcceptLanguageOverride()),
      m_maxCache(config.getMaxCacheSize() > 0 ? static_cast<size_t>(config.getMaxCacheSize())
                                              : kDefaultCacheBytes)
{
    // curl's global setup comes before any other use of curl, including the multi handle made
    // next.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_multi = curl_multi_init();
    m_painter.Open(kFontPath);
    if (config.getCustomCSSPath()[0] != '\0')
    {
        ReadFile(config.getCustomCSSPath(), m_customCss);
    }
    // m_cookieFile is set only here, and the destructor saves cookies only when it is set, so one
    // condition governs both loading and saving.
    if (m_saveCookies && config.getUserDataPath()[0] != '\0')
    {
        m_cookieFile = std::string(config.getUserDataPath()) + "/Cookies";
        m_cookies.Load(m_cookieFile, WallSeconds());
    }
}

// Takes things down in order of dependence: views first, since their destructors still call
// CancelFetch on this object, then the transfers left over, then the multi handle once no easy
// handle is attached to it.
Core::~Core()
{
    for (View* view : std::vector<View*>(m_views))
    {
        delete view;
    }
    // Iterates over a copy because CancelFetch erases from m_fetches.
    for (Fetch* fetch : std::vector<Fetch*>(m_fetches))
    {
        CancelFetch(fetch);
    }
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
    if (!m_cookieFile.empty())
    {
        m_cookies.Save(m_cookieFile, WallSeconds());
    }
}

// Milliseconds from the program's own clock if it gave one. Cache expiry, script timers and the
// reported request times use it; wait() does not.
long long Core::Now() const
{
    return m_clock ? m_clock(m_clockContext) : SteadyMs();
}

// Cookie expiry is compared with calendar time since it has to mean the same after a restart,
// which a monotonic clock cannot offer.
long long Core::WallSeconds() const
{
    return static_cast<long long>(std::time(nullptr));
}

// A null or empty path removes the page for that status. CommitDocument asks for these pages for
// statuses of 400 and above.
void Core::setCustomResponsePage(int statusCode, const char* filePath)
{
    if (filePath == nullptr || *filePath == '\0')
    {
        m_customPages.erase(statusCode);
        return;
    }
    m_customPages[statusCode] = filePath;
}

bool Core::CustomPage(int status, std::string& path) const
{
    auto it = m_customPages.find(status);
    if (it == m_customPages.end())
    {
        return false;
    }
    path = it->second;
    return true;
}

// The view belongs to the core, which deletes it in Release or in its own destructor. A view
// created during an update is first pumped in the next one.
WebEngine::WebView* Core::createWebView(int width, int height, bool viewSource)
{
    if (width < 1 || height < 1)
    {
        return nullptr;
    }
    View* view = new View(*this, width, height, viewSource);
    m_views.push_back(view);
    return view;
}

// Deletes the view at once outside an update. During one, the view may have its own methods on the
// call stack and update() is walking m_views by index, so nothing is erased or deleted then.
void Core::Release(View* view)
{
    if (m_inUpdate)
    {
        return; // deleted when the update ends
    }
    m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
    delete view;
}

// Drives the transfers and queues those that have ended, without calling any view. That makes it
// usable from wait() too, where callbacks into the program would come at an unexpected time.
void Core::TakeFinishedTransfers()
{
    CURLM* multi = static_cast<CURLM*>(m_multi);
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    {
        if (message->msg != CURLMSG_DONE)
        {
            continue;
        }
        Fetch* fetch = nullptr;
        // Launch stored the Fetch in the handle, which is how a curl message finds its way back to
        // it.
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&fetch));
        if (fetch)
        {
            // The result code is copied out now, because the message is no longer valid once its
            // handle is removed.
            m_finished.push_back({fetch, static_cast<int>(message->data.result)});
        }
    }
}

// One step of the engine: collect ended transfers, deliver them to their views, pump the views,
// then delete the views destroyed on the way. Delivery comes first so that a page that has just
// arrived can go on loading in the same update.
void Core::update()
{
    // A listener callback may call update() again; a nested run would disturb the loops below.
    if (m_inUpdate)
    {
        return;
    }
    m_inUpdate = true;
    // Without a transfer in flight there is nothing for curl to do.
    if (!m_fetches.empty())
    {
        TakeFinishedTransfers();
    }
    // Finishing one transfer can cancel others (a view that navigates away); CancelFetch takes those out
    // of m_finished, so each is taken from there in turn.
    while (!m_finished.empty())
    {
        // Copied and removed before it is handled, since FinishTransfer may change m_finished
        // through CancelFetch.
        const Finished done = m_finished.front();
        m_finished.erase(m_finished.begin());
        FinishTransfer(done.fetch, done.curlCode);
    }
    // The views that existed when the update began (destroyed ones stay in the list until the end).
    const size_t count = m_views.size();
    for (size_t i = 0; i < count; ++i)
    {
        if (!m_views[i]->Destroyed())
        {
            m_views[i]->Pump();
        }
    }
    // Must be reset before the cleanup below, or Release would return without deleting anything.
    m_inUpdate = false;
    if (std::any_of(m_views.begin(), m_views.end(), [](const View* view) { return view->Destroyed(); }))
    {
        // A copy again, because Release erases from m_views.
        for (View* view : std::vector<View*>(m_views))
        {
            if (view->Destroyed())
            {
                Release(view);
            }
        }
    }
}

void Core::wait(int minMs, int maxMs)
{
    // The transfers go on while the program waits; their ends are kept for the next update, which is
    // asked for early (after minMs) because the page waits for them.
    CURLM* multi = static_cast<CURLM*>(m_multi);
    const long long start = SteadyMs();
    for (;;)
    {
        const long long elapsed = SteadyMs() - start;
        // The limit drops from maxMs to minMs once a transfer has ended. With 5 and 100, a
        // transfer that ends after 20 ms gives 5 - 20, so the wait returns at once; one already
        // queued at the start makes it wait 5 ms.
        const long long left = (m_finished.empty() ? maxMs : std::min(minMs, maxMs)) - elapsed;
        if (left <= 0)
        {
            return;
        }
        if (m_fetches.empty())
        {
            // A signal ends the wait, so that the program sees a stop request at once.
            if (!SleepMs(left))
            {
                return;
            }
            continue;
        }
        int ready = 0;
        // Returns early when a socket has something to do; the loop then works out the remaining
        // time afresh.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, INT_MAX)), &ready);
        TakeFinishedTransfers();
    }
}

// The returned text lives in a member and is valid until the next call of this method. A null
// address is treated as an empty one.
const char* Core::getCookies(const char* url, bool excludeHttpOnly)
{
    m_cookieAnswer = m_cookies.CookiesFor(url ? url : "", WallSeconds(), excludeHttpOnly);
    return m_cookieAnswer.c_str();
}

void Core::clearCache()
{
    m_cache.clear();
    m_cacheBytes = 0;
}

// Looks up the exact address. An entry whose time is reached counts as expired and is removed
// here, with its size taken off the total.
bool Core::FromCache(const std::string& url, Answer& answer)
{
    auto it = m_cache.find(url);
    if (it == m_cache.end())
    {
        return false;
    }
    if (it->second.expires <= Now())
    {
        m_cacheBytes -= it->second.body.size();
        m_cache.erase(it);
        return false;
    }
    // Only answers with status 200 are stored, so the status need not be kept in the entry.
    answer.status = 200;
    answer.mime = it->second.mime;
    answer.body = it->second.body;
    answer.finalUrl = url;
    answer.cached = true;
    answer.expectedSize = static_cast<long long>(answer.body.size());
    return true;
}

// Keeps a response for maxAgeSeconds. m_cacheBytes must equal the sum of the stored body sizes, so
// each insertion and removal adjusts it.
void Core::Store(const std::string& url, const Answer& answer, long long maxAgeSeconds)
{
    // One body may take at most a quarter of the cache, 8 MiB of the default 32 MiB, so that a
    // single large file cannot push out everything else.
    if (answer.body.size() > m_maxCache / 4)
    {
        return;
    }
    auto old = m_cache.find(url);
    // The entry being replaced goes first, so that its size does not force other entries out.
    if (old != m_cache.end())
    {
        m_cacheBytes -= old->second.body.size();
        m_cache.erase(old);
    }
    while (m_cacheBytes + answer.body.size() > m_maxCache && !m_cache.empty())
    {
        // The oldest entry by time of storing is evicted; being read from the cache does not make
        // an entry younger.
        auto oldest =
            std::min_element(m_cache.begin(), m_cache.end(),
                             [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        m_cacheBytes -= oldest->second.body.size();
        m_cache.erase(oldest);
    }
    // Expiry is in the milliseconds of Now(): stored at 5000 with max-age 60, the entry expires at
    // 65000.
    m_cache[url] = {answer.body, answer.mime, Now() + maxAgeSeconds * 1000, ++m_cacheOrder};
    m_cacheBytes += answer.body.size();
}

bool Core::LocalFile(const std::string& url, std::string& path, int& status) const
{
    return ResolveLocalFile(m_baseDirectory, url, path, status);
}

// Starts a transfer for the view and returns it as a handle to compare and cancel with. The core
// owns it and frees it after calling FetchFinished, or in CancelFetch.
Fetch* Core::StartFetch(View* view, const std::string& url)
{
    Fetch* fetch = new Fetch;
    fetch->view = view;
    fetch->url = url;
    fetch->requestTime = Now();
    m_fetches.push_back(fetch);
    Launch(fetch);
    return fetch;
}

// Sets up a curl handle for the current address of the transfer and adds it to the multi handle.
// It serves the first request and each redirect; nothing is sent until curl is driven by update()
// or wait().
void Core::Launch(Fetch* fetch)
{
    const std::string& url = fetch->url;
    CURL* easy = curl_easy_init();
    fetch->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, fetch);
    // Keeps curl from using signals for its time-outs, which would affect the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // redirects are followed here, cookies per hop
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // Limits the whole transfer, connecting included, and starts anew with each redirect. Running
    // into it is reported as status 504.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, fetch);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, fetch);
    if (!m_userAgent.empty())
    {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, m_userAgent.c_str());
    }
    fetch->headers = curl_slist_append(fetch->headers, "Accept: */*");
    if (!m_language.empty())
    {
        fetch->headers = curl_slist_append(fetch->headers, ("Accept-Language: " + m_language).c_str());
    }
    // Chosen again for each hop, so a redirect to another host gets that host's cookies. HttpOnly
    // cookies are included, as this is a request and not script.
    std::string cookies = m_cookies.CookiesFor(url, WallSeconds(), false);
    if (!cookies.empty())
    {
        fetch->headers = curl_slist_append(fetch->headers, ("Cookie: " + cookies).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fetch->headers);
    curl_multi_add_handle(static_cast<CURLM*>(m_multi), easy);
}

// Releases the curl side but leaves the Fetch itself, so that a redirect can launch it again. The
// handle leaves the multi handle before its cleanup, and the header list is freed after the handle
// that refers to it.
void Core::Drop(Fetch* fetch)
{
    if (fetch->easy)
    {
        curl_multi_remove_handle(static_cast<CURLM*>(m_multi), fetch->easy);
        curl_easy_cleanup(fetch->easy);
        fetch->easy = nullptr;
    }
    curl_slist_free_all(fetch->headers);
    fetch->headers = nullptr;
}

// Ends a transfer without telling its view. A pointer that is not in m_fetches is ignored, not
// dereferenced.
void Core::CancelFetch(Fetch* fetch)
{
    auto it = std::find(m_fetches.begin(), m_fetches.end(), fetch);
    if (it == m_fetches.end())
    {
        return;
    }
    m_fetches.erase(it);
    // The transfer may have ended already and be waiting in m_finished; left there, update() would
    // use it after it is deleted.
    m_finished.erase(std::remove_if(m_finished.begin(), m_finished.end(),
                                    [fetch](const Finished& done) { return done.fetch == fetch; }),
                     m_finished.end());
    Drop(fetch);
    delete fetch;
}

// Turns an ended transfer into an Answer for its view, or starts the next hop of a redirect. Along
// the way it stores cookies and, where the headers allow, the response.
void Core::FinishTransfer(Fetch* fetch, int curlCode)
{
    long status = 0;
    // Stays -1 when the server did not announce a length.
    curl_off_t length = -1;
    curl_easy_getinfo(fetch->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(fetch->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (curlCode == CURLE_OK)
    {
        // Done before the redirect is followed, so that a cookie set by a redirecting response is
        // already sent with the next hop.
        for (const std::string& header : fetch->setCookies)
        {
            m_cookies.SetCookie(fetch->url, header, WallSeconds(), false);
        }
    }
    bool redirect = curlCode == CURLE_OK &&
                    (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    !fetch->location.empty();
    if (redirect && fetch->redirects < kMaxRedirects)
    {
        std::string next = ResolveUrl(fetch->url, fetch->location);
        std::string scheme = ParseUrl(next).scheme;
        // A redirect to another scheme is not followed; the redirect response itself then becomes
        // the answer.
        if (scheme == "http" || scheme == "https")
        {
            // Launch overwrites the handle and appends to the header list, so the old ones have to
            // be released first. The Fetch object stays the same, which keeps the view's m_fetch
            // valid across the redirect.
            Drop(fetch);
            fetch->url = next;
            ++fetch->redirects;
            fetch->status = 0;
            // The next response appends to this string; the text of the redirect page must not end
            // up in front of it.
            fetch->body.clear();
            fetch->contentType.clear();
            fetch->cacheControl.clear();
            fetch->location.clear();
            fetch->setCookies.clear();
            Launch(fetch);
            return;
        }
    }
    Answer answer;
    answer.requestTime = fetch->requestTime;
    answer.responseTime = Now();
    answer.finalUrl = fetch->url;
    if (curlCode != CURLE_OK)
    {
        // No HTTP answer at all: reported the way a gateway would report it.
        answer.status = curlCode == CURLE_OPERATION_TIMEDOUT ? 504 : 502;
        answer.mime = "text/html";
        answer.body = ErrorPage(answer.status, fetch->url);
    }
    else
    {
        answer.status = static_cast<int>(status);
        std::string type = fetch->contentType;
        size_t semi = type.find(';');
        // Keeps the part before the parameters: "Text/HTML ; charset=utf-8" becomes "text/html "
        // here and loses the blank below. Without a semicolon the whole value is taken.
        answer.mime = Lower(type.substr(0, semi));
        while (!answer.mime.empty() && answer.mime.back() == ' ')
        {
            answer.mime.pop_back();
        }
        answer.body = std::move(fetch->body);
        answer.expectedSize = static_cast<long long>(length);
        size_t maxAge = fetch->cacheControl.find("max-age=");
        if (answer.status == 200 && maxAge != std::string::npos &&
            fetch->cacheControl.find("no-store") == std::string::npos &&
            fetch->cacheControl.find("no-cache") == std::string::npos)
        {
            // The 8 skips "max-age=" itself. In "public, max-age=60" the match is at 8, so reading
            // starts at 16 and gives 60; atoll stops at the first character that is not a digit.
            long long seconds = std::atoll(fetch->cacheControl.c_str() + maxAge + 8);
            if (seconds > 0)
            {
                // Stored under the address of the last hop, so a later request for the redirecting
                // address still goes to the network.
                Store(fetch->url, answer, seconds);
            }
        }
    }
    View* view = fetch->view;
    // The transfer leaves the core's books before the view hears of it, because the view's
    // callbacks may navigate, cancel or destroy.
    m_fetches.erase(std::remove(m_fetches.begin(), m_fetches.end(), fetch), m_fetches.end());
    Drop(fetch);
    // Frees the Fetch when this function returns, after the view has compared the pointer with its
    // own.
    std::unique_ptr<Fetch> owned(fetch);
    view->FetchFinished(fetch, answer);
}

// ---------------------------------------------------------------- views

View::View(Core& core, int width, int height, bool viewSource)
    : m_core(core), m_viewSource(viewSource), m_width(width), m_height(height)
{
}

View::~View()
{
    CancelFetch();
    m_host.reset();
}

// Silences the view first, so that neither listener nor interceptor is called again, then gives it
// up. Outside an update Release deletes this object, so nothing may follow that call.
void View::destroy()
{
    m_destroyed = true;
    m_listener = nullptr;
    m_interceptor = nullptr;
    CancelFetch();
    m_core.Release(this);
}

void View::CancelFetch()
{
    if (m_fetch)
    {
        m_core.CancelFetch(m_fetch);
        m_fetch = nullptr;
    }
}

// Only notes the request; Pump starts it in the next update. Of several calls before that, the
// last one wins.
void View::loadURL(const char* url, const char16_t* frameName, const char16_t*, const char16_t*)
{
    if (m_destroyed || m_dead)
    {
        return;
    }
    m_hasPendingNavigation = true;
    m_pendingNavigation = url ? url : "";
    m_frameName = Utf8(frameName);
    // Changed at once, ahead of the navigation itself. Queued scripts that run before it starts
    // therefore see the new address as their source.
    m_url = m_pendingNavigation;
}

// Gives up the load in progress and any navigation not yet started. The view goes back to Done if
// it has a document, which also means that FinishLoad and its callbacks do not run for the stopped
// load.
void View::stop()
{
    if (m_stage == Stage::Main || m_stage == Stage::Scripts || m_stage == Stage::Images)
    {
        CancelFetch();
        m_stage = m_hasDocument ? Stage::Done : Stage::Idle;
    }
    m_hasPendingNavigation = false;
}

void View::executeJavascript(const char16_t* script, const char16_t*)
{
    std::string code = Utf8(script);
    // The text is converted and captured by value because the call runs in a later update, when
    // the caller's string may be gone. Without a script host at that time it does nothing.
    m_ops.push_back(
        [this, code]
        {
            if (m_host)
            {
                m_host->Run(code, m_url);
            }
        });
}

void View::callJavascriptFunction(const char16_t* object, const char16_t* function,
                                  const WebEngine::JSValue* args, int argCount, const char16_t*)
{
    std::string o = Utf8(object), f = Utf8(function);
    // A null array or a count of zero or less gives an empty list.
    std::vector<WebEngine::JSValue> values(args, args + (args && argCount > 0 ? argCount : 0));
    m_ops.push_back(
        [this, o, f, values]
        {
            if (m_host)
            {
                m_host->CallFunction(o, f, values);
            }
        });
}

// Finds the entry or adds an empty one. The registry outlives documents: ApplyRegistry replays it
// into the script host of each new page.
View::Registered& View::RegisteredObject(const std::string& name)
{
    for (Registered& r : m_registry)
    {
        if (r.name == name)
        {
            return r;
        }
    }
    m_registry.push_back({name, {}, {}});
    return m_registry.back();
}

void View::createObject(const char16_t* objectName)
{
    std::string name = Utf8(objectName);
    RegisteredObject(name);
    // The registry serves the documents to come, and this operation the one already loaded. The
    // two methods below split their work in the same way.
    m_ops.push_back(
        [this, name]
        {
            if (m_host)
            {
                m_host->CreateObject(name);
            }
        });
}

void View::setObjectProperty(const char16_t* objectName, const char16_t* propertyName,
                             const WebEngine::JSValue& value)
{
    std::string o = Utf8(objectName), p = Utf8(propertyName);
    Registered& r = RegisteredObject(o);
    auto it =
        std::find_if(r.properties.begin(), r.properties.end(), [&](const auto& e) { return e.first == p; });
    // One entry per property, holding its latest value, so a replay does not repeat old ones.
    if (it == r.properties.end())
    {
        r.properties.emplace_back(p, value);
    }
    else
    {
        it->second = value;
    }
    m_ops.push_back(
        [this, o, p, value]
        {
            if (m_host)
            {
                m_host->SetProperty(o, p, value);
            }
        });
}

void View::setObjectCallback(const char16_t* objectName, const char16_t* callbackName)
{
    std::string o = Utf8(objectName), c = Utf8(callbackName);
    Registered& r = RegisteredObject(o);
    if (std::find(r.callbacks.begin(), r.callbacks.end(), c) == r.callbacks.end())
    {
        r.callbacks.push_back(c);
    }
    m_ops.push_back(
        [this, o, c]
        {
            if (m_host)
            {
                m_host->BindCallback(o, c);
            }
        });
}

// Creates each object before binding callbacks and setting properties on it. CommitDocument calls
// this before any script of the page has run, so page scripts can use the objects from their first
// line.
void View::ApplyRegistry(ScriptHost& host)
{
    for (const Registered& r : m_registry)
    {
        host.CreateObject(r.name);
        for (const std::string& c : r.callbacks)
        {
            host.BindCallback(r.name, c);
        }
        for (const auto& p : r.properties)
        {
            host.SetProperty(r.name, p.first, p.second);
        }
    }
}

void View::resize(int width, int height, bool, int)
{
    if (width < 1 || height < 1)
    {
        return;
    }
    m_width = width;
    m_height = height;
    m_boxes.clear(); // the blocks move; clicks wait for the next picture
    m_pressedAction = -1;
    // The listener is told in the next update, not from inside this call.
    m_resizePending = true;
    m_needsPaint = true;
    // Makes render() report the whole area as changed, since a comparison with a picture of
    // another size would mean nothing.
    m_sizeChanged = true;
}

void View::injectMouseMove(int x, int y)
{
    m_mouseX = x;
    m_mouseY = y;
}

// Gives the index of the first action whose block contains the point, or -1. The boxes come from
// the last paint, so between a new document and its first picture nothing can be hit.
int View::ActionAt(int x, int y) const
{
    for (size_t i = 0; i < m_scan.actions.size(); ++i)
    {
        size_t block = m_scan.actions[i].block;
        if (block < m_boxes.size() && m_boxes[block].Contains(x, y))
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void View::injectMouseDown(WebEngine::MouseButton button)
{
    if (button == WebEngine::LeftMouseButton && m_hasDocument && Alive())
    {
        m_pressedAction = ActionAt(m_mouseX, m_mouseY);
    }
}

void View::injectMouseUp(WebEngine::MouseButton button)
{
    if (button != WebEngine::LeftMouseButton)
    {
        return;
    }
    int pressed = m_pressedAction;
    m_pressedAction = -1;
    // A click is a press and a release on the same clickable block; it acts in the next update.
    if (pressed < 0 || !Alive() || ActionAt(m_mouseX, m_mouseY) != pressed)
    {
        return;
    }
    // Copied, because m_scan may belong to another document by the time the operation runs.
    BlockAction action = m_scan.actions[static_cast<size_t>(pressed)];
    unsigned serial = m_documentSerial;
    m_ops.push_back(
        [this, action, serial]
        {
            // A new document can be committed earlier in the same update, before the operations
            // run. The serial then differs and the click is dropped, so it does not act on a page
            // the user had not seen.
            if (serial == m_documentSerial)
            {
                Click(action);
            }
        });
}

// Runs the handler first and follows the link only if the handler did not prevent it. A crash in
// the handler ends the click, as the view is then no longer usable.
void View::Click(const BlockAction& action)
{
    bool prevented = false;
    if (!action.onclick.empty() && m_host)
    {
        m_host->Click(action.onclick, m_url, action.tag, prevented);
        CheckHost();
        if (!Alive())
        {
            return;
        }
    }
    if (prevented || action.href.empty())
    {
        return;
    }
    // "javascript:" is 11 characters long. The rest is percent-decoded and run, so
    // javascript:go(%221%22) calls go("1"), and no navigation takes place.
    if (Lower(action.href.substr(0, 11)) == "javascript:")
    {
        if (m_host)
        {
            m_host->Run(PercentDecode(action.href.substr(11)), m_url);
        }
        return;
    }
    std::string target = Lower(action.target);
    // The view has no frames of its own, so _self, _top and _parent all mean this view.
    if (!target.empty() && target != "_self" && target != "_top" && target != "_parent")
    {
        ScriptOpen(action.href); // a new window: the rules of window.open
    }
    else
    {
        ScriptNavigate(action.href);
    }
}

void View::didSelectJavascriptDialog(int requestId, bool wasCancelled, const char16_t* promptText)
{
    // Accepts an answer just for the dialog now open. The test for 0 stops an answer with id 0
    // from matching when none is open.
    if (requestId != m_openDialog || m_openDialog == 0)
    {
        return;
    }
    m_dialogAnswered = true;
    m_dialogCancelled = wasCancelled;
    m_dialogText = Utf8(promptText);
}

// Paints if something changed and returns a buffer over the current pixels. m_pixels holds the
// picture last shown and m_frame is where the next one is drawn, so the two can be compared for
// the changed area. The returned object is replaced by the next call.
const WebEngine::RenderBuffer* View::render()
{
    size_t count = static_cast<size_t>(m_width) * m_height;
    bool repaint = !m_paused && m_needsPaint;
    // The size differs on the first call and after a resize. Painting is then forced even while
    // paused, because the old pixels do not fit the new size.
    if (m_frame.size() != count)
    {
        m_frame.assign(count, kDefaultBackground);
        m_pixels.assign(count, kDefaultBackground);
        repaint = true;
        m_sizeChanged = true;
    }
    if (repaint)
    {
        std::vector<std::string> blocks = m_hasDocument ? m_scan.blocks : std::vector<std::string>();
        uint32_t background = m_hasDocument && m_scan.hasBackground ? m_scan.background : kDefaultBackground;
        uint32_t text = m_hasDocument && m_scan.hasTextColour ? m_scan.textColour : kDefaultText;
        // Also fills m_boxes, the block positions that ActionAt uses for clicks.
        m_core.GetPainter().Paint(m_frame.data(), m_width, m_height, background, text, blocks, &m_boxes);
        if (m_sizeChanged)
        {
            m_lastBounds = WebEngine::Rect(0, 0, m_width, m_height);
        }
        else
        {
            // Starts as an inside-out rectangle that each differing pixel widens. Differences at
            // (3, 2) and (7, 5) give x 3, y 2, width 5, height 4; if x1 is still -1 nothing
            // differed and the rectangle is empty.
            int x0 = m_width, y0 = m_height, x1 = -1, y1 = -1;
            for (int y = 0; y < m_height; ++y)
            {
                const uint32_t* a = &m_frame[static_cast<size_t>(y) * m_width];
                const uint32_t* b = &m_pixels[static_cast<size_t>(y) * m_width];
                for (int x = 0; x < m_width; ++x)
                {
                    if (a[x] != b[x])
                    {
                        x0 = std::min(x0, x);
                        x1 = std::max(x1, x);
                        y0 = std::min(y0, y);
                        y1 = std::max(y1, y);
                    }
                }
            }
            m_lastBounds = x1 < 0 ? WebEngine::Rect() : WebEngine::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
        }
        // The new picture becomes the shown one.
        m_pixels.swap(m_frame);
        m_frame = m_pixels;
        m_needsPaint = false;
        m_sizeChanged = false;
    }
    m_buffer = std::make_unique<WebEngine::RenderBuffer>(reinterpret_cast<unsigned char*>(m_pixels.data()),
                                                         m_width, m_height, m_width * 4, false);
    return m_buffer.get();
}

// ---------------------------------------------------------------- loading

void View::Pump()
{
    // Does the view's share of an update in a fixed order: queued operations, resize notice,
    // navigation, loading, timers. Scripts queued before a loadURL thus still run in the old page.
    while (Alive() && !m_ops.empty())
    {
        // Taken off the queue before it runs, since it may add operations. Those run in this same
        // loop.
        std::function<void()> op = std::move(m_ops.front());
        m_ops.pop_front();
        op();
        CheckHost();
    }
    if (Alive() && m_resizePending)
    {
        // Cleared before the callback, so that a resize made inside it is reported in the next
        // update.
        m_resizePending = false;
        if (m_listener)
        {
            m_listener->onFinishResize(this, m_width, m_height);
        }
    }
    if (Alive() && m_hasPendingNavigation)
    {
        m_hasPendingNavigation = false;
        StartNavigation(m_pendingNavigation);
    }
    if (Alive())
    {
        Advance();
    }
    if (Alive() && m_host &&
        (m_stage == Stage::Images || m_stage == Stage::Done || m_stage == Stage::Scripts))
    {
        m_host->RunTimers(m_core.Now());
        CheckHost();
    }
}

void View::StartNavigation(const std::string& url)
{
    // The old page's transfer and scripts end here, but its scanned content stays and is still
    // painted until CommitDocument replaces it.
    CancelFetch();
    m_host.reset();
    m_url = url;
    m_stage = Stage::Idle;
    if (m_listener)
    {
        m_listener->onBeginNavigation(this, m_url.c_str(), m_frameName.c_str());
    }
    if (!Alive())
    {
        return;
    }
    // A built-in address that puts the view into its crashed state on purpose.
    if (Lower(url) == "about:crash")
    {
        Crash();
        return;
    }
    // Set before Request, which reads the stage to tell the main document from its resources.
    m_stage = Stage::Main;
    Answer answer;
    m_fetchUrl = url;
    // False means a transfer has started; FetchFinished then takes the same steps when it ends.
    if (Request(url, answer))
    {
        Respond(url, answer);
        if (Alive())
        {
            CommitDocument(answer);
        }
    }
}

// Returns true with the answer filled in, or false once a transfer is under way in m_fetch. The
// interceptor is asked first whatever the scheme, and http addresses go to the cache before the
// network.
bool View::Request(const std::string& url, Answer& answer)
{
    answer = Answer();
    answer.requestTime = m_core.Now();
    answer.finalUrl = url;
    if (m_interceptor)
    {
        RequestImpl request(url);
        WebEngine::ResourceResponse* response = m_interceptor->onRequest(this, &request);
        if (response)
        {
            answer.status = 200;
            answer.intercepted = true;
            answer.mime = response->getMimeType();
            // Copied, since the response object is deleted just below; it belongs to the engine
            // once onRequest has returned it.
            answer.body.assign(reinterpret_cast<const char*>(response->getBytes()), response->getNumBytes());
            answer.expectedSize = static_cast<long long>(answer.body.size());
            answer.responseTime = m_core.Now();
            delete response;
            return true;
        }
        if (!Alive())
        {
            // The interceptor ended the view. Status 0 marks that there is no answer, and Respond
            // does not report it.
            answer.status = 0;
            return true;
        }
    }
    Url parsed = ParseUrl(url);
    const std::string& scheme = parsed.scheme;
    std::string documentScheme = ParseUrl(m_baseUrl).scheme;
    bool isMain = m_stage == Stage::Main;
    if (scheme == "http" || scheme == "https")
    {
        if (m_core.FromCache(url, answer))
        {
            // Both times are now, so that the time of the original transfer is not reported for a
            // cached answer.
            answer.requestTime = answer.responseTime = m_core.Now();
            return true;
        }
        m_fetch = m_core.StartFetch(this, url);
        return false;
    }
    std::string path;
    bool found = false;
    if (scheme == "about" && Lower(parsed.path) == "blank")
    {
        answer.status = 200;
        answer.mime = "text/html";
    }
    else if (scheme == "file" && (isMain || documentScheme == "file" || documentScheme == "local"))
    {
        // Only documents that are files themselves may use other files.
        path = PercentDecode(parsed.path);
        found = ReadFile(path, answer.body);
        answer.status = found ? 200 : 404;
    }
    else if (scheme == "local")
    {
        int status = 404;
        found = m_core.LocalFile(url, path, status) && ReadFile(path, answer.body);
        // A path that resolved but could not be read gives 404; if resolving itself failed, its
        // own status is kept.
        answer.status = found ? 200 : status == 200 ? 404 : status;
    }
    else if (scheme == "data")
    {
        size_t comma = url.find(',');
        answer.status = comma == std::string::npos ? 400 : 200;
        answer.mime = Lower(url.substr(5, url.find_first_of(";,", 5) - 5));
    }
    else
    {
        // A file address that was refused above gives 403, an unknown scheme 404.
        answer.status = scheme == "file" ? 403 : 404;
    }
    if (found)
    {
        answer.mime = MimeOfPath(path);
    }
    else if (answer.status >= 400)
    {
        answer.mime = "text/html";
        answer.body = ErrorPage(answer.status, url);
    }
    answer.expectedSize = static_cast<long long>(answer.body.size());
    answer.responseTime = m_core.Now();
    return true;
}

void View::Respond(const std::string& url, const Answer& answer)
{
    // Status 0 stands for a view that died during the request, which is not reported.
    if (m_interceptor && answer.status > 0)
    {
        WebEngine::ResourceResponseInfo info;
        info.wasCached = answer.cached;
        info.requestTimeMs = answer.requestTime;
        info.responseTimeMs = answer.responseTime;
        info.expectedContentSize = answer.expectedSize;
        info.mimeType = answer.mime.c_str();
        m_interceptor->onResponse(this, url.c_str(), answer.status, info);
    }
}

void View::FetchFinished(Fetch* fetch, const Answer& answer)
{
    // Ignores a transfer the view is no longer waiting for.
    if (fetch != m_fetch)
    {
        return;
    }
    // Cleared before any callback, since the core has already given up this transfer. Advance also
    // takes a null m_fetch as leave to go on.
    m_fetch = nullptr;
    if (m_destroyed || m_dead)
    {
        return;
    }
    if (m_stage == Stage::Main)
    {
        Respond(m_fetchUrl, answer);
        if (Alive())
        {
            CommitDocument(answer);
        }
        return;
    }
    const std::vector<PageResource>& list = m_stage == Stage::Scripts ? m_scan.resources : m_images;
    if (m_next < list.size())
    {
        // A copy, because HandleResource may pass m_scan, which holds the script list, to
        // ApplyStyleSheet for changes.
        PageResource resource = list[m_next];
        Respond(m_fetchUrl, answer);
        if (Alive())
        {
            HandleResource(resource, &answer);
            // Advance left the index on this resource when it started the transfer, so it moves on
            // here. The Pump of the same update continues with the next one.
            ++m_next;
        }
    }
}

// Replaces the current document by the answer: picks a custom error page if there is one, scans
// the text, sorts the resources and creates a fresh script host. Loading them is left to Advance.
void View::CommitDocument(const Answer& answerIn)
{
    Answer answer = answerIn;
    // Relative addresses resolve against the place the document really came from, after redirects,
    // while m_url stays the address that was asked for.
    m_baseUrl = answer.finalUrl.empty() ? m_url : answer.finalUrl;
    std::string customPath;
    if (answer.status >= 400 && m_core.CustomPage(answer.status, customPath))
    {
        std::string body;
        if (ReadFile(customPath, body))
        {
            answer.body = body;
            answer.mime = "text/html";
            char resolved[PATH_MAX];
            if (realpath(customPath.c_str(), resolved) != nullptr)
            {
                // The base moves to the custom page's own file, so its relative links and file
                // resources work. If the path cannot be resolved, the base stays that of the
                // failed request.
                m_baseUrl = std::string("file://") + resolved;
            }
        }
    }
    if (m_listener)
    {
        m_listener->onBeginLoading(this, m_url.c_str(), m_frameName.c_str(), answer.status,
                                   answer.mime.c_str());
    }
    if (!Alive())
    {
        return;
    }
    m_source = answer.body;
    bool html = !m_viewSource && IsHtml(answer.mime, answer.body);
    // Holds just the custom style sheet's colours for a moment; they are carried into the new scan
    // below where the page sets none itself.
    m_scan = PageScan();
    if (!m_core.CustomCss().empty())
    {
        ApplyStyleSheet(m_core.CustomCss(), m_scan);
    }
    // HTML is scanned as such; the source view and other text types are shown as plain text;
    // anything else, such as an image opened directly, gives an empty page.
    PageScan scan =
        html ? ScanHtml(answer.body)
             : (m_viewSource || answer.mime.compare(0, 5, "text/") == 0 ? ScanPlainText(answer.body)
                                                                        : PageScan());
    if (!scan.hasBackground && m_scan.hasBackground)
    {
        scan.hasBackground = true;
        scan.background = m_scan.background;
    }
    if (!scan.hasTextColour && m_scan.hasTextColour)
    {
        scan.hasTextColour = true;
        scan.textColour = m_scan.textColour;
    }
    m_scan = scan;
    m_images.clear();
    std::vector<PageResource> ordered;
    // Images are set apart so that they load after the scripts and style sheets, which keep their
    // order in the document.
    for (const PageResource& r : m_scan.resources)
    {
        (r.kind == PageResource::Image ? m_images : ordered).push_back(r);
    }
    m_scan.resources = ordered;
    m_hasDocument = true;
    m_needsPaint = true;
    m_boxes.clear();
    m_pressedAction = -1;
    // Makes clicks queued for the previous document void.
    ++m_documentSerial;
    m_next = 0;
    m_stage = Stage::Scripts;
    if (html && m_core.JavascriptEnabled())
    {
        ScriptClient& client = *this;
        m_host.reset(new ScriptHost(client, m_url, m_scan.title, m_core.UserAgent(), m_core.Language()));
        ApplyRegistry(*m_host);
        CheckHost();
        if (!Alive())
        {
            return;
        }
    }
    if (m_scan.hasTitle && m_listener)
    {
        m_listener->onReceiveTitle(this, m_scan.title.c_str(), m_frameName.c_str());
    }
}

// A null answer stands for inline content. Statuses from 200 to 399 count as success; a failed
// resource is skipped and loading goes on. Images match neither branch: they are requested and
// reported, but not drawn.
void View::HandleResource(const PageResource& resource, const Answer* answer)
{
    bool ok = answer == nullptr || (answer->status >= 200 && answer->status < 400);
    const std::string& text = answer ? answer->body : resource.inlineText;
    if (!ok)
    {
        return;
    }
    if (resource.kind == PageResource::Script && m_host)
    {
        // The second argument names the source: the script's own address, or the page's for inline
        // code.
        m_host->Run(text, answer ? m_fetchUrl : m_url);
        CheckHost();
    }
    else if (resource.kind == PageResource::StyleSheet)
    {
        ApplyStyleSheet(text, m_scan);
        m_needsPaint = true;
    }
}

// Works through the resources strictly one after the other, so scripts run in document order. It
// goes on until a transfer has to be waited for, the view dies or the lists are used up.
void View::Advance()
{
    while (Alive() && m_fetch == nullptr && (m_stage == Stage::Scripts || m_stage == Stage::Images))
    {
        const std::vector<PageResource>& list = m_stage == Stage::Scripts ? m_scan.resources : m_images;
        if (m_next >= list.size())
        {
            if (m_stage == Stage::Scripts)
            {
                // After the last script or style sheet the page counts as ready: ready state,
                // listener, then the script event. The images follow in the same loop.
                m_stage = Stage::Images;
                m_next = 0;
                if (m_host)
                {
                    m_host->SetReadyState("interactive");
                }
                if (m_listener)
                {
                    m_listener->onDOMReady(this);
                }
                if (Alive() && m_host)
                {
                    m_host->FireEvent("DOMContentLoaded");
                    CheckHost();
                }
                continue;
            }
            FinishLoad();
            return;
        }
        PageResource resource = list[m_next];
        if (resource.url.empty())
        {
            // Inline content needs no request.
            HandleResource(resource, nullptr);
            ++m_next;
            continue;
        }
        std::string url = ResolveUrl(m_baseUrl, resource.url);
        Answer answer;
        m_fetchUrl = url;
        if (!Request(url, answer))
        {
            return; // the transfer ends in a later update
        }
        Respond(url, answer);
        if (Alive())
        {
            HandleResource(resource, &answer);
            ++m_next;
        }
    }
}

// Announces the end of the load to the page's scripts first and then to the listener. Each step
// checks Alive() again because the one before may have destroyed or crashed the view.
void View::FinishLoad()
{
    m_stage = Stage::Done;
    if (m_host)
    {
        m_host->SetReadyState("complete");
        m_host->FireEvent("load");
        CheckHost();
    }
    if (Alive() && m_listener)
    {
        m_listener->onFinishLoading(this);
    }
    if (Alive() && m_listener)
    {
        m_listener->onGetPageContents(this, m_url.c_str(), m_source.c_str());
    }
    if (Alive() && m_listener)
    {
        std::string text;
        for (const std::string& block : m_scan.blocks)
        {
            // Joins the blocks with line breaks and no trailing one: "a" and "b" give "a\nb".
            text += (text.empty() ? "" : "\n") + block;
        }
        m_listener->onTextNotice(this, text.c_str());
    }
}

// Called after control has come back from the script host. Crash deletes the host, so this must
// not be called from the methods the host itself calls, such as ScriptNavigate.
void View::CheckHost()
{
    if (m_host && m_host->Dead() && !m_dead && !m_destroyed)
    {
        Crash();
    }
}

// Leaves the view in place but unusable: loadURL ignores it from now on, and destroy() is still
// needed to get rid of it.
void View::Crash()
{
    m_dead = true;
    CancelFetch();
    m_host.reset();
    m_ops.clear();
    m_stage = Stage::Idle;
    if (m_listener)
    {
        m_listener->onWebViewCrashed(this);
    }
}

// ---------------------------------------------------------------- what script asks for

void View::ScriptConsole(const std::string& message, int line, const std::string& source)
{
    if (m_listener && !m_destroyed)
    {
        m_listener->onJScriptConsoleMessage(this, message.c_str(), line, source.c_str());
    }
}

void View::ScriptTitle(const std::string& title)
{
    if (m_listener && !m_destroyed)
    {
        m_listener->onReceiveTitle(this, title.c_str(), m_frameName.c_str());
    }
}

// Blocks the script for the length of the listener callback. The answer has to arrive through
// didSelectJavascriptDialog before that callback returns; otherwise the dialog counts as
// cancelled. A dialog asked for while another is open is refused.
bool View::ScriptDialog(int flags, const std::string& message, const std::string& defaultText,
                        std::string& text)
{
    if (!m_listener || m_destroyed || m_openDialog != 0)
    {
        return false;
    }
    m_openDialog = ++m_dialogCounter;
    m_dialogAnswered = false;
    m_dialogCancelled = true;
    m_dialogText.clear();
    m_listener->onShowJavascriptDialog(this, m_openDialog, flags, message.c_str(), m_url.c_str(),
                                       defaultText.c_str());
    // From here on a late answer no longer matches and is ignored.
    m_openDialog = 0;
    text = m_dialogText;
    return m_dialogAnswered && !m_dialogCancelled;
}

// Only records the target, since the calling script is still running in the host that
// StartNavigation deletes. A javascript: address is not accepted as a navigation.
void View::ScriptNavigate(const std::string& url)
{
    std::string target = ResolveUrl(m_baseUrl, url);
    if (Lower(ParseUrl(target).scheme) == "javascript")
    {
        return;
    }
    m_hasPendingNavigation = true;
    m_pendingNavigation = target;
}

// Opens no view of its own: the address goes to the listener, and only if external links are
// enabled for this view.
void View::ScriptOpen(const std::string& url)
{
    if (!m_opensExternalLinks || !m_listener || m_destroyed || url.empty())
    {
        return;
    }
    std::string target = ResolveUrl(m_baseUrl, url);
    m_listener->onOpenExternalLink(this, target.c_str(), m_url.c_str());
}

std::string View::ScriptGetCookie()
{
    // The last argument leaves HttpOnly cookies out, since the text goes to script.
    return m_core.Cookies().CookiesFor(m_baseUrl, m_core.WallSeconds(), true);
}

void View::ScriptSetCookie(const std::string& text)
{
    // The last argument marks script as the origin, which keeps it from setting or replacing
    // HttpOnly cookies.
    m_core.Cookies().SetCookie(m_baseUrl, text, m_core.WallSeconds(), true);
}

void View::ScriptCallback(const std::string& object, const std::string& method,
                          const std::vector<WebEngine::JSValue>& args)
{
    if (m_listener && !m_destroyed)
    {
        // The pointers are good for the length of the call; a listener that needs the arguments
        // later has to copy them.
        m_listener->onCallback(this, object.c_str(), method.c_str(), args.data(),
                               static_cast<int>(args.size()));
    }
}

long long View::ScriptNow()
{
    // The same clock that Pump passes to RunTimers, so that the times a script host works with can
    // be compared.
    return m_core.Now();
}

} // namespace WebEngineImpl

// The library's entry point, with C linkage and default visibility so that it can be looked up by
// its plain name.
extern "C" __attribute__((visibility("default"))) WebEngine::WebCore*
WebEngine_CreateWebCore(const WebEngine::WebCoreConfig* config, int interfaceVersion)
{
    // Checked before config is touched, because a program built for another interface version may
    // lay it out differently.
    if (interfaceVersion != WebEngine::kInterfaceVersion)
    {
        return nullptr;
    }
    // Stands in when the caller passes no configuration.
    WebEngine::WebCoreConfig defaults;
    return new WebEngineImpl::Core(config ? *config : defaults);
}
