/*
 * Checks the way from script calls to the telemetry, the main page and the window. The fixture
 * builds a client from a factory of fakes, with a real patcher browser processor and a recording
 * window among them, and makes a host over that client the current one. Window calls and telemetry
 * events land in one shared journal, which the tests read back. The script texts that reach the
 * main page are kept by a view of their own.
 */
#include "launcher/components/ClientScriptObjectHost.h"

#include "launcher/client/ClientFakes.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/components/WebComponents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using testing::ElementsAre;

// Writes the viewport calls to the journal with their arguments in the text. The other calls, such
// as GiveTime, leave no line, so they cannot disturb the comparisons.
class WindowRecorder : public Recorder<KestrixEngineInterface>
{
public:
    using Recorder::Recorder;
    bool IsInitialized() const override { return true; }
    void GiveTime(int) override {}
    void ClearHandler() override {}
    void Shutdown() override {}
    const RateTrackerInterface* GetUiMessageRateTracker() const override { return nullptr; }
    void DrawDiagnosticText(int, int, const char*) override {}
    void SetViewportSize(int width, int height) override
    {
        Add("SetViewportSize(" + std::to_string(width) + "," + std::to_string(height) + ")");
    }
    void SetViewportTitle(const char* title) override { Add(std::string("SetViewportTitle(") + title + ")"); }
    void CloseViewport() override { Add("CloseViewport"); }
    void MinimizeViewport() override { Add("MinimizeViewport"); }
    void MaximizeViewport() override { Add("MaximizeViewport"); }
    void StartViewportDrag() override { Add("StartViewportDrag"); }
    void StopViewportDrag() override { Add("StopViewportDrag"); }
    void SetViewportDragMode(int mode, int height) override
    {
        Add("SetViewportDragMode(" + std::to_string(mode) + "," + std::to_string(height) + ")");
    }
};

// Keeps the text of each script in order and runs none of them.
class ScriptRecordingView : public FakeView
{
public:
    using FakeView::FakeView;
    void ExecuteScript(const char* text) override { scripts.push_back(text); }
    std::vector<std::string> scripts;
};

// The program's own patcher browser processor and a recording window over the fakes.
class HostFactory : public FakeFactory
{
public:
    explicit HostFactory(Journal& journal) : FakeFactory(journal, false), m_journal(journal)
    {
        // The first test counts telemetry events, so the fake factory's telemetry is turned on.
        telemetry = true;
    }
    std::unique_ptr<KestrixEngineInterface> CreateEngine() override
    {
        return std::make_unique<WindowRecorder>(m_journal, "window");
    }
    std::unique_ptr<PatcherBrowserProcessorInterface> CreatePatcherBrowserProcessor(KestrixClient&) override
    {
        return std::make_unique<PatcherBrowserProcessorComponent>();
    }

private:
    Journal& m_journal;
};

class ClientScriptObjectHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClientEnvironment env;
        env.factory = &factory;
        env.clock = &clock;
        env.programPath = "/opt/kestrix/Kestrix";
        // The client is built but not initialized; as the tests below show, that is enough for it
        // to have a window and to take scripts.
        client = std::make_unique<KestrixClient>(env);
        host = std::make_unique<ClientScriptObjectHost>(*client);
        ScriptObjectHost::Set(host.get());
    }
    // The current host is global, so it is cleared before the fixture destroys the object it
    // points to.
    void TearDown() override { ScriptObjectHost::Set(nullptr); }

    // The journal's lines that start with prefix, in order.
    std::vector<std::string> Lines(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : journal.calls)
        {
            // With start position 0, rfind can match only at the beginning of the line, which
            // makes this a prefix test.
            if (line.rfind(prefix, 0) == 0)
            {
                out.push_back(line);
            }
        }
        return out;
    }

    // The order matters: the client uses the journal, clock and factory, and the host uses the
    // client. Members go in reverse order, so each one is gone before what it refers to.
    Journal journal;
    FakeClock clock;
    HostFactory factory{journal};
    std::unique_ptr<KestrixClient> client;
    std::unique_ptr<ClientScriptObjectHost> host;
};

// The plug-in's report goes through the processor to the telemetry client, and the same text to the main
// page; a report below the next progress step reaches the page only.
TEST_F(ClientScriptObjectHostTest, ThePluginsReportsReachTheTelemetryAndTheMainPage)
{
    auto view = std::make_unique<ScriptRecordingView>(journal, "view");
    // Kept for the checks at the end, since ownership of the view moves to the client on the next
    // line.
    ScriptRecordingView* main = view.get();
    KestrixClientProbe::SetViews(*client, nullptr, std::move(view), nullptr);

    // 512 of 1024 is 50 percent, the first field of the event below. 600 of 1024 is about 58
    // percent, which does not reach a new step and so adds no second progress event.
    const std::string half = "external.onDownloadProgress(512, 1024, 2048, 'a', 'b')";
    const std::string less = "external.onDownloadProgress(600, 1024, 2048, 'a', 'b')";
    const std::string ready = "external.onReady('Ok|Done')";
    for (const std::string& script : {half, less, ready})
    {
        EXPECT_TRUE(client->ExecuteJavascript(script.c_str()));
    }

    ASSERT_EQ(journal.events.size(), 2u);
    EXPECT_EQ(journal.events[0].first, 1012);
    EXPECT_THAT(journal.events[0].second, ElementsAre("50", "512", "1024", "2048", "a", "b"));
    EXPECT_EQ(journal.events[1].first, 1008);
    // The bar of 'Ok|Done' is missing from the event, while the page gets the script text
    // unchanged.
    EXPECT_THAT(journal.events[1].second, ElementsAre("OkDone"));
    EXPECT_THAT(main->scripts, ElementsAre(half, less, ready));
}

TEST_F(ClientScriptObjectHostTest, WithoutTheMainViewAReportIsDropped)
{
    // The call answers true although the report is dropped, so its result does not tell whether a
    // report arrived.
    EXPECT_TRUE(client->ExecuteJavascript("external.onReady('Ok')"));
    EXPECT_TRUE(journal.events.empty());
}

TEST_F(ClientScriptObjectHostTest, WindowOperationsReachTheWindow)
{
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { host->SetViewportSize(900, 560); }, "window.SetViewportSize(900,560)"},
        {[&] { host->SetViewportTitle("Main"); }, "window.SetViewportTitle(Main)"},
        {[&] { host->CloseViewport(); }, "window.CloseViewport"},
        {[&] { host->MinimizeViewport(); }, "window.MinimizeViewport"},
        {[&] { host->MaximizeViewport(); }, "window.MaximizeViewport"},
        {[&] { host->StartViewportDrag(); }, "window.StartViewportDrag"},
        {[&] { host->StopViewportDrag(); }, "window.StopViewportDrag"},
        {[&] { host->SetViewportDragMode(1, 40); }, "window.SetViewportDragMode(1,40)"},
    };
    for (const auto& [call, expected] : cases)
    {
        // Clearing first lets each case see its own lines only; a missing, different or repeated
        // window call then fails the comparison.
        journal.calls.clear();
        call();
        EXPECT_THAT(Lines("window."), ElementsAre(expected));
    }
}

} // namespace
