// A patcher plug-in with the exports and objects the launcher binds, behaving like a patcher for the demo
// and the tests. It patches nothing on disk:
// - the browser patcher records the parameters and commands it gets; "run" with any command but "launch"
//   reports a scripted patch (initialisation, status, download progress in steps, install, ready) as
//   script text, one call per later tick; "launch" starts the demo game that sits beside this library
//   (given the working folder, whose game-ready event it sets) and reports its start and, once it has
//   ended, its exit;
// - the native patcher installs on later ticks with the outcome that the manifest address asks for
//   ("outcome=fail" with "code=N", "outcome=silent" for no answer, anything else succeeds).
// With NPVARLO_JOURNAL set in the environment, every call is appended to that file as one line.
//
// Built in variants for the loader's cases: NPVARLO_NO_BROWSER (no browser patcher exports),
// NPVARLO_VERSION_ONLY (only GetDllVersion) and NPVARLO_LEGACY_ONLY (only PLG_Version).

#include "launcher/interfaces/PatcherPlugin.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// Handed to posix_spawn, so the demo game inherits this process's environment.
extern char** environ;

// Keeps an export visible to the loader even when the library is built with hidden symbols by
// default.
#define PLUGIN_EXPORT __attribute__((visibility("default")))

namespace
{
#if defined(NPVARLO_NO_BROWSER)
// Each variant has its own number, so a caller can tell from the version which build it loaded.
constexpr int kPluginVersion = 11;
#elif defined(NPVARLO_VERSION_ONLY)
constexpr int kPluginVersion = 12;
#elif defined(NPVARLO_LEGACY_ONLY)
constexpr int kPluginVersion = 13;
#else
constexpr int kPluginVersion = 1;
#endif

constexpr const char* kGameProgram = "demo_game";
// Used when the page gives no callbackObject or one that is not a plain identifier.
constexpr const char* kDefaultCallbackObject = "PatcherCallbacks";
// The scripted patch: its download and install sizes and the number of download steps reported.
constexpr unsigned long long kDownloadBytes = 4096;
constexpr unsigned long long kInstallBytes = 8192;
// Shared by both patchers: the browser patcher also reports step 0 and so makes five download
// reports, the native one makes four.
constexpr int kDownloadSteps = 4;
constexpr int kManifestFiles = 4;

// Opens the file in append mode and closes it again for each line, so a line has left this
// process's buffers when the call returns and earlier lines are kept.
void Journal(const std::string& line)
{
    const char* file = std::getenv("NPVARLO_JOURNAL");
    if (!file || !*file)
    {
        return;
    }
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line << '\n';
}

// A single-quoted script string literal of text: quotes, backslashes, control characters and the two
// script line separators escaped, so the text can never end the literal.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The unsigned value matters: where char is signed, a UTF-8 byte such as 0xe2 would be
        // negative and be taken for a control character.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\'' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20 || c == 0x7f)
        {
            // Four characters and the terminator are needed; a line feed becomes \x0a.
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            out += escape;
        }
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xa9))
        {
            // The separators U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. Skipping
            // two here and one in the loop header consumes all three; a sequence cut off at the
            // end of the text is copied as it stands.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

// A JSON string literal of text (the answer of "getParameters" is an object literal).
std::string JsonQuote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20)
        {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The folder of this library file.
std::string OwnFolder()
{
    // Looks up which loaded file contains this function's address, which gives the library's path
    // rather than that of the host program.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname)
    {
        return ".";
    }
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string CurrentFolder()
{
    // A path that does not fit in 4096 bytes makes getcwd fail, and the answer is then ".".
    std::vector<char> buffer(4096);
    return getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string(".");
}

std::string CpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.rfind("model name", 0) == 0)
        {
            size_t colon = line.find(':');
            if (colon != std::string::npos)
            {
                // The search starts behind the colon and skips spaces, so "model name : X" gives
                // "X"; a line with nothing after the colon gives an empty text.
                size_t begin = line.find_first_not_of(' ', colon + 1);
                return begin == std::string::npos ? std::string() : line.substr(begin);
            }
        }
    }
    return "Unknown processor";
}

