/*
 * Runs the plug-in factory against real library files: the full plug-in in the binary folder and
 * variants that lack some or all of its exports. The tests load, search and destroy, then compare
 * the results with the captured log lines and with what the dynamic loader still has mapped. The
 * libraries must be built beforehand, since a missing file looks like a failed load. The last test
 * loads no library; it writes registry values files to a temporary folder and changes environment
 * variables, which it puts back at the end.
 */
#include "launcher/plugin/PatcherDllObjectFactory.h"

#include "foundation/Log.h"
#include "launcher/plugin/RegistryValues.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{

std::string BinDir()
{
    // The environment variable lets the tests run from any working directory; the fallback "bin"
    // is relative to the current one.
    const char* dir = std::getenv("KESTRIX_BIN_DIR");
    return dir ? dir : "bin";
}

std::string VariantFolder(const char* variant)
{
    // Each variant needs its own folder because they all share the file name npvarlo.dll.
    return BinDir() + "/npvarlo-variants/" + variant;
}

// Whether the library file is mapped into the process right now.
bool IsMapped(const std::string& path)
{
    // RTLD_NOLOAD yields a handle only for a library that is already resident, so the question
    // cannot load the file it asks about. A successful call still adds a reference, which dlclose
    // must give back; otherwise the library would stay mapped and later checks for its removal
    // would fail.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
    {
        dlclose(handle);
    }
    return handle != nullptr;
}

// Stores log messages as text while in scope. The destructor sets the handler to null instead of
// restoring an earlier one, so two captures must not overlap. The tests declare it before the
// factory, so the factory is destroyed first, while this object still exists.
class LogCapture : public TarnUtil::LogHandler
{
public:
    LogCapture() { TarnUtil::SetLogHandler(this); }
    ~LogCapture() override { TarnUtil::SetLogHandler(nullptr); }

    void OnLog(int level, const char*, const char* format, va_list args) override
    {
        // A message longer than 1023 characters is cut, so the exact comparisons below need paths
        // that fit.
        char text[1024];
        std::vsnprintf(text, sizeof(text), format, args);
        // Only the error level gets "E "; other levels all become "I ". An error "x" is stored as
        // "E x", the form the expected strings use.
        lines.push_back((level == TarnUtil::LogLevelError ? "E " : "I ") + std::string(text));
    }

    // Lines that start with one of the prefixes, in order.
    std::vector<std::string> Matching(const std::vector<std::string>& prefixes) const
    {
        std::vector<std::string> out;
        for (const std::string& line : lines)
        {
            for (const std::string& prefix : prefixes)
            {
                // Searching backwards from position 0 can match only at the start of the line,
                // which makes this a prefix test.
                if (line.rfind(prefix, 0) == 0)
                {
                    // Leaving the inner loop after the first hit lists a line once even if it fits
                    // two prefixes.
                    out.push_back(line);
                    break;
                }
            }
        }
        return out;
    }

