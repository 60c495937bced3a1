#pragma once

// The interface of the patcher plug-in library ("npvarlo.dll"): the functions it exports and the two kinds
// of object it creates. The launcher binds the exports by name at run time; the library implements the
// object classes below and calls back through the two handler interfaces, which the launcher implements.
//
// Calling order the library may rely on: create, then set the handler (a browser patcher is initialised
// first), one tick per frame while the object exists, the handler cleared before destroy, every object
// destroyed before the library is unloaded. SetLogHandler is only ever called with none, just before the
// library is released.

namespace TarnUtil
{
class LogHandler;
}

// Receives the browser patcher's reports: script text of the form object.method(arguments) that the launcher
// runs in its main page. The launcher always answers true.
class PatcherBrowserHandler
{
public:
    virtual bool ExecuteJavascript(const char* script) = 0;
    virtual ~PatcherBrowserHandler() = default;
};

// Receives the native patcher's reports of one install: progress any number of times, then completion once.
class PatcherHandler
{
public:
    virtual void OnInstallProgress(int reserved, int downloaded, int totalToDownload) = 0;
    virtual void OnInstallComplete(int reserved, bool success, int errorCode, int totalDownloadSize) = 0;
    virtual ~PatcherHandler() = default;
};

// The patcher object driven by the main page's script. Operations in their fixed slot order.
class PatcherBrowser
{
public:
    virtual bool Initialize() = 0;
    // none clears the handler.
    virtual void SetHandler(PatcherBrowserHandler* handler) = 0;
    // Called once per frame.
    virtual void Tick() = 0;
    // Kept for the slot order; the launcher never calls it.
    virtual void Reserved() = 0;
    // Name and value are UTF-8 texts.
    virtual void SetParameter(const char* name, const char* value) = 0;
    virtual void Run() = 0;
    virtual bool OpenStream(const char* url) = 0;
    // Writes a NUL-terminated answer of at most bufferSize bytes (the NUL included) into buffer.
    virtual void Query(const char* request, char* buffer, int bufferSize) = 0;

protected:
    // Objects are released through DestroyPatcherBrowser only.
    virtual ~PatcherBrowser() = default;
};

// The patcher object driven by the launcher's own update states. Operations in their fixed slot order.
class Patcher
{
public:
    // none clears the handler.
    virtual void SetHandler(PatcherHandler* handler) = 0;
    // Called once per frame.
    virtual void Tick() = 0;
    // Starts installing the manifest's files into targetFolder; true when the install was started.
    virtual bool Install(const char* manifestUrl, const char* targetFolder, const char* displayName) = 0;

protected:
    // Objects are released through DestroyPatcher only.
    virtual ~Patcher() = default;
};

// Export names and the types the launcher binds them as.
namespace PatcherPluginExports
{
constexpr const char* kSetLogHandler = "SetLogHandler";
constexpr const char* kGetDllVersion = "GetDllVersion";
constexpr const char* kCreatePatcherBrowser = "CreatePatcherBrowser";
constexpr const char* kDestroyPatcherBrowser = "DestroyPatcherBrowser";
constexpr const char* kCreatePatcher = "CreatePatcher";
constexpr const char* kDestroyPatcher = "DestroyPatcher";
// Legacy version query, asked only when none of the exports above can be bound.
constexpr const char* kLegacyVersion = "PLG_Version";

using SetLogHandlerFunction = void (*)(TarnUtil::LogHandler* handler);
using GetDllVersionFunction = int (*)();
using CreatePatcherBrowserFunction = PatcherBrowser* (*)();
using DestroyPatcherBrowserFunction = void (*)(PatcherBrowser* object);
using CreatePatcherFunction = Patcher* (*)();
using DestroyPatcherFunction = void (*)(Patcher* object);
using LegacyVersionFunction = int (*)();
} // namespace PatcherPluginExports

// The exports as a plug-in defines them. Only a plug-in sees these declarations: the launcher binds the
// exports by name and must not link against them.
#ifdef KESTRIX_PATCHER_PLUGIN
extern "C"
{
    void SetLogHandler(TarnUtil::LogHandler* handler);
    int GetDllVersion();
    PatcherBrowser* CreatePatcherBrowser();
    void DestroyPatcherBrowser(PatcherBrowser* object);
    Patcher* CreatePatcher();
    void DestroyPatcher(Patcher* object);
    int PLG_Version();
}
#endif
