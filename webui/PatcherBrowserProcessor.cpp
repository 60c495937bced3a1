/*
 * Takes one piece of call text at a time from ProcessCommand through ParseCall and InvokeMethod to
 * the handler the constructor registered under the parsed name. Handlers log the values as they
 * arrived, then pass cleaned text and plain numbers to the script host as an event. The progress
 * handlers first turn their two counters into a percent and ask PassGate, which holds the only
 * state kept between calls. A shut gate still leaves a debug log line but sends nothing. All other
 * handlers act on every call.
 */
#include "webui/PatcherBrowserProcessor.h"

#include "foundation/Log.h"
#include "webui/ScriptObjectHost.h"

#include <algorithm>

using TarnUtil::LogDebug;
using TarnUtil::LogError;
using TarnUtil::LogInfo;

namespace
{
// Without a script object host the event is dropped, not queued. A progress handler has already
// moved its gate by then, so that step is not sent again later.
void Send(int eventId, const std::vector<TelemetryValue>& args)
{
    if (ScriptObjectHost* host = ScriptObjectHost::Get())
    {
        host->SendEvent(eventId, args);
    }
}

// uint64_t is unsigned long on some platforms and unsigned long long on others, while %llu in a
// variadic log call needs exactly the latter.
unsigned long long U64(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// Encodes one code point in one to three bytes. Three are enough because callers read at most four
// hex digits, so the code never exceeds 0xffff. For example, 0x20ac becomes e2 82 ac.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
    {
        out += static_cast<char>(code);
    }
    else if (code < 0x800)
    {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads digits hex digits at text[at]; -1 when they are not all there.
long ReadHex(const std::string& text, size_t at, int digits)
{
    // Checked before any character is read, so an escape cut off by the end of the text fails here
    // instead of indexing past it.
    if (at + digits > text.size())
    {
        return -1;
    }
    long value = 0;
    for (int i = 0; i < digits; ++i)
    {
        int digit = HexValue(text[at + i]);
        if (digit < 0)
        {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Compares against fixed characters, so the result does not depend on the locale, and bytes of
// multi-byte UTF-8 characters, which may be negative as char, are never taken for blanks.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The return type makes a std::string copy of the buffer before the local value goes out of scope.
std::string Collapse(const std::string& text)
{
    TarnUtil::StringFixed<64> value(text.c_str());
    value.CollapseWhitespace();
    return value.GetData();
}
} // namespace

// The quoted strings are the names that incoming calls must use; the C++ method names play no part
// in the lookup. Renaming a method is therefore harmless to callers, while changing a string is
// not.
PatcherBrowserProcessor::PatcherBrowserProcessor() : BaseExternalCommandProcessor(kObjectName)
{
    using P = PatcherBrowserProcessor;
    RegisterMethod("wrappedOnInit", &P::WrappedOnInit);
    RegisterMethod("wrappedOnStateChange", &P::WrappedOnStateChange);
    RegisterMethod("onStatusProgress", &P::OnStatusProgress);
    RegisterMethod("onDownloadProgress", &P::OnDownloadProgress);
    RegisterMethod("onInstallProgress", &P::OnInstallProgress);
    RegisterMethod("onProgress", &P::OnProgress);
    RegisterMethod("onLog", &P::OnLog);
    RegisterMethod("onRunIntilLaunchProgress", &P::OnRunUntilLaunchProgress);
    RegisterMethod("onReady", &P::OnReady);
    RegisterMethod("onError", &P::OnError);
    RegisterMethod("onLaunch", &P::OnLaunch);
    RegisterMethod("onExit", &P::OnExit);
}

// Scans once from left to right, with at as the read position. For p.onError(5, 'a,b', ) it gives
// the method onError and the arguments "5", "a,b" and "". Anything after the closing parenthesis
// is ignored, and a text that ends without one is still accepted unless a quote is left open. Use
// the results only when it returns true.
bool PatcherBrowserProcessor::ParseCall(const char* text, std::string& method, std::vector<std::string>& args)
{
    method.clear();
    args.clear();
    const std::string call = text ? text : "";
    size_t open = call.find('(');
    if (open == std::string::npos)
    {
        return false;
    }
    // Searches backwards from the parenthesis, so dots inside arguments do not count and a.b.c(1)
    // yields c. Something must stand before the dot: a bare name( or .name( is rejected.
    size_t dot = call.rfind('.', open);
    if (dot == std::string::npos || dot == 0)
    {
        return false;
    }
    std::string name = call.substr(dot + 1, open - dot - 1);
    // Removes blanks anywhere in the name, not just at its ends, so "p. onReady (" still gives
    // onReady.
    name.erase(std::remove_if(name.begin(), name.end(), IsBlank), name.end());
    if (name.empty())
    {
        return false;
    }

    size_t at = open + 1;
    auto skipBlanks = [&]
    {
        while (at < call.size() && IsBlank(call[at]))
        {
            ++at;
        }
    };
    skipBlanks();
    // Handled apart from the loop, which always adds at least one argument: () must give none,
    // whereas (,) gives two empty ones.
    if (at >= call.size() || call[at] == ')')
    {
        method = name;
        return true;
    }
    while (true)
    {
        skipBlanks();
        std::string value;
        // The opening quote decides which character closes the argument; the other kind of quote
        // is ordinary text inside it.
        if (at < call.size() && (call[at] == '\'' || call[at] == '"'))
        {
            char quote = call[at++];
            bool closed = false;
            while (at < call.size())
            {
                char c = call[at++];
                if (c == quote)
                {
                    closed = true;
                    break;
                }
                // A backslash that is the very last character has nothing to escape and is kept as
                // text. The quote is then still open, so the call is rejected below.
                if (c != '\\' || at >= call.size())
                {
                    value += c;
                    continue;
                }
                char escape = call[at++];
                long code = -1;
                switch (escape)
                {
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                // The two digits are a code point, not a raw byte: \xe9 is stored as the two UTF-8
                // bytes c3 a9. If the digits are not valid, only the letter x is kept and at stays
                // put, so the characters after it are read as normal text.
                case 'x':
                    code = ReadHex(call, at, 2);
                    if (code >= 0)
                    {
                        at += 2;
                        AppendUtf8(value, static_cast<uint32_t>(code));
                    }
                    else
                    {
                        value += escape;
                    }
                    break;
                case 'u':
                    code = ReadHex(call, at, 4);
                    if (code >= 0)
                    {
                        at += 4;
                        AppendUtf8(value, static_cast<uint32_t>(code));
                    }
                    else
                    {
                        value += escape;
                    }
                    break;
                // Covers escaped quotes and backslashes, which stand for themselves; for any other
                // letter the backslash is simply dropped.
                default:
                    value += escape;
                }
            }
            if (!closed)
            {
                return false;
            }
            // Moves past blanks after the closing quote, so that the checks below see the
            // separator or parenthesis itself.
            skipBlanks();
        }
        else
        {
            // An unquoted argument runs to the next comma or closing parenthesis, and backslashes
            // in it are left alone. When neither follows, the rest of the text is the argument and
            // at moves to the end, which finishes the loop.
            size_t end = call.find_first_of(",)", at);
            value = call.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? call.size() : end;
            while (!value.empty() && IsBlank(value.back()))
            {
                value.pop_back();
            }
        }
        args.push_back(Collapse(value));
        if (at >= call.size() || call[at] == ')')
        {
            break;
        }
        if (call[at] != ',')
        {
            // Something other than a separator after a quoted argument.
            args.clear();
            return false;
        }
        // After a comma the loop always runs again, even at a closing parenthesis or the end of
        // the text, which is how a trailing comma yields a last empty argument.
        ++at;
    }
    // Set only once all arguments have been read, so method stays empty after every failure.
    method = name;
    return true;
}

// Null and empty text are caught first and get their own message, which also keeps a null pointer
// away from the %s below.
void PatcherBrowserProcessor::ProcessCommand(const char* text)
{
    if (!text || !*text)
    {
        LogError(kEventsChannel, "Failed to process command, null text.");
        return;
    }
    std::string method;
    std::vector<std::string> parsed;
    if (!ParseCall(text, method, parsed))
    {
        LogError(kEventsChannel, "Failed to process command, text=%s.", text);
        return;
    }
    // All arguments are handed over as strings, including those meant for handlers with numeric
    // parameters.
    ScriptArgumentList args;
    for (const std::string& arg : parsed)
    {
        args.Emplace(arg.c_str());
    }
    InvokeMethod(nullptr, method.c_str(), args);
}

// Divides as double because done * 100 could overflow 64 bits for large byte counts. The cast cuts
// off the fraction, so 999 of 1000 gives 99, and the clamp covers a done count that has run past
// total.
int PatcherBrowserProcessor::Percent(uint64_t done, uint64_t total)
{
    if (total == 0)
    {
        return 0;
    }
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

// Unwanted characters are deleted, not replaced by a space: "a|b" becomes "ab". Collapsing comes
// last so that spaces left on both sides of a deleted character are merged too. Null gives the
// same result as empty text.
std::string PatcherBrowserProcessor::CleanText(const char* text)
{
    std::string out = text ? text : "";
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](char c) { return c == '\n' || c == '\r' || c == '\t' || c == '|'; }),
              out.end());
    return Collapse(out);
}

// Expects a percent from 0 to 100, as Percent returns. The first call always passes, even at 0. At
// 37 the step is 3 and the gate moves to 4, so nothing passes until 40, and skipped steps are not
// made up. Once 100 has passed, the gate holds 11 and stays shut. Calling this changes state, so
// call it once per report.
bool PatcherBrowserProcessor::PassGate(Gate gate, int percent)
{
    int step = percent / 10;
    if (step < m_gates[gate])
    {
        return false;
    }
    m_gates[gate] = step + 1;
    return true;
}

void PatcherBrowserProcessor::WrappedOnInit(const TarnUtil::StringFixed<32>& currentState,
                                            const TarnUtil::StringFixed<32>& integrity,
                                            const TarnUtil::StringFixed<32>& currentCommand)
{
    LogInfo(kEventsChannel, "OnInit - currentState=%s, integrity=%s, currentCommand=%s",
            currentState.GetData(), integrity.GetData(), currentCommand.GetData());
    std::string value = integrity.GetData();
    // Keeps only what follows the first '=', so "a=b=c" becomes "b=c". A value with no '=', or
    // with one at the very start, is sent whole. The log line above shows the value before this
    // cut.
    size_t equals = value.find('=');
    if (equals != std::string::npos && equals > 0)
    {
        value = value.substr(equals + 1);
    }
    Send(1006,
         {CleanText(currentState.GetData()), CleanText(value.c_str()), CleanText(currentCommand.GetData())});
}

void PatcherBrowserProcessor::WrappedOnStateChange(const TarnUtil::StringFixed<32>& oldState,
                                                   const TarnUtil::StringFixed<32>& newState)
{
    LogInfo(kEventsChannel, "OnStateChange - oldState=%s, newState=%s", oldState.GetData(),
            newState.GetData());
    Send(1007, {CleanText(oldState.GetData()), CleanText(newState.GetData())});
}

// With 1 of 4 files parsed the percent is 25 and the event goes out; the next one needs at least
// 30. One format string serves both log levels, so the two lines differ only in level.
void PatcherBrowserProcessor::OnStatusProgress(const unsigned int& filesParsed,
                                               const unsigned int& totalFilesToParse)
{
    int percent = Percent(filesParsed, totalFilesToParse);
    const char* format = "OnStatusProgress - progress=%d%%, filesParsed=%u, totalFilesToParse=%u";
    if (!PassGate(StatusGate, percent))
    {
        LogDebug(kProgressChannel, format, percent, filesParsed, totalFilesToParse);
        return;
    }
    LogInfo(kProgressChannel, format, percent, filesParsed, totalFilesToParse);
    Send(1014, {percent, filesParsed, totalFilesToParse});
}

// Only the first two counters decide the percent and the gate; the package size is passed along
// unchanged. The event carries the 64-bit counts themselves, as U64 is needed just for the log
// formatting.
void PatcherBrowserProcessor::OnDownloadProgress(const uint64_t& downloaded, const uint64_t& totalToDownload,
                                                 const uint64_t& totalCompressedBytesInPackage,
                                                 const TarnUtil::StringFixed<32>& loadState,
                                                 const TarnUtil::StringFixed<32>& installStatus)
{
    int percent = Percent(downloaded, totalToDownload);
    const char* format = "OnDownloadProgress - progress=%d%%, downloaded=%llu, totalToDownload=%llu, "
                         "totalCompressedBytesInPackage=%llu, loadState=%s, installStatus=%s";
    if (!PassGate(DownloadGate, percent))
    {
        LogDebug(kProgressChannel, format, percent, U64(downloaded), U64(totalToDownload),
                 U64(totalCompressedBytesInPackage), loadState.GetData(), installStatus.GetData());
        return;
    }
    LogInfo(kProgressChannel, format, percent, U64(downloaded), U64(totalToDownload),
            U64(totalCompressedBytesInPackage), loadState.GetData(), installStatus.GetData());
    Send(1012, {percent, downloaded, totalToDownload, totalCompressedBytesInPackage,
                CleanText(loadState.GetData()), CleanText(installStatus.GetData())});
}

// Works like OnDownloadProgress but on its own gate, so a download that has already reached 100
// does not hold back installation reports starting at 0.
void PatcherBrowserProcessor::OnInstallProgress(const uint64_t& installed, const uint64_t& totalToInstall,
                                                const uint64_t& totalUncompressedBytesInPackage,
                                                const TarnUtil::StringFixed<32>& loadState,
                                                const TarnUtil::StringFixed<32>& installStatus)
{
    int percent = Percent(installed, totalToInstall);
    const char* format = "OnInstallProgress - progress=%d%%, installed=%llu, totalToInstall=%llu, "
                         "totalUncompressedBytesInPackage=%llu, loadState=%s, installStatus=%s";
    if (!PassGate(InstallGate, percent))
    {
        LogDebug(kProgressChannel, format, percent, U64(installed), U64(totalToInstall),
                 U64(totalUncompressedBytesInPackage), loadState.GetData(), installStatus.GetData());
        return;
    }
    LogInfo(kProgressChannel, format, percent, U64(installed), U64(totalToInstall),
            U64(totalUncompressedBytesInPackage), loadState.GetData(), installStatus.GetData());
    Send(1013, {percent, installed, totalToInstall, totalUncompressedBytesInPackage,
                CleanText(loadState.GetData()), CleanText(installStatus.GetData())});
}

// The percent comes from the display pair alone, independently of the two package totals and of
// the download and install gates.
void PatcherBrowserProcessor::OnProgress(const uint64_t& displayProgress, const uint64_t& displayTotal,
                                         const uint64_t& totalCompressedBytesInPackage,
                                         const uint64_t& totalUncompressedBytesInPackage,
                                         const TarnUtil::StringFixed<32>& loadState,
                                         const TarnUtil::StringFixed<32>& installStatus)
{
    int percent = Percent(displayProgress, displayTotal);
    const char* format =
        "OnProgress - progress=%d%%, displayProgress=%llu, displayTotal=%llu, "
        "totalCompressedBytesInPackage=%llu, totalUncompressedBytesInPackage=%llu, loadState=%s, "
        "installStatus=%s";
    if (!PassGate(ProgressGate, percent))
    {
        LogDebug(kProgressChannel, format, percent, U64(displayProgress), U64(displayTotal),
                 U64(totalCompressedBytesInPackage), U64(totalUncompressedBytesInPackage),
                 loadState.GetData(), installStatus.GetData());
        return;
    }
    LogInfo(kProgressChannel, format, percent, U64(displayProgress), U64(displayTotal),
            U64(totalCompressedBytesInPackage), U64(totalUncompressedBytesInPackage), loadState.GetData(),
            installStatus.GetData());
    Send(1015, {percent, displayProgress, displayTotal, totalCompressedBytesInPackage,
                totalUncompressedBytesInPackage, CleanText(loadState.GetData()),
                CleanText(installStatus.GetData())});
}

// Goes to the log only; no event is sent for it.
void PatcherBrowserProcessor::OnLog(const TarnUtil::StringFixed<32>& message)
{
    LogInfo(kEventsChannel, "OnLog - message=%s", message.GetData());
}

// The event carries the percent in place of the raw progress count, which appears only in the log.
// A change in phasesRemaining or errorString does not open the gate by itself, so it is sent with
// the next report that passes.
void PatcherBrowserProcessor::OnRunUntilLaunchProgress(const uint64_t& progress, const uint64_t& total,
                                                       const unsigned int& phasesRemaining,
                                                       const TarnUtil::StringFixed<32>& errorString)
{
    int percent = Percent(progress, total);
    const char* format =
        "OnRunUntilLaunchProgress - progress=%llu, total=%llu, phasesRemaining=%u, errorString=%s";
    if (!PassGate(RunUntilLaunchGate, percent))
    {
        LogDebug(kProgressChannel, format, U64(progress), U64(total), phasesRemaining, errorString.GetData());
        return;
    }
    LogInfo(kProgressChannel, format, U64(progress), U64(total), phasesRemaining, errorString.GetData());
    Send(1016, {percent, total, phasesRemaining, CleanText(errorString.GetData())});
}

void PatcherBrowserProcessor::OnReady(const TarnUtil::StringFixed<32>& loadState)
{
    LogInfo(kEventsChannel, "OnReady - loadState=%s", loadState.GetData());
    Send(1008, {CleanText(loadState.GetData())});
}

// Not gated, so repeated errors each produce an error-level log line and an event. The number is
// sent as it is, and only the three texts need cleaning.
void PatcherBrowserProcessor::OnError(const int& errorNumber, const TarnUtil::StringFixed<32>& errorID,
                                      const TarnUtil::StringFixed<32>& errorMessage,
                                      const TarnUtil::StringFixed<32>& errorInfo)
{
    LogError(kEventsChannel, "OnError - errorNumber=%d, errorID=%s, errorMessag=%s, errorInfo=%s",
             errorNumber, errorID.GetData(), errorMessage.GetData(), errorInfo.GetData());
    Send(1009, {errorNumber, CleanText(errorID.GetData()), CleanText(errorMessage.GetData()),
                CleanText(errorInfo.GetData())});
}

// The event has no values, but Send still needs the empty list.
void PatcherBrowserProcessor::OnLaunch()
{
    LogInfo(kEventsChannel, "OnLaunch");
    Send(1010, {});
}

void PatcherBrowserProcessor::OnExit(const unsigned int& exitCode, const unsigned int& ranForSeconds)
{
    LogInfo(kEventsChannel, "OnExit - exitCode=%u, ranForSeconds=%u", exitCode, ranForSeconds);
    Send(1011, {exitCode, ranForSeconds});
}
