// The demo game that the stand-in patcher plug-in launches. It stands for a started game: it tells the
// launcher that it is ready through the launcher's game-ready event, runs for a moment and exits with
// code 0.
//
//   demo_game [LAUNCHER_WORKING_FOLDER]
//
// The event is the one the launcher keeps for its working folder; without the folder no event is set.

#include "launcher/identity/KernelObjectNames.h"
#include "platform/kobj/NamedEvent.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace
{

// Sets the launcher's "GameIsReady" event of the folder; the launcher holds the event open, so it keeps
// the state after this program has ended.
bool SetGameReady(const char* launcherFolder)
{
    TarnUtil::StringFixed<256> name;
    if (!QlUtils::System::MakeProcessObjectName("GameIsReady", launcherFolder, name))
    {
        return false;
    }
    Kobj::NamedEvent event(std::string("Global\\") + name.c_str(), false);
    return event.IsValid() && event.Set();
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("Demo game running.\n");
    if (argc > 1)
    {
        bool ready = SetGameReady(argv[1]);
        std::printf(ready ? "Demo game ready.\n" : "Demo game could not signal that it is ready.\n");
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("Demo game finished.\n");
    return 0;
}
