/*
 * Checks the helpers of UdpUtility.h with fixed inputs: byte order, bounded copying, clamped ages
 * and the repeatable generator. The variable-length sizes and the CRC are not covered here.
 */
#include "netlog/udp/UdpUtility.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace UdpLibrary;

TEST(UdpUtilityTest, BigEndianValues)
{
    uint8_t buffer[8];
    PutValue16(buffer, 0x1234);
    EXPECT_EQ(buffer[0], 0x12);
    EXPECT_EQ(buffer[1], 0x34);
    PutValue32(buffer, 0x89ABCDEF);
    EXPECT_EQ(std::memcmp(buffer, "\x89\xAB\xCD\xEF", 4), 0);
    EXPECT_EQ(GetValue32(buffer), 0x89ABCDEFu);
    PutValue64(buffer, 0x0102030405060708ULL);
    EXPECT_EQ(std::memcmp(buffer, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    EXPECT_EQ(GetValue64(buffer), 0x0102030405060708ULL);
    // Bytes 6 and 7 still hold the tail of the 64-bit value, 07 08.
    EXPECT_EQ(GetValue16(buffer + 6), 0x0708);
}

TEST(UdpUtilityTest, CopyTextIsBoundedAndTerminated)
{
    char buffer[6];
    std::memset(buffer, 'x', sizeof(buffer));
    CopyText(buffer, "abcdefgh", 6);
    EXPECT_STREQ(buffer, "abcde");
    CopyText(buffer, "ab", 6);
    EXPECT_STREQ(buffer, "ab");
    CopyText(buffer, nullptr, 6);
    EXPECT_STREQ(buffer, "");

    std::memset(buffer, 'x', sizeof(buffer));
    CopyText(buffer, "abc", 0);
    CopyText(buffer, "abc", -3);
    // The 'x' survives only if sizes 0 and -3 write nothing, not even a terminator.
    EXPECT_EQ(buffer[0], 'x');
    CopyText(buffer, "abc", 1);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(UdpUtilityTest, ClockAges)
{
    // Above 2^32, so the age of time 0 is 4294972296 and has to clamp; cutting it to 32 bits would
    // give 5000.
    const int64_t now = (1LL << 32) + 5000;
    struct Case
    {
        int64_t then;
        int age;
    };
    // INT64_MIN is included because a plain now - then would overflow 64 bits there.
    const Case cases[] = {
        {now, 0},
        {now - 1500, 1500},
        {now + 20, -20},
        {0, 2147483647}, // never: older than any limit
        {now - 2147483647LL, 2147483647},
        {now - 2147483646LL, 2147483646},
        {now + (1LL << 40), -2147483647 - 1},
        {INT64_MIN, 2147483647},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ClockAge(now, c.then), c.age) << c.then;
    }
}

TEST(UdpUtilityTest, RandomIsRepeatableFromItsState)
{
    uint32_t a = 42;
    uint32_t b = 42;
    uint32_t first = Random(&a);
    EXPECT_EQ(first, Random(&b));
    EXPECT_NE(first, Random(&a));
    // The state 0 still moves on.
    uint32_t zero = 0;
    uint32_t v1 = Random(&zero);
    uint32_t v2 = Random(&zero);
    EXPECT_NE(v1, v2);
}
