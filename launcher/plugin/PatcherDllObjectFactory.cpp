/*
 * Loads patcher plug-in libraries, binds their exports by name, and keeps each library mapped
 * while objects made from it are alive. One library is current and serves the create calls; Load
 * and Unload move it to m_retired when it still backs objects. m_owners maps each object to its
 * library, so a destroy call reaches the library that made it, and the last one frees a retired
 * library. Free functions read a library's version and derive the plug-in's folder from the
 * registry.
 */
#include "launcher/plugin/PatcherDllObjectFactory.h"

#include "foundation/DynamicLibrary.h"
#include "foundation/Log.h"
#include "foundation/System.h"
#include "launcher/plugin/RegistryValues.h"

#include <algorithm>

using namespace PatcherPluginExports;
using TarnUtil::LogError;
using TarnUtil::LogInfo;

namespace
{
// The plug-in's browser class, whose registered icon file names the plug-in's folder.
constexpr const char* kBrowserPluginClassKey = "CLSID\\%s\\DefaultIcon";
constexpr const char* kBrowserPluginClassId = "{000F1EA4-5E08-4564-A29B-29076F63A37A}";
// The registry's answer buffer held 260 characters, its terminator included.
constexpr size_t kRegistryValueMaxLength = 259;

// Must run right after the failed call, since a system call in between may replace the last error
// it reads.
std::string ErrorText()
{
    TarnUtil::StringFixed<256> text;
    TarnUtil::GetLastErrorText(text);
    return text.GetData();
}

// The signature is not checked: Function has to match what the library exports under name. A
// missing symbol shows up as a null pointer.
template <typename Function> Function Bind(const TarnUtil::DynamicLibrary& library, const char* name)
{
    return reinterpret_cast<Function>(library.GetSymbol(name));
}
} // namespace

// One loaded library with its bound exports and the number of its objects that are still alive.
struct PatcherDllObjectFactory::Library
{
    SetLogHandlerFunction setLogHandler = nullptr;
    GetDllVersionFunction getDllVersion = nullptr;
    CreatePatcherBrowserFunction createPatcherBrowser = nullptr;
    DestroyPatcherBrowserFunction destroyPatcherBrowser = nullptr;
    CreatePatcherFunction createPatcher = nullptr;
    DestroyPatcherFunction destroyPatcher = nullptr;
    TarnUtil::DynamicLibrary library;
    // Set only once an export was bound; empty for a library that is mapped but has none of them.
    TarnUtil::StringFixed<260> path;
    // Raised in CreateFrom and lowered in TakeOwner, in step with m_owners. Above 0 the library
    // must stay mapped, since the objects' code lies in it.
    int liveObjects = 0;

    void ClearLogHandler() const
    {
        if (setLogHandler)
        {
            setLogHandler(nullptr);
        }
    }
};

PatcherDllObjectFactory::PatcherDllObjectFactory() = default;

PatcherDllObjectFactory::~PatcherDllObjectFactory()
{
    ReleaseLibrary(std::move(m_current));
    for (auto& library : m_retired)
    {
        ReleaseLibrary(std::move(library));
    }
}

// Accepts none. Load, Unload and ReleaseIfRetiredAndUnused pass only libraries without objects, so
// the branch that keeps a library mapped is reached from the destructor alone.
void PatcherDllObjectFactory::ReleaseLibrary(std::unique_ptr<Library> library)
{
    if (!library)
    {
        return;
    }
    library->ClearLogHandler();
    if (library->liveObjects > 0)
    {
        // Its objects are still in use elsewhere: the library must stay mapped for them.
        LogError(nullptr,
                 "PatcherDllObjectFactory - Library still has live objects and stays loaded, filepath=%s, "
                 "objects=%d.",
                 library->path.GetData(), library->liveObjects);
        // Gives up the pointer without deleting it, so neither Library's destructor nor that of
        // its DynamicLibrary runs.
        library.release();
        return;
    }
    library->library.Free();
}

// The result tells whether an export was bound, not whether a library is now current: a file that
// loads but has none of the exports gives false and still becomes m_current. After a failed load
// there is no current library, because the previous one is already retired or released.
bool PatcherDllObjectFactory::Load(const char* path)
{
    if (m_current && m_current->liveObjects > 0)
    {
        m_retired.push_back(std::move(m_current));
    }
    else
    {
        ReleaseLibrary(std::move(m_current));
    }
    auto library = std::make_unique<Library>();
    bool loaded = LoadInto(*library, path);
    if (library->library.IsLoaded())
    {
        m_current = std::move(library);
    }
    return loaded;
}

