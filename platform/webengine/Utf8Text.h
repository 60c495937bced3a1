// Text on its way into an engine is made well-formed UTF-8, so that no engine cuts it short or drops it.
#pragma once

#include <string>

namespace WebEngineImpl
{

// text with each byte that does not belong to a well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF) replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

// The engine interface's UTF-16 text as UTF-8.
std::string Utf8(const char16_t* text);

} // namespace WebEngineImpl
