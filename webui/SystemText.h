#pragma once

#include <cstdarg>
#include <string>

// Texts for log lines and settings: the last window-system error, the user's default locale name, and
// printf-style formatting into a string.

// The message text of the calling thread's last window-system error, at most 2048 characters; out is
// returned.
const std::string& GetLastErrorText(std::string& out);

// The locale name ("de_DE", "en_GB", "en_US", ...) of the user's default interface language.
void GetDefaultLocaleName(std::string& out);

// The locale name for a language tag such as "en_AU.UTF-8", "de-AT" or "C": by primary language and
// region, "en_US" for anything not listed.
std::string LocaleNameForLanguageTag(const std::string& tag);

__attribute__((format(printf, 1, 2))) std::string FormatString(const char* format, ...);
__attribute__((format(printf, 1, 0))) std::string FormatStringV(const char* format, va_list args);
