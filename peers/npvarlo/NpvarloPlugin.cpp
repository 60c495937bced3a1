// A patcher plug-in with the exports and objects the launcher binds. It patches nothing yet: the browser
// patcher accepts parameters and answers queries with empty text, and the native patcher refuses every
// install, so the launcher's update states move on as after a refused install.

#include "launcher/PatcherPlugin.h"

#include <map>
#include <string>

#define PLUGIN_EXPORT __attribute__((visibility("default")))

namespace
{
constexpr int kPluginVersion = 1;

class StandInBrowserPatcher : public PatcherBrowser
{
public:
    bool Initialize() override { return true; }
    void SetHandler(PatcherBrowserHandler* handler) override { m_handler = handler; }
    void Tick() override {}
    void Reserved() override {}
    void SetParameter(const char* name, const char* value) override
    {
        m_parameters[name ? name : ""] = value ? value : "";
    }
    void Run() override {}
    bool OpenStream(const char*) override { return false; }
    void Query(const char*, char* buffer, int bufferSize) override
    {
        if (buffer && bufferSize > 0)
        {
            buffer[0] = '\0';
        }
    }
    ~StandInBrowserPatcher() override = default;

private:
    PatcherBrowserHandler* m_handler = nullptr;
    std::map<std::string, std::string> m_parameters;
};

class StandInPatcher : public Patcher
{
public:
    void SetHandler(PatcherHandler* handler) override { m_handler = handler; }
    void Tick() override {}
    bool Install(const char*, const char*, const char*) override { return false; }
    ~StandInPatcher() override = default;

private:
    PatcherHandler* m_handler = nullptr;
};

} // namespace

extern "C"
{
    PLUGIN_EXPORT void SetLogHandler(TarnUtil::LogHandler*) {}

    PLUGIN_EXPORT int GetDllVersion()
    {
        return kPluginVersion;
    }

    PLUGIN_EXPORT PatcherBrowser* CreatePatcherBrowser()
    {
        return new StandInBrowserPatcher();
    }

    PLUGIN_EXPORT void DestroyPatcherBrowser(PatcherBrowser* object)
    {
        delete static_cast<StandInBrowserPatcher*>(object);
    }

    PLUGIN_EXPORT Patcher* CreatePatcher()
    {
        return new StandInPatcher();
    }

    PLUGIN_EXPORT void DestroyPatcher(Patcher* object)
    {
        delete static_cast<StandInPatcher*>(object);
    }

    PLUGIN_EXPORT int PLG_Version()
    {
        return kPluginVersion;
    }
}