bool PatcherDllObjectFactory::LoadInto(Library& library, const char* path)
{
    if (!library.library.Load(path ? path : ""))
    {
        LogError(nullptr, "PatcherDllObjectFactory::Load - Failed to load dll, filepath=%s, message=%s.",
                 path ? path : "", ErrorText().c_str());
        return false;
    }

    auto bind = [&library](auto& slot, const char* name)
    {
        using Function = std::remove_reference_t<decltype(slot)>;
        slot = Bind<Function>(library.library, name);
        if (!slot)
        {
            LogError(nullptr, "Failed to load dll function, name=%s, error=%s.", name, ErrorText().c_str());
        }
        return slot != nullptr;
    };
    // Each bind is attempted, so every missing export is logged.
    int bound = 0;
    bound += bind(library.setLogHandler, kSetLogHandler);
    bound += bind(library.createPatcherBrowser, kCreatePatcherBrowser);
    bound += bind(library.destroyPatcherBrowser, kDestroyPatcherBrowser);
    bound += bind(library.createPatcher, kCreatePatcher);
    bound += bind(library.destroyPatcher, kDestroyPatcher);
    bound += bind(library.getDllVersion, kGetDllVersion);
    // bound runs from 0 to 6. With one export missing it is 5 and the library is accepted with
    // that slot null, so callers test a slot before using it; only 0 refuses the library.
    if (bound == 0)
    {
        return false;
    }
    library.path = path;
    return true;
}

// Leaves no current library in any case. One with live objects keeps serving them from m_retired
// until the destroy call for the last of them frees it.
void PatcherDllObjectFactory::Unload()
{
    if (!m_current)
    {
        return;
    }
    if (m_current->liveObjects > 0)
    {
        m_current->ClearLogHandler();
        m_retired.push_back(std::move(m_current));
        return;
    }
    ReleaseLibrary(std::move(m_current));
}

bool PatcherDllObjectFactory::IsLoaded() const
{
    return m_current != nullptr;
}

const char* PatcherDllObjectFactory::GetPath() const
{
    return m_current ? m_current->path.GetData() : "";
}

int PatcherDllObjectFactory::GetDllVersion() const
{
    return m_current && m_current->getDllVersion ? m_current->getDllVersion() : 0;
}

// Answers from the slots of the current library only. A name outside the table, such as
// PLG_Version, gives false even if the library exports it.
bool PatcherDllObjectFactory::HasExport(const char* name) const
{
    if (!m_current || !name)
    {
        return false;
    }
    const Library& l = *m_current;
    const std::pair<const char*, bool> exports[] = {
        {kSetLogHandler, l.setLogHandler != nullptr},
        {kGetDllVersion, l.getDllVersion != nullptr},
        {kCreatePatcherBrowser, l.createPatcherBrowser != nullptr},
        {kDestroyPatcherBrowser, l.destroyPatcherBrowser != nullptr},
        {kCreatePatcher, l.createPatcher != nullptr},
        {kDestroyPatcher, l.destroyPatcher != nullptr},
    };
    for (const auto& entry : exports)
    {
        if (TarnUtil::StringCompare(entry.first, name) == 0)
        {
            return entry.second;
        }
    }
    return false;
}

// The address stored in m_owners stays valid when the library is retired, because moving a
// unique_ptr does not move the Library itself. A null object is neither counted nor recorded.
template <> PatcherBrowser* PatcherDllObjectFactory::CreateFrom<PatcherBrowser>(Library& library)
{
    PatcherBrowser* object = library.createPatcherBrowser ? library.createPatcherBrowser() : nullptr;
    if (object)
    {
        ++library.liveObjects;
        m_owners[object] = &library;
    }
    return object;
}

template <> Patcher* PatcherDllObjectFactory::CreateFrom<Patcher>(Library& library)
{
    Patcher* object = library.createPatcher ? library.createPatcher() : nullptr;
    if (object)
    {
        ++library.liveObjects;
        m_owners[object] = &library;
    }
    return object;
}

