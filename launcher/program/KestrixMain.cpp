/*
 * Takes the launcher process from its arguments to its exit code. KestrixMain fills an environment
 * with the clock, the component factory and the callbacks, and KestrixMainBody uses it to
 * initialize, run and destroy the client. Teardown follows the same path whether or not
 * initialization succeeded.
 */
#include "launcher/program/KestrixMain.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/PooledAllocator.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/components/KestrixComponentFactory.h"
#include "launcher/identity/StartupSteps.h"
#include "launcher/program/ProcessKillTimer.h"
#include "launcher/program/StopSignal.h"
#include "webui/Dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace
{
constexpr const char* kInitializeFailed = "The game launcher failed to initialize properly.";
constexpr const char* kInitializeFailedBox =
    "The game launcher failed to initialize properly.  Check local log for details.";

// Never destroyed: it either ends an overrunning teardown or dies with the process.
QlUtils::System::ProcessKillTimer* g_cleanupTimer = nullptr;
} // namespace

int KestrixMainBody(const MainEnvironment& env)
{
    ClientEnvironment clientEnv;
    clientEnv.factory = env.factory;
    clientEnv.clock = env.clock;
    clientEnv.programPath = env.programPath;
    clientEnv.processId = env.processId;
    clientEnv.stopRequested = env.stopRequested;

    KestrixClient* client = KestrixClient::GetInstance(clientEnv);
    bool initialized = client->Initialize(env.commandLine.c_str());
    if (initialized)
    {
        client->Run();
    }
    else
    {
        TarnUtil::LogError(nullptr, "%s", kInitializeFailed);
        if (env.showMessageBox)
        {
            env.showMessageBox("Launcher Error", kInitializeFailedBox);
        }
    }

    // Created only now, so the time spent in Run does not count against the teardown limit. The
    // check keeps a second call in the same process from creating another timer.
    if (!g_cleanupTimer)
    {
        g_cleanupTimer = new QlUtils::System::ProcessKillTimer("KestrixMain_CleanupTimer");
        g_cleanupTimer->CreateTimer(env.killTimerMs);
    }

    // The client is destroyed before the byte pool is released, so its teardown can still use
    // pooled memory.
    KestrixClient::DestroyInstance();
    if (env.releaseBytePool)
    {
        env.releaseBytePool();
    }
    return initialized ? 0 : -1;
}

std::string CommandLineFromArguments(int argc, const char* const* argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
    {
        // A null argument is treated as empty text.
        std::string item = argv[i] ? argv[i] : "";
        std::string::size_type equals = item.find('=');
        bool blank = item.find_first_of(" \t") != std::string::npos;
        if (blank && equals != std::string::npos && item.find('"') == std::string::npos)
        {
            // Only the part after the first '=' is quoted: dir=/my games becomes dir="/my games".
            // Items that already contain a quote, or have a blank but no '=', pass through
            // unchanged.
            item = item.substr(0, equals + 1) + "\"" + item.substr(equals + 1) + "\"";
        }
        if (!line.empty())
        {
            line += ' ';
        }
        line += item;
    }
    return line;
}

int KestrixMain(int argc, char** argv)
{
    TarnUtil::GetTimeMilliseconds();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    StopSignal::Install();

    // The environment holds only pointers to these two, and static storage keeps them alive after
    // this function returns.
    static SystemClock clock;
    static KestrixComponentFactory factory;

    MainEnvironment env;
    env.factory = &factory;
    env.clock = &clock;
    env.commandLine = CommandLineFromArguments(argc, argv);
    env.programPath = GetProgramFilePath();
    env.processId = static_cast<uint64_t>(getpid());
    env.stopRequested = &StopSignal::Consume;
    env.showMessageBox = [](const char* title, const char* text) { Gui::ShowMessageBox(title, text, false); };
    env.releaseBytePool = []
    {
        // Instance can be null here, in which case there is no pool to delete.
        if (TarnGems::PooledAllocator::Instance())
        {
            TarnGems::PooledAllocator::DeleteInstance();
        }
    };
    return KestrixMainBody(env);
}
