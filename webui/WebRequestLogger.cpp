/*
 * Logs the requests and responses of a web view and answers requests for local pages from files.
 * onRequest logs first, then passes a local address to CreateLocalResponse, which has
 * ResolveLocalPath turn it into a path confined to the site directory, picks a MIME type by
 * extension and reads the file. onResponse logs the answer and, while the main resource is
 * loading, tells the owning view its status. Without an owner both only log.
 */
#include "webui/WebRequestLogger.h"

#include "foundation/File.h"
#include "foundation/Log.h"
#include "webui/KestrixView.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

struct MimeEntry
{
    const char* extension;
    const char* type;
};

// Extensions are in lower case and without the dot; the table is searched from the top and the
// first exact match wins.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtml", "text/html"},
    {"php", "text/php"},
    {"asp", "text/asp"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"js", "application/javascript"},
    {"cgi", "wwwserver/shellcgi"},
    {"css", "text/css"},
    {"swf", "application/x-shockwave-flash"},
    {"mml", "application/mathml+xml"},
    {"svg", "image/svg+xml"},
    {"xslt", "application/xslt+xml"},
    {"rss", "application/rss+xml"},
    {"txt", "text/plain"},
    {"rtf", "text/rtf"},
    {"doc", "application/doc"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"tiff", "image/tiff"},
    {"tga", "image/tga"},
    {"targa", "image/tga"},
    {"bmp", "image/bmp"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"pdf", "application/pdf"},
    {"flv", "video/x-flv"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"wmv", "video/x-ms-wmv"},
    {"rm", "application/vnd.rn-realmedia"},
    {"ogg", "application/ogg"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"},
    {"asf", "application/asx"},
    {"au", "audio/au"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
};

constexpr const char* kDefaultMimeType = "application/octet-stream";

// The canonical form of an existing path; empty when it cannot be resolved.
std::string RealPath(const std::string& path)
{
    // realpath needs a buffer of PATH_MAX bytes. It follows links and removes ".." parts, and it
    // fails for a path that does not exist.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Reads the whole file; an empty file gives an empty buffer and true.
bool ReadWholeFile(const char* path, std::vector<unsigned char>& out)
{
    File file;
    if (!file.Open(path, FileModeRead, FileShareRead))
    {
        return false;
    }
    const int64_t size = file.GetSize();
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (size < 0 || size > WebRequestLogger::kMaxLocalFileBytes)
    {
        return false;
    }
    out.resize(static_cast<size_t>(size));
    int total = 0;
    while (total < size)
    {
        int got = 0;
        // One read may deliver less than was asked for, hence the loop. Getting nothing before the
        // expected size is reached, for instance because the file shrank, is a failure and not an
        // endless loop.
        if (!file.Read(out.data() + total, static_cast<int>(size - total), &got) || got <= 0)
        {
            return false;
        }
        total += got;
    }
    return true;
}

} // namespace

const char* GetMimeType(const char* path)
{
    // The last dot counts, so "a.min.js" gives "js". A null path, no dot or a trailing dot gives
    // the default type, and so does "PNG", because the comparison is case-sensitive.
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (dot == nullptr || dot[1] == '\0')
    {
        return kDefaultMimeType;
    }
    for (const MimeEntry& entry : kMimeTypes)
    {
        if (std::strcmp(dot + 1, entry.extension) == 0)
        {
            return entry.type;
        }
    }
    return kDefaultMimeType;
}

WebEngine::ResourceResponse* WebRequestLogger::onRequest(WebEngine::WebView* /*caller*/,
                                                         const WebEngine::ResourceRequest* request)
{
    // "-" in the log means that there was no request object, while an empty text means that the
    // request returned null for that value. Neither may stay null, since all three are printed
    // with %s and url is also compared.
    const char* url = request ? request->getURL() : "-";
    const char* method = request ? request->getMethod() : "-";
    const char* headers = request ? request->getExtraHeaders() : "-";
    url = url ? url : "";
    method = method ? method : "";
    headers = headers ? headers : "";
    if (m_owner == nullptr)
    {
        TarnUtil::LogInfo(kLogChannel, "Request(%s) - method=%s, extraHeaders=%s.", url, method, headers);
        return nullptr;
    }
    m_owner->LogInfo(kLogChannel, "Request(%s) - method=%s, extraHeaders=%s.", url, method, headers);
    // Without a configured site directory, local addresses get no answer from here. Otherwise the
    // text after the 8 compared characters is passed on.
    if (!m_owner->m_localSiteDirectory.empty() && std::strncmp(url, kLocalScheme, 8) == 0)
    {
        return CreateLocalResponse(url + 8);
    }
    return nullptr;
}

void WebRequestLogger::onResponse(WebEngine::WebView* /*caller*/, const char* url, int statusCode,
                                  const WebEngine::ResourceResponseInfo& info)
{
    const char* text = url ? url : "";
    const char* mime = info.mimeType ? info.mimeType : "";
    if (m_owner == nullptr)
    {
        TarnUtil::LogInfo(kLogChannel,
                          "Response(%s) - statusCode=%d, cached=%d, requestTime=%lld, totalTimeMs=%lld, "
                          "expectedContentSize=%lld, mimeType=%s.",
                          text, statusCode, info.wasCached ? 1 : 0, info.requestTimeMs, 0LL,
                          info.expectedContentSize, mime);
        return;
    }
    // totalTimeMs is the difference of the two timestamps: a request at 1000 answered at 1250
    // gives 250. The log line used without an owner prints 0 instead.
    m_owner->LogInfo(kLogChannel,
                     "Response(%s) - statusCode=%d, cached=%d, requestTime=%lld, totalTimeMs=%lld, "
                     "expectedContentSize=%lld, mimeType=%s.",
                     text, statusCode, info.wasCached ? 1 : 0, info.requestTimeMs,
                     info.responseTimeMs - info.requestTimeMs, info.expectedContentSize, mime);
    // Only the main resource's answer decides the load; responses of the page's own resources do not.
    if (m_owner->m_mainResource == KestrixView::MainResource::Navigating)
    {
        m_owner->ReportMainResourceStatus(text, statusCode);
    }
}

// Maps the part of an address after the scheme to a file. "site.x/a/b.html?v=1" drops "site.x",
// loses the query and becomes the directory plus "/a/b.html". On false, outside tells a malformed
// address (false) from one that tried to leave the directory (true), and path is empty.
bool WebRequestLogger::ResolveLocalPath(const std::string& siteDirectory, const char* rest, std::string& path,
                                        bool& outside)
{
    outside = false;
    path.clear();
    if (rest == nullptr || *rest == '\0')
    {
        return false;
    }
    const char* slash = std::strchr(rest, '/');
    if (slash == nullptr || slash[1] == '\0')
    {
        return false;
    }
    const char* dot = std::strchr(rest, '.');
    // The first dot must come before the first slash, so the leading part has to look like a host
    // name: "site.x/a" passes, "site/a.html" does not.
    if (dot == nullptr || dot > slash)
    {
        return false;
    }
    std::string relative(slash + 1);
    // Only the last question mark starts the query, so "a?b?c" leaves "a?b". A name that begins
    // with its only question mark is kept whole.
    const size_t query = relative.rfind('?');
    if (query != std::string::npos && query > 0)
    {
        relative.resize(query);
    }

    // Nothing may climb out of the site directory or name a path of its own.
    bool unsafe = relative.empty() || relative[0] == '/' || relative.find('\\') != std::string::npos;
    // Compares whole segments: "a/../b" stops at the second one, while a name such as "a..b" is
    // allowed. A trailing slash yields one empty last segment, after which start passes the size
    // and the loop ends.
    for (size_t start = 0; !unsafe && start <= relative.size();)
    {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
        {
            end = relative.size();
        }
        unsafe = relative.compare(start, end - start, "..") == 0;
        start = end + 1;
    }
    if (unsafe)
    {
        outside = !relative.empty();
        return false;
    }

    const std::string directory = siteDirectory.empty() ? std::string("./") : siteDirectory;
    path = directory + "/" + relative;

    // A link inside the directory must not lead out of it either.
    const std::string resolvedFile = RealPath(path);
    const std::string resolvedDirectory = RealPath(directory);
    // A file that does not exist has no resolved form; its path is still returned with true, and
    // CreateLocalResponse then logs the failed load.
    if (!resolvedFile.empty() && !resolvedDirectory.empty())
    {
        // The closing slash keeps a sibling from matching: without it "/site-old/a" would pass for
        // "/site". The root already ends in one, and a second would match nothing.
        const std::string prefix = resolvedDirectory == "/" ? resolvedDirectory : resolvedDirectory + "/";
        if (resolvedFile.compare(0, prefix.size(), prefix) != 0)
        {
            outside = true;
            path.clear();
            return false;
        }
    }
    return true;
}

WebEngine::ResourceResponse* WebRequestLogger::CreateLocalResponse(const char* rest) const
{
    const std::string siteDirectory = m_owner ? m_owner->m_localSiteDirectory : std::string();
    std::string path;
    bool outside = false;
    if (!ResolveLocalPath(siteDirectory, rest, path, outside))
    {
        // Only an attempt to leave the site is logged as an error; a malformed address just gets
        // no response.
        if (outside)
        {
            TarnUtil::LogError(kLogChannel, "Refused local page request outside the local site, request=%s.",
                               rest);
        }
        return nullptr;
    }
    // The type comes from the resolved path, from which the query is already gone, so "a.css?v=2"
    // is still text/css.
    const char* mimeType = GetMimeType(path.c_str());
    TarnUtil::LogInfo(kLogChannel, "Creating new local page request, filepath=%s, mimetype=%s", path.c_str(),
                      mimeType);
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path.c_str(), bytes))
    {
        TarnUtil::LogError(kLogChannel, "Failed to load local file, filepath=%s.", path.c_str());
        return nullptr;
    }
    // An empty file is a valid response with size 0 and a null data pointer, unlike a failed read,
    // which returns null above.
    return WebEngine::ResourceResponse::Create(static_cast<unsigned int>(bytes.size()),
                                               bytes.empty() ? nullptr : bytes.data(), mimeType);
}
