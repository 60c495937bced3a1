/*
 * Carries the uploader from its arguments to the upload and on to the program it starts
 * afterwards. zelUploaderMain parses argv into options, .conf values and process state, checks
 * that a session path and application name are there, runs the upload through the given factory,
 * then starts the program found behind the options. The .conf is read in the middle of parsing, as
 * soon as "-s" is met. Text options are not copied but point into argv or the .conf values, so
 * both must outlive the options.
 */
#include "uploader/app/ZelUploaderProgram.h"

#include "uploader/binxmltransport/ZelBinxmlUploaderTransport.h"
#include "uploader/https/WinINetUploaderTransport.h"
#include "uploader/kivraclient/kivra_client.h"
#include "uploader/platform/RegularFile.h"
#include "uploader/ui/ZelUploaderCreateUI.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawnp, so that the started program gets this process's environment.
extern char** environ;

namespace
{

// In bytes without the terminator: 259 is accepted, 260 ends the parse with
// ZEL_UPLOADER_PARSE_EXIT_1.
constexpr size_t kMaxSessionPath = 259;

// The entry with %s only marks a place: zelUploaderPrintUsage prints its own text for it, so a
// change to that line's wording has to be made there as well.
const char* const kUsageLines[] = {
    "zel_crashreport_uploader",
    "Usage: %s <options> [<return executable> [return args]",
    "Options:",
    "  -s <path>       *Mandatory*  Path to session folder.",
    "  -r <name>                    Name of app on kivra server.",
    "  -h public                    Use public kivra server (default)",
    "  -h auto                      Auto-detect kivra server",
    "  -h <host>[:<port>]           Use specific kivra server",
    "  -n <session>                 Name of kivra session to append to",
    "  -k                           Request a callstack from the kivra server",
    "      --- Windows only options ---",
    "  -x                           Suppress graphical interface",
    "  -i                           Change UI text for past crash",
    "  -p none                      Do not prompt user (default)",
    "  -p prompt                    Prompt user for repro steps",
    "  -p promptNoCancel            Prompt for repro steps, disallow cancel",
    "  -t binxml                    Use binxml upload transport (default)",
    "  -t https                     Use HTTPS upload transport",
    "  -t https-no-certs            Use HTTPS, ignore SSL cert errors",
};

// Treats an option given as empty text, such as -s "", like one never given.
bool IsUnset(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

} // namespace

void zelUploaderPrintUsage(const char* program)
{
    for (const char* line : kUsageLines)
    {
        if (std::strstr(line, "%s") != nullptr)
        {
            std::printf("Usage: %s <options> [<return executable> [return args]\n", program);
        }
        else
        {
            std::printf("%s\n", line);
        }
    }
    std::printf("\n");
    // Written out at once, because stdout is buffered when it goes to a file or pipe.
    std::fflush(stdout);
}

// Reads pairs of lines, a key line such as "-r" and then its value, until the end or the first
// thing that does not fit. Pairs read before a stop remain in effect even when the result is
// false. For example "-v", "1.0", "-q" sets the version to 1.0, reports q on stderr and returns
// false.
bool zelUploaderReadConf(const char* sessionPath, zelUploaderConfValues* conf, zelUploaderOptions* options)
{
    const std::string path = std::string(sessionPath) + "/.conf";
    // Only a regular file is read: a link or a pipe put in its place is not followed or waited on.
    const int fd = zel::Platform::OpenRegularFile(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
    {
        return false;
    }
    FILE* file = fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor has to be closed here; afterwards fclose closes it
    // together with the stream.
    if (file == nullptr)
    {
        close(fd);
        return false;
    }
    bool ok = true;
    // Turns false when a value line is empty or absent. That ends the loop but, unlike a bad key,
    // leaves ok as it is.
    bool previousRead = true;
    while (previousRead && !std::feof(file) && !std::ferror(file))
    {
        const int first = std::fgetc(file);
        // feof becomes true only after a read has hit the end, so a file ending in a line feed
        // enters the loop once more. This is the regular end and leaves ok true; an empty file
        // stops here as well.
        if (first == EOF)
        {
            break;
        }
        if (first != '-')
        {
            ok = false;
            break;
        }
        const int key = std::fgetc(file);
        // Set together by the branches for r, n and v; the other branches leave the iteration
        // before these are used.
        char* field;
        size_t size;
        const char** target;
        if (key == 'r')
        {
            field = conf->applicationName;
            size = sizeof(conf->applicationName);
            target = &options->applicationName;
        }
        else if (key == 'n')
        {
            field = conf->sessionName;
            size = sizeof(conf->sessionName);
            target = &options->sessionName;
        }
        else if (key == 'v')
        {
            field = conf->version;
            size = sizeof(conf->version);
            target = &options->productVersion;
        }
        else if (key == 'h')
        {
            continue; // the line feed after it ends the reading
        }
        else
        {
            // A file that ends right after the dash has no key to print, so it fails without a
            // message.
            if (key != EOF)
            {
                std::fprintf(stderr, "Error parsing crash report data: %c.\n", key);
            }
            ok = false;
            break;
        }
        // Only the letter after the dash counts: "-rest of the key line" is the key r. The rest of
        // the line, including a carriage return, is skipped.
        for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file))
        {
        }
        // Reading goes through this buffer so that a value can be dropped without touching conf.
        // It must stay at least as large as the largest field, since fgets is bounded by the
        // field's size.
        char value[256];
        // Takes at most size - 1 characters, so the value with its terminator fits the field. What
        // is left of a longer line stays in the file and is read as the next key line.
        if (std::fgets(value, static_cast<int>(size), file) == nullptr)
        {
            previousRead = false;
            break;
        }
        // Cuts at the first carriage return or line feed, which handles both line endings and a
        // last line without any.
        value[std::strcspn(value, "\r\n")] = '\0';
        if (value[0] == '\0')
        {
            previousRead = false;
        }
        else if (*target == nullptr)
        {
            // Reached only while the option is unset, so an earlier "-r" or "-n" wins, as does the
            // first of two equal keys in the file. The option then points at the copy in conf,
            // because value is gone after this iteration.
            std::memcpy(field, value, std::strlen(value) + 1);
            *target = field;
        }
    }
    // The stream's error state has to be read before fclose ends the stream.
    ok = ok && !std::ferror(file);
    std::fclose(file);
    return ok;
}

