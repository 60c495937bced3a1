#pragma once

#include <string>
#include <utility>
#include <vector>

// The browser engine settings of the launcher, worked out from the configuration before they are handed
// to the engine's configuration object.
struct WebCoreSetup
{
    std::string packagePath;
    bool enableDatabases = false;
    bool enableJavascript = true;
    bool saveCacheAndCookies = false;
    std::string localesFolder;
    bool enablePlugins = false;
    std::string pluginPath;     // empty: not set
    std::string userDataPath;   // empty: not set
    int maxCacheSize = 0;       // 0: not set
    std::string customCssFile;  // empty: not set
    std::string acceptLanguage; // empty: not set
    std::string configuredUserAgent;
    std::string userAgent;
    std::string logPath;
    // (status code, page path) in configuration order.
    std::vector<std::pair<int, std::string>> customStatusPages;
};

// Hands the settings to an engine configuration object, in the order the engine expects them. Config is
// WebEngine::WebCoreConfig, or a test's recorder of the same operations.
template <class Config> void ApplyWebCoreSetup(const WebCoreSetup& setup, Config& config)
{
    config.setPackagePath(setup.packagePath.c_str());
    config.setLogLevel(2);
    config.setEnableDatabases(setup.enableDatabases);
    config.setEnableJavascript(setup.enableJavascript);
    config.setSaveCacheAndCookies(setup.saveCacheAndCookies);
    if (!setup.localesFolder.empty())
    {
        config.setLocalePath(setup.localesFolder.c_str());
    }
    config.setDisableWinMessagePump(true);
    config.setForceSingleProcess(false);
    config.setEnablePlugins(setup.enablePlugins);
    if (!setup.pluginPath.empty())
    {
        config.setPluginPath(setup.pluginPath.c_str());
    }
    if (!setup.userDataPath.empty())
    {
        config.setUserDataPath(setup.userDataPath.c_str());
    }
    if (setup.maxCacheSize != 0)
    {
        config.setMaxCacheSize(setup.maxCacheSize);
    }
    if (!setup.customCssFile.empty())
    {
        config.setCustomCSSFromFile(setup.customCssFile.c_str());
    }
    if (!setup.acceptLanguage.empty())
    {
        config.setAcceptLanguageOverride(setup.acceptLanguage.c_str());
    }
    if (!setup.configuredUserAgent.empty())
    {
        config.setUserAgentOverride(setup.configuredUserAgent.c_str());
    }
    config.setUserAgentOverride(setup.userAgent.c_str());
    config.setLogPath(setup.logPath.c_str());
}

// "ll-CC" of a locale name such as en_US or pt-br, from the language and country code tables; empty when
// the name holds neither a known language nor a known country.
std::string CanonicalLocale(const std::string& locale);

// The items "code,page" of a ";"-separated list whose code is a number not below 0 and whose page is not
// empty, the page's white space collapsed.
std::vector<std::pair<int, std::string>> ParseCustomStatusPages(const std::string& text);
