/*
 * Checks the value types that pass between the program and a web view: script values, pixel
 * buffers and resource responses. The tests build small inputs, call the types directly and
 * compare exact text or bytes, so no page has to be loaded. The two buffer tests share one pixel
 * pattern in which a byte's value equals its offset, so an expected list can be read as a list of
 * source positions.
 */
#include "platform/webengine/WebEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace WebEngine;

TEST(JSValueTest, NumbersConvertToScriptText)
{
    struct Case
    {
        double value;
        const char* text;
    };
    // The expected text follows script number formatting, not printf: negative zero loses its
    // sign, 1e21 switches to exponent form with an explicit plus, and a third prints just enough
    // digits to read back as the same double.
    const Case cases[] = {
        {800, "800"},
        {-5, "-5"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-0.0, "0"},
        {1e21, "1e+21"},
        {1.0 / 3, "0.3333333333333333"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(JSValue(c.value).toUtf8String(), c.text) << c.text;
    }
    EXPECT_STREQ(JSValue(42).toUtf8String(), "42");
    EXPECT_STREQ(JSValue(true).toUtf8String(), "true");
    EXPECT_STREQ(JSValue().toUtf8String(), "undefined");
    EXPECT_STREQ(JSValue::Null().toUtf8String(), "null");
}

TEST(JSValueTest, Utf16TextBecomesUtf8AndCopiesAreIndependent)
{
    // e-acute, euro sign, U+1F600 as a surrogate pair, then a lone high surrogate.
    const char16_t text[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xD800, u'z', 0};
    JSValue value(text);
    EXPECT_TRUE(value.isString());
    // The pair D83D DE00 must join into one four-byte sequence, F0 9F 98 80. The lone D800 has no
    // UTF-8 form and becomes U+FFFD (EF BF BD), without swallowing the z after it.
    EXPECT_EQ(std::string(value.toUtf8String()), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDz");

    JSValue copy = value;
    value = JSValue("other");
    EXPECT_STREQ(copy.toUtf8String(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDz");
    EXPECT_STREQ(value.toUtf8String(), "other");
    // The cast picks the const char* constructor; a null pointer there gives an empty string, not
    // "undefined" or "null".
    EXPECT_STREQ(JSValue(static_cast<const char*>(nullptr)).toUtf8String(), "");
}

namespace
{
// 3x2 pixels, each pixel's bytes B,G,R,A = index*4 .. index*4+3.
std::vector<unsigned char> Pattern()
{
    std::vector<unsigned char> p(3 * 2 * 4);
    for (size_t i = 0; i < p.size(); ++i)
    {
        p[i] = static_cast<unsigned char>(i);
    }
    return p;
}
} // namespace

TEST(RenderBufferTest, CopyToConvertsAndFlips)
{
    std::vector<unsigned char> pixels = Pattern();
    RenderBuffer buffer(pixels.data(), 3, 2, 12, false);

    std::vector<unsigned char> same(24);
    buffer.copyTo(same.data(), 12, 4, false, false);
    EXPECT_EQ(same, pixels);

    // RGBA, flipped, 3 bytes a pixel, rows padded to 10 bytes.
    std::vector<unsigned char> out(20, 0xEE);
    buffer.copyTo(out.data(), 10, 3, true, true);
    // The flip puts source row 1 first. Its first pixel holds 12, 13, 14, 15 as B, G, R, A and
    // comes out as 14, 13, 12 with alpha dropped. The 0xEE at the end of both rows is the fill
    // value, which shows that padding is left unwritten.
    const std::vector<unsigned char> expected = {14, 13, 12, 18, 17, 16, 22, 21, 20, 0xEE,
                                                 2,  1,  0,  6,  5,  4,  10, 9,  8,  0xEE};
    EXPECT_EQ(out, expected);
}

TEST(RenderBufferTest, CopyAreaCopiesTheRectangleAndClips)
{
    std::vector<unsigned char> pixels = Pattern();
    RenderBuffer source(pixels.data(), 3, 2, 12, false);
    std::vector<unsigned char> target(3 * 2 * 4, 0);
    // The buffer writes straight into the vector's memory, which the checks below read, so target
    // must keep its storage while dest is in use.
    RenderBuffer dest(target.data(), 3, 2, 12, false);

    // Second column of the source (pixels 1 and 4) to the first column of the destination.
    dest.copyArea(source, Rect(1, 0, 1, 2), Rect(0, 0, 1, 2));
    EXPECT_EQ(std::vector<unsigned char>(target.begin(), target.begin() + 4),
              (std::vector<unsigned char>{4, 5, 6, 7}));
    EXPECT_EQ(std::vector<unsigned char>(target.begin() + 12, target.begin() + 16),
              (std::vector<unsigned char>{16, 17, 18, 19}));
    EXPECT_EQ(target[4], 0);

    // A rectangle hanging off the right edge copies only what fits and writes nothing outside.
    std::vector<unsigned char> before = target;
    // Column 2 leaves room for one of the three pixels, so only source pixel 0 lands, at offset 1
    // * 12 + 2 * 4 = 20.
    dest.copyArea(source, Rect(0, 0, 3, 1), Rect(2, 1, 3, 1));
    EXPECT_EQ(std::vector<unsigned char>(target.begin() + 20, target.end()),
              (std::vector<unsigned char>{0, 1, 2, 3}));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 20, target.begin()));
    dest.copyArea(source, Rect(0, 0, 2, 2), Rect(-5, -5, 2, 2));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 20, target.begin()));
}

TEST(ResourceResponseTest, CreateCopiesTheBytes)
{
    std::vector<unsigned char> bytes = {'h', 'i'};
    ResourceResponse* response = ResourceResponse::Create(2, bytes.data(), "text/plain");
    // Overwriting the input after Create proves that the response holds its own bytes.
    bytes.assign(2, 0);
    ASSERT_EQ(response->getNumBytes(), 2u);
    EXPECT_EQ(response->getBytes()[0], 'h');
    EXPECT_STREQ(response->getMimeType(), "text/plain");
    delete response;

    ResourceResponse* empty = ResourceResponse::Create(0, nullptr, "text/html");
    EXPECT_EQ(empty->getNumBytes(), 0u);
    delete empty;
}
