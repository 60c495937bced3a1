#include "launcher/client/KestrixClient.h"
#include "launcher/plugin/PatcherDllObjectFactory.h"

// The native patcher of the plug-in, driven by the update states, and the plug-in's version. The browser
// patcher is created with the main screen (KestrixClientBrowserPatcher.cpp).

bool KestrixClient::InitializeNativePatcher()
{
    if (!m_patcherNative && m_patcherFactory)
    {
        TarnUtil::StringFixed<260> registered;
        GetBrowserPluginFolder(registered);
        PatcherLibrarySearch search{GetText("Updates", "PatcherDllFolder"),
                                    GetText("Updates", "PatcherDllFilename"), registered.GetData()};
        std::string path;
        m_patcherNative = m_patcherFactory->CreatePatcherBySearch(search, path);
        if (m_patcherNative)
        {
            m_patcherNative->SetHandler(this);
        }
    }
    return m_patcherNative != nullptr;
}

std::string KestrixClient::GetPatcherVersion(bool allowFile) const
{
    int version = m_patcherFactory ? m_patcherFactory->GetDllVersion() : 0;
    if (version == 0 && allowFile)
    {
        std::string path =
            GetText("Updates", "PatcherDllFolder") + "/" + GetText("Updates", "PatcherDllFilename");
        version = GetPatcherDllVersion(path.c_str());
    }
    return std::to_string(version);
}
