#pragma once

#include "foundation/String.h"
#include "launcher/interfaces/ClientComponents.h"
#include "launcher/interfaces/PatcherPlugin.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Loads the patcher plug-in library by path and binds its exports by name. The objects it creates belong
// to the library they came from and go back through that library's destroy export.
//
// A library is never freed while one of its objects is alive: when a search must try another path while
// the loaded library still backs an object, the other path is loaded beside it, and the older library is
// kept (retired) until its last object has been destroyed.
class PatcherDllObjectFactory : public PatcherLibraryInterface
{
public:
    PatcherDllObjectFactory();
    // Clears the log handler and frees every library that no live object needs; a library that still backs
    // an object is left loaded, so the object stays callable.
    ~PatcherDllObjectFactory() override;

    PatcherDllObjectFactory(const PatcherDllObjectFactory&) = delete;
    PatcherDllObjectFactory& operator=(const PatcherDllObjectFactory&) = delete;

    // Loads the library at path and binds its six exports. True when at least one export is bound; a
    // library that loads but binds none stays loaded (with an empty path) until the next Unload. A
    // current library that backs live objects is retired first instead of being freed.
    bool Load(const char* path);
    // Clears the log handler and frees the current library, clearing the path and the exports. While the
    // current library backs a live object it is retired instead, and freed with its last object.
    void Unload() override;

    bool IsLoaded() const;
    // The path of the current library; empty when nothing usable is loaded.
    const char* GetPath() const;
    // The current library's GetDllVersion; 0 when nothing is loaded or the export is missing.
    int GetDllVersion() const override;
    bool HasExport(const char* name) const;

    // Objects from the current library; none when its create export is missing or answers none.
    PatcherBrowser* CreatePatcherBrowser();
    Patcher* CreatePatcher();
    // Through the destroy export of the library that created the object.
    void DestroyPatcherBrowser(PatcherBrowser* object) override;
    void DestroyPatcher(Patcher* object) override;
    void ClearLogHandler() override;

    // The search for an object: the current library, then the configured folder, then the folder
    // registered for the plug-in's browser class when it differs from the configured one.
    PatcherBrowser* CreatePatcherBrowserBySearch(const PatcherLibrarySearch& search,
                                                 std::string& pathUsed) override;
    Patcher* CreatePatcherBySearch(const PatcherLibrarySearch& search, std::string& pathUsed) override;

    // Libraries (current and retired) and live objects, for the owner's diagnostics.
    int GetLoadedLibraryCount() const;
    int GetLiveObjectCount() const;

private:
    struct Library;

    template <typename Object>
    Object* Search(const PatcherLibrarySearch& search, std::string& pathUsed, bool browser);
    template <typename Object> Object* CreateFrom(Library& library);
    bool LoadInto(Library& library, const char* path);
    void ReleaseLibrary(std::unique_ptr<Library> library);
    void ReleaseIfRetiredAndUnused(Library* owner);
    Library* TakeOwner(void* object);

    std::unique_ptr<Library> m_current;
    std::vector<std::unique_ptr<Library>> m_retired;
    std::map<void*, Library*> m_owners;
};

// The version number of a plug-in file, read without keeping the file loaded: its GetDllVersion, or the
// legacy PLG_Version when none of the six exports binds. 0 when it cannot be read.
int GetPatcherDllVersion(const char* path);

// The folder of the file registered for the plug-in's browser class (the value of
// "CLSID\{000F1EA4-5E08-4564-A29B-29076F63A37A}\DefaultIcon" in the registry values file, see
// RegistryValues.h) with '/' separators, cut before its last '/'; empty when the value is missing, longer
// than 259 characters or unreadable.
void GetBrowserPluginFolder(TarnUtil::IString<char>& out);
// The same from a given registry values file.
void GetBrowserPluginFolderFrom(const char* registryFile, TarnUtil::IString<char>& out);
