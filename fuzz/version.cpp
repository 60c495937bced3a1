// Version numbers: any text reads as four parts that print and read back the same, comparison is a
// consistent order, and versions set part by part print and read back unchanged.

#include "foundation/Version.h"
#include "fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

using QlUtils::Version;

namespace
{

int Sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const int a = input.ConsumeIntegral<int>(), b = input.ConsumeIntegral<int>();
    const int c = input.ConsumeIntegral<int>(), d = input.ConsumeIntegral<int>();
    std::string first = input.ConsumeRandomLengthString(64);
    std::string second = input.ConsumeRemainingBytesAsString();

    Version x(first.c_str());
    Version y(second.c_str());
    for (const Version* v : {&x, &y})
    {
        TarnUtil::StringFixed<64> text;
        v->ToString(text);
        Version back(text.c_str());
        FUZZ_CHECK(back == *v);
        FUZZ_CHECK(v->Compare(*v) == 0);
    }
    FUZZ_CHECK(Sign(x.Compare(y)) == -Sign(y.Compare(x)));

    Version set(a, b, c, d);
    FUZZ_CHECK(set.Part(0) == a && set.Part(1) == b && set.Part(2) == c && set.Part(3) == d);
    TarnUtil::StringFixed<64> text;
    set.ToString(text);
    FUZZ_CHECK(Version(text.c_str()) == set);
    // The order is the order of the parts, most significant first.
    const int expected = x.Part(0) != y.Part(0)   ? Sign(x.Part(0) < y.Part(0) ? -1 : 1)
                         : x.Part(1) != y.Part(1) ? Sign(x.Part(1) < y.Part(1) ? -1 : 1)
                         : x.Part(2) != y.Part(2) ? Sign(x.Part(2) < y.Part(2) ? -1 : 1)
                         : x.Part(3) != y.Part(3) ? Sign(x.Part(3) < y.Part(3) ? -1 : 1)
                                                  : 0;
    FUZZ_CHECK(Sign(x.Compare(y)) == expected);
    return 0;
}
