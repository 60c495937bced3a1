#include "launcher/components/WebUiAdapters.h"

#include "launcher/client/ClientFakes.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/components/KestrixComponentFactory.h"
#include "platform/ui/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace Ui;

class WebUiAdaptersTest : public Testing::UiTest
{
};

TEST_F(WebUiAdaptersTest, FactoryEngineOpensTheWindowAndCountsItsMessages)
{
    KestrixComponentFactory factory;
    std::unique_ptr<KestrixEngineInterface> engine = factory.CreateEngine();
    ASSERT_NE(engine, nullptr);
    std::unique_ptr<GraphicsDriver::ViewHandleRetriever> retriever;
    EXPECT_FALSE(engine->CreateViewHandleRetriever(retriever));
    ASSERT_TRUE(engine->Initialize("game", "", "Launcher", 320, 200, 10, 20));
    ASSERT_TRUE(engine->CreateViewHandleRetriever(retriever));
    const Hwnd hwnd = retriever->GetWindowHandle();
    EXPECT_EQ(GetWindowText(hwnd), "Launcher");

    PostMessage(0, WM_USER, 0, 0);
    PostMessage(0, WM_USER, 0, 0);
    engine->GiveTime(250);
    EXPECT_TRUE(engine->IsInitialized());
    const RateTrackerInterface* rate = engine->GetUiMessageRateTracker();
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->GetValueRate(KestrixEngine::kRateWindowMs), 2);

    int w = 0, h = 0;
    engine->GetViewportSize(w, h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);
    engine->DrawDiagnosticText(15, 15, "Cycles/Second: 60");
    ASSERT_FALSE(Headless::Texts(hwnd).empty());
    EXPECT_EQ(Headless::Texts(hwnd).back().text, "Cycles/Second: 60");
    EXPECT_FALSE(engine->SetDefaultCursor("no-such-cursor.cur"));

    engine->Shutdown();
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WebUiAdaptersTest, ClosingTheFactorySplashScreenAsksTheClientToShutDown)
{
    Journal journal;
    FakeClock clock;
    FakeFactory fakes{journal};
    ClientEnvironment env;
    env.factory = &fakes;
    env.clock = &clock;
    KestrixClient client(env);

    KestrixComponentFactory factory;
    SplashSetup setup;
    setup.width = 40;
    setup.height = 30;
    setup.title = "Splash";
    std::unique_ptr<SplashScreenInterface> splash = factory.CreateSplashScreen(client, setup);
    ASSERT_NE(splash, nullptr);
    splash->Show();
    EXPECT_TRUE(splash->IsVisible());
    const Hwnd hwnd = static_cast<SplashScreenAdapter&>(*splash).GetSplashScreen().GetWindowHandle();
    InjectCloseRequest(hwnd);
    splash->GiveTime(250);
    EXPECT_FALSE(splash->IsVisible());
    EXPECT_TRUE(client.IsShutdownRequested());
    splash->ClearHandler();
    splash->Destroy();

    std::unique_ptr<ProgressDialogInterface> progress = factory.CreateProgressDialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->IsActive());
    progress->SetProgress(10);
    progress->Stop();
}

} // namespace
