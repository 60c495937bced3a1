// URL parsing and resolution for the engine (hierarchical http/https/file URLs and the base-relative
// "local:" form).
#pragma once

#include <string>

namespace WebEngineImpl
{

struct Url
{
    std::string scheme;    // lower case, without ':'
    std::string authority; // host[:port] (may be empty); only when hasAuthority
    bool hasAuthority = false;
    std::string path;
    std::string query; // without '?'
    bool hasQuery = false;
    std::string fragment; // without '#'
};

std::string Lower(std::string text);
// Splits text; a text without a scheme gives an empty scheme and the whole text as path.
Url ParseUrl(const std::string& text);
std::string FormatUrl(const Url& url);
// Resolves reference against base (RFC 3986; "local:" paths are joined to the base's folder as they are).
std::string ResolveUrl(const std::string& base, const std::string& reference);
// "%41" -> "A"; malformed escapes stay as they are.
std::string PercentDecode(const std::string& text);
// The host of an http(s) URL in lower case, without port or user info.
std::string UrlHost(const Url& url);

} // namespace WebEngineImpl