// A small digest of a text, for the integrity value that the patch reports.
std::string Digest(const std::string& text)
{
    // Each byte is mixed in by exclusive-or and a multiplication that wraps as unsigned
    // arithmetic. The same text gives the same 16 digits, but this is no cryptographic hash.
    unsigned long long hash = 1469598103934665603ull;
    for (unsigned char c : text)
    {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char out[20];
    std::snprintf(out, sizeof(out), "%016llx", hash);
    return out;
}

void CopyAnswer(const std::string& answer, char* buffer, int bufferSize)
{
    // Has to come before the subtraction below: a size of 0 would wrap to a huge length there.
    if (!buffer || bufferSize <= 0)
    {
        return;
    }
    // Keeps one byte for the terminator; a ten-character answer in a buffer of 4 is cut to three
    // characters.
    size_t length = std::min(answer.size(), static_cast<size_t>(bufferSize) - 1);
    std::memcpy(buffer, answer.data(), length);
    buffer[length] = '\0';
}

// Run and Launch do not call the handler themselves. They turn each report into script text and
// append it to m_pending, and Tick hands the texts over in that order, one per call. Only Query
// answers within the call.
class StandInBrowserPatcher : public PatcherBrowser
{
public:
    bool Initialize() override
    {
        Journal("Initialize");
        return true;
    }

    void SetHandler(PatcherBrowserHandler* handler) override
    {
        Journal(handler ? "SetHandler" : "SetHandler(none)");
        // The handler is borrowed, not owned. Without one, reports stay queued and are delivered
        // once a handler is set again.
        m_handler = handler;
    }

    // One pending report per tick.
    void Tick() override
    {
        // Polled before the queue is looked at, so an exit is noticed without a handler too, and
        // with an otherwise empty queue its report goes out in this same tick.
        PollGame();
        if (m_handler && !m_pending.empty())
        {
            // The text is copied and removed before the call, so a handler that calls back into
            // this object finds the queue already advanced.
            std::string script = m_pending.front();
            m_pending.pop_front();
            m_handler->ExecuteJavascript(script.c_str());
        }
    }

    void Reserved() override {}

    void SetParameter(const char* name, const char* value) override
    {
        std::string key = name ? name : "";
        std::string text = value ? value : "";
        Journal("SetParameter " + key + "=" + text);
        // Setting a name again replaces its value; null names and values have become empty texts
        // above.
        m_parameters[key] = text;
        m_order.push_back(key);
    }

    void Run() override
    {
        // Parameters are read when Run is called, so they must be set before it. A missing command
        // is an empty text and takes the scripted patch.
        std::string command = Parameter("command");
        Journal("Run " + command);
        if (command == "launch")
        {
            Launch();
        }
        else
        {
            QueuePatch(command);
        }
    }

    bool OpenStream(const char* url) override
    {
        std::string text = url ? url : "";
        Journal("OpenStream " + text);
        // Opens nothing: the result only says whether an address was given.
        return !text.empty();
    }

    void Query(const char* request, char* buffer, int bufferSize) override
    {
        std::string name = request ? request : "";
        Journal("Query " + name);
        CopyAnswer(Answer(name), buffer, bufferSize);
    }

    ~StandInBrowserPatcher() override = default;

private:
    std::string Parameter(const char* name) const
    {
        // Uses find, not operator[], so that asking for an absent parameter does not add an empty
        // entry that "getParameters" would then list.
        auto found = m_parameters.find(name);
        return found == m_parameters.end() ? std::string() : found->second;
    }

    // Builds one statement, for example PatcherCallbacks.onReady('Ok'). The arguments are inserted
    // as they are, so callers pass numbers or text that has been through Quote. The object name is
    // read when the report is queued; changing callbackObject later does not alter waiting
    // reports.
    std::string Call(const std::string& method, const std::string& arguments) const
    {
        std::string object = Parameter("callbackObject");
        // The object name becomes script: only a plain identifier is taken.
        bool plain = !object.empty() &&
                     object.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_$") == std::string::npos &&
                     !(object[0] >= '0' && object[0] <= '9');
        return (plain ? object : std::string(kDefaultCallbackObject)) + "." + method + "(" + arguments + ")";
    }

    void Queue(const std::string& method, const std::string& arguments)
    {
        m_pending.push_back(Call(method, arguments));
    }

    // Queues the whole run at once, thirteen calls, so it takes thirteen ticks with a handler to
    // deliver. A second Run before that appends its calls behind the first.
    void QueuePatch(const std::string& command)
    {
        const std::string ok = Quote("Ok");
        Queue("wrappedOnInit", Quote("Initializing") + ", " + Quote("sha=" + Digest(Parameter("src"))) +
                                   ", " + Quote(command));
        Queue("wrappedOnStateChange", Quote("Initializing") + ", " + Quote("Downloading"));
        Queue("onStatusProgress", "0, " + std::to_string(kManifestFiles));
        Queue("onStatusProgress", std::to_string(kManifestFiles) + ", " + std::to_string(kManifestFiles));
        // The bound is inclusive so that both ends are reported: 0, 1024, 2048, 3072 and 4096
        // bytes.
        for (int step = 0; step <= kDownloadSteps; ++step)
        {
            // Multiplies before dividing, so integer division loses nothing: step 3 gives 4096 * 3
            // / 4 = 3072.
            unsigned long long done = kDownloadBytes * static_cast<unsigned long long>(step) / kDownloadSteps;
            Queue("onDownloadProgress", std::to_string(done) + ", " + std::to_string(kDownloadBytes) + ", " +
                                            std::to_string(kDownloadBytes) + ", " + Quote("Downloading") +
                                            ", " + ok);
        }
        Queue("onInstallProgress", std::to_string(kInstallBytes) + ", " + std::to_string(kInstallBytes) +
                                       ", " + std::to_string(kInstallBytes) + ", " + Quote("Installing") +
                                       ", " + ok);
        Queue("onProgress", std::to_string(kDownloadBytes) + ", " + std::to_string(kDownloadBytes) + ", " +
                                std::to_string(kDownloadBytes) + ", " + std::to_string(kInstallBytes) + ", " +
                                Quote("Installing") + ", " + ok);
        Queue("wrappedOnStateChange", Quote("Downloading") + ", " + Quote("Ready"));
        Queue("onReady", ok);
    }

    // Starts the demo game from this library's own folder; nothing of the page's input names the program.
    void Launch()
    {
        // One game at a time: the id stays set until PollGame has collected the exit, so a game
        // that has ended but was not yet polled still counts as running.
        if (m_gamePid > 0)
        {
            Queue("onError", "3, " + Quote("AlreadyRunning") + ", " + Quote("The game is already running.") +
                                 ", " + Quote(""));
            return;
        }
        std::string folder = OwnFolder();
        std::string program = folder + "/" + kGameProgram;
        // Queued before the start is tried, so the page sees this report ahead of either the
        // launch or the error.
        Queue("onRunIntilLaunchProgress", "0, 1, 1, " + Quote(""));

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Changes the folder in the child only. This process stays in the launcher's folder, which
        // CurrentFolder reads below.
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        // Closes every descriptor from 3 up in the child, so the game keeps standard input, output
        // and error but none of the launcher's other open files.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // The game signals its readiness through the launcher's event of the launcher's working folder.
        std::string launcherFolder = CurrentFolder();
        // posix_spawn wants writable char pointers and a null at the end. They point into the two
        // strings, which must stay unchanged until the call returns.
        std::vector<char*> argv = {program.data(), launcherFolder.data(), nullptr};
        pid_t pid = 0;
        int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so the messages below use result and not
        // errno. m_gamePid stays 0 on this path, and a later launch can try again.
        if (result != 0)
        {
            Journal("Launch failed " + std::string(std::strerror(result)));
            Queue("onError", "2, " + Quote("LaunchFailed") + ", " + Quote("The game could not be started.") +
                                 ", " + Quote(std::strerror(result)));
            return;
        }
        Journal("Launch " + program);
        // From here on PollGame watches this process.
        m_gamePid = pid;
        m_gameStart = std::chrono::steady_clock::now();
        Queue("onRunIntilLaunchProgress", "1, 1, 0, " + Quote(""));
        Queue("onLaunch", "");
    }

    void PollGame()
    {
        if (m_gamePid <= 0)
        {
            return;
        }
        int status = 0;
        // WNOHANG keeps the tick from blocking. A result of 0 means the game still runs; an
        // interrupted call is tried again at the next tick.
        pid_t result = waitpid(m_gamePid, &status, WNOHANG);
        if (result == 0 || (result < 0 && errno == EINTR))
        {
            return;
        }
        // Only a normal end has an exit code. A game ended by a signal, or a waitpid that failed,
        // is reported as 1.
        unsigned exitCode =
            result == m_gamePid && WIFEXITED(status) ? static_cast<unsigned>(WEXITSTATUS(status)) : 1u;
        // Whole seconds, rounded down, up to the tick that noticed the end: 1.9 seconds is
        // reported as 1. The steady clock is not moved by changes of the system time.
        auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_gameStart)
                .count();
        // The process has been collected and the system may reuse its id, so it must not be waited
        // for again; clearing it also permits the next launch.
        m_gamePid = 0;
        Journal("Exit " + std::to_string(exitCode));
        Queue("onExit", std::to_string(exitCode) + ", " + std::to_string(seconds));
    }

    // Compares the request case-sensitively and answers an unknown one with an empty text, which
    // Query copies out like any other.
    std::string Answer(const std::string& request) const
    {
        if (request == "getOS")
        {
            utsname name{};
            return uname(&name) == 0 ? std::string(name.sysname) + " " + name.release : std::string("Linux");
        }
        if (request == "getRAM")
        {
            long long pages = sysconf(_SC_PHYS_PAGES);
            long long size = sysconf(_SC_PAGE_SIZE);
            // sysconf gives -1 for a value it cannot tell, which ends as "0 MB". 2097152 pages of
            // 4096 bytes give "8192 MB".
            return std::to_string(pages > 0 && size > 0 ? pages * size / (1024 * 1024) : 0) + " MB";
        }
        if (request == "getCPUInfo")
        {
            return CpuModel();
        }
        if (request == "getVideoInfo")
        {
            return "Software renderer";
        }
        if (request == "getVersion")
        {
            return std::to_string(kPluginVersion);
        }
        if (request == "getParameters")
        {
            std::string out = "{";
            for (const auto& entry : m_parameters)
            {
                // A length above 1 means that an entry already follows the brace, so a comma is
                // due. Entries come in the map's key order, not in the order they were set.
                out += (out.size() > 1 ? "," : "") + JsonQuote(entry.first) + ":" + JsonQuote(entry.second);
            }
            return out + "}";
        }
        if (request.rfind("echo:", 0) == 0)
        {
            // Drops the five characters of the prefix: "echo:abc" answers "abc".
            return request.substr(5);
        }
        return std::string();
    }

    PatcherBrowserHandler* m_handler = nullptr;
    std::map<std::string, std::string> m_parameters;
    std::vector<std::string> m_order;
    // Finished script calls, oldest first; Queue adds at the back and Tick takes from the front.
    std::deque<std::string> m_pending;
    // The child to collect, or 0 when no game is running; m_gameStart has a meaning only while
    // this is above 0.
    pid_t m_gamePid = 0;
    std::chrono::steady_clock::time_point m_gameStart;
};