// Walks the arguments once; an option that takes a value consumes the next argument whatever it
// looks like, so "-r -k" names the application "-k" and requests no callstack. A value missing at
// the end of the line is no error and changes nothing.
zelUploaderParseResult zelUploaderParseOptions(int argc, char** argv, zelUploaderOptions* options,
                                               zelUploaderConfValues* conf, zelUploaderProcessState* state)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* argument = argv[i];
        if (argument[0] != '-')
        {
            // An empty argument also ends up here, as its first character is not a dash.
            state->returnIndex = i;
            break;
        }
        // Only looked up here; the cases that take a value step i past it themselves, so after
        // "-k" or "-x" the same argument is still read as an option.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        switch (argument[1])
        {
        case 's':
            if (value == nullptr)
            {
                break;
            }
            ++i;
            if (std::strlen(value) > kMaxSessionPath)
            {
                std::fprintf(stderr, "Invalid session path %s\n", value);
                return ZEL_UPLOADER_PARSE_EXIT_1;
            }
            options->sessionPath = value;
            if (value[0] != '\0')
            {
                // The result is not used, so a folder without a .conf parses like any other.
                // Options already given keep their values, and later ones replace what the file
                // set.
                zelUploaderReadConf(value, conf, options);
            }
            break;
        case 'r':
        case 'h':
        case 'n':
            if (value == nullptr)
            {
                break;
            }
            // The conditional selects the field to assign to, and the assignment replaces whatever
            // it held, including a value from .conf.
            ++i;
            (argument[1] == 'r'   ? options->applicationName
             : argument[1] == 'h' ? options->host
                                  : options->sessionName) = value;
            break;
        case 'k':
            options->callstack = 1;
            break;
        case 'x':
            options->noUI = 1;
            break;
        case 'i':
            state->pastCrash = true;
            break;
        case 'p':
            if (value == nullptr)
            {
                break;
            }
            ++i;
            // An unknown value keeps the mode set before: "-p promptNoCancel -p always" stays at
            // promptNoCancel.
            if (std::strcmp(value, "none") == 0)
            {
                state->promptMode = ZEL_UPLOADER_PROMPT_NONE;
            }
            else if (std::strcmp(value, "prompt") == 0)
            {
                state->promptMode = ZEL_UPLOADER_PROMPT;
            }
            else if (std::strcmp(value, "promptNoCancel") == 0)
            {
                state->promptMode = ZEL_UPLOADER_PROMPT_NO_CANCEL;
            }
            break;
        case 't':
            if (value == nullptr)
            {
                break;
            }
            ++i;
            // Compared with case, so "HTTPS" matches nothing and leaves the transport alone. A
            // later "-t binxml" undoes an earlier "-t https".
            if (std::strcmp(value, "binxml") == 0)
            {
                options->transport = ZEL_UPLOADER_TRANSPORT_BINXML;
            }
            else if (std::strcmp(value, "https") == 0)
            {
                options->transport = ZEL_UPLOADER_TRANSPORT_HTTPS;
            }
            else if (std::strcmp(value, "https-no-certs") == 0)
            {
                options->transport = ZEL_UPLOADER_TRANSPORT_HTTPS_NO_CERTS;
            }
            break;
        // A lone "-" arrives here too, since its second character is the terminator.
        default:
            std::printf("Unknown option: %s\n", argument);
            zelUploaderPrintUsage(argv[0]);
            return ZEL_UPLOADER_PARSE_EXIT_0;
        }
    }
    // Checked after the loop so that the order of "-x" and "-p" does not matter.
    if (options->noUI && state->promptMode != ZEL_UPLOADER_PROMPT_NONE)
    {
        std::fprintf(stderr,
                     "Warning: conflicting arguments -x (no UI) and -p (prompt user).  Ignoring -p\n");
        state->promptMode = ZEL_UPLOADER_PROMPT_NONE;
    }
    return ZEL_UPLOADER_PARSE_OK;
}

