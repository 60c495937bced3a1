/*
 * Checks the message table as data, then the choice of a language through SetLocale and Localize,
 * and last the language and country code functions. The message tests share process-wide state,
 * the current locale and the LC_ALL variable, so their fixture restores LC_ALL and returns to
 * English after each test. The code functions take plain arguments and need no fixture. Several
 * checks compare C strings with EXPECT_EQ, which compares addresses: they prove that a particular
 * pointer came back, not merely equal text.
 */
#include "launcher/config/LocalizedMessages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{

std::string ConnectError()
{
    const std::string address = Localization::HelpPageAddress();
    return "Quillon was unable to connect. Please check the network connection or try again later. If the "
           "problem persists, please visit <a href=&quot;" +
           address + "&quot; target=&quot;_blank&quot;>" + address + "</a> for assistance.";
}

// The printf conversions of a text, in order.
std::vector<std::string> Placeholders(const char* text)
{
    std::vector<std::string> found;
    for (const char* p = std::strchr(text, '%'); p != nullptr; p = std::strchr(p + 1, '%'))
    {
        // Digits and the letter l may stand between the percent sign and the conversion letter.
        // For "%ld" the span is 1, so the stored text has 1 + 2 = 3 characters.
        const size_t length = std::strspn(p + 1, "0123456789l");
        found.emplace_back(p, length + 2);
        // Moves to the conversion letter, and the loop searches on from the character after it.
        // "%%" is therefore found once, as one entry, and its second sign does not start another.
        p += length + 1;
    }
    return found;
}

class LocalizedMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The text is copied at once, because the pointer from getenv may no longer hold the old
        // value after a later setenv.
        if (const char* old = std::getenv("LC_ALL"))
        {
            m_oldLcAll = old;
        }
    }
    void TearDown() override
    {
        // An unset variable and one set to the empty text are different states; the optional keeps
        // them apart, so each comes back as it was.
        m_oldLcAll ? setenv("LC_ALL", m_oldLcAll->c_str(), 1) : unsetenv("LC_ALL");
        SetLocale("en");
    }

private:
    std::optional<std::string> m_oldLcAll;
};

} // namespace

TEST_F(LocalizedMessagesTest, EveryRowIsCompleteWithTheEnglishPlaceholdersAndItsOwnHash)
{
    const auto table = Localization::MessageTable();
    std::set<int32_t> hashes;
    int rows = 0;
    // The closing row of nulls ends the loop, so rows then counts the real rows and also indexes
    // that closing row for the check below.
    for (; table[rows][0] != nullptr; ++rows)
    {
        const std::vector<std::string> english = Placeholders(table[rows][0]);
        for (int column = 0; column < Localization::kLanguageCount; ++column)
        {
            // This must be an ASSERT: a null would otherwise reach strchr in Placeholders.
            ASSERT_NE(table[rows][column], nullptr) << rows << "/" << column;
            EXPECT_STRNE(table[rows][column], "") << rows << "/" << column;
            EXPECT_EQ(Placeholders(table[rows][column]), english) << table[rows][column];
        }
        // insert reports false when the hash is already in the set, so two English texts that
        // share a hash fail here.
        EXPECT_TRUE(hashes.insert(Localization::MessageHash(table[rows][0])).second) << table[rows][0];
    }
    EXPECT_EQ(rows, Localization::kMessageCount);
    for (int column = 0; column < Localization::kLanguageCount; ++column)
    {
        EXPECT_EQ(table[rows][column], nullptr);
    }
    EXPECT_EQ(table[51][0], ConnectError());
    // Both sides are pointers here, so the text must be the table's own entry and not a copy of
    // it.
    EXPECT_EQ(Localization::ConnectErrorText(), table[51][0]);
}

TEST_F(LocalizedMessagesTest, LocalesChooseTheirColumnOrEnglish)
{
    struct Case
    {
        const char* locale;
        const char* updating;
        const char* installing;
    };
    // The names vary the letter case, the separator and the presence of a country, none of which
    // may matter. "ko" and "sv_SE" have language ids but no column in the table, so they must
    // behave like English.
    const Case cases[] = {
        {"de_DE", "Aktualisieren...", "Updates installieren..."},
        {"es", "Actualizando…", "Instalando actualizaciones…"},
        {"FR-ca", "Mise à jour…", "Installation des mises à jour…"},
        {"it_IT", "Aggiornamento…", "Installazione aggiornamenti…"},
        {"ja_JP", "アップデート中…", "アップデート内容をインストール中…"},
        {"pt-BR", "Atualizando…", "Instalando atualizações…"},
        {"ru_RU", "Обновление...", "Установка обновлений..."},
        {"zh_CN", "正在更新……", "正在安装更新……"},
        {"tr_TR", "Güncelleniyor...", "Güncellemeler yükleniyor..."},
        {"EN", "Updating...", "Installing updates..."},
        {"en-GB", "Updating...", "Installing updates..."},
        {"ko", "Updating...", "Installing updates..."},
        {"sv_SE", "Updating...", "Installing updates..."},
    };
    for (const Case& c : cases)
    {
        SetLocale(c.locale);
        EXPECT_STREQ(Localize("Updating..."), c.updating) << c.locale;
        EXPECT_STREQ(Localize("Installing updates..."), c.installing) << c.locale;
        // Keys match without regard to case (English keeps every text as it is); a text no row holds comes
        // back as it is.
        const bool english = std::strcmp(c.updating, "Updating...") == 0;
        EXPECT_STREQ(Localize("UPDATING..."), english ? "UPDATING..." : c.updating) << c.locale;
        const char* unknown = "Launcher Error";
        EXPECT_EQ(Localize(unknown), unknown) << c.locale;
    }
}

