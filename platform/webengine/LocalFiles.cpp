/*
 * Maps addresses to files below a base directory, reads files and builds the HTML shown for
 * failures. ResolveLocalFile turns an address into a real path and a status; that path suits
 * ReadFile and MimeOfPath, while a failing status suits ErrorPage. The functions keep no state
 * between calls, apart from a constant table of types.
 */
#include "platform/webengine/LocalFiles.h"

#include "platform/webengine/Url.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace WebEngineImpl
{

bool ReadFile(const std::string& path, std::string& out)
{
    struct stat st;
    // Checked before opening, because opening a directory may succeed as a stream and opening a
    // pipe could block. stat follows symbolic links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return false;
    }
    std::ostringstream data;
    data << in.rdbuf();
    // An empty file ends up here too, giving an empty string and true; out is untouched on the
    // failures above.
    out = data.str();
    return true;
}

std::string MimeOfPath(const std::string& path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "a.b/readme" has no extension, while
    // "x.tar.gz" has "gz".
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                          ? ""
                          : Lower(path.substr(dot + 1));
    static const std::map<std::string, std::string> types = {
        {"html", "text/html"},    {"htm", "text/html"},         {"js", "application/javascript"},
        {"css", "text/css"},      {"txt", "text/plain"},        {"png", "image/png"},
        {"gif", "image/gif"},     {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"}, {"json", "application/json"}, {"xml", "text/xml"}};
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

const char* StatusReason(int status)
{
    switch (status)
    {
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 504:
        return "Gateway Timeout";
    default:
        return "Error";
    }
}

std::string EscapeHtml(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ErrorPage(int status, const std::string& url)
{
    std::string code = std::to_string(status);
    // The address is the only outside text in the page, so it alone needs escaping.
    return "<html><head><title>" + code + " " + StatusReason(status) + "</title></head><body><h1>" + code + " " +
           StatusReason(status) + "</h1><p>" + EscapeHtml(url) + "</p></body></html>";
}

bool ResolveLocalFile(const std::string& baseDirectory, const std::string& url, std::string& path, int& status)
{
    // "local:" + optional "//authority", then a path relative to the base directory.
    Url parsed = ParseUrl(url);
    // Decoding comes before the checks, so that an encoded ".." or slash is judged in its decoded
    // form.
    std::string relative = PercentDecode(parsed.path);
    if (!relative.empty() && relative[0] == '/')
    {
        relative.erase(0, 1);
    }
    // Stands for each refusal below until a failed lookup changes it to 404 or success to 200.
    status = 403;
    if (relative.empty() || relative[0] == '/' || relative.find('\\') != std::string::npos ||
        relative.find('\0') != std::string::npos)
    {
        return false;
    }
    size_t start = 0;
    // With "a/" start reaches size() after the slash; the last segment is then empty and the loop
    // ends through the break. Only a segment that is exactly ".." is refused, so "..a" passes.
    while (start <= relative.size())
    {
        size_t slash = relative.find('/', start);
        std::string segment =
            relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "..")
        {
            return false;
        }
        if (slash == std::string::npos)
        {
            break;
        }
        start = slash + 1;
    }
    std::string base = baseDirectory.empty() ? "." : baseDirectory;
    char resolvedBase[PATH_MAX];
    if (realpath(base.c_str(), resolvedBase) == nullptr)
    {
        status = 404;
        return false;
    }
    std::string candidate = base + "/" + relative;
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) == nullptr)
    {
        status = 404;
        return false;
    }
    // Symbolic links must not lead out of the base directory either.
    std::string root = resolvedBase;
    std::string target = resolved;
    // Both paths are absolute with links resolved, so a prefix test suffices if it ends at a
    // separator: for root "/srv/web", "/srv/webold/x" shares the prefix but has 'o' where '/' is
    // needed. Root "/" already ends in its separator.
    if (target.compare(0, root.size(), root) != 0 ||
        (target.size() > root.size() && root != "/" && target[root.size()] != '/'))
    {
        return false;
    }
    path = target;
    status = 200;
    return true;
}

} // namespace WebEngineImpl
