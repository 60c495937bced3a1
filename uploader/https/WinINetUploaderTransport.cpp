/*
 * Sends messages and files to a Kivra server as HTTPS POST requests through one libcurl handle.
 * Connect creates the handle and posts an Init event; the session number in its reply becomes part
 * of the later addresses, and without it SendMessage and UploadFile refuse to run. Requests go
 * through PrepareRequest, which resets the handle and sets the common options, so options for a
 * single request have to follow it. Errors go to the UI if there is one, and callers get only a
 * bool. Disconnect drops the handle and the session number together.
 */
#include "uploader/https/WinINetUploaderTransport.h"

#include "uploader/upload/ZelUploaderUI.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KESTRIX_KIVRA_PUBLIC_HOST
#define KESTRIX_KIVRA_PUBLIC_HOST "kivra.quillon.invalid"
#endif

namespace
{

constexpr size_t kMaxHostLength = 255;
constexpr size_t kPieceSize = 4096;
// Only the start of a reply matters (a session number or nothing); the rest is read and dropped.
constexpr size_t kMaxKeptBody = 64 * 1024;
// A request that moves no byte for this long is given up, so that a stalled server cannot hang the run.
constexpr long kStallSeconds = 60;
const char* const kUserAgent = "zel_crashreport uploader";
const char* const kApiPath = "/kivra/rest/api/";

// Colons and brackets are not included, so an IPv6 literal is not accepted as a host.
bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Windows separators count as well, so "C:\dumps\a.dmp" gives "a.dmp". A path that ends in a
// separator gives an empty name.
const char* FileBaseName(const char* path)
{
    const char* base = path;
    for (const char* c = path; *c != '\0'; ++c)
    {
        if (*c == '/' || *c == '\\' || *c == ':')
        {
            base = c + 1;
        }
    }
    return base;
}

size_t KeepBody(char* data, size_t size, size_t count, void* context)
{
    std::string* body = static_cast<std::string*>(context);
    const size_t bytes = size * count;
    if (body->size() < kMaxKeptBody)
    {
        // Keeps only what still fits: with 65000 bytes held, a piece of 1000 adds 536.
        body->append(data, std::min(bytes, kMaxKeptBody - body->size()));
    }
    // Reports the whole piece as taken even when part was dropped, because libcurl fails the
    // transfer on any other count.
    return bytes;
}

// The body of a file capture, read in pieces as libcurl asks for them.
struct FileSource
{
    int fd = -1;
    // The length announced to the server; ReadPiece never sends more than this, even if the file
    // grows meanwhile.
    uint64_t size = 0;
    uint64_t sent = 0;
    // Tells a local read failure from a network one, since both make curl_easy_perform fail.
    bool readError = false;
    ZelUploaderUI* ui = nullptr;
};

size_t ReadPiece(char* buffer, size_t size, size_t count, void* context)
{
    FileSource* source = static_cast<FileSource*>(context);
    const uint64_t left = source->size - source->sent;
    // Small pieces give regular progress calls: a 10000-byte file goes out as 4096, 4096 and 1808
    // bytes when the reads are full and libcurl's buffer has room.
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>({uint64_t{size * count}, uint64_t{kPieceSize}, left}));
    if (wanted == 0)
    {
        // Zero tells libcurl that the body is complete.
        return 0;
    }
    ssize_t got;
    do
    {
        got = read(source->fd, buffer, wanted);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
    {
        // An error, or a file that became shorter than the length announced for it.
        source->readError = true;
        return CURL_READFUNC_ABORT;
    }
    source->sent += static_cast<uint64_t>(got);
    if (source->ui != nullptr)
    {
        // The casts lose nothing, because UploadFile refuses files of 4 GiB and more.
        source->ui->Progress(static_cast<uint32_t>(source->sent), static_cast<uint32_t>(source->size));
    }
    return static_cast<size_t>(got);
}

void GlobalInit()
{
    // libcurl's global setup has to come before its other use and is not thread-safe in every
    // build, so it runs once however many transports are created.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl keeps only a pointer to the header list, so this object has to live until the request
// has been performed. A header given with nothing after its colon removes the one libcurl would
// add itself.
struct HeaderList
{
    ~HeaderList() { curl_slist_free_all(list); }
    void Add(const char* header) { list = curl_slist_append(list, header); }
    curl_slist* list = nullptr;
};

} // namespace

// KeepBody appends to this during the transfer, so it has to outlive curl_easy_perform.
struct WinINetUploaderTransport::Response
{
    std::string body;
};

bool zelUploaderParseHttpsServer(const char* value, zelUploaderHttpsServer* server, std::string* error)
{
    *server = zelUploaderHttpsServer();
    // Any text that starts with "public" selects the public host, as do null and empty; the port
    // then stays at the struct's default.
    if (value == nullptr || value[0] == '\0' || std::strncmp(value, "public", 6) == 0)
    {
        server->isPublic = true;
        server->host = KESTRIX_KIVRA_PUBLIC_HOST;
        return true;
    }
    const std::string text = value;
    if (text.size() > kMaxHostLength)
    {
        *error = "Invalid server host name.  Address too long.\n";
        return false;
    }
    const size_t colon = text.rfind(':');
    std::string name = text;
    if (colon != std::string::npos)
    {
        const std::string port = text.substr(colon + 1);
        char* end = nullptr;
        const long number = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
        // The order of the tests matters: for an empty port 'end' is still null, and port.empty()
        // stops the evaluation before it is read. "host:8443" gives port 8443, while ":443",
        // "host:" and "host:80x" are refused.
        if (colon == 0 || port.empty() || *end != '\0' || number < 1 || number > 65534)
        {
            *error = "Invalid server host name: " + text;
            return false;
        }
        server->port = static_cast<int>(number);
        // A second colon stays in the name, so "a:b:80" fails the character check below.
        name = text.substr(0, colon);
    }
    // The name becomes part of a URL: anything beyond a plain host name could change where it leads.
    for (char c : name)
    {
        if (!IsHostCharacter(c))
        {
            *error = "Invalid server host name: " + text;
            return false;
        }
    }
    server->host = name;
    return true;
}

std::string zelUploaderPercentEncode(const char* text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned, so that bytes above 127 give a valid index into kHex instead of a negative
    // one.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c)
    {
        // Characters such as '&', '=', '/', '?', '#' and '%' are not in the list, so a value
        // cannot start another parameter or path part. A blank becomes "%20". strchr would also
        // match a null byte, but the loop ends before one gets here.
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           std::strchr("$-_.+!*'()~\"", *c) != nullptr;
        if (plain)
        {
            out += static_cast<char>(*c);
        }
        else
        {
            out += '%';
            out += kHex[*c >> 4];
            out += kHex[*c & 15];
        }
    }
    return out;
}

// Reads the digits after the prefix and ignores what follows them, so "sessionid=42" plus a
// newline gives 42. Zero stands for no session: it is returned for a wrong prefix, for no digits
// and for a number above INT32_MAX.
int32_t zelUploaderParseSessionReply(const std::string& body)
{
    static const char kPrefix[] = "sessionid=";
    if (body.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0)
    {
        return 0;
    }
    int64_t number = 0;
    for (size_t i = sizeof(kPrefix) - 1; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
    {
        number = number * 10 + (body[i] - '0');
        // Checked after each digit, so the 64-bit value is at most INT32_MAX before the next
        // multiplication and cannot overflow.
        if (number > INT32_MAX)
        {
            return 0;
        }
    }
    return static_cast<int32_t>(number);
}

WinINetUploaderTransport::WinINetUploaderTransport()
{
    GlobalInit();
}

WinINetUploaderTransport::~WinINetUploaderTransport()
{
    Disconnect();
}

void WinINetUploaderTransport::ShowError(const char* text)
{
    if (m_ui != nullptr)
    {
        m_ui->Error(text);
    }
}

void WinINetUploaderTransport::ShowError(const char* operation, int curlCode)
{
    // A code without a text of its own is shown by number, as in "Error 7". The joined message is
    // cut to fit the buffer.
    const char* message = curl_easy_strerror(static_cast<CURLcode>(curlCode));
    char code[32];
    if (message == nullptr || message[0] == '\0')
    {
        std::snprintf(code, sizeof(code), "Error %d", curlCode);
        message = code;
    }
    char text[512];
    std::snprintf(text, sizeof(text), "%s: %s", operation, message);
    ShowError(text);
}

bool WinINetUploaderTransport::Connect(const zelUploaderOptions& options, int timeoutMs)
{
    // A repeated Connect starts clean; otherwise the old handle would leak and the old session
    // number would remain usable.
    Disconnect();
    // The option changes nothing but this warning, since PrepareRequest turns verification on for
    // each request.
    if (options.transport == ZEL_UPLOADER_TRANSPORT_HTTPS_NO_CERTS)
    {
        std::fprintf(stderr, "Warning: certificate errors are not ignored; the server's certificate is "
                             "verified.\n");
    }
    m_session = curl_easy_init();
    if (m_session == nullptr)
    {
        ShowError("Error initializing network");
        return false;
    }
    // Remembered because the reset in PrepareRequest wipes the timeout set on the handle here, and
    // it has to be applied again for each request.
    m_timeoutMs = timeoutMs;
    if (curl_easy_setopt(m_session, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs)) != CURLE_OK)
    {
        ShowError("Error configuring network timeout");
        Disconnect();
        return false;
    }

    zelUploaderHttpsServer server;
    std::string error;
    if (!zelUploaderParseHttpsServer(options.host, &server, &error))
    {
        ShowError(error.c_str());
        Disconnect();
        return false;
    }
    if (m_ui != nullptr)
    {
        // options.host cannot be null in the second case, because the parser treats null as the
        // public server.
        const std::string shown = server.isPublic ? "public kivra server" : std::string(options.host);
        m_ui->Connecting((shown + " (secure connection)").c_str());
    }
    m_baseUrl = "https://" + server.host + ":" + std::to_string(server.port);
    // OpenSession has already shown the reason for a failure. Disconnecting leaves no handle, so
    // later sends are refused.
    if (!OpenSession(options))
    {
        Disconnect();
        return false;
    }
    return true;
}

bool WinINetUploaderTransport::PrepareRequest(const std::string& path, curl_slist* headers,
                                              Response* response)
{
    // Clears what the previous request left behind, including pointers to its headers, reply and
    // file source, which were locals and are gone by now. The reset keeps open connections, so
    // they can be reused.
    curl_easy_reset(m_session);
    const std::string url = m_baseUrl + path;
    // A CA file set on the object wins over SSL_CERT_FILE; with neither, libcurl's built-in
    // default applies.
    const char* caFile = m_caFile.empty() ? std::getenv("SSL_CERT_FILE") : m_caFile.c_str();
    // The chain stops at the first option libcurl refuses, so a request is never sent with only
    // some of them set. Strings such as the URL are copied by libcurl, but the header list and the
    // reply body are used in place. Redirects are not followed, so a 302 reaches CheckStatus as a
    // failure. NOSIGNAL keeps libcurl from using signals for timeouts, which would disturb a
    // program with several threads.
    const bool ok =
        curl_easy_setopt(m_session, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        (caFile == nullptr || caFile[0] == '\0' ||
         curl_easy_setopt(m_session, CURLOPT_CAINFO, caFile) == CURLE_OK) &&
        curl_easy_setopt(m_session, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeoutMs)) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_LOW_SPEED_TIME, kStallSeconds) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_WRITEFUNCTION, KeepBody) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_WRITEDATA, &response->body) == CURLE_OK;
    if (!ok)
    {
        ShowError("Unable to create HTTPS request");
    }
    return ok;
}

