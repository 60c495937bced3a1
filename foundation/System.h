#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"

#include <cstdint>

// System and process resource figures at one moment.
struct SystemResourceSnapshot
{
    uint64_t time = 0;            // GetTimeMilliseconds when taken
    uint64_t processUserTime = 0; // microseconds of processor time of this process
    uint64_t processKernelTime = 0;
    uint64_t workingSet = 0;           // resident bytes of this process
    uint64_t systemUserTime = 0;       // microseconds summed over all processors
    uint64_t systemKernelBusyTime = 0; // kernel work, idle excluded
    uint64_t systemIdleTime = 0;
    uint64_t systemTotalTime = 0; // user + kernel busy + idle
    uint64_t physicalTotal = 0;   // bytes
    uint64_t physicalAvailable = 0;
    uint64_t commitLimit = 0;     // bytes of memory plus swap
    uint64_t commitAvailable = 0; // limit minus the committed total, not below 0
    uint32_t processCount = 0;    // of the whole system
    uint32_t threadCount = 0;
};

namespace TarnUtil
{

// Thin wrappers around operating-system queries. Paths come in as UTF-8 and may use '/' or '\' (a '\'
// is read as '/'); paths handed back use '/'. Nothing here keeps state, except the extra library folder
// of SetDllDirectory.

// The millisecond clock of GetTimeMilliseconds.
int64_t NowMilliseconds();

// The system's id of the calling thread (as gettid gives it) and of this process.
uint64_t GetCurrentThreadId();
uint64_t GetProcessId();

// Suspends the calling thread; 0 or a negative value only yields.
void SleepMilliseconds(int ms);

// Writes 0xBADBEEF to address 0. The access fault ends the process through the crash handler.
[[noreturn]] void ForceCrash();

// The host name. False, out untouched, when the system cannot give it.
bool GetComputerName(IString<char>& out);
// The kernel's name ("Linux"); also returned as out's text.
const char* GetOsName(IString<char>& out);
// "%d.%d" of the kernel release's major and minor number, e.g. "6.1".
void GetOsVersion(IString<char>& out);

// The full path of the program file. False when it cannot be read.
bool GetModulePath(IString<char>& out);
// The process's arguments after the program, joined into one text by JoinCommandLine.
bool GetCommandLineArguments(IString<char>& out);

// Command-line text and argument lists. A text is split at blanks (space, tab, CR, LF) outside double
// quotes; a quote opens or closes a quoted run anywhere in an argument and is dropped, and inside a
// quoted run a doubled quote gives one quote. A backslash is an ordinary character, as in the ini
// command-line form. So "a b" c="d e" "" "x""y" gives: a b / c=d e / (empty) / x"y.
void SplitCommandLine(const char* text, Array<StringFixed<64>>& out);
// Joins arguments into one text that SplitCommandLine reads back into the same list and that the ini
// command-line form reads as the same items: an argument that is empty or holds a blank or a quote is
// quoted with its quotes doubled; a name=value argument whose name needs no quotes keeps the name bare
// and quotes only the value (an empty value too). Arguments are separated by one blank.
void JoinCommandLine(const char* const* arguments, int count, IString<char>& out);

// Changes the working directory.
bool SetCurrentDirectory(const char* path);
// The working directory. False when it cannot be read.
bool GetCurrentDirectory(IString<char>& out);

// Sets the extra folder that DynamicLibrary::Load searches first for a library given by bare file name
// (one without '/'). Null or the empty text returns to the system's search alone. False for a path that
// is not well-formed UTF-8 or longer than 8191 bytes. A loaded library finds its own dependencies through
// its run path, not through this folder.
bool SetDllDirectory(const char* path);
// The folder set by SetDllDirectory, empty when none.
void GetDllDirectory(IString<char>& out);

// The absolute form of path, worked out from the text alone: a relative path is joined to the working
// directory, "." parts and repeated separators are removed and ".." removes the part before it (at the
// root it stays at the root). The path need not exist; links are not resolved; no separator is kept at
// the end (except for the root itself). False for the empty text, text that is not well-formed UTF-8, a
// result longer than 8191 bytes, or a relative path when the working directory cannot be read.
bool GetFullPath(const char* path, IString<char>& out);

struct DiskSpace
{
    uint64_t totalBytes = 0;     // size of the volume
    uint64_t freeBytes = 0;      // free bytes on it
    uint64_t availableBytes = 0; // free bytes the calling user may use
};

// The three counts for the volume that holds path. False, out untouched, when the query fails.
bool GetDiskSpace(const char* path, DiskSpace& out);

// The system's text for the calling thread's last error (errno; after a failed DynamicLibrary call, the
// loader's own message). False when the system has no text for the code; out then holds
// "Unknown error %d".
bool GetLastErrorText(IString<char>& out);

namespace Internal
{
// Records a message of the dynamic loader as the calling thread's last error: errno is set to a code of
// its own, and GetLastErrorText returns the message while errno still holds that code.
void SetLastLoaderError(const char* message);
} // namespace Internal

// Takes the time, then the memory figures and counts, the working set, the system times and the process
// times. Each group is filled only when its query succeeds; the others keep what out held.
void GetSystemResourceSnapshot(::SystemResourceSnapshot* out);

} // namespace TarnUtil