// Install fixes the outcome and Tick plays it out, so the handler is not called from within
// Install. One object runs one install at a time.
class StandInPatcher : public Patcher
{
public:
    void SetHandler(PatcherHandler* handler) override
    {
        Journal(handler ? "Patcher.SetHandler" : "Patcher.SetHandler(none)");
        m_handler = handler;
    }

    // An install reports one step per tick: progress four times, then completion.
    void Tick() override
    {
        // Without a handler the steps stand still and go on once one is set. A silent install
        // stays marked as running, so later Install calls on this object return false.
        if (!m_installing || !m_handler || m_silent)
        {
            return;
        }
        if (m_step < kDownloadSteps)
        {
            // Counted up before the report, so the first one says 1024 of 4096 bytes and the
            // fourth 4096 of 4096; completion follows on the fifth tick.
            ++m_step;
            m_handler->OnInstallProgress(0, static_cast<int>(kDownloadBytes) * m_step / kDownloadSteps,
                                         static_cast<int>(kDownloadBytes));
            return;
        }
        // Cleared before the completion call, so the handler can start the next install from
        // inside it.
        m_installing = false;
        Journal("Patcher.Complete " + std::string(m_errorCode == 0 ? "success" : "failure") + " " +
                std::to_string(m_errorCode));
        m_handler->OnInstallComplete(0, m_errorCode == 0, m_errorCode, static_cast<int>(kDownloadBytes));
    }

