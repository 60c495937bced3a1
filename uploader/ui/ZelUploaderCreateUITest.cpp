/*
 * Checks which interface the factory returns by casting the result to the concrete type, first on
 * the headless backend and then on an X11 display. Shutdown runs before a backend is selected and
 * again at the end, so one test's window system does not carry over into the next.
 */
#include "uploader/ui/ZelUploaderCreateUI.h"

#include "platform/ui/Ui.h"
#include "platform/ui/XvfbTestServer.h"
#include "uploader/ui/ZelUploaderUIWin32.h"
#include "uploader/upload/ZelUploaderUIConsole.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

using namespace Ui;

bool IsConsole(ZelUploaderUI* ui)
{
    return dynamic_cast<ZelUploaderUIConsole*>(ui) != nullptr;
}

TEST(UploaderCreateUITest, ConsoleWithNoUIOrWithoutAScreen)
{
    Shutdown();
    ASSERT_TRUE(SelectBackend(BackendKind::Headless));
    zelUploaderOptions options;
    for (unsigned char noUI : {1, 0}) // nobody could answer a dialog that no screen shows
    {
        options.noUI = noUI;
        std::unique_ptr<ZelUploaderUI> ui(zelUploaderCreateUI(options));
        EXPECT_TRUE(IsConsole(ui.get())) << int(noUI);
    }
    Shutdown();
}

TEST(UploaderCreateUITest, DialogsOnADisplayUnlessTheConsoleIsAskedFor)
{
    Testing::XvfbTestServer server;
    std::string why;
    // A machine that cannot run the display server skips the test instead of failing it.
    if (!server.Start(1024, 768, why))
    {
        GTEST_SKIP() << why;
    }
    Shutdown();
    ASSERT_TRUE(SelectBackend(BackendKind::X11));
    zelUploaderOptions options;
    options.noUI = 1;
    std::unique_ptr<ZelUploaderUI> console(zelUploaderCreateUI(options));
    EXPECT_TRUE(IsConsole(console.get()));

    options.noUI = 0;
    std::unique_ptr<ZelUploaderUI> ui(zelUploaderCreateUI(options));
    auto* dialogs = dynamic_cast<ZelUploaderUIWin32*>(ui.get());
    ASSERT_NE(dialogs, nullptr);
    dialogs->Connecting("127.0.0.1:4000");
    // Connecting returns only after the interface thread has published its dialog, so no polling
    // is needed here.
    const Hwnd dialog = dialogs->Window();
    ASSERT_NE(dialog, 0u);
    // 1005 is ZEL_UPLOADER_IDC_FILE, the connection and file line.
    EXPECT_EQ(GetDlgItemText(dialog, 1005), "Connecting to 127.0.0.1:4000...");
    ui.reset(); // closes the dialog and ends its thread
    EXPECT_FALSE(IsWindow(dialog));
    Shutdown();
}

} // namespace
