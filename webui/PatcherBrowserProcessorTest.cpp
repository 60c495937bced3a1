/*
 * Feeds script call texts to the patcher processor and compares the parsed parts, the percentages
 * and the telemetry events that come out. The first two tests call static functions directly. The
 * event tests send whole calls through ProcessCommand and read the result from a journal. The
 * processor is not handed a host: FakeHost installs itself process-wide when it is constructed.
 */
#include "webui/PatcherBrowserProcessor.h"

#include "webui/ScriptObjectTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace ScriptObjectTest;

TEST(PatcherBrowserProcessorTest, CallTextsParseIntoMethodAndArguments)
{
    struct Row
    {
        const char* text;
        bool ok;
        const char* method;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"external.onDownloadProgress(1024, 4096, 5000, 'Downloading', 'Ok')",
         true,
         "onDownloadProgress",
         {"1024", "4096", "5000", "Downloading", "Ok"}},
        {"a.b.onLaunch()", true, "onLaunch", {}},
        {"o.onReady( )", true, "onReady", {}},
        {"o.onError(5, , 'x', 'y')", true, "onError", {"5", "", "x", "y"}},
        {"o.f(,)", true, "f", {"", ""}},
        {"o.onLog('a, (b) \\'c\\' \"d\"')", true, "onLog", {"a, (b) 'c' \"d\""}},
        {"o.onLog(\"it's \\\"x\\\"\")", true, "onLog", {"it's \"x\""}},
        {"o.onLog('  two   blanks ')", true, "onLog", {"two blanks"}},
        {"o.onLog('\\x41\\u00e9\\n')", true, "onLog", {"A\xc3\xa9"}},
        {"o.onReady('x');", true, "onReady", {"x"}},
        {"noDot(1)", false, "", {}},
        {".f(1)", false, "", {}},
        {"o.f", false, "", {}},
        {"o.(1)", false, "", {}},
        {"o.f('open", false, "", {}},
        {"o.f('a' 'b')", false, "", {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.text);
        // Fresh for each row, so the rejected rows also check that a failed parse leaves the
        // method and the arguments empty.
        std::string method;
        std::vector<std::string> args;
        EXPECT_EQ(PatcherBrowserProcessor::ParseCall(row.text, method, args), row.ok);
        EXPECT_EQ(method, row.method);
        EXPECT_EQ(args, row.args);
    }
}

TEST(PatcherBrowserProcessorTest, PercentIsClampedAndATotalOfZeroGivesZero)
{
    EXPECT_EQ(PatcherBrowserProcessor::Percent(512, 1024), 50);
    // 614 of 1024 is 59.96 percent: the result is cut, not rounded.
    EXPECT_EQ(PatcherBrowserProcessor::Percent(614, 1024), 59);
    EXPECT_EQ(PatcherBrowserProcessor::Percent(5, 0), 0);
    EXPECT_EQ(PatcherBrowserProcessor::Percent(3000, 1024), 100);
    EXPECT_EQ(PatcherBrowserProcessor::Percent(~0ull, 1), 100);
}

class PatcherBrowserProcessorEventsTest : public ::testing::Test
{
protected:
    // Clears the journal but not the processor, so the progress already sent carries over from one
    // call of Process to the next within a test.
    std::vector<std::string> Process(const std::vector<std::string>& texts)
    {
        journal.clear();
        for (const std::string& text : texts)
        {
            processor.ProcessCommand(text.c_str());
        }
        return journal;
    }

    // The host keeps a reference to the journal, so the journal must be declared first and
    // destroyed last.
    std::vector<std::string> journal;
    FakeHost host{journal};
    PatcherBrowserProcessor processor;
};

// Each tens-step of a kind of progress is sent once: halves, repeats, a new download that starts again
// and a done above its total.
TEST_F(PatcherBrowserProcessorEventsTest, ProgressIsSentOncePerTenPercent)
{
    // 512 of 1024 is 50 percent and is sent. 600 (58) and 614 (59) stay in the same step, 10 (0)
    // falls back and sends nothing, and 1024 sends 100 once.
    EXPECT_EQ(Process({"o.onDownloadProgress(512, 1024, 2048, 'a', 'b')",
                       "o.onDownloadProgress(600, 1024, 2048, 'a', 'b')",
                       "o.onDownloadProgress(614, 1024, 2048, 'a', 'b')",
                       "o.onDownloadProgress(10, 1024, 2048, 'a', 'b')",
                       "o.onDownloadProgress(1024, 1024, 2048, 'a', 'b')",
                       "o.onDownloadProgress(1024, 1024, 2048, 'a', 'b')"}),
              (std::vector<std::string>{"event 1012(50|512u64|1024u64|2048u64|a|b)",
                                        "event 1012(100|1024u64|1024u64|2048u64|a|b)"}));
    // A first 0 is sent as well. 9 of 4 is clamped to 100 while the event keeps the raw 9 and 4,
    // which makes 4 of 4 a repeat.
    EXPECT_EQ(Process({"o.onStatusProgress(0, 0)", "o.onStatusProgress(0, 0)", "o.onStatusProgress(9, 4)",
                       "o.onStatusProgress(4, 4)"}),
              (std::vector<std::string>{"event 1014(0|0u|0u)", "event 1014(100|9u|4u)"}));
    // The gates are separate per kind.
    EXPECT_EQ(
        Process({"o.onInstallProgress(1, 2, 3, 'Installing', 'Ok')", "o.onProgress(0, 10, 1, 2, 's', 't')",
                 "o.onRunIntilLaunchProgress(1, 1, 0, '')"}),
        (std::vector<std::string>{"event 1013(50|1u64|2u64|3u64|Installing|Ok)",
                                  "event 1015(0|0u64|10u64|1u64|2u64|s|t)", "event 1016(100|1u64|0u|)"}));
}

TEST_F(PatcherBrowserProcessorEventsTest, EventsCarryCleanedTextsInTheirColumns)
{
    // Eleven calls give nine events: onLog and the unregistered method send none. The second text
    // of wrappedOnInit loses its key up to the equals sign, but a leading equals sign stays. Bars,
    // line breaks and tabs are taken out of the texts, and the exit code is unsigned, so
    // 4294967295 does not turn into -1.
    EXPECT_EQ(Process({
                  "o.wrappedOnInit('a', 'sha=xyz', 'c')",
                  "o.wrappedOnInit('a', '=xyz', 'c')",
                  "o.wrappedOnInit('a', 'sha=', 'c')",
                  "o.wrappedOnStateChange('Old', 'New')",
                  "o.onReady('Ok|Done')",
                  "o.onError(5, , 'x', 'y')",
                  "o.onError(-2, 'id', 'line\\nbreak\\ttab', 'a, b')",
                  "o.onLaunch()",
                  "o.onExit(4294967295, 12)",
                  "o.onLog('only logged')",
                  "o.notRegistered(1)",
              }),
              (std::vector<std::string>{
                  "event 1006(a|xyz|c)",
                  "event 1006(a|=xyz|c)",
                  "event 1006(a||c)",
                  "event 1007(Old|New)",
                  "event 1008(OkDone)",
                  "event 1009(5||x|y)",
                  "event 1009(-2|id|linebreaktab|a, b)",
                  "event 1010()",
                  "event 1011(4294967295u|12u)",
              }));
}

} // namespace