int WinINetUploaderTransport::QueryStatus()
{
    long status = 0;
    if (curl_easy_getinfo(m_session, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
    {
        ShowError("Unable to parse HTTP status code");
        // Zero lies outside the range CheckStatus accepts, so callers that pass it on fail as
        // well.
        return 0;
    }
    return static_cast<int>(status);
}

bool WinINetUploaderTransport::CheckStatus(int status)
{
    if (status >= 200 && status <= 299)
    {
        return true;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "HTTP request failed with status %d", status);
    ShowError(text);
    return false;
}

bool WinINetUploaderTransport::OpenSession(const zelUploaderOptions& options)
{
    std::string path = std::string(kApiPath) + "event?event-type=Init";
    // The address already holds its first parameter, so each of these starts with '&'. Null or
    // empty values are left out whole: an application name "My App" adds "&product-name=My%20App",
    // an empty one nothing.
    const struct
    {
        const char* key;
        const char* value;
    } fields[] = {
        {"&product-name=", options.applicationName},
        {"&product-version=", options.productVersion},
        {"&session-name=", options.sessionName},
    };
    for (const auto& field : fields)
    {
        if (field.value != nullptr && field.value[0] != '\0')
        {
            path += field.key + zelUploaderPercentEncode(field.value);
        }
    }
    char hostName[1025];
    if (gethostname(hostName, sizeof(hostName) - 1) == 0)
    {
        // gethostname need not terminate a name it had to cut, so the last byte, which was kept
        // out of its reach, is set here.
        hostName[sizeof(hostName) - 1] = '\0';
        path += "&host-name=" + zelUploaderPercentEncode(hostName);
    }

    HeaderList headers;
    headers.Add("Pragma: no-cache");
    headers.Add("Content-Type:");
    Response response;
    // The empty string matters: without post fields libcurl would take the body from its read
    // callback, which reads standard input by default.
    if (!PrepareRequest(path, headers.list, &response) ||
        curl_easy_setopt(m_session, CURLOPT_POSTFIELDS, "") != CURLE_OK ||
        curl_easy_setopt(m_session, CURLOPT_POSTFIELDSIZE, 0L) != CURLE_OK)
    {
        return false;
    }
    const CURLcode sent = curl_easy_perform(m_session);
    if (sent != CURLE_OK)
    {
        ShowError("Unable to send HTTPS request", sent);
        return false;
    }
    const int status = QueryStatus();
    // Handled before the general check so that the user sees a likely cause instead of a bare
    // status number.
    if (status == 404)
    {
        ShowError("Server returned 404.  Server may not be running Kivra 2.6.15 or higher.");
        return false;
    }
    if (!CheckStatus(status))
    {
        return false;
    }
    if (response.body.empty())
    {
        ShowError("Empty response from server");
        return false;
    }
    // Stored before it is checked; on 0 the caller disconnects, which leaves the transport without
    // a session.
    m_sessionNumber = zelUploaderParseSessionReply(response.body);
    if (m_sessionNumber == 0)
    {
        ShowError("Unable to parse server response");
        return false;
    }
    return true;
}

bool WinINetUploaderTransport::SendMessage(int eventType, const char* text)
{
    const char* type = zelUploaderEventTypeName(eventType);
    if (m_session == nullptr || m_sessionNumber == 0 || type == nullptr || text == nullptr)
    {
        return false;
    }
    // With session 42 the address ends in "sessions/42/messages/" and the type's name.
    const std::string path =
        std::string(kApiPath) + "sessions/" + std::to_string(m_sessionNumber) + "/messages/" + type;
    HeaderList headers;
    headers.Add("Pragma: no-cache");
    headers.Add("Content-Type: text/plain");
    Response response;
    // libcurl does not copy the text, which is sufficient because curl_easy_perform returns only
    // when the transfer is over. The terminating null is not sent.
    if (!PrepareRequest(path, headers.list, &response) ||
        curl_easy_setopt(m_session, CURLOPT_POSTFIELDS, text) != CURLE_OK ||
        curl_easy_setopt(m_session, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(std::strlen(text))) != CURLE_OK)
    {
        return false;
    }
    const CURLcode sent = curl_easy_perform(m_session);
    if (sent != CURLE_OK)
    {
        ShowError("Unable to send HTTPS request", sent);
        return false;
    }
    return CheckStatus(QueryStatus());
}

bool WinINetUploaderTransport::UploadFile(int eventType, const char* path)
{
    const char* type = zelUploaderEventTypeName(eventType);
    if (m_session == nullptr || m_sessionNumber == 0 || type == nullptr || path == nullptr)
    {
        return false;
    }
    // The size is needed before the request starts, because it is announced as the content length.
    struct stat info;
    if (stat(path, &info) != 0)
    {
        ShowError("Unable to stat file");
        return false;
    }
    // Progress takes 32-bit counts, so 4294967295 bytes is the largest size allowed.
    if (static_cast<uint64_t>(info.st_size) >= (uint64_t{1} << 32))
    {
        ShowError("File is too big");
        return false;
    }
    FileSource source;
    // stat follows a symbolic link but this open does not, so a path whose last part is a link
    // ends here with an error.
    source.fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source.fd < 0)
    {
        ShowError("File access error");
        return false;
    }
    source.size = static_cast<uint64_t>(info.st_size);
    source.ui = m_ui;

    // Only the base name is sent: "/tmp/my dump.dmp" ends the address as "my%20dump.dmp".
    const std::string url = std::string(kApiPath) + "sessions/" + std::to_string(m_sessionNumber) +
                            "/captures/" + type + "/" +
                            // Ordinary names pass unchanged; a blank, '?' or '#' must not change the address.
                            zelUploaderPercentEncode(FileBaseName(path));
    HeaderList headers;
    headers.Add("Pragma: no-cache");
    headers.Add("Content-Type:");
    // Otherwise libcurl may announce a larger body with "Expect: 100-continue" and wait for the
    // server's go-ahead.
    headers.Add("Expect:"); // the body follows the headers at once
    Response response;
    bool result = false;
    // No post fields are set here, so libcurl fetches the body through ReadPiece, and the
    // announced size tells it how much to expect.
    if (PrepareRequest(url, headers.list, &response) &&
        curl_easy_setopt(m_session, CURLOPT_READFUNCTION, ReadPiece) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_READDATA, &source) == CURLE_OK &&
        curl_easy_setopt(m_session, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size)) ==
            CURLE_OK)
    {
        if (m_ui != nullptr)
        {
            // Shows the start of the upload; for an empty file it is the only progress call.
            m_ui->Progress(0, static_cast<uint32_t>(source.size));
        }
        const CURLcode sent = curl_easy_perform(m_session);
        // Tested first, because the aborted callback also makes the transfer fail and the messages
        // below would blame the network.
        if (source.readError)
        {
            ShowError("Error reading contents of file");
        }
        else if (sent == CURLE_OK)
        {
            result = CheckStatus(QueryStatus());
        }
        else if (source.sent == source.size && source.size > 0)
        {
            // The whole body went out, so the server may have replied before the failure, and its
            // status is shown too. The upload still counts as failed, whatever that status is.
            ShowError("Unable to complete upload", sent);
            CheckStatus(QueryStatus());
        }
        else if (source.sent > 0)
        {
            ShowError("Network failure during upload", sent);
        }
        else
        {
            // Also reached for an empty file, where no byte sent says nothing about how far the
            // request got.
            ShowError("Unable to send HTTP request", sent);
        }
    }
    // Each path after a successful open comes through here, so the descriptor is closed on failure
    // too.
    close(source.fd);
    return result;
}

void WinINetUploaderTransport::Disconnect()
{
    // Calling this without a handle is harmless, which lets Connect, its failure paths and the
    // destructor use it freely. The server is not told that the session ends.
    if (m_session != nullptr)
    {
        curl_easy_cleanup(m_session);
        m_session = nullptr;
    }
    m_sessionNumber = 0;
}