    // Compares the whole line, level letter included, where Matching accepts any line that begins
    // with a prefix.
    bool Has(const std::string& text) const
    {
        for (const std::string& line : lines)
        {
            if (line == text)
            {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> lines;
};

// Expected results for one library file. The version is what the file itself reports, so it can be
// nonzero while loads is false; the factory must then still answer 0.
struct VariantCase
{
    const char* folder; // "" for the full plug-in in bin/
    bool loads;
    bool browser;
    bool native;
    int version;
};

// Each variant: whether Load reports true, which objects it makes and the version the file reports, by the
// version export or by the legacy query.
TEST(PatcherDllObjectFactoryTest, VariantsLoadCreateAndReportTheirVersions)
{
    // The last row separates the two version queries: Load answers false and the factory reports
    // 0, yet GetPatcherDllVersion gets 13 through the legacy query.
    const VariantCase cases[] = {
        {"", true, true, true, 1},
        {"nobrowser", true, false, true, 11},
        {"versiononly", true, false, false, 12},
        {"legacyonly", false, false, false, 13},
    };
    for (const VariantCase& c : cases)
    {
        SCOPED_TRACE(c.folder);
        // With the default folder, "nobrowser" becomes bin/npvarlo-variants/nobrowser/npvarlo.dll,
        // and the empty name becomes bin/npvarlo.dll.
        std::string path = (*c.folder ? VariantFolder(c.folder) : BinDir()) + "/npvarlo.dll";
        LogCapture log;
        PatcherDllObjectFactory factory;
        EXPECT_EQ(factory.Load(path.c_str()), c.loads);
        EXPECT_STREQ(factory.GetPath(), c.loads ? path.c_str() : "");
        EXPECT_EQ(factory.GetDllVersion(), c.loads ? c.version : 0);

        PatcherBrowser* browser = factory.CreatePatcherBrowser();
        Patcher* native = factory.CreatePatcher();
        EXPECT_EQ(browser != nullptr, c.browser);
        EXPECT_EQ(native != nullptr, c.native);
        // Both destroy calls are made even when creation gave null, so the test also requires them
        // to accept a null object.
        factory.DestroyPatcherBrowser(browser);
        factory.DestroyPatcher(native);

        EXPECT_EQ(GetPatcherDllVersion(path.c_str()), c.version);
        // Searched after the version query, which writes this message. It must appear exactly for
        // the files where Load found no export to bind.
        bool legacyQueried =
            log.Has("E GetPatcherDllVersion - Failed to create patcher object, will fall back to "
                    "legacy query, filepath=" +
                    path);
        EXPECT_EQ(legacyQueried, !c.loads);
    }
}

TEST(PatcherDllObjectFactoryTest, MissingFileAndMissingExportsAreLogged)
{
    LogCapture log;
    PatcherDllObjectFactory factory;
    EXPECT_FALSE(factory.Load("/nonexistent/npvarlo.dll"));
    EXPECT_FALSE(factory.IsLoaded());
    // Stops the test on an empty log, because the next check reads element 0.
    ASSERT_FALSE(log.lines.empty());
    // The text after "message=" comes from the system's loader and can differ between systems, so
    // only the part before it is compared.
    EXPECT_EQ(log.lines[0].rfind("E PatcherDllObjectFactory::Load - Failed to load dll, "
                                 "filepath=/nonexistent/npvarlo.dll, message=",
                                 0),
              0u);
    EXPECT_EQ(GetPatcherDllVersion("/nonexistent/npvarlo.dll"), 0);

    log.lines.clear();
    std::string versionOnly = VariantFolder("versiononly") + "/npvarlo.dll";
    ASSERT_TRUE(factory.Load(versionOnly.c_str()));
    // One of the six exports is present, so five failures are expected. Their fixed order in the
    // loop below shows that binding carries on past a missing export.
    std::vector<std::string> missing = log.Matching({"E Failed to load dll function, name="});
    ASSERT_EQ(missing.size(), 5u);
    const char* order[] = {"SetLogHandler", "CreatePatcherBrowser", "DestroyPatcherBrowser", "CreatePatcher",
                           "DestroyPatcher"};
    for (size_t i = 0; i < missing.size(); ++i)
    {
        EXPECT_EQ(
            missing[i].rfind(std::string("E Failed to load dll function, name=") + order[i] + ", error=", 0),
            0u);
    }
    EXPECT_TRUE(factory.HasExport("GetDllVersion"));
    EXPECT_FALSE(factory.HasExport("CreatePatcher"));
}

// Prefixes of the search's own messages. Filtering by them drops the lines about single missing
// exports, which the variants also produce.
const std::vector<std::string> kSearchLines = {"I InitializePatcher - ", "I InitializeBrowserPatcher - ",
                                               "E InitializeBrowserPatcher - "};

// A library with only the version export loads but makes no object, so the search goes on to the registered
// folder; the log shows each step.
TEST(PatcherDllObjectFactoryTest, SearchGoesFromTheConfiguredToTheRegisteredFolder)
{
    LogCapture log;
    PatcherDllObjectFactory factory;
    std::string configured = VariantFolder("versiononly");
    // The values are the configured folder, the file name and the registered folder, in that
    // order.
    PatcherLibrarySearch search{configured, "npvarlo.dll", BinDir()};
    std::string used;
    PatcherBrowser* browser = factory.CreatePatcherBrowserBySearch(search, used);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(used, BinDir() + "/npvarlo.dll");
    EXPECT_STREQ(factory.GetPath(), used.c_str());
    EXPECT_EQ(factory.GetDllVersion(), 1);
    EXPECT_EQ(
        log.Matching(kSearchLines),
        (std::vector<std::string>{
            "I InitializePatcher - Attempting to load dll from directory specified in config, filepath=" +
                configured + "/npvarlo.dll.",
            "I InitializeBrowserPatcher - Attempting to load dll from registry directory, filepath=" + used +
                ".",
        }));
    // The configured library made no object, so nothing holds it and the search has to have freed
    // it.
    EXPECT_FALSE(IsMapped(configured + "/npvarlo.dll"));

    // The next object comes from the loaded library without a search.
    log.lines.clear();
    std::string usedAgain;
    // The call gets the same search data, whose configured folder cannot supply a patcher, so
    // success depends on trying the current library first.
    Patcher* native = factory.CreatePatcherBySearch(search, usedAgain);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(usedAgain, used);
    EXPECT_EQ(
        log.Matching(kSearchLines),
        (std::vector<std::string>{"I InitializePatcher - Attempting to created patcher  from existing object "
                                  "factory, filepath=" +
                                  used + "."}));
    // Both objects go before Unload, so the library can be freed at once instead of being retired.
    factory.DestroyPatcher(native);
    factory.DestroyPatcherBrowser(browser);
    factory.Unload();
    EXPECT_FALSE(factory.IsLoaded());
}

TEST(PatcherDllObjectFactoryTest, FailedSearchTriesOnlyTheConfiguredFolderWithoutARegisteredOne)
{
    LogCapture log;
    PatcherDllObjectFactory factory;
    std::string configured = VariantFolder("legacyonly");
    std::string used;
    // A registered folder equal to the configured one is not tried twice.
    for (const std::string& registered : {std::string(), configured})
    {
        log.lines.clear();
        PatcherLibrarySearch search{configured, "npvarlo.dll", registered};
        // This variant opens but binds none of the exports, so each pass makes one attempt and
        // ends with the error line.
        EXPECT_EQ(factory.CreatePatcherBrowserBySearch(search, used), nullptr);
        EXPECT_EQ(
            log.Matching(kSearchLines),
            (std::vector<std::string>{
                "I InitializePatcher - Attempting to load dll from directory specified in config, filepath=" +
                    configured + "/npvarlo.dll.",
                "E InitializeBrowserPatcher - Failed to create patcher object factory from directory "
                "specified in config, filepath=" +
                    configured + "/npvarlo.dll.",
            }));
        EXPECT_FALSE(factory.IsLoaded());
        // With no live object to protect, the file opened during the failed search must be gone as
        // well.
        EXPECT_FALSE(IsMapped(configured + "/npvarlo.dll"));
    }
}

// A live native patcher from a library without browser objects: the browser search loads the other library
// beside it instead of unloading it, and the older library goes only with its last object.
TEST(PatcherDllObjectFactoryTest, NothingIsUnloadedUnderALiveObject)
{
    LogCapture log;
    PatcherDllObjectFactory factory;
    std::string noBrowser = VariantFolder("nobrowser") + "/npvarlo.dll";
    std::string full = BinDir() + "/npvarlo.dll";
    std::string used;
    // This variant can make a native patcher, so the current library now backs one live object.
    Patcher* native = factory.CreatePatcherBySearch(
        PatcherLibrarySearch{VariantFolder("nobrowser"), "npvarlo.dll", ""}, used);
    ASSERT_NE(native, nullptr);

    // A search that finds nothing keeps the native patcher's library loaded and current.
    EXPECT_EQ(
        factory.CreatePatcherBrowserBySearch(
            PatcherLibrarySearch{VariantFolder("nobrowser"), "npvarlo.dll", VariantFolder("legacyonly")},
            used),
        nullptr);
    // Neither folder can supply a browser. The version 11 checked next shows that the patcher's
    // library is still the current one and not merely retired.
    EXPECT_TRUE(IsMapped(noBrowser));
    EXPECT_EQ(factory.GetDllVersion(), 11);
    // The call runs code inside the library, so it would fail if that library had been unmapped.
    native->Tick();

    PatcherBrowser* browser = factory.CreatePatcherBrowserBySearch(
        PatcherLibrarySearch{VariantFolder("nobrowser"), "npvarlo.dll", BinDir()}, used);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(used, full);
    EXPECT_EQ(factory.GetDllVersion(), 1);
    // The full plug-in is current and the older library is retired, which makes two.
    EXPECT_EQ(factory.GetLoadedLibraryCount(), 2);
    EXPECT_TRUE(IsMapped(noBrowser));
    native->Tick();
    browser->Tick();

    // Unload while objects live keeps both libraries; each goes with its last object.
    factory.Unload();
    EXPECT_TRUE(IsMapped(full));
    // The patcher's library is no longer current, so the destroy call must find it through the
    // object's recorded owner. Only that library may disappear; the browser still needs the other
    // one.
    factory.DestroyPatcher(native);
    EXPECT_FALSE(IsMapped(noBrowser));
    EXPECT_TRUE(IsMapped(full));
    browser->Tick();
    factory.DestroyPatcherBrowser(browser);
    // The count includes retired libraries, so zero proves that none was left behind.
    EXPECT_EQ(factory.GetLoadedLibraryCount(), 0);
}

// A new folder for each instance, removed with its contents when the instance goes out of scope.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp writes the generated name over the six X characters, so it needs a writable
        // array and not a string literal.
        char pattern[] = "/tmp/registry-test-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

TEST(PatcherDllObjectFactoryTest, RegisteredFolderComesFromTheRegistryValuesFile)
{
    const std::string key = "CLSID\\{000F1EA4-5E08-4564-A29B-29076F63A37A}\\DefaultIcon";
    struct Case
    {
        std::string content;
        std::string folder;
    };
    // The length limit applies to the whole value: "/" and 259 letters make 260 characters and
    // give an empty folder, while "/" with 256 letters and "/n" makes 259 and is accepted. A value
    // without a separator has nothing to cut and is kept whole. The second row covers comment
    // lines, blanks around key and value, and a key in lower case.
    const Case cases[] = {
        {key + "=C:\\Games\\Plugin\\npvarlo.dll\n", "C:/Games/Plugin"},
        {"# comment\n; other\n  clsid\\{000f1ea4-5e08-4564-a29b-29076f63a37a}\\defaulticon =  "
         "/opt/p/npvarlo.dll  \n",
         "/opt/p"},
        {key + "=npvarlo.dll\n", "npvarlo.dll"},
        {"Other=/x/y\n", ""},
        {key + "=/" + std::string(259, 'a') + "\n", ""},
        {key + "=/" + std::string(256, 'a') + "/n\n", "/" + std::string(256, 'a')},
    };
    TempDir dir;
    std::string file = dir.Path() + "/Registry.txt";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.content);
        // The temporary stream closes at the end of the statement, so the content is written out
        // before it is read back.
        std::ofstream(file, std::ios::trunc) << c.content;
        TarnUtil::StringFixed<260> folder;
        GetBrowserPluginFolderFrom(file.c_str(), folder);
        EXPECT_STREQ(folder.GetData(), c.folder.c_str());
    }
    // Starts with text to show that a failed read clears the output instead of leaving the old
    // folder in it.
    TarnUtil::StringFixed<260> folder("stale");
    GetBrowserPluginFolderFrom((dir.Path() + "/missing.txt").c_str(), folder);
    EXPECT_STREQ(folder.GetData(), "");
    // A directory exists but is not a plain file, so it must give the same empty result as a
    // missing one.
    GetBrowserPluginFolderFrom(dir.Path().c_str(), folder);
    EXPECT_STREQ(folder.GetData(), "");

    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied at once, because a later setenv may change or invalidate the text that getenv points
    // to.
    std::string saved = previous ? previous : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(GetRegistryValuesFile(), "/data/home/Velmorine/Registry.txt");
    // A relative data home is not used: the file lies below HOME then.
    const char* previousHome = std::getenv("HOME");
    std::string savedHome = previousHome ? previousHome : "";
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/h", 1);
    EXPECT_EQ(GetRegistryValuesFile(), "/h/.local/share/Velmorine/Registry.txt");
    // A variable that was absent is removed again, since setting it to an empty string would leave
    // a different environment for later tests.
    previousHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
    if (previous)
    {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    }
    else
    {
        unsetenv("XDG_DATA_HOME");
    }
}

} // namespace
