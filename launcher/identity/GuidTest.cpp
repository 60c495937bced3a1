/*
 * Checks the identifier functions through their visible form and fixed bits, and the system error
 * text through errno values set by hand. The fallback generator is called directly, since the
 * normal path reaches it only when the system's random source fails.
 */
#include "launcher/identity/Guid.h"
#include "launcher/identity/SystemErrorMessage.h"

#include "foundation/Random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>

namespace
{

TEST(GuidTest, TextIsFiveLowerCaseHexWordsOfAVersionFourUuid)
{
    const std::regex form("[0-9a-f]{8}(-[0-9a-f]{8}){4}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        // Starting from "old" shows that earlier text is replaced, not extended.
        TarnUtil::StringFixed<8> text("old");
        const char* returned = QlUtils::System::FormatGuidText(text, i);
        EXPECT_EQ(returned, text.c_str());
        ASSERT_EQ(text.GetLength(), 44);
        EXPECT_TRUE(std::regex_match(text.c_str(), form)) << text.c_str();
        seen.insert(text.c_str());

        uint32_t words[5];
        QlUtils::System::CreateGuid(words, i);
        EXPECT_EQ(words[1] >> 16, 0u); // Data2 and Data3 are 16-bit fields
        EXPECT_EQ(words[2] & 0xFFFF0000u, 0u);
        EXPECT_EQ(words[2] & 0xF000u, 0x4000u); // version 4
        EXPECT_EQ(words[3] & 0xC0u, 0x80u);     // variant bits in the first byte of Data4
    }
    // A repeated identifier would be stored once and leave the set short of 50.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(GuidTest, FallbackMixesTheSaltAndCountsPerProcess)
{
    uint32_t first[5];
    uint32_t second[5];
    // The same seed before both calls makes the random part equal, so it cancels in the XOR and
    // leaves 0x0FF00FF0.
    TarnUtil::SeedRandom(1234, 5678);
    QlUtils::System::Internal::CreateFallbackGuid(first, 0x0F0F0F0F);
    TarnUtil::SeedRandom(1234, 5678);
    QlUtils::System::Internal::CreateFallbackGuid(second, 0x00FF00FF);
    // Same random value, different salts: word 3 differs exactly by the salts.
    EXPECT_EQ(first[3] ^ second[3], 0x0F0F0F0Fu ^ 0x00FF00FFu);
    // Only the step is checked, because the counter's start depends on whether CreateGuid ran
    // earlier in the process.
    EXPECT_EQ(second[4], first[4] + 1);
}

TEST(SystemErrorMessageTest, CodeAndSystemTextOfTheLastError)
{
    TarnUtil::StringFixed<8> out("old");
    errno = ENOENT;
    const char* text = QlUtils::System::GetLastSystemErrorMessage(out);
    EXPECT_EQ(text, out.c_str());
    EXPECT_STREQ(text, "[2] - No such file or directory");
    EXPECT_EQ(errno, ENOENT);

    // A number without a system text must still give the bracketed code, with nothing after the
    // dash.
    errno = 98765;
    EXPECT_STREQ(QlUtils::System::GetLastSystemErrorMessage(out), "[98765] - ");
}

} // namespace
