#include "netlog/http/ResponseBody.h"

#include <gtest/gtest.h>

#include <string>

using TinyHttp::ResponseBody;

namespace
{

std::string Pattern(int n, int seed)
{
    std::string out(n, '\0');
    for (int i = 0; i < n; ++i)
    {
        out[i] = static_cast<char>((i * 7 + seed + (i >> 12)) & 0xff);
    }
    return out;
}

std::string Bytes(const TarnUtil::Array<unsigned char>& array)
{
    return std::string(reinterpret_cast<const char*>(array.GetData()), array.GetCount());
}

} // namespace

// The bytes survive every change of storage: growth, trimming, and the array's own growth and shrinking
// afterwards, as the owner of a delivered body may use them.
TEST(ResponseBodyTest, BytesSurviveEveryChangeOfStorage)
{
    const int mib = 1 << 20;
    for (int first : {100, mib - 1, mib + 4095})
    {
        auto* body = new ResponseBody();
        std::string expected = Pattern(first, 1);
        body->Grow(first);
        body->Append(expected.data(), first);
        for (int grown : {first + 1, 2 * mib, 5 * mib + 3})
        {
            body->Grow(grown);
            EXPECT_EQ(body->GetCapacity(), grown);
            std::string more = Pattern(grown - body->GetCount(), grown);
            body->Append(more.data(), static_cast<int>(more.size()));
            expected += more;
        }
        body->RemoveLast(body->GetCount() - (3 * mib + 5));
        expected.resize(3 * mib + 5);
        body->Trim();
        EXPECT_EQ(body->GetCapacity(), body->GetCount());
        EXPECT_EQ(Bytes(*body), expected) << first;

        // Growth by the array's own rule, then a shrink to a small body.
        body->Append("tail", 4);
        expected += "tail";
        EXPECT_EQ(Bytes(*body), expected);
        body->RemoveLast(body->GetCount() - 1000);
        body->Trim();
        EXPECT_EQ(Bytes(*body), expected.substr(0, 1000));

        TarnUtil::RefArray<unsigned char> plain;
        plain.Append("plain", 5);
        body->Swap(plain);
        EXPECT_EQ(Bytes(plain), expected.substr(0, 1000));
        EXPECT_EQ(Bytes(*body), "plain");
        body->Release();
    }
}
