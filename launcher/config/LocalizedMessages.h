#pragma once

#include "foundation/String.h"

#include <cstdint>

// The few texts that the launcher shows outside its pages, in the user's language, and the two-letter
// language and country code tables.
//
// The message table holds 55 messages in ten languages (columns en, de, es, fr, it, ja, pt, ru, zh, tr),
// keyed by the English text; every translation keeps the English text's printf placeholders in the same
// order. SetLocale and Localize use process-wide state without a lock: call them on the main thread.

namespace Localization
{
constexpr int kMessageCount = 55;
constexpr int kLanguageCount = 10;
// The table: kMessageCount rows and a closing row of nulls.
const char* const (*MessageTable())[kLanguageCount];
// The key of a text in the message map.
int32_t MessageHash(const char* text);
// The publisher's help page that the connect-error message links to (the build's support address), and
// that message's English text.
const char* HelpPageAddress();
const char* ConnectErrorText();
} // namespace Localization

// Chooses the language of Localize from a locale name (its first two letters, without regard to case).
// Languages without a column (and "en") leave every text English. The empty text leaves the choice open,
// so that the next Localize takes the system's language.
void SetLocale(const char* locale);
// The current language's text of an English text; englishText itself when there is none. The result
// stays valid for the whole run.
const char* Localize(const char* englishText);
// The current locale ("de", "en", ...), empty before any choice.
const char* GetCurrentLocale();

// Language ids 1 to 11: de en es fr it ja ko pt ru sv zh; 0 "Invalid"; any other id the empty text.
const char* GetLanguageCode(int language);
// Ids of two-letter codes, compared without regard to case; 0 when the table lacks the code. Countries are
// numbered from 1 in alphabetical order of their 234 codes (AD 1, DE 53, GB 73, US 217, ZW 234).
int FindLanguage(const char* code);
int FindCountry(const char* code);
const char* GetCountryCode(int country);
// A locale name of at most five characters: language, country or both around the first '_' (else the
// first '-'). True when either was found.
bool ParseLocaleCode(const char* text, int* language, int* country);
// "language_country" (underscore) or "language-country"; an unknown country gives the empty text.
void FormatLocaleCode(int language, int country, TarnUtil::IString<char>& out, bool underscore);
