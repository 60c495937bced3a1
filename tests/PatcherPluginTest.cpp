/*
 * Loads the plug-in library at run time, binds its exported functions by name and takes one
 * browser and one patcher object through their lives. Each object is created, given a handler,
 * ticked and then destroyed by the library's own function. The library is unloaded only after both
 * are gone, because their code lives in it.
 */
#include "launcher/interfaces/PatcherPlugin.h"
#include "tests/TestProcess.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{

using namespace PatcherPluginExports;

// dlsym returns null for a name it does not find, so the result must be checked before the first
// call, as the test does for all seven at once.
template <typename Function> Function Bind(void* library, const char* name)
{
    return reinterpret_cast<Function>(dlsym(library, name));
}

class NullBrowserHandler : public PatcherBrowserHandler
{
public:
    bool ExecuteJavascript(const char*) override { return true; }
};

// The stand-in plug-in loads by path, exports every function by its name, and its objects go through the
// calling order the launcher relies on.
TEST(PatcherPluginTest, StandInExportsTheInterfaceAndFollowsTheCallingOrder)
{
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call.
    void* library = dlopen((E2e::BinDir() + "/npvarlo.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();

    auto setLogHandler = Bind<SetLogHandlerFunction>(library, kSetLogHandler);
    auto getVersion = Bind<GetDllVersionFunction>(library, kGetDllVersion);
    auto createBrowser = Bind<CreatePatcherBrowserFunction>(library, kCreatePatcherBrowser);
    auto destroyBrowser = Bind<DestroyPatcherBrowserFunction>(library, kDestroyPatcherBrowser);
    auto createPatcher = Bind<CreatePatcherFunction>(library, kCreatePatcher);
    auto destroyPatcher = Bind<DestroyPatcherFunction>(library, kDestroyPatcher);
    auto legacyVersion = Bind<LegacyVersionFunction>(library, kLegacyVersion);
    ASSERT_TRUE(setLogHandler && getVersion && createBrowser && destroyBrowser && createPatcher &&
                destroyPatcher && legacyVersion);
    EXPECT_GT(getVersion(), 0);
    EXPECT_EQ(legacyVersion(), getVersion());

    NullBrowserHandler browserHandler;
    PatcherBrowser* browser = createBrowser();
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(browser->Initialize());
    browser->SetHandler(&browserHandler);
    browser->SetParameter("name", "value");
    browser->Tick();
    // The buffer starts full, seven letters and the terminator, so an empty answer proves that
    // Query wrote to it.
    char answer[8] = "garbage";
    browser->Query("anything", answer, sizeof(answer));
    EXPECT_STREQ(answer, "");
    browser->SetHandler(nullptr);
    destroyBrowser(browser);

    Patcher* patcher = createPatcher();
    ASSERT_NE(patcher, nullptr);
    patcher->SetHandler(nullptr);
    patcher->Tick();
    // It patches nothing, so it must not claim to have started an install.
    EXPECT_FALSE(patcher->Install("http://127.0.0.1/manifest", "/nonexistent", "Quillon Shell"));
    destroyPatcher(patcher);

    // Cleared while the library is still loaded; the bound pointers must not be used after
    // dlclose.
    setLogHandler(nullptr);
    EXPECT_EQ(dlclose(library), 0);
}

} // namespace