PatcherBrowser* PatcherDllObjectFactory::CreatePatcherBrowser()
{
    return m_current ? CreateFrom<PatcherBrowser>(*m_current) : nullptr;
}

Patcher* PatcherDllObjectFactory::CreatePatcher()
{
    return m_current ? CreateFrom<Patcher>(*m_current) : nullptr;
}

// Forgets the object and returns its library, or null for an address not on record, which makes
// both destroy methods ignore a foreign or already destroyed object.
PatcherDllObjectFactory::Library* PatcherDllObjectFactory::TakeOwner(void* object)
{
    auto found = m_owners.find(object);
    if (found == m_owners.end())
    {
        return nullptr;
    }
    Library* owner = found->second;
    m_owners.erase(found);
    --owner->liveObjects;
    return owner;
}

void PatcherDllObjectFactory::DestroyPatcherBrowser(PatcherBrowser* object)
{
    Library* owner = object ? TakeOwner(object) : nullptr;
    if (!owner)
    {
        return;
    }
    if (owner->destroyPatcherBrowser)
    {
        // Uses the owner's export, not the current library's: the two differ once the owner was
        // retired.
        owner->destroyPatcherBrowser(object);
    }
    // Comes last because it may free the library whose destroy function has just run; owner must
    // not be used afterwards.
    ReleaseIfRetiredAndUnused(owner);
}

void PatcherDllObjectFactory::DestroyPatcher(Patcher* object)
{
    Library* owner = object ? TakeOwner(object) : nullptr;
    if (!owner)
    {
        return;
    }
    if (owner->destroyPatcher)
    {
        owner->destroyPatcher(object);
    }
    ReleaseIfRetiredAndUnused(owner);
}

// A current library stays loaded at 0 objects, ready for the next create. A retired one with 2
// objects survives the first destroy, which leaves 1, and is freed by the second.
void PatcherDllObjectFactory::ReleaseIfRetiredAndUnused(Library* owner)
{
    auto retired = std::find_if(m_retired.begin(), m_retired.end(),
                                [owner](const std::unique_ptr<Library>& l) { return l.get() == owner; });
    if (retired != m_retired.end() && owner->liveObjects == 0)
    {
        std::unique_ptr<Library> library = std::move(*retired);
        m_retired.erase(retired);
        ReleaseLibrary(std::move(library));
    }
}

void PatcherDllObjectFactory::ClearLogHandler()
{
    if (m_current)
    {
        m_current->ClearLogHandler();
    }
    for (const auto& library : m_retired)
    {
        library->ClearLogHandler();
    }
}

int PatcherDllObjectFactory::GetLoadedLibraryCount() const
{
    return (m_current ? 1 : 0) + static_cast<int>(m_retired.size());
}

int PatcherDllObjectFactory::GetLiveObjectCount() const
{
    return static_cast<int>(m_owners.size());
}