std::string zelUploaderBuildRelaunchCommandLine(int argc, char** argv, int index)
{
    std::string line;
    // An index below 1 means that there is no program to start and gives an empty text.
    for (int i = index; i >= 1 && i < argc; ++i)
    {
        const bool quoted = std::strchr(argv[i], '"') == nullptr;
        line += quoted ? "\"" : "";
        line += argv[i];
        line += quoted ? "\" " : " ";
    }
    return line;
}

pid_t zelUploaderPlatformRelaunchProgram(int argc, char** argv, int index)
{
    // Index 0 is the uploader itself and stands for no return program; this returns without
    // printing anything.
    if (index < 1 || index > argc - 1)
    {
        return -1;
    }
    std::printf("zelUploaderPlatformRelaunchProgram: CreateProcess to %s\n", argv[index]);
    // Puts the message out before the started program can write to the same stdout.
    std::fflush(stdout);
    // Copies the pointers, not the texts, because posix_spawnp needs an array that ends in a null
    // right after the last argument.
    std::vector<char*> arguments(argv + index, argv + argc);
    arguments.push_back(nullptr);
    // These actions are carried out in the child, so this process keeps its own descriptors open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing but the standard streams reaches the started program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // Searches PATH for a name without a slash and returns the error number itself instead of
    // setting errno; a missing program gives ENOENT, printed as 0x2.
    const int error = posix_spawnp(&pid, argv[index], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        std::printf("zelUploaderPlatformRelaunchProgram: CreateProcess error - 0x%X\n",
                    static_cast<unsigned>(error));
        std::fflush(stdout);
        return -1;
    }
    return pid;
}

size_t ZelUploaderProgramFactory::MemorySize() const
{
    // The binary-XML client lives in this block; the HTTPS transport needs none, but the size is asked for
    // before the options decide the transport.
    return static_cast<size_t>(zelKivraGetMemorySize());
}

ZelUploaderTransport* ZelUploaderProgramFactory::CreateTransport(const zelUploaderOptions& options,
                                                                 void* memory, size_t size)
{
    // Both HTTPS choices lead to the same class, and neither uses the memory block.
    if (options.transport == ZEL_UPLOADER_TRANSPORT_HTTPS ||
        options.transport == ZEL_UPLOADER_TRANSPORT_HTTPS_NO_CERTS)
    {
        return new WinINetUploaderTransport();
    }
    // Checks against the size that MemorySize reports, so a caller that allocated that much
    // passes; a null or smaller block yields no transport.
    if (memory == nullptr || size < static_cast<size_t>(zelKivraGetMemorySize()))
    {
        return nullptr;
    }
    return new ZelBinxmlUploaderTransport(memory, size);
}

ZelUploaderUI* ZelUploaderProgramFactory::CreateUI(const zelUploaderOptions& options)
{
    // The dialogs, or the console with "-x" or without a screen.
    return zelUploaderCreateUI(options);
}

int zelUploaderMain(int argc, char** argv, ZelUploaderFactory& factory)
{
    zelUploaderOptions options;
    zelUploaderConfValues conf;
    // Unlike options and conf, which live only in this call, the state is a shared object obtained
    // by reference, so what the parser writes there is visible outside this function.
    zelUploaderProcessState& state = zelUploaderGetProcessState();
    const zelUploaderParseResult parsed = zelUploaderParseOptions(argc, argv, &options, &conf, &state);
    if (parsed != ZEL_UPLOADER_PARSE_OK)
    {
        // The enum values are not exit codes: ZEL_UPLOADER_PARSE_EXIT_0 is 1 and
        // ZEL_UPLOADER_PARSE_EXIT_1 is 2, so they are translated here.
        return parsed == ZEL_UPLOADER_PARSE_EXIT_0 ? 0 : 1;
    }
    bool missing = false;
    if (IsUnset(options.sessionPath))
    {
        std::printf("Missing parameter: session path\n");
        missing = true;
    }
    // Can only be judged after parsing, since the name may come from .conf. Both parameters are
    // checked before the usage is printed, so one run reports both.
    if (IsUnset(options.applicationName))
    {
        std::printf("Missing parameter: kivra name\n");
        missing = true;
    }
    if (missing)
    {
        zelUploaderPrintUsage(argc > 0 ? argv[0] : "zel_crashreport_uploader");
        return 1;
    }
    // Has to stay alive for the whole run, because the transport may keep its client in it. A size
    // of 0 is passed on as a null pointer.
    std::vector<unsigned char> memory(factory.MemorySize());
    zelUploaderRun(options, memory.empty() ? nullptr : memory.data(), memory.size(), factory);
    // Comes after the run has returned; with no return program the index is 0 and nothing starts.
    // Neither the upload nor this start changes the exit code.
    zelUploaderPlatformRelaunchProgram(argc, argv, state.returnIndex);
    return 0;
}
