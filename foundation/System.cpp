/*
 * Answers questions about the Linux system and the running process from libc calls and small /proc
 * files, and reworks paths and command lines as plain text. Functions that take a path check it
 * for UTF-8 and turn it to '/' before use; a rejected path leaves a code in errno, which
 * GetLastErrorText puts into words. A loader message takes the same route: SetLastLoaderError
 * keeps the text per thread and marks errno with a code of its own. GetCommandLineArguments passes
 * the fields of /proc/self/cmdline to JoinCommandLine, whose quoting follows the rules
 * SplitCommandLine reads by. The library folder is shared by all threads and sits behind a mutex.
 */
#include "foundation/System.h"

#include "foundation/Clock.h"
#include "foundation/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace TarnUtil
{

namespace
{

// Size in bytes of the path buffers, terminator included, so the longest path that fits is 8191
// bytes and the length checks reject anything >= this value.
constexpr int kPathUnits = 8192;

// The error code that stands for "the dynamic loader's last message".
constexpr int kLoaderErrorCode = ELIBACC;

// The flag tells a thread that has recorded a message, even an empty one, from a thread whose
// errno came to hold the same code in another way.
struct LoaderError
{
    bool set = false;
    std::string text;
};

// Per thread, as errno is, so the code and its message belong together without a lock.
thread_local LoaderError t_loaderError;

// Held both for storing and for copying out, because a std::string must not be read while another
// thread assigns it.
std::mutex g_dllDirectoryLock;
std::string g_dllDirectory;

// Copies text with every '\' turned into '/'.
std::string ForwardSlashes(const char* text)
{
    std::string result(text);
    for (char& c : result)
    {
        if (c == '\\')
        {
            c = '/';
        }
    }
    return result;
}

// Reads a whole (small, usually /proc) file. False when it cannot be opened or read.
bool ReadWholeFile(const char* path, std::string& out)
{
    // O_CLOEXEC keeps the descriptor from passing to a program that another thread starts in the
    // meantime.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    // Callers reuse one string for several files, so the old text has to go before the first
    // append. A failed open leaves it as it was.
    out.clear();
    char buffer[4096];
    for (;;)
    {
        // Reads until a read gives 0 bytes, since /proc files do not report a usable size
        // beforehand.
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A signal arrived before any byte was read; nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            ::close(fd);
            return false;
        }
        if (n == 0)
        {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Splitting and quoting share this one set of blanks; if they differed, a joined argument could
// fall apart when split. NUL is not a blank, which stops the skipping loop of SplitCommandLine at
// the end of the text.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Takes a length so that JoinCommandLine can test only the name in front of '='. An empty range
// gives false, so the caller handles empty arguments itself.
bool NeedsQuotes(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        if (IsBlank(text[i]) || text[i] == '"')
        {
            return true;
        }
    }
    return false;
}

// Doubles each inner quote, so x"y is written as "x""y".
void AppendQuoted(std::string& out, const char* text, size_t length)
{
    out += '"';
    for (size_t i = 0; i < length; ++i)
    {
        out += text[i];
        if (text[i] == '"')
        {
            out += '"';
        }
    }
    out += '"';
}

// The value of one "Name:   123 kB" line of /proc/meminfo, in bytes.
bool MeminfoValue(const std::string& text, const char* name, uint64_t* out)
{
    // The newline ties the name to the start of a line; otherwise "Cached" would also match inside
    // "SwapCached". The text gets a newline in front as well, so that its first line can match.
    std::string key = std::string("\n") + name + ":";
    size_t at = ("\n" + text).find(key);
    if (at == std::string::npos)
    {
        return false;
    }
    unsigned long long kib = 0;
    // The position counts that added newline, hence the - 1. For "MemTotal" on the first line, at
    // is 0 and the key has 10 characters, so reading starts at offset 9, just after the colon.
    if (std::sscanf(text.c_str() + at + key.size() - 1, "%llu", &kib) != 1)
    {
        return false;
    }
    *out = static_cast<uint64_t>(kib) * 1024;
    return true;
}

// Each process has a directory in /proc named by its number, so names made only of digits are
// counted. 0 means that /proc could not be opened.
uint32_t CountProcesses()
{
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
    {
        return 0;
    }
    uint32_t count = 0;
    while (dirent* entry = ::readdir(dir))
    {
        const char* name = entry->d_name;
        if (*name == '\0')
        {
            continue;
        }
        bool digits = true;
        for (const char* p = name; *p != '\0'; ++p)
        {
            digits = digits && *p >= '0' && *p <= '9';
        }
        count += digits ? 1 : 0;
    }
    ::closedir(dir);
    return count;
}

uint64_t ToMicroseconds(const timeval& t)
{
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
}

} // namespace

int64_t NowMilliseconds()
{
    return GetTimeMilliseconds();
}

uint64_t GetCurrentThreadId()
{
    return static_cast<uint64_t>(::gettid());
}

uint64_t GetProcessId()
{
    return static_cast<uint64_t>(::getpid());
}

void SleepMilliseconds(int ms)
{
    if (ms <= 0)
    {
        ::sched_yield();
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the unslept time in remaining, so the next round sleeps only
    // the rest.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

// The undefined-behaviour checker would stop at the null store with a report of its own; the point here
// is the access fault itself.
__attribute__((no_sanitize_undefined)) void ForceCrash()
{
    // Volatile, so that the compiler cannot see a constant null address and drop or replace the
    // store.
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile uint32_t*>(address) = 0xBADBEEF;
    // Keeps the [[noreturn]] promise should execution get past the store.
    std::abort();
}

bool GetComputerName(IString<char>& out)
{
    char name[1025];
    if (::gethostname(name, sizeof(name) - 1) != 0)
    {
        return false;
    }
    // gethostname need not terminate a name it had to cut, so the last byte, which it was not
    // given, is set here.
    name[sizeof(name) - 1] = '\0';
    out.Assign(name);
    return true;
}

const char* GetOsName(IString<char>& out)
{
    utsname info;
    out.Assign(::uname(&info) == 0 ? info.sysname : "Linux");
    return out.GetData();
}

void GetOsVersion(IString<char>& out)
{
    int major = 0;
    int minor = 0;
    utsname info;
    if (::uname(&info) == 0)
    {
        // Reads only the leading numbers: "6.1.0-13" gives 6 and 1. A number that cannot be read
        // stays 0.
        std::sscanf(info.release, "%d.%d", &major, &minor);
    }
    out.Format("%d.%d", major, minor);
}

bool GetModulePath(IString<char>& out)
{
    char path[kPathUnits];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path));
    // readlink cuts silently and adds no terminator. A result that fills the buffer may be
    // incomplete and counts as failure; otherwise the length is passed on explicitly.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof(path)))
    {
        return false;
    }
    out.Assign(path, static_cast<int>(length));
    return true;
}

bool GetCommandLineArguments(IString<char>& out)
{
    std::string text;
    if (!ReadWholeFile("/proc/self/cmdline", text))
    {
        return false;
    }
    // NUL-separated fields, each one terminated; the first is the program.
    std::vector<const char*> arguments;
    // For "a", NUL, "bc", NUL the fields start at 0 and 2, and at ends at 5. An empty argument
    // stays as an empty field. The pointers lead into text, which must not change until the join
    // is done.
    for (size_t at = 0; at < text.size();)
    {
        const char* field = text.c_str() + at;
        arguments.push_back(field);
        at += std::strlen(field) + 1;
    }
    // With no program field there is nothing to step over, and the count below would be -1.
    if (arguments.empty())
    {
        out.Clear();
        return true;
    }
    JoinCommandLine(arguments.data() + 1, static_cast<int>(arguments.size()) - 1, out);
    return true;
}

void SplitCommandLine(const char* text, Array<StringFixed<64>>& out)
{
    // Emptied before the null check, so null text gives an empty list rather than the old one.
    out.RemoveLast(out.GetCount());
    if (text == nullptr)
    {
        return;
    }
    const char* p = text;
    for (;;)
    {
        while (IsBlank(*p))
        {
            ++p;
        }
        if (*p == '\0')
        {
            return;
        }
        std::string argument;
        bool quoted = false;
        // A blank ends the argument only outside quotes; an unclosed quote therefore runs to the
        // end of the text. As the argument is added whatever its length, "" gives an empty one.
        for (; *p != '\0' && (quoted || !IsBlank(*p)); ++p)
        {
            if (*p != '"')
            {
                argument += *p;
            }
            else if (quoted && p[1] == '"')
            {
                // Inside quotes a pair stands for one quote, and the extra step skips its second
                // half. In "x""y" the first quote opens, the pair adds a quote and the last one
                // closes.
                argument += '"';
                ++p;
            }
            else
            {
                quoted = !quoted;
            }
        }
        out.Add(StringFixed<64>()).Assign(argument.c_str(), static_cast<int>(argument.size()));
    }
}

void JoinCommandLine(const char* const* arguments, int count, IString<char>& out)
{
    std::string text;
    for (int i = 0; i < count; ++i)
    {
        // A null entry is treated as empty and written as "", so the number of arguments is kept.
        const char* argument = arguments[i] != nullptr ? arguments[i] : "";
        size_t length = std::strlen(argument);
        if (i > 0)
        {
            text += ' ';
        }
        const char* equals = std::strchr(argument, '=');
        // An empty value is written as "" so that a token reader does not take the next item for it.
        bool emptyValue = equals != nullptr && equals[1] == '\0';
        if (length > 0 && !NeedsQuotes(argument, length) && !emptyValue)
        {
            text += argument;
            continue;
        }
        // Stays 0 when there is no '=' or it comes first; the whole argument is then quoted.
        size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - argument) : 0;
        if (nameLength > 0 && !NeedsQuotes(argument, nameLength))
        {
            // The + 1 takes the '=' along. For dir=a b the name has 3 of 7 characters, leaving 3
            // for the value: dir="a b". With a blank in the name, as in a b=c, the whole becomes
            // "a b=c".
            text.append(argument, nameLength + 1);
            AppendQuoted(text, equals + 1, length - nameLength - 1);
        }
        else
        {
            AppendQuoted(text, argument, length);
        }
    }
    out.Assign(text.c_str(), static_cast<int>(text.size()));
}

bool SetCurrentDirectory(const char* path)
{
    if (path == nullptr || !IsValidUtf8(path))
    {
        errno = EINVAL;
        return false;
    }
    return ::chdir(ForwardSlashes(path).c_str()) == 0;
}

bool GetCurrentDirectory(IString<char>& out)
{
    char path[kPathUnits];
    if (::getcwd(path, sizeof(path)) == nullptr)
    {
        return false;
    }
    out.Assign(path);
    return true;
}

bool SetDllDirectory(const char* path)
{
    std::string folder;
    if (path != nullptr)
    {
        // A rejected path returns before the lock, so the folder set earlier stays in force.
        if (!IsValidUtf8(path) || std::strlen(path) >= static_cast<size_t>(kPathUnits))
        {
            errno = EINVAL;
            return false;
        }
        folder = ForwardSlashes(path);
    }
    std::lock_guard<std::mutex> lock(g_dllDirectoryLock);
    g_dllDirectory = folder;
    return true;
}

void GetDllDirectory(IString<char>& out)
{
    std::lock_guard<std::mutex> lock(g_dllDirectoryLock);
    out.Assign(g_dllDirectory.c_str(), static_cast<int>(g_dllDirectory.size()));
}

bool GetFullPath(const char* path, IString<char>& out)
{
    if (path == nullptr || *path == '\0' || !IsValidUtf8(path))
    {
        errno = EINVAL;
        return false;
    }
    std::string text = ForwardSlashes(path);
    if (text[0] != '/')
    {
        char directory[kPathUnits];
        if (::getcwd(directory, sizeof(directory)) == nullptr)
        {
            return false;
        }
        // A working directory of "/" gives a doubled separator here, which the loop below drops as
        // an empty part.
        text = std::string(directory) + "/" + text;
    }
    // Works as a stack of names. From /home/u, the path ../x//./y/ pushes home and u, drops u at
    // "..", then pushes x and y, giving /home/x/y.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('/', at);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string part = text.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
        {
            continue;
        }
        if (part == "..")
        {
            if (!parts.empty())
            {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result;
    for (const std::string& part : parts)
    {
        result += '/';
        result += part;
    }
    if (result.empty())
    {
        result = "/";
    }
    if (result.size() >= static_cast<size_t>(kPathUnits))
    {
        errno = ENAMETOOLONG;
        return false;
    }
    out.Assign(result.c_str(), static_cast<int>(result.size()));
    return true;
}

bool GetDiskSpace(const char* path, DiskSpace& out)
{
    if (path == nullptr || !IsValidUtf8(path))
    {
        errno = EINVAL;
        return false;
    }
    struct statvfs info;
    if (::statvfs(ForwardSlashes(path).c_str(), &info) != 0)
    {
        return false;
    }
    // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is reported as 0.
    uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    out.totalBytes = static_cast<uint64_t>(info.f_blocks) * unit;
    out.freeBytes = static_cast<uint64_t>(info.f_bfree) * unit;
    out.availableBytes = static_cast<uint64_t>(info.f_bavail) * unit;
    return true;
}

bool GetLastErrorText(IString<char>& out)
{
    // Saved first, because the string calls below may change errno.
    int code = errno;
    // Both must hold: once a later failure puts another code in errno, the stored loader message
    // is out of date and is passed over.
    if (code == kLoaderErrorCode && t_loaderError.set)
    {
        out.Assign(t_loaderError.text.c_str(), static_cast<int>(t_loaderError.text.size()));
        return true;
    }
    const char* text = ::strerrordesc_np(code);
    bool known = text != nullptr;
    if (known)
    {
        out.Assign(text);
    }
    else
    {
        out.Format("Unknown error %d", code);
    }
    // Put back so that asking again gives the same answer.
    errno = code;
    return known;
}

namespace Internal
{

void SetLastLoaderError(const char* message)
{
    t_loaderError.set = true;
    t_loaderError.text = message != nullptr ? message : "";
    // Set last, since storing the text may allocate and change errno.
    errno = kLoaderErrorCode;
}

} // namespace Internal

void GetSystemResourceSnapshot(SystemResourceSnapshot* out)
{
    out->time = static_cast<uint64_t>(GetTimeMilliseconds());

    std::string text;
    if (ReadWholeFile("/proc/meminfo", text))
    {
        uint64_t total = 0;
        uint64_t available = 0;
        uint64_t swap = 0;
        uint64_t committed = 0;
        // Both figures are read before either is stored, so out never mixes a new total with an
        // old available value.
        if (MeminfoValue(text, "MemTotal", &total) && MeminfoValue(text, "MemAvailable", &available))
        {
            out->physicalTotal = total;
            out->physicalAvailable = available;
            if (MeminfoValue(text, "SwapTotal", &swap) && MeminfoValue(text, "Committed_AS", &committed))
            {
                out->commitLimit = total + swap;
                // Linux can commit more than memory plus swap, and the unsigned subtraction would
                // then wrap. With a limit of 10 GiB, 6 committed leaves 4 and 12 leaves 0.
                out->commitAvailable = committed < total + swap ? total + swap - committed : 0;
            }
        }
    }
    uint32_t processes = CountProcesses();
    unsigned running = 0;
    unsigned threads = 0;
    // In "0.10 0.20 0.15 2/345 6789" the three averages are skipped and 345 is the thread count;
    // the 2 is read only to get past the slash. Both counts are stored together or not at all.
    if (processes > 0 && ReadWholeFile("/proc/loadavg", text) &&
        std::sscanf(text.c_str(), "%*s %*s %*s %u/%u", &running, &threads) == 2)
    {
        out->processCount = processes;
        out->threadCount = threads;
    }

    unsigned long long residentPages = 0;
    // The second field of statm is the resident size in pages: 500 pages of 4096 bytes are 2048000
    // bytes.
    if (ReadWholeFile("/proc/self/statm", text) && std::sscanf(text.c_str(), "%*u %llu", &residentPages) == 1)
    {
        out->workingSet =
            static_cast<uint64_t>(residentPages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }

    // First line of /proc/stat: user nice system idle iowait irq softirq steal, in clock ticks.
    unsigned long long f[8] = {};
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // Four fields are enough; those a shorter line lacks stay 0 in f and add nothing to the sums.
    if (ticksPerSecond > 0 && ReadWholeFile("/proc/stat", text) &&
        std::sscanf(text.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &f[6], &f[7]) >= 4)
    {
        // Multiplies before dividing to keep fractions of a second: at 100 ticks per second, 250
        // ticks give 2500000.
        auto micro = [ticksPerSecond](unsigned long long ticks)
        { return static_cast<uint64_t>(ticks) * 1000000u / static_cast<uint64_t>(ticksPerSecond); };
        out->systemUserTime = micro(f[0] + f[1]);
        out->systemKernelBusyTime = micro(f[2] + f[5] + f[6] + f[7]);
        // Waiting for input or output counts as idle, so it does not raise the busy share.
        out->systemIdleTime = micro(f[3] + f[4]);
        // Summed from the converted values, not from the ticks, so the parts add up to the total
        // exactly despite rounding.
        out->systemTotalTime = out->systemUserTime + out->systemKernelBusyTime + out->systemIdleTime;
    }

    rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
    {
        out->processUserTime = ToMicroseconds(usage.ru_utime);
        out->processKernelTime = ToMicroseconds(usage.ru_stime);
    }
}

} // namespace TarnUtil
