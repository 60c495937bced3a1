// The demo game that the stand-in patcher plug-in launches. It stands for a started game: it runs for a
// moment and exits with code 0.

#include <chrono>
#include <cstdio>
#include <thread>

int main()
{
    std::printf("Demo game running.\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("Demo game finished.\n");
    return 0;
}
