#include "platform/webengine/Url.h"

#include <cctype>
#include <vector>

namespace WebEngineImpl
{

std::string Lower(std::string text)
{
    for (char& c : text)
    {
        // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has
        // to pass through unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

Url ParseUrl(const std::string& text)
{
    Url url;
    std::string rest = text;
    // The fragment is cut first because it may itself hold ':', '?' or '/', which the later
    // searches would take for delimiters.
    size_t hash = rest.find('#');
    if (hash != std::string::npos)
    {
        url.fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    size_t colon = rest.find(':');
    // A colon ends a scheme only if it comes before any '/' or '?'; "?t=1:2" therefore has none.
    size_t firstDelimiter = rest.find_first_of("/?");
    if (colon != std::string::npos && colon > 0 &&
        (firstDelimiter == std::string::npos || colon < firstDelimiter) &&
        std::isalpha(static_cast<unsigned char>(rest[0])))
    {
        bool valid = true;
        for (size_t i = 0; i < colon; ++i)
        {
            char c = rest[i];
            valid &= std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }
        if (valid)
        {
            url.scheme = Lower(rest.substr(0, colon));
            rest = rest.substr(colon + 1);
        }
    }
    // The query must go before the authority is measured: in "//h?u=/x" the search for '/' would
    // otherwise run on into the query.
    size_t question = rest.find('?');
    if (question != std::string::npos)
    {
        url.query = rest.substr(question + 1);
        url.hasQuery = true;
        rest.resize(question);
    }
    if (rest.compare(0, 2, "//") == 0)
    {
        size_t slash = rest.find('/', 2);
        url.hasAuthority = true;
        url.authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    }
    url.path = rest;
    return url;
}

// The fragment is not written, so a URL that was parsed and formatted again comes back without it.
std::string FormatUrl(const Url& url)
{
    std::string out;
    if (!url.scheme.empty())
    {
        out += url.scheme + ":";
    }
    if (url.hasAuthority)
    {
        out += "//" + url.authority;
    }
    out += url.path;
    if (url.hasQuery)
    {
        out += "?" + url.query;
    }
    return out;
}

namespace
{

// Keeps a stack of segments: ".." pops one and is dropped when the stack is empty, so a path
// cannot climb above its root. "/a/../c.js" pushes "a", pops it, pushes "c.js" and gives "/c.js".
std::string RemoveDotSegments(const std::string& path)
{
    std::vector<std::string> out;
    size_t start = 0;
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute)
    {
        start = 1;
    }
    bool trailingSlash = false;
    // start may equal the size: after the last '/' of "/a/" an empty segment is pushed, and
    // joining "a" and "" restores that slash.
    while (start <= path.size())
    {
        size_t slash = path.find('/', start);
        std::string segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        trailingSlash = false;
        if (segment == ".")
        {
            trailingSlash = true;
        }
        else if (segment == "..")
        {
            if (!out.empty())
            {
                out.pop_back();
            }
            trailingSlash = true;
        }
        else
        {
            out.push_back(segment);
        }
        if (slash == std::string::npos)
        {
            break;
        }
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i)
    {
        result += (i ? "/" : "") + out[i];
    }
    // A path ending in "." or ".." names a folder, so "/a/b/.." becomes "/a/" and not "/a".
    if (trailingSlash && !result.empty() && result.back() != '/')
    {
        result += "/";
    }
    return result;
}

std::string Folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

} // namespace

std::string ResolveUrl(const std::string& baseText, const std::string& reference)
{
    Url ref = ParseUrl(reference);
    if (!ref.scheme.empty())
    {
        // Returned as given, not through FormatUrl, so its letter case, dot segments and fragment
        // stay.
        return reference;
    }
    Url base = ParseUrl(baseText);
    Url target;
    target.scheme = base.scheme;
    if (base.scheme == "local")
    {
        // Base-relative addresses: keep every segment, so that ".." is seen and refused when fetched.
        target = base;
        target.fragment.clear();
        if (ref.hasAuthority)
        {
            target.hasAuthority = true;
            target.authority = ref.authority;
            target.path = ref.path;
        }
        else if (!ref.path.empty() && ref.path[0] == '/')
        {
            target.path = ref.path;
        }
        else if (!ref.path.empty())
        {
            target.path = Folder(base.path) + ref.path;
        }
        // The base's query survives only when the reference has neither path nor query, as with ""
        // or "#top".
        if (!ref.path.empty() || ref.hasQuery)
        {
            target.hasQuery = ref.hasQuery;
            target.query = ref.query;
        }
        return FormatUrl(target);
    }
    if (ref.hasAuthority)
    {
        target.hasAuthority = true;
        target.authority = ref.authority;
        target.path = RemoveDotSegments(ref.path);
        target.hasQuery = ref.hasQuery;
        target.query = ref.query;
    }
    else
    {
        target.hasAuthority = base.hasAuthority;
        target.authority = base.authority;
        if (ref.path.empty())
        {
            // Without a path the reference stays on the base document. hasQuery decides, not the
            // text, so a bare "?" replaces the base's query with an empty one.
            target.path = base.path;
            target.hasQuery = ref.hasQuery || base.hasQuery;
            target.query = ref.hasQuery ? ref.query : base.query;
        }
        else
        {
            if (ref.path[0] == '/')
            {
                target.path = RemoveDotSegments(ref.path);
            }
            else
            {
                std::string folder = Folder(base.path);
                if (folder.empty() && base.hasAuthority)
                {
                    folder.assign(1, '/'); // not = "/": GCC 12 warns falsely (-Wrestrict)
                }
                target.path = RemoveDotSegments(folder + ref.path);
            }
            target.hasQuery = ref.hasQuery;
            target.query = ref.query;
        }
    }
    return FormatUrl(target);
}

std::string PercentDecode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Both digits must lie inside the text, so a "%4" at the end is copied literally. That
        // check also means std::stoi below cannot throw.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skipping the digits makes this a single pass: "%2541" gives "%41", which is not
            // decoded again.
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

std::string UrlHost(const Url& url)
{
    std::string host = url.authority;
    // The last '@' ends the user info, so an earlier '@' within it does not split the host.
    size_t at = host.rfind('@');
    if (at != std::string::npos)
    {
        host = host.substr(at + 1);
    }
    // A bracketed IPv6 host contains colons, so it is cut at ']' before the port search:
    // "[::1]:80" gives "[::1]".
    if (!host.empty() && host[0] == '[')
    {
        size_t close = host.find(']');
        return Lower(host.substr(0, close == std::string::npos ? std::string::npos : close + 1));
    }
    size_t colon = host.find(':');
    if (colon != std::string::npos)
    {
        host.resize(colon);
    }
    return Lower(host);
}

} // namespace WebEngineImpl
