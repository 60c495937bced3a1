// Web-process extension of the engine: before the page makes an http or https request it asks the program
// (over a private local socket) whether the program answers it. An answered request is sent to the
// "kestrix-" form of its scheme, which the program serves; every other request goes to the network as it
// was. The Accept-Language header is set to the configured value on every request.
#include <wpe/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace
{

int g_socket = -1;
std::string g_acceptLanguage;
unsigned long long g_nextId = 1;
// How long a request waits for the program's answer before it goes to the network by itself.
constexpr int kAnswerTimeoutMs = 3000;

long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool SendAll(const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        ssize_t n = send(g_socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads the answer line of request id: 'A' (answered by the program) or 'N' (network). Lines of older
// requests that timed out are skipped.
char ReadAnswer(unsigned long long id)
{
    static std::string pending;
    const long long deadline = NowMs() + kAnswerTimeoutMs;
    for (;;)
    {
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos)
        {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            unsigned long long got = 0;
            char kind = 0;
            if (std::sscanf(line.c_str(), "%llu %c", &got, &kind) == 2 && got == id)
            {
                return kind;
            }
        }
        long long left = deadline - NowMs();
        if (left <= 0)
        {
            return 'N';
        }
        pollfd p{g_socket, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r <= 0)
        {
            return 'N';
        }
        char buffer[256];
        ssize_t n = recv(g_socket, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            close(g_socket);
            g_socket = -1;
            return 'N';
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

// Fields are separated by 0x1F and header lines by 0x1E; none of them can occur in a URL or a header.
std::string Clean(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
    {
        if (c == '\n' || c == '\x1f' || c == '\x1e')
        {
            c = ' ';
        }
    }
    return out;
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer)
{
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (headers != nullptr && !g_acceptLanguage.empty())
    {
        soup_message_headers_replace(headers, "Accept-Language", g_acceptLanguage.c_str());
    }
    const char* uri = webkit_uri_request_get_uri(request);
    if (g_socket < 0 || uri == nullptr ||
        (g_ascii_strncasecmp(uri, "http://", 7) != 0 && g_ascii_strncasecmp(uri, "https://", 8) != 0))
    {
        return FALSE;
    }
    std::string headerText;
    if (headers != nullptr)
    {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name;
        const char* value;
        while (soup_message_headers_iter_next(&iter, &name, &value))
        {
            if (!headerText.empty())
            {
                headerText += '\x1e';
            }
            headerText += Clean(name) + ": " + Clean(value);
        }
    }
    const unsigned long long id = g_nextId++;
    const char* method = webkit_uri_request_get_http_method(request);
    std::string line = std::to_string(webkit_web_page_get_id(page)) + '\x1f' + std::to_string(id) + '\x1f' +
                       Clean(method ? method : "GET") + '\x1f' + Clean(uri) + '\x1f' + headerText + '\n';
    if (!SendAll(line))
    {
        return FALSE;
    }
    if (ReadAnswer(id) == 'A')
    {
        std::string rerouted = std::string("kestrix-") + uri;
        webkit_uri_request_set_uri(request, rerouted.c_str());
    }
    return FALSE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data)
{
    const char* socketPath = nullptr;
    const char* language = nullptr;
    if (data == nullptr || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(ss)")))
    {
        return;
    }
    g_variant_get(const_cast<GVariant*>(data), "(&s&s)", &socketPath, &language);
    g_acceptLanguage = language ? language : "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath == nullptr || std::strlen(socketPath) >= sizeof address.sun_path)
    {
        return;
    }
    std::strcpy(address.sun_path, socketPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        g_socket = fd;
    }
    else if (fd >= 0)
    {
        close(fd);
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
