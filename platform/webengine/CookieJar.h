// Cookies of a web core: set by responses and page script, sent with requests, optionally saved.
#pragma once

#include <string>
#include <vector>

namespace WebEngineImpl
{

class CookieJar
{
public:
    // Applies one Set-Cookie value received for url at wall-clock time nowSeconds. fromScript refuses
    // HttpOnly cookies and leaves existing HttpOnly cookies alone.
    void SetCookie(const std::string& url, const std::string& header, long long nowSeconds, bool fromScript);
    // "name=value; name2=value2" for a request of url (longer paths first, then older first).
    std::string CookiesFor(const std::string& url, long long nowSeconds, bool excludeHttpOnly) const;
    void Clear() { m_cookies.clear(); }

    // One cookie a line; session cookies are not saved. Load replaces the jar's content.
    bool Save(const std::string& path, long long nowSeconds) const;
    bool Load(const std::string& path, long long nowSeconds);

private:
    struct Cookie
    {
        std::string name;
        std::string value;
        std::string domain; // lower case, without a leading '.'
        bool hostOnly = true;
        std::string path;
        bool secure = false;
        bool httpOnly = false;
        long long expires = -1; // wall-clock seconds; -1 for a session cookie
        long long created = 0;  // order of creation
    };

    std::vector<Cookie> m_cookies;
    long long m_counter = 0;
};

} // namespace WebEngineImpl