    bool Install(const char* manifestUrl, const char* targetFolder, const char* displayName) override
    {
        std::string url = manifestUrl ? manifestUrl : "";
        std::string folder = targetFolder ? targetFolder : "";
        Journal("Patcher.Install " + url + " " + folder + " " + (displayName ? displayName : ""));
        struct stat info
        {
        };
        // Refuses a second install while one runs, an empty address, and a target that is not an
        // existing folder. The state of a running install is left untouched.
        if (m_installing || url.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        {
            return false;
        }
        std::string outcome = QueryValue(url, "outcome");
        m_silent = outcome == "silent";
        m_errorCode = 0;
        if (outcome == "fail")
        {
            m_errorCode = std::atoi(QueryValue(url, "code").c_str());
            // A missing or non-numeric code reads as 0, which Tick would report as success, so a
            // requested failure falls back to 1.
            if (m_errorCode == 0)
            {
                m_errorCode = 1;
            }
        }
        m_installing = true;
        // Starts the count afresh; otherwise an install after a finished one would complete
        // without any progress.
        m_step = 0;
        return true;
    }

    ~StandInPatcher() override = default;

private:
    // The value of name in the address's query ("?a=1&b=2"), empty when absent.
    static std::string QueryValue(const std::string& url, const std::string& name)
    {
        // Takes the first pair with the name, without percent-decoding: in "?outcome=fail&code=7",
        // "code" gives "7".
        size_t question = url.find('?');
        if (question == std::string::npos)
        {
            return std::string();
        }
        size_t at = question + 1;
        // The position may equal the length when the address ends in '?' or '&'. substr is valid
        // there and gives an empty pair, which matches nothing.
        while (at <= url.size())
        {
            size_t end = url.find('&', at);
            std::string pair = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // Compares from the start of the pair and includes the '=', so "code" matches neither
            // "barcode=5" nor "codes=5".
            if (pair.rfind(name + "=", 0) == 0)
            {
                return pair.substr(name.size() + 1);
            }
            if (end == std::string::npos)
            {
                break;
            }
            at = end + 1;
        }
        return std::string();
    }

    PatcherHandler* m_handler = nullptr;
    bool m_installing = false;
    bool m_silent = false;
    int m_errorCode = 0;
    int m_step = 0;
};

} // namespace