TEST_F(LocalizedMessagesTest, ConnectErrorKeepsTheHelpLinkInEveryLanguage)
{
    const std::string english = ConnectError();
    const std::string link = "<a href=&quot;" + std::string(Localization::HelpPageAddress()) +
                             "&quot; target=&quot;_blank&quot;>" + Localization::HelpPageAddress() + "</a>";
    SetLocale("de");
    // The key is a string built here, not the table's pointer, so the lookup has to match by
    // content.
    const std::string german = Localize(english.c_str());
    // A reverse search limited to position 0 can only match at the start, which makes this a
    // prefix test.
    EXPECT_EQ(german.rfind("Das Quillon konnte keine Verbindung herstellen.", 0), 0u);
    EXPECT_NE(german.find("unsere Website  " + link + ", um Hilfe zu erhalten."), std::string::npos);
    SetLocale("tr");
    EXPECT_EQ(std::string(Localize(english.c_str())).rfind("“Başlatma Programı", 0), 0u);
    SetLocale("en");
    EXPECT_EQ(Localize(english.c_str()), english.c_str());
}

TEST_F(LocalizedMessagesTest, SameLocaleKeepsTheChoiceAndAnEmptyOneFallsBackToTheSystemLanguage)
{
    SetLocale("ru_RU");
    const char* first = Localize("Updating components...");
    SetLocale("RU");
    EXPECT_STREQ(GetCurrentLocale(), "ru");
    // "ru_RU" and "RU" both come down to "ru", so the second call must lead to the very same
    // pointer.
    EXPECT_EQ(Localize("Updating components..."), first);
    SetLocale("it");
    EXPECT_STREQ(Localize("Updating components..."), "Aggiornamento componenti…");

    struct Case
    {
        const char* system;
        const char* locale;
        const char* text;
    };
    // The system's language is used more narrowly than a locale passed to SetLocale: pt_BR and
    // zh_CN end in English here, although "pt-BR" and "zh_CN" choose their own columns when they
    // are set directly.
    const Case cases[] = {{"pt_BR.UTF-8", "en", "Updating..."},
                          {"zh_CN.UTF-8", "en", "Updating..."},
                          {"tr_TR.UTF-8", "tr", "Güncelleniyor..."},
                          {"de_AT", "de", "Aktualisieren..."},
                          {"C", "en", "Updating..."}};
    for (const Case& c : cases)
    {
        setenv("LC_ALL", c.system, 1);
        // Needed in each round, since the Localize of the round before has settled the choice. The
        // locale stays empty until the next Localize reads the new LC_ALL.
        SetLocale("");
        EXPECT_STREQ(GetCurrentLocale(), "");
        EXPECT_STREQ(Localize("Updating..."), c.text) << c.system;
        EXPECT_STREQ(GetCurrentLocale(), c.locale) << c.system;
    }
}

TEST(LocaleCodeTest, ParsesAndFormatsLanguageAndCountryCodes)
{
    struct Parse
    {
        const char* text;
        int language;
        int country;
        bool ok;
    };
    // A code without a separator is tried as a language first: "de" gives language 1 and leaves
    // the country 0, although DE is also country 53, while "US" is no language and becomes country
    // 217. One known half is enough for success, as in "sv_xx" and "_GB". "en_US1" has six
    // characters, one too many, so even its valid start is not used.
    const Parse parses[] = {{"en_US", 2, 217, true}, {"pt-br", 8, 29, true},   {"US", 0, 217, true},
                            {"de", 1, 0, true},      {"xx", 0, 0, false},      {"en_US1", 0, 0, false},
                            {"", 0, 0, false},       {"zh-TW", 11, 212, true}, {"sv_xx", 10, 0, true},
                            {"_GB", 0, 73, true},    {"ZW", 0, 234, true},     {"AD", 0, 1, true}};
    for (const Parse& p : parses)
    {
        // Starting from -1 shows that both results are written as 0 when nothing is found, and not
        // left alone.
        int language = -1;
        int country = -1;
        EXPECT_EQ(ParseLocaleCode(p.text, &language, &country), p.ok) << p.text;
        EXPECT_EQ(language, p.language) << p.text;
        EXPECT_EQ(country, p.country) << p.text;
    }
    int language = -1;
    int country = -1;
    EXPECT_FALSE(ParseLocaleCode(nullptr, &language, &country));
    EXPECT_EQ(language + country, 0);
    EXPECT_EQ(FindCountry("de"), 53);
    EXPECT_EQ(FindCountry("ZZ"), 0);
    EXPECT_EQ(FindLanguage("ZH"), 11);
    EXPECT_EQ(FindLanguage("zz"), 0);
    EXPECT_STREQ(GetLanguageCode(12), "");

    struct Format
    {
        int language;
        int country;
        bool underscore;
        const char* text;
    };
    // The separator is written even when a side is empty: country 0 leaves "en-", and ids just
    // past both tables (12 and 235) leave only "_".
    const Format formats[] = {
        {1, 53, false, "de-DE"}, {2, 0, false, "en-"}, {0, 73, true, "Invalid_GB"}, {12, 235, true, "_"}};
    for (const Format& f : formats)
    {
        // The old text must be gone afterwards, which shows that the function replaces the content
        // and does not append to it.
        TarnUtil::StringFixed<16> out("old");
        FormatLocaleCode(f.language, f.country, out, f.underscore);
        EXPECT_STREQ(out.c_str(), f.text);
    }
}
