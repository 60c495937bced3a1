/*
 * Produces short texts for logs and settings. Locale detection takes the first usable environment
 * variable and reduces it to one of a fixed set of locale names, while formatting measures the
 * result first and then writes it into a string of that size.
 */
#include "webui/SystemText.h"

#include "platform/ui/Window.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr size_t kMaxErrorTextLength = 2048;

std::string Lower(std::string text)
{
    for (char& c : text)
    {
        // tolower is undefined for negative values other than EOF, so bytes above 0x7F must go
        // through unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}
} // namespace

const std::string& GetLastErrorText(std::string& out)
{
    // The error is read at the time of the call, so call this before anything else that may set a
    // new one.
    out = Ui::ErrorText(Ui::GetLastError());
    if (out.size() > kMaxErrorTextLength)
    {
        out.resize(kMaxErrorTextLength);
    }
    return out;
}

std::string LocaleNameForLanguageTag(const std::string& tag)
{
    // "ll_RR.codeset@modifier" or "ll-RR": language, then region.
    std::string base = tag.substr(0, tag.find_first_of(".@"));
    const size_t separator = base.find_first_of("_-");
    const std::string language = Lower(base.substr(0, separator));
    // The test for npos is needed because npos + 1 wraps to 0, which would make "de" its own
    // region. "en_AU.UTF-8" becomes "en" and "au", hence en_GB.
    const std::string region =
        separator == std::string::npos ? std::string() : Lower(base.substr(separator + 1));

    if (language == "de")
        return "de_DE";
    if (language == "en")
    {
        // United Kingdom, Australia, Ireland, New Zealand and South Africa (sublanguages 2, 3, 6, 5, 7).
        if (region == "gb" || region == "au" || region == "ie" || region == "nz" || region == "za")
            return "en_GB";
        return "en_US";
    }
    if (language == "es")
        return region.empty() || region == "es" ? "es_ES" : "es_MX";
    if (language == "fr")
        return "fr_FR";
    if (language == "it")
        return "it_IT";
    if (language == "ja")
        return "ja_JP";
    if (language == "ru")
        return "ru_RU";
    return "en_US";
}

void GetDefaultLocaleName(std::string& out)
{
    // The interface language, in the order the C library consults the environment for messages.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names)
    {
        const char* value = std::getenv(name);
        // A variable that is set but empty is skipped. The first non-empty one decides even if it
        // is not listed: LC_ALL=C gives en_US whatever LANG says.
        if (value && *value)
        {
            out = LocaleNameForLanguageTag(value);
            return;
        }
    }
    out = "en_US";
}

std::string FormatStringV(const char* format, va_list args)
{
    va_list copy;
    // The measuring pass consumes its argument list, so it works on a copy and leaves args for the
    // second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0)
    {
        // vsnprintf also writes a terminator: for "42" the length is 2, the buffer 3, and the
        // string is then cut back to 2. A length of 0 or an error gives an empty string.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    return text;
}

std::string FormatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    return text;
}