// C linkage keeps the exported names unmangled, so they can be looked up by their plain names.
extern "C"
{
#if !defined(NPVARLO_VERSION_ONLY) && !defined(NPVARLO_LEGACY_ONLY)
    // The handler is not kept; calls are recorded in the journal instead.
    PLUGIN_EXPORT void SetLogHandler(TarnUtil::LogHandler* handler)
    {
        Journal(handler ? "SetLogHandler" : "SetLogHandler(none)");
    }
#endif

#if !defined(NPVARLO_LEGACY_ONLY)
    PLUGIN_EXPORT int GetDllVersion()
    {
        return kPluginVersion;
    }
#endif

#if !defined(NPVARLO_VERSION_ONLY) && !defined(NPVARLO_LEGACY_ONLY) && !defined(NPVARLO_NO_BROWSER)
    PLUGIN_EXPORT PatcherBrowser* CreatePatcherBrowser()
    {
        Journal("CreatePatcherBrowser");
        return new StandInBrowserPatcher();
    }

    PLUGIN_EXPORT void DestroyPatcherBrowser(PatcherBrowser* object)
    {
        Journal("DestroyPatcherBrowser");
        // The cast requires an object made by CreatePatcherBrowser. Deleting it here pairs the new
        // and the delete within this library.
        delete static_cast<StandInBrowserPatcher*>(object);
    }
#endif

#if !defined(NPVARLO_VERSION_ONLY) && !defined(NPVARLO_LEGACY_ONLY)
    PLUGIN_EXPORT Patcher* CreatePatcher()
    {
        Journal("CreatePatcher");
        return new StandInPatcher();
    }

    PLUGIN_EXPORT void DestroyPatcher(Patcher* object)
    {
        Journal("DestroyPatcher");
        // As with the browser patcher, only an object from CreatePatcher may be passed.
        delete static_cast<StandInPatcher*>(object);
    }
#endif

#if !defined(NPVARLO_VERSION_ONLY)
    // Gives the same number as GetDllVersion where both exist, and is the sole export of the
    // NPVARLO_LEGACY_ONLY build.
    PLUGIN_EXPORT int PLG_Version()
    {
        return kPluginVersion;
    }
#endif
}