// Stops at the first source that yields an object: the current library, then fileName in
// configuredFolder, then fileName in registeredFolder. pathUsed is written only on success, and
// browser affects nothing but the log lines.
template <typename Object>
Object* PatcherDllObjectFactory::Search(const PatcherLibrarySearch& search, std::string& pathUsed,
                                        bool browser)
{
    if (m_current)
    {
        LogInfo(
            nullptr,
            "InitializePatcher - Attempting to created patcher  from existing object factory, filepath=%s.",
            m_current->path.GetData());
        if (Object* object = CreateFrom<Object>(*m_current))
        {
            pathUsed = m_current->path.GetData();
            return object;
        }
    }

    // Each further path is loaded beside a library that backs live objects, never in its place (Load
    // retires such a library instead of freeing it).
    Library* before = m_current.get();
    // Separates a library that could not be loaded from one that loaded but made no object; the
    // error lines below report only the first case.
    bool loaded = false;
    auto attempt = [&](const std::string& path) -> Object*
    {
        loaded = Load(path.c_str());
        if (loaded && m_current)
        {
            if (Object* object = CreateFrom<Object>(*m_current))
            {
                pathUsed = path;
                return object;
            }
        }
        return nullptr;
    };

    std::string path = search.configuredFolder + "/" + search.fileName;
    LogInfo(nullptr,
            "InitializePatcher - Attempting to load dll from directory specified in config, filepath=%s.",
            path.c_str());
    if (Object* object = attempt(path))
    {
        return object;
    }
    if (browser && !loaded)
    {
        LogError(
            nullptr,
            "InitializeBrowserPatcher - Failed to create patcher object factory from directory specified "
            "in config, filepath=%s.",
            path.c_str());
    }

    // Ignoring case makes C:/Games and c:/games one folder, which is then not tried twice.
    if (!search.registeredFolder.empty() &&
        TarnUtil::CompareNoCase(search.registeredFolder.c_str(), search.configuredFolder.c_str()) != 0)
    {
        path = search.registeredFolder + "/" + search.fileName;
        if (browser)
        {
            LogInfo(nullptr,
                    "InitializeBrowserPatcher - Attempting to load dll from registry directory, filepath=%s.",
                    path.c_str());
        }
        if (Object* object = attempt(path))
        {
            return object;
        }
        if (browser && !loaded)
        {
            LogError(nullptr,
                     "InitializeBrowserPatcher - Failed to create patcher object factory from the registry "
                     "location, filepath=%s.",
                     path.c_str());
        }
    }

    Unload();
    // A library that this search retired because it backs objects becomes the current one again, so that
    // the factory keeps answering for the objects it already made.
    auto retired = std::find_if(m_retired.begin(), m_retired.end(),
                                [before](const std::unique_ptr<Library>& l) { return l.get() == before; });
    // before is only compared, never followed, since Load has freed it if it had no objects.
    // Example: A backs 1 object and is retired by the first attempt, B loads but creates nothing,
    // Unload frees B, and A is current again.
    if (!m_current && before && retired != m_retired.end())
    {
        m_current = std::move(*retired);
        m_retired.erase(retired);
    }
    return nullptr;
}

PatcherBrowser* PatcherDllObjectFactory::CreatePatcherBrowserBySearch(const PatcherLibrarySearch& search,
                                                                      std::string& pathUsed)
{
    return Search<PatcherBrowser>(search, pathUsed, true);
}

Patcher* PatcherDllObjectFactory::CreatePatcherBySearch(const PatcherLibrarySearch& search,
                                                        std::string& pathUsed)
{
    return Search<Patcher>(search, pathUsed, false);
}

// Uses a factory of its own, so the libraries in use are untouched and this one is released on
// return. A library with some exports but no GetDllVersion gives 0 without the legacy query.
int GetPatcherDllVersion(const char* path)
{
    int version = 0;
    PatcherDllObjectFactory factory;
    if (factory.Load(path))
    {
        version = factory.GetDllVersion();
    }
    else
    {
        LogError(nullptr,
                 "GetPatcherDllVersion - Failed to create patcher object, will fall back to legacy query, "
                 "filepath=%s",
                 path ? path : "");
        TarnUtil::DynamicLibrary library;
        if (library.Load(path ? path : ""))
        {
            auto legacy = Bind<LegacyVersionFunction>(library, kLegacyVersion);
            if (legacy)
            {
                version = legacy();
            }
            else
            {
                LogError(nullptr, "GetPatcherDllVersion - Failed to load PLG_Version function, error=%s.",
                         ErrorText().c_str());
            }
            library.Free();
        }
    }
    return version;
}

// out ends up empty when the value is missing or longer than 259 characters; a longer one is
// dropped, not cut. Example: C:\Plug\npvarlo.dll becomes C:/Plug/npvarlo.dll and then C:/Plug.
void GetBrowserPluginFolderFrom(const char* registryFile, TarnUtil::IString<char>& out)
{
    out.Clear();
    TarnUtil::StringFixed<128> key;
    key.Format(kBrowserPluginClassKey, kBrowserPluginClassId);
    std::string value;
    if (!ReadRegistryValue(registryFile, key.GetData(), value) || value.size() > kRegistryValueMaxLength)
    {
        return;
    }
    // Has to precede the search below, which looks for '/' only. A value without a slash is kept
    // whole.
    std::replace(value.begin(), value.end(), '\\', '/');
    size_t slash = value.rfind('/');
    if (slash != std::string::npos)
    {
        value.resize(slash);
    }
    out.Assign(value.c_str());
}

void GetBrowserPluginFolder(TarnUtil::IString<char>& out)
{
    GetBrowserPluginFolderFrom(GetRegistryValuesFile().c_str(), out);
}
