/*
 * Wraps dlopen, dlsym and dlclose around one handle, which is null whenever nothing is loaded.
 * Load checks its arguments, picks the file and stores the handle; GetSymbol and Free work on it.
 * Loader failures pass through RecordLoaderError, which must run before another dl call replaces
 * the message.
 */
#include "foundation/DynamicLibrary.h"

#include "foundation/String.h"
#include "foundation/System.h"
#include "foundation/Text.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace TarnUtil
{

namespace
{

// The loader's message for the last failed call, or a fallback.
void RecordLoaderError(const char* fallback)
{
    // dlerror hands out a message once and then clears it, so a second call here would give null.
    const char* message = ::dlerror();
    Internal::SetLastLoaderError(message != nullptr ? message : fallback);
}

} // namespace

DynamicLibrary::~DynamicLibrary()
{
    Free();
}

bool DynamicLibrary::Load(const char* path, const char* dllDirectory)
{
    if (m_handle != nullptr)
    {
        Internal::SetLastLoaderError("a library is already loaded by this object");
        return false;
    }
    if (path == nullptr || *path == '\0' || !IsValidUtf8(path))
    {
        Internal::SetLastLoaderError("invalid library path");
        return false;
    }
    std::string file(path);
    // Done before the search for '/', so that "dir\lib.so" counts as a path with a folder, not as
    // a bare name.
    for (char& c : file)
    {
        if (c == '\\')
        {
            c = '/';
        }
    }
    if (dllDirectory != nullptr && !SetDllDirectory(dllDirectory))
    {
        Internal::SetLastLoaderError("invalid library folder");
        return false;
    }

    // A bare name found in the extra folder is loaded from there (so that its own load error, not that of
    // the system's search, is reported); otherwise the system searches for it.
    if (file.find('/') == std::string::npos)
    {
        StringFixed<256> folder;
        GetDllDirectory(folder);
        if (!folder.IsEmpty())
        {
            std::string candidate = std::string(folder.GetData()) + "/" + file;
            if (::access(candidate.c_str(), F_OK) == 0)
            {
                file = candidate;
            }
        }
    }
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        RecordLoaderError("the library could not be loaded");
    }
    // Runs after a failed load too; errno is put back so that the reset cannot change it.
    if (dllDirectory != nullptr)
    {
        int code = errno;
        SetDllDirectory(nullptr);
        errno = code;
    }
    m_handle = handle;
    return handle != nullptr;
}

void* DynamicLibrary::GetSymbol(const char* name) const
{
    if (m_handle == nullptr || name == nullptr)
    {
        return nullptr;
    }
    ::dlerror();
    // The dlerror call above drops any older message, so the one recorded below belongs to this
    // lookup. A symbol whose address is null also counts as not found.
    void* address = ::dlsym(m_handle, name);
    if (address == nullptr)
    {
        RecordLoaderError("symbol not found");
    }
    return address;
}

bool DynamicLibrary::Free()
{
    if (m_handle == nullptr)
    {
        return true;
    }
    // On failure the handle stays, so IsLoaded remains true and Free can be called again.
    if (::dlclose(m_handle) != 0)
    {
        RecordLoaderError("the library could not be freed");
        return false;
    }
    m_handle = nullptr;
    return true;
}

} // namespace TarnUtil
