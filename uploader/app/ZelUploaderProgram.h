#pragma once

// The uploader program: its command line, the ".conf" file of the session folder, the usage text, and the
// start of the program that follows the options.

#include "uploader/upload/ZelUploaderOptions.h"
#include "uploader/upload/ZelUploaderRun.h"

#include <string>
#include <sys/types.h>

enum zelUploaderParseResult
{
    ZEL_UPLOADER_PARSE_OK = 0,
    ZEL_UPLOADER_PARSE_EXIT_0 = 1, // an unknown option: the usage text was printed
    ZEL_UPLOADER_PARSE_EXIT_1 = 2, // an invalid session path
};

// Reads the options in argv[1..]; "-s" reads the folder's ".conf" into conf at once. Parsing stops at the
// first argument that is not an option, the program to start again.
zelUploaderParseResult zelUploaderParseOptions(int argc, char** argv, zelUploaderOptions* options,
                                               zelUploaderConfValues* conf, zelUploaderProcessState* state);
// Fills the application name, session name and version from <sessionPath>/.conf where the options leave
// them unset. False when the file could not be read to its end as expected.
bool zelUploaderReadConf(const char* sessionPath, zelUploaderConfValues* conf, zelUploaderOptions* options);
void zelUploaderPrintUsage(const char* program);

// The program to start again and its arguments as one command-line text: each quoted unless it holds a
// double quote, each followed by a blank.
std::string zelUploaderBuildRelaunchCommandLine(int argc, char** argv, int index);
// Starts argv[index] with the arguments from there on, with only the standard streams inherited, without
// waiting for it. The child's id, or -1 (nothing to start, or the start failed and was reported).
pid_t zelUploaderPlatformRelaunchProgram(int argc, char** argv, int index);

// The program's factory: the dialogs or the console, the HTTPS transport for "-t https" and the binary-XML
// transport otherwise.
class ZelUploaderProgramFactory : public ZelUploaderFactory
{
public:
    size_t MemorySize() const override;
    ZelUploaderTransport* CreateTransport(const zelUploaderOptions& options, void* memory,
                                          size_t size) override;
    ZelUploaderUI* CreateUI(const zelUploaderOptions& options) override;
};

// The whole program; the exit code.
int zelUploaderMain(int argc, char** argv, ZelUploaderFactory& factory);
