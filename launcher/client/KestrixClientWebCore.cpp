/*
 * Brings up the embedded browser core from the launcher's settings. The settings are gathered into
 * a WebCoreSetup, the engine library is loaded from the browser folder, and the setup is turned
 * into the engine's own configuration to create the core. The base folder and the custom status
 * pages are set afterwards, because they are calls on the finished core. The library search folder
 * is changed for the duration and put back on the way out. Small helpers turn raw settings into
 * full paths, canonical locales and status page lists.
 */
#include "foundation/File.h"
#include "foundation/String.h"
#include "foundation/System.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/client/WebCoreSetup.h"
#include "launcher/config/LocalizedMessages.h"
#include "platform/webengine/WebEngine.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

// Falls back to the path as given when it cannot be resolved, so the result is usable in messages
// and calls either way.
std::string FullPath(const std::string& path)
{
    TarnUtil::IString<char> full;
    return TarnUtil::GetFullPath(path.c_str(), full) ? std::string(full.c_str()) : path;
}

namespace
{
std::string CollapseWhiteSpace(const std::string& text)
{
    TarnUtil::IString<char> collapsed(text.c_str());
    collapsed.CollapseWhitespace();
    return collapsed.c_str();
}

std::string OsMajorMinor()
{
    TarnUtil::IString<char> version;
    TarnUtil::GetOsVersion(version);
    return version.c_str();
}
} // namespace

// Parses the code into language and country numbers and writes it out again in one fixed form. A
// code that cannot be parsed gives an empty string, which callers pass on as it is.
std::string CanonicalLocale(const std::string& locale)
{
    int language = 0;
    int country = 0;
    if (!ParseLocaleCode(locale.c_str(), &language, &country))
    {
        return std::string();
    }
    TarnUtil::StringFixed<32> text;
    FormatLocaleCode(language, country, text, false);
    return text.c_str();
}

// Reads "code,page" items separated by semicolons and drops malformed ones without a message.
// Example: "404,missing.html;abc,x.html;500,error.html" gives 404 and 500, since "abc" is no
// number. Order and duplicates are kept.
std::vector<std::pair<int, std::string>> ParseCustomStatusPages(const std::string& text)
{
    std::vector<std::pair<int, std::string>> pages;
    std::string::size_type start = 0;
    // The start may equal the size, which is the empty item after a final semicolon or an empty
    // text; having no comma, it is skipped. After the last item start is set to size + 1, and that
    // ends the loop.
    while (start <= text.size())
    {
        std::string::size_type end = text.find(';', start);
        std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;

        // The first comma separates the parts, so a page name may itself contain commas.
        std::string::size_type comma = item.find(',');
        if (comma == std::string::npos)
        {
            continue;
        }
        std::string number = CollapseWhiteSpace(item.substr(0, comma));
        std::string page = CollapseWhiteSpace(item.substr(comma + 1));
        if (number.empty() || page.empty())
        {
            continue;
        }
        char* rest = nullptr;
        long code = std::strtol(number.c_str(), &rest, 10);
        // The number has to be used up completely, so "404x" is dropped. The range check comes
        // before the cast below, which would otherwise change a value too large for an int.
        if (*rest != '\0' || code < 0 || code > 0x7FFFFFFF)
        {
            continue;
        }
        pages.emplace_back(static_cast<int>(code), page);
    }
    return pages;
}

// Needs the user id, session id and fingerprint to be set beforehand, as they form the last
// bracket, joined by dots. The text is cut at 1023 characters if it gets longer, and an unreadable
// locale leaves its place empty.
std::string KestrixClient::BuildUserAgent() const
{
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "Mozilla/5.0 (Windows; U; Windows NT %s; %s) AppleWebKit/533.3 (KHTML, like Gecko) "
                  "Chrome/15.0.874.106 Safari/533.3 %s/%s (%s.%lld.%s)",
                  OsMajorMinor().c_str(), CanonicalLocale(GetText("Settings", "Locale")).c_str(),
                  "TARNWebKit", kVersion, m_userId.c_str(), static_cast<long long>(m_sessionId),
                  m_systemFingerprint.c_str());
    return text;
}

