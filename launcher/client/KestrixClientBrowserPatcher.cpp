/*
 * Looks for the patcher plug-in in a configured folder and a registered one, creates it through
 * the factory and makes this client its handler. The settings supply the search's folder and file
 * name, and the object found stays in m_patcherBrowser for later calls.
 */
#include "launcher/client/KestrixClient.h"
#include "launcher/plugin/PatcherDllObjectFactory.h"

// The browser patcher of the plug-in, created when the main screen starts loading.

std::string KestrixClient::GetPatcherJavascriptObjectName() const
{
    std::string name = GetText("Legacy", "LegacyPatcherJavascriptObjectName");
    return name.empty() ? "external" : name;
}

bool KestrixClient::InitializeBrowserPatcher()
{
    // A repeated call keeps the instance already created instead of searching again and replacing
    // it.
    if (m_patcherBrowser)
    {
        return true;
    }
    // Without the factory nothing can be created, so this is tested before the search is filled
    // in.
    if (!m_patcherFactory)
    {
        TarnUtil::LogWarning(
            nullptr, "InitializeBrowserPatcher - component not available, component=patcher library.");
        return false;
    }
    TarnUtil::LogInfo(nullptr, "Will create the browser patcher.");
    PatcherLibrarySearch search;
    search.configuredFolder = GetText("Updates", "PatcherDllFolder");
    search.fileName = GetText("Updates", "PatcherDllFilename");
    TarnUtil::StringFixed<260> registered;
    GetBrowserPluginFolder(registered);
    search.registeredFolder = registered.GetData();
    std::string pathUsed;
    m_patcherBrowser = m_patcherFactory->CreatePatcherBrowserBySearch(search, pathUsed);
    if (!m_patcherBrowser)
    {
        return false;
    }
    TarnUtil::LogInfo(nullptr,
                      "InitializeBrowserPatcher - Successfully created patcher, filepath=%s, version=%s.",
                      pathUsed.c_str(), GetPatcherVersion(false).c_str());
    if (m_patcherBrowser->Initialize())
    {
        TarnUtil::LogInfo(nullptr, "InitializeBrowserPatcher - Successfully initialized patcher.");
        // The handler is set only once Initialize has succeeded, so a patcher that failed to start
        // is not given this client.
        m_patcherBrowser->SetHandler(this);
    }
    else
    {
        TarnUtil::LogInfo(nullptr, "InitializeBrowserPatcher - Failed to initialize the patcher.");
    }
    return true;
}
