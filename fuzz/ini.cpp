// Ini text and command-line tokens: both parsers on any text, then lookups on what they stored; and
// files written by the ini and command-line writers read back the same.

#include "foundation/IniFile.h"
#include "foundation/IniFileTestSupport.h"
#include "fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using IniFileTestSupport::Contents;
using IniFileTestSupport::Entries;
using TarnUtil::IniFile;

namespace
{

// Every stored key is found again, by any lookup form, with the value it holds (cut to the buffer).
void CheckLookups(IniFile& file, FuzzedDataProvider& input)
{
    for (const IniFile::Section& section : file.GetSections())
    {
        for (const IniFile::Key& key : section.keys)
        {
            const char* s = section.name.GetData();
            const char* k = key.name.GetData();
            FUZZ_CHECK(file.HasKey(s, k));
            int size = input.ConsumeIntegralInRange<int>(1, 64);
            std::vector<char> buffer(size);
            file.GetValue(s, k, "default", buffer.data(), size);
            std::string expected(key.value.GetData());
            expected.resize(std::min<size_t>(expected.size(), size - 1));
            FUZZ_CHECK(expected == buffer.data());
            TarnUtil::StringFixed<16> whole;
            file.GetValue(s, k, "", whole);
            (void)file.GetBool(s, k, false);
            (void)file.GetInt(s, k, 0);
        }
    }
    std::string section = input.ConsumeRandomLengthString(40);
    std::string key = input.ConsumeRandomLengthString(40);
    int sectionIndex = input.ConsumeIntegralInRange<int>(-2, 1000000);
    int keyIndex = input.ConsumeIntegralInRange<int>(-2, 1000000);
    char buffer[32];
    file.GetValue(section.c_str(), key.c_str(), "fallback", buffer, sizeof(buffer), input.ConsumeBool(),
                  sectionIndex, keyIndex);
    (void)file.GetInt(section.c_str(), key.c_str(), 7, input.ConsumeBool(), sectionIndex, keyIndex);
}

// A text the writers can carry: no line end, no NUL, no blank at either end, and no character of
// forbidden. first, when set, is the set the first character must come from.
std::string Token(FuzzedDataProvider& input, const char* forbidden, bool alnumFirst, size_t maxLength)
{
    std::string raw = input.ConsumeRandomLengthString(maxLength);
    std::string out;
    for (char c : raw)
    {
        if (c == '\0' || c == '\r' || c == '\n' || std::strchr(forbidden, c) != nullptr)
            continue;
        out += c;
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())))
        out.pop_back();
    size_t start = 0;
    while (start < out.size() && std::isspace(static_cast<unsigned char>(out[start])))
        ++start;
    out.erase(0, start);
    if (alnumFirst && (out.empty() || !std::isalnum(static_cast<unsigned char>(out[0]))))
        out.insert(out.begin(), 'k');
    return out;
}

void RoundTrip(FuzzedDataProvider& input, bool commandLine)
{
    IniFile written;
    int count = input.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < count; ++i)
    {
        // Section names: no ']' (ini header) and no ':' or '=' (command-line name); keys: no '=' and, in
        // the unnamed section of a command line, no ':'; values: not quoted, no quote inside (the
        // command-line writer does not escape them).
        std::string section = input.ConsumeBool() ? "" : Token(input, "]\":=", false, 24);
        std::string key = Token(input, section.empty() ? "=:\"" : "=\"", true, 24);
        std::string value = Token(input, "\"", false, 64);
        written.SetValue(section.c_str(), key.c_str(), value.c_str());
    }
    TarnUtil::StringFixed<256> text;
    IniFile read;
    if (commandLine)
    {
        written.WriteCommandLine(text);
        read.ParseCommandLine(text.GetData());
    }
    else
    {
        written.WriteText(text);
        read.ParseText(text.GetData());
    }
    // The blank after each quoted command-line value is consumed as its separator: no key is added.
    Entries got = Contents(read);
    if (got != Contents(written))
    {
        std::fprintf(stderr, "written text:\n%s\n", text.GetData());
        FUZZ_CHECK(got == Contents(written));
    }
}

void Parse(FuzzedDataProvider& input, bool commandLine)
{
    std::string text = input.ConsumeRandomLengthString(1 << 16);
    IniFile file;
    if (commandLine)
        file.ParseCommandLine(text.c_str());
    else
        file.ParseText(text.c_str());
    TarnUtil::StringFixed<256> out;
    file.WriteText(out);
    file.WriteCommandLine(out);
    CheckLookups(file, input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size,
                         {[](FuzzedDataProvider& input) { Parse(input, false); },
                          [](FuzzedDataProvider& input) { Parse(input, true); },
                          [](FuzzedDataProvider& input) { RoundTrip(input, false); },
                          [](FuzzedDataProvider& input) { RoundTrip(input, true); }});
}
