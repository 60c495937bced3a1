#pragma once

namespace TarnUtil
{

// A shared library loaded at run time (dlopen with RTLD_NOW | RTLD_LOCAL). On a failed call the loader's
// message becomes the thread's last error, which GetLastErrorText returns.
class DynamicLibrary
{
public:
    DynamicLibrary() = default;
    // Frees the library when one is loaded.
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads the library at path ('\' read as '/'). With dllDirectory, that folder is made the extra library
    // folder (SetDllDirectory) for this load and the setting then returns to none. A bare file name (no
    // '/') is looked for in the extra library folder first, then by the system's search. False when the
    // library did not load, for a path that is not well-formed UTF-8, and when this object already holds a
    // library (which it keeps).
    bool Load(const char* path, const char* dllDirectory = nullptr);

    // The address of the exported symbol, null when nothing is loaded or the name is not exported.
    void* GetSymbol(const char* name) const;

    // Nothing loaded gives true; otherwise frees the library and returns true (handle cleared) or false
    // (handle kept) as the system reports.
    bool Free();

    bool IsLoaded() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};

} // namespace TarnUtil
