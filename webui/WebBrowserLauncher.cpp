/*
 * Hands web addresses to xdg-open as a separate process. LaunchUrl validates the address, then
 * starts the opener through Spawn, which uses a replacement set by SetSpawner or else
 * SpawnDetached. Success means that the opener started, not that a page was shown, because its
 * exit status is not read.
 */
#include "webui/WebBrowserLauncher.h"

#include "foundation/Log.h"
#include "platform/minidump/SignalStack.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

extern char** environ;

namespace
{
// Starts argv[0] found on the PATH, with only the standard descriptors inherited; the child is reaped on a
// thread of its own so that no zombie is left.
int SpawnDetached(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
    {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // posix_spawnp needs a null-terminated array. The pointers refer to the strings in argv, which
    // outlive the call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The error number is the return value, so it can be passed straight up to the log.
    const int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
    {
        return result;
    }
    std::thread(
        [pid]
        {
            Minidump::ScopedSignalStack signalStack; // an overflow here is reported too
            // Blocks until the child exits, which is why it has a detached thread; pid is captured
            // by value because the enclosing function returns long before.
            waitpid(pid, nullptr, 0);
        })
        .detach();
    return 0;
}

WebBrowserLauncher::Spawner& CurrentSpawner()
{
    // Created on first use and shared by SetSpawner and Spawn; an empty function selects
    // SpawnDetached.
    static WebBrowserLauncher::Spawner spawner;
    return spawner;
}

int Spawn(const std::vector<std::string>& argv)
{
    const WebBrowserLauncher::Spawner& spawner = CurrentSpawner();
    return spawner ? spawner(argv) : SpawnDetached(argv);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
    {
        if (i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i]))
        {
            return false;
        }
    }
    return true;
}
} // namespace

bool WebBrowserLauncher::IsWebAddress(const std::string& url)
{
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://"))
    {
        return false;
    }
    for (unsigned char c : url)
    {
        if (c <= 0x20 || c == 0x7F)
        {
            return false;
        }
    }
    // Something must follow the scheme.
    return url.find("://") + 3 < url.size();
}

bool WebBrowserLauncher::LaunchUrl(const char* url)
{
    // A null url becomes an empty string, which IsWebAddress refuses.
    const std::string address = url ? url : "";
    if (!IsWebAddress(address))
    {
        TarnUtil::LogError(nullptr,
                           "WebBrowserLauncher::LaunchUrl - refused, not an http or https address, url=%s",
                           address.c_str());
        return false;
    }
    const std::vector<std::string> argv = {"xdg-open", address};
    int result = Spawn(argv);
    if (result == 0)
    {
        return true;
    }
    TarnUtil::LogError(
        nullptr,
        "WebBrowserLauncher::LaunchUrl - FAILED on ShellExecute, will retry with ShellExecuteEx, "
        "GetLastError=%d InstApp=%d",
        result, 0);
    // The retry repeats the same command; the value logged as GetLastError is the one Spawn
    // returned.
    result = Spawn(argv);
    if (result == 0)
    {
        return true;
    }
    TarnUtil::LogError(nullptr,
                       "WebBrowserLauncher::LaunchUrl - FAILED on ShellExecuteEx, GetLastError=%d InstApp=%d",
                       result, 0);
    return false;
}

void WebBrowserLauncher::SetSpawner(Spawner spawner)
{
    CurrentSpawner() = std::move(spawner);
}