// Returns false if the search folder cannot be set, the library cannot be loaded or the core
// cannot be created. The core must exist before the base folder and status pages at the end can be
// set.
bool KestrixClient::InitializeWebCore()
{
    WebCoreSetup setup;
    setup.packagePath = "./";
    std::string binaryFolder = GetText("WebBrowser", "BrowserBinaryDirectory");
    if (!binaryFolder.empty())
    {
        setup.packagePath = binaryFolder;
    }
    TarnUtil::LogInfo(nullptr, "InitializeWebCore - Binary browser package (dll/exe), path=%s.",
                      setup.packagePath.c_str());

    // Has to come before the load so that it applies to it. When this call itself fails nothing is
    // undone; each later way out passes an empty folder to go back.
    if (!m_factory.SetLibrarySearchFolder(setup.packagePath))
    {
        TarnUtil::LogError(nullptr, "InitializeWebCore - Failed to set dll load path, path=%s.",
                           setup.packagePath.c_str());
        return false;
    }

    std::string libraryPath = setup.packagePath + "/" + "WebEngine.dll";
    // With the default folder the joined path is ".//WebEngine.dll"; the load gets the full path
    // instead, while the error messages name the joined one.
    std::string fullLibraryPath = FullPath(libraryPath);
    TarnUtil::LogInfo(nullptr, "InitializeWebCore - loading dll, path=%s.", fullLibraryPath.c_str());
    int64_t loadStart = m_clock.MonotonicMilliseconds();
    std::string loadError;
    m_webEngineLibrary = m_factory.LoadWebEngine(fullLibraryPath, loadError);
    if (!m_webEngineLibrary)
    {
        TarnUtil::LogError(nullptr,
                           "InitializeWebCore - Failed to pre-load the web engine dll into memory, dll=%s, "
                           "dllLoadError=%s.",
                           libraryPath.c_str(), loadError.c_str());
        m_factory.SetLibrarySearchFolder(std::string());
        return false;
    }
    TarnUtil::LogInfo(nullptr, "InitializeWebCore - Dll loaded, time=%d ms",
                      ClampedElapsedMs(loadStart, m_clock.MonotonicMilliseconds()));

    setup.enableDatabases = GetSwitch("WebBrowser", "EnableDatabases");
    setup.enableJavascript = GetSwitch("WebBrowser", "EnableJavascript");
    setup.saveCacheAndCookies = GetSwitch("WebBrowser", "EnableCookiesAndCache");

    setup.localesFolder = GetText("WebBrowser", "LocalesFolderName");
    if (!setup.localesFolder.empty())
    {
        TarnUtil::LogInfo(nullptr, "InitializeWebCore - Setting locales folder, folder=%s/%s.",
                          setup.packagePath.c_str(), setup.localesFolder.c_str());
    }

    setup.enablePlugins = GetSwitch("WebBrowser", "EnablePlugins");
    TarnUtil::LogInfo(nullptr, "InitializeWebCore - Plugins are %s.",
                      setup.enablePlugins ? "enabled" : "disabled");
    std::string pluginFolder = GetText("WebBrowser", "PluginDirectory");
    // A configured folder is ignored while plug-ins are disabled, and pluginPath then stays as the
    // setup had it.
    if (setup.enablePlugins && !pluginFolder.empty())
    {
        setup.pluginPath = FullPath(pluginFolder);
        TarnUtil::LogInfo(nullptr, "InitializeWebCore - Setting plugin directory, path=%s.",
                          setup.pluginPath.c_str());
    }

    // Folder and size limit are read only when cookies and cache are to be kept. The folder is
    // created here, ahead of the core that will use it. A size of 0 is passed on without the
    // message about a cap.
    if (setup.saveCacheAndCookies)
    {
        std::string dataFolder = GetText("WebBrowser", "CookieAndCacheDirectory");
        if (!dataFolder.empty())
        {
            setup.userDataPath = FullPath(dataFolder);
            TarnUtil::CreateDirectory(setup.userDataPath.c_str(), true);
            TarnUtil::LogInfo(nullptr, "InitializeWebCore - Overriding cookies & cache path, path=%s.",
                              setup.userDataPath.c_str());
        }
        setup.maxCacheSize = GetNumber("WebBrowser", "CacheSizeBytes");
        if (setup.maxCacheSize != 0)
        {
            TarnUtil::LogInfo(nullptr,
                              "InitializeWebCore - Capping the cookies and cache storage, size=%d Bytes.",
                              setup.maxCacheSize);
        }
    }

    std::string localSite = GetText("WebBrowser", "LocalSiteDirectory");
    std::string cssFile = GetText("WebBrowser", "ScrollbarCssFilename");
    // The stylesheet is looked for in the Css folder of the local site: site folder "site" and
    // file "bars.css" give "site/Css/bars.css".
    if (!cssFile.empty())
    {
        setup.customCssFile = localSite + "/Css/" + cssFile;
        TarnUtil::LogInfo(nullptr, "InitializeWebCore - Using skinned scrollbars, stylesheet=%s.",
                          setup.customCssFile.c_str());
    }

    std::string locale = GetText("Settings", "Locale");
    if (!locale.empty())
    {
        // Empty if the configured locale cannot be parsed, even though the setting itself was not.
        setup.acceptLanguage = CanonicalLocale(locale);
        TarnUtil::LogInfo(nullptr,
                          "InitializeWebCore - Overriding default accepted locale header value, override=%s, "
                          "overrideNonCanonical=%s.",
                          locale.c_str(), setup.acceptLanguage.c_str());
    }

    setup.configuredUserAgent = GetText("WebBrowser", "UserAgentOverride");
    if (!setup.configuredUserAgent.empty())
    {
        TarnUtil::LogInfo(nullptr,
                          "InitializeWebCore - Overriding default user agent header value, userAgent=%s.",
                          setup.configuredUserAgent.c_str());
    }
    // Built even when an override is configured. Both texts travel in the setup, and
    // ApplyWebCoreSetup receives them together.
    setup.userAgent = BuildUserAgent();
    TarnUtil::LogInfo(nullptr, "InitializeWebCore - userAgent=%s.", setup.userAgent.c_str());
    setup.logPath = FullPath(GetText("Logging", "LocalDirectory"));

    {
        // The engine's configuration exists for this block alone and is gone once the core has
        // been created; the setup lives on to the end of the method.
        WebEngine::WebCoreConfig config;
        ApplyWebCoreSetup(setup, config);
        m_webCore = m_webEngineLibrary->CreateWebCore(config);
    }
    if (!m_webCore)
    {
        // The library refused the configuration (an engine of another interface version).
        TarnUtil::LogError(nullptr, "InitializeWebCore - Failed to create the web core, dll=%s.",
                           libraryPath.c_str());
        m_factory.SetLibrarySearchFolder(std::string());
        return false;
    }
    m_webCore->SetBaseDirectory(localSite.c_str());

    // The pages lie directly in the local site folder. If a code is listed twice, both entries are
    // registered in the order of the setting.
    for (const auto& [code, page] : ParseCustomStatusPages(GetText("WebBrowser", "CustomStatusPages")))
    {
        std::string pagePath = localSite + "/" + page;
        TarnUtil::LogInfo(nullptr, "InitializeWebCore - Registering custom status page, code=%d, page=%s.",
                          code, pagePath.c_str());
        m_webCore->SetCustomResponsePage(code, pagePath.c_str());
    }

    // Back to the working directory's search.
    m_factory.SetLibrarySearchFolder(std::string());
    return true;
}
