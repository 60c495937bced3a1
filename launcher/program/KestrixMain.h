#pragma once

#include "launcher/client/ClientClock.h"
#include "launcher/interfaces/ClientComponents.h"

#include <cstdint>
#include <functional>
#include <string>

// What the program's main body runs with; the program entry fills it from the process, tests with fakes.
struct MainEnvironment
{
    ClientComponentFactory* factory = nullptr;
    ClientClock* clock = nullptr;
    // UTF-8, without the program path.
    std::string commandLine;
    std::string programPath;
    uint64_t processId = 0;
    std::function<bool()> stopRequested;
    // Shows a message box with an OK button.
    std::function<void(const char* title, const char* text)> showMessageBox;
    // Detaches and deletes the process-wide byte pool, when one exists.
    std::function<void()> releaseBytePool;
    int killTimerMs = 3000;
};

// Initialize, Run, the guarded teardown; 0 after a run, -1 when Initialize failed. A teardown that
// overruns killTimerMs ends the process with exit code 1.
int KestrixMainBody(const MainEnvironment& env);

// The program entry: fills the environment from the process and runs the main body.
int KestrixMain(int argc, char** argv);

// The command line as one text without the program path: the arguments joined by blanks, the value of
// a name=value item quoted when it holds white space.
std::string CommandLineFromArguments(int argc, const char* const* argv);
