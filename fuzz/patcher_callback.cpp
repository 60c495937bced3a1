// The script text that the plug-in reports (object.method(arguments)): any text through the call parser
// and on into the registered methods with their argument conversions; and calls written with quoted,
// escaped arguments parse back to the same method and arguments.

#include "fuzz/FuzzSupport.h"
#include "webui/PatcherBrowserProcessor.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

namespace
{

const char* const kMethods[] = {"wrappedOnInit", "wrappedOnStateChange", "onStatusProgress", "onDownloadProgress",
                                "onInstallProgress", "onProgress", "onLog", "onRunIntilLaunchProgress",
                                "onReady", "onError", "onLaunch", "onExit"};

// An argument the parser keeps as it is: printable, no blank at either end, no run of blanks.
std::string Argument(FuzzedDataProvider& input)
{
    std::string raw = input.ConsumeRandomLengthString(24);
    std::string out;
    for (char c : raw)
    {
        if (c < 0x20 || c > 0x7e || (c == ' ' && (out.empty() || out.back() == ' ')))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string Quoted(const std::string& value, char quote)
{
    std::string out(1, quote);
    for (char c : value)
    {
        if (c == quote || c == '\\')
            out += '\\';
        out += c;
    }
    return out + quote;
}

PatcherBrowserProcessor& Processor()
{
    static PatcherBrowserProcessor* processor = new PatcherBrowserProcessor();
    return *processor;
}

void AnyText(FuzzedDataProvider& input)
{
    std::string text = input.ConsumeRemainingBytesAsString();
    std::string method;
    std::vector<std::string> args;
    if (PatcherBrowserProcessor::ParseCall(text.c_str(), method, args))
        FUZZ_CHECK(!method.empty());
    Processor().ProcessCommand(text.c_str());
    (void)PatcherBrowserProcessor::CleanText(text.c_str());
}

void WrittenCall(FuzzedDataProvider& input)
{
    const char* method = kMethods[input.ConsumeIntegralInRange<size_t>(0, std::size(kMethods) - 1)];
    std::vector<std::string> args;
    std::string text = std::string("patcher.") + method + "(";
    int count = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < count; ++i)
    {
        args.push_back(Argument(input));
        if (i > 0)
            text += input.ConsumeBool() ? ", " : ",";
        text += Quoted(args.back(), input.ConsumeBool() ? '\'' : '"');
    }
    text += ")";
    std::string parsedMethod;
    std::vector<std::string> parsed;
    FUZZ_CHECK(PatcherBrowserProcessor::ParseCall(text.c_str(), parsedMethod, parsed));
    FUZZ_CHECK(parsedMethod == method);
    if (parsed != args)
    {
        std::fprintf(stderr, "call %s parsed into %zu arguments\n", text.c_str(), parsed.size());
        for (const std::string& a : parsed)
            std::fprintf(stderr, "  [%s]\n", a.c_str());
        FUZZ_CHECK(parsed == args);
    }
    Processor().ProcessCommand(text.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size, {&AnyText, &WrittenCall});
}
