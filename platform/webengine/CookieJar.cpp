/*
 * Keeps cookies in a flat list and works out which of them go with a URL. SetCookie parses one
 * header value, checks it against the URL's host and scheme, and adds, replaces or deletes the
 * entry with the same name, domain and path. CookiesFor filters that list and joins the matches
 * into one header value, while Save and Load carry entries with an expiry through a tab-separated
 * file. The caller supplies the current time. Expired entries may linger in the list, so reading
 * and saving both skip them.
 */
#include "platform/webengine/CookieJar.h"

#include "platform/webengine/Url.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace WebEngineImpl
{

namespace
{

std::string Trim(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
    {
        return "";
    }
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

bool DomainMatches(const std::string& host, const std::string& domain)
{
    if (host == domain)
    {
        return true;
    }
    // The character before the suffix must be a dot: a.example.com matches example.com, but
    // badexample.com does not, although it ends in the same text. The size test comes first and
    // keeps the index in range.
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

bool PathMatches(const std::string& requestPath, const std::string& cookiePath)
{
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
    {
        return false;
    }
    // A prefix counts only at a segment border: /docs covers /docs and /docs/a but not /docsx.
    // cookiePath must not be empty, since back() reads its last character.
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
           requestPath[cookiePath.size()] == '/';
}

std::string DefaultPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
    {
        return "/";
    }
    size_t slash = path.rfind('/');
    // Cuts at the last slash: /a/b.html and /a/ both give /a, while /x gives /.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "Wed, 21 Oct 2015 07:28:00 GMT" (and the dashed variant); -2 when not understood.
long long ParseHttpDate(const std::string& text)
{
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string t = Lower(text);
    for (char& c : t)
    {
        if (c == '-' || c == ',')
        {
            c = ' ';
        }
    }
    std::istringstream in(t);
    std::string word;
    int day = -1, month = -1, year = -1, h = -1, m = -1, s = -1;
    while (in >> word)
    {
        // The time is recognised by its colon, so the parts of the date may come in varying order
        // around it.
        if (word.find(':') != std::string::npos && std::sscanf(word.c_str(), "%d:%d:%d", &h, &m, &s) == 3)
        {
            continue;
        }
        bool numeric = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric && !word.empty())
        {
            int v = std::atoi(word.c_str());
            // The first number of at most two digits is the day and a later one is the year. In
            // "21-Oct-15" 21 becomes the day and 15 the year 2015; a year of 94 becomes 1994.
            if (day < 0 && word.size() <= 2)
            {
                day = v;
            }
            else
            {
                year = v < 100 ? (v < 70 ? 2000 + v : 1900 + v) : v;
            }
            continue;
        }
        for (int k = 0; k < 12; ++k)
        {
            // Only the first three letters count, so a full month name is understood too. Weekdays
            // and "gmt" match nothing and are skipped.
            if (word.compare(0, 3, months[k]) == 0)
            {
                month = k;
            }
        }
    }
    if (day < 1 || month < 0 || year < 1601 || h < 0 || m < 0 || s < 0)
    {
        return -2;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, where mktime would shift the result by the local time zone.
    // The date in the example above gives 1445412480.
    return static_cast<long long>(timegm(&tm));
}

} // namespace

void CookieJar::SetCookie(const std::string& url, const std::string& header, long long now, bool fromScript)
{
    Url parsed = ParseUrl(url);
    std::string host = UrlHost(parsed);
    if (host.empty())
    {
        return;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // With <= an empty header still yields one empty part, so parts[0] exists below.
    while (start <= header.size())
    {
        size_t semi = header.find(';', start);
        parts.push_back(header.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos)
        {
            break;
        }
        start = semi + 1;
    }
    size_t eq = parts[0].find('=');
    if (eq == std::string::npos)
    {
        return;
    }
    Cookie cookie;
    cookie.name = Trim(parts[0].substr(0, eq));
    cookie.value = Trim(parts[0].substr(eq + 1));
    if (cookie.name.empty())
    {
        return;
    }
    cookie.domain = host;
    cookie.path = DefaultPath(parsed.path);
    bool hasMaxAge = false;
    for (size_t k = 1; k < parts.size(); ++k)
    {
        std::string item = parts[k];
        size_t e = item.find('=');
        // Without '=' e is npos, and substr then takes the whole item, which is how flags such as
        // Secure are read.
        std::string key = Lower(Trim(item.substr(0, e)));
        std::string value = e == std::string::npos ? "" : Trim(item.substr(e + 1));
        if (key == "domain" && !value.empty())
        {
            std::string domain = Lower(value[0] == '.' ? value.substr(1) : value);
            // A response may set cookies for its own host or a parent domain with a dot, never another site.
            if (domain.find('.') == std::string::npos && domain != host)
            {
                return;
            }
            if (!DomainMatches(host, domain))
            {
                return;
            }
            cookie.domain = domain;
            cookie.hostOnly = false;
        }
        else if (key == "path" && !value.empty() && value[0] == '/')
        {
            cookie.path = value;
        }
        else if (key == "secure")
        {
            cookie.secure = true;
        }
        else if (key == "httponly")
        {
            cookie.httpOnly = true;
        }
        else if (key == "max-age")
        {
            char* end = nullptr;
            long long seconds = std::strtoll(value.c_str(), &end, 10);
            if (!value.empty() && *end == '\0')
            {
                // Max-Age wins over Expires in either order: it overwrites an earlier Expires, and
                // this flag makes a later one be ignored. Zero or less sets the expiry to 0, which
                // leads to deletion below.
                hasMaxAge = true;
                cookie.expires = seconds <= 0 ? 0 : now + seconds;
            }
        }
        else if (key == "expires" && !hasMaxAge)
        {
            long long when = ParseHttpDate(value);
            if (when != -2)
            {
                cookie.expires = when;
            }
        }
    }
    if (fromScript && cookie.httpOnly)
    {
        return;
    }
    if (cookie.secure && parsed.scheme != "https")
    {
        return;
    }
    auto same =
        std::find_if(m_cookies.begin(), m_cookies.end(),
                     [&](const Cookie& c)
                     { return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path; });
    if (same != m_cookies.end())
    {
        if (fromScript && same->httpOnly)
        {
            return;
        }
        // The replacement keeps the old creation number and so its place in CookiesFor. It has to
        // be copied before erase, which invalidates the iterator.
        cookie.created = same->created;
        m_cookies.erase(same);
    }
    else
    {
        cookie.created = ++m_counter;
    }
    if (cookie.expires != -1 && cookie.expires <= now)
    {
        return; // an expiry in the past deletes the cookie
    }
    m_cookies.push_back(cookie);
}

std::string CookieJar::CookiesFor(const std::string& url, long long now, bool excludeHttpOnly) const
{
    Url parsed = ParseUrl(url);
    std::string host = UrlHost(parsed);
    std::string path = parsed.path.empty() ? "/" : parsed.path;
    std::vector<const Cookie*> matches;
    for (const Cookie& c : m_cookies)
    {
        if (c.expires != -1 && c.expires <= now)
        {
            continue;
        }
        bool domainOk = c.hostOnly ? host == c.domain : DomainMatches(host, c.domain);
        if (!domainOk || !PathMatches(path, c.path) || (c.secure && parsed.scheme != "https") ||
            (excludeHttpOnly && c.httpOnly))
        {
            continue;
        }
        // Pointers into m_cookies are enough here, because this const method doesn't change the
        // list while they are in use.
        matches.push_back(&c);
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Cookie* a, const Cookie* b)
                     {
                         // A cookie for /a/b therefore comes before one for /, and creation order
                         // decides between paths of equal length.
                         if (a->path.size() != b->path.size())
                         {
                             return a->path.size() > b->path.size();
                         }
                         return a->created < b->created;
                     });
    std::string out;
    for (const Cookie* c : matches)
    {
        out += (out.empty() ? "" : "; ") + c->name + "=" + c->value;
    }
    return out;
}

bool CookieJar::Save(const std::string& path, long long now) const
{
    // The new content goes to a temporary file that is renamed over the old one only after a
    // successful flush, so a failed write leaves the previous file in place. The inner scope
    // closes the stream before the rename.
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
        {
            return false;
        }
        for (const Cookie& c : m_cookies)
        {
            if (c.expires == -1 || c.expires <= now)
            {
                continue;
            }
            out << c.domain << '\t' << (c.hostOnly ? 1 : 0) << '\t' << c.path << '\t' << (c.secure ? 1 : 0)
                << '\t' << (c.httpOnly ? 1 : 0) << '\t' << c.expires << '\t' << c.name << '\t' << c.value
                << '\n';
        }
        if (!out.flush())
        {
            return false;
        }
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool CookieJar::Load(const std::string& path, long long now)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return false;
    }
    // Reached only once the file is open, so a missing file leaves the current cookies untouched.
    m_cookies.clear();
    std::string line;
    while (std::getline(in, line))
    {
        std::vector<std::string> fields;
        size_t start = 0;
        // Only the first seven columns are split off. The value is the rest of the line, so it may
        // itself contain tabs; a line with fewer tabs is skipped.
        for (int k = 0; k < 7; ++k)
        {
            size_t tab = line.find('\t', start);
            if (tab == std::string::npos)
            {
                break;
            }
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        if (fields.size() != 7)
        {
            continue;
        }
        Cookie c;
        c.domain = fields[0];
        c.hostOnly = fields[1] == "1";
        c.path = fields[2];
        c.secure = fields[3] == "1";
        c.httpOnly = fields[4] == "1";
        c.expires = std::atoll(fields[5].c_str());
        c.name = fields[6];
        c.value = line.substr(start);
        // Creation numbers aren't saved; the order of the lines supplies them afresh.
        c.created = ++m_counter;
        if (c.expires > now && !c.name.empty())
        {
            m_cookies.push_back(c);
        }
    }
    return true;
}

} // namespace WebEngineImpl
