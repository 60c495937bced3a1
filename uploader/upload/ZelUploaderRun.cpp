/*
 * Carries one report from the folder check to the folder's deletion. zelUploaderRun owns the
 * interface, the transport and the folder lock; it lets PrepareFolder check and lock the folder,
 * then prompts, connects and hands over to zelUploaderUploadAll. User files are deleted one by one
 * as they are sent, while the folder itself goes only after the dump is dealt with or the prompt
 * is declined. Repro steps arrive through the process-wide string, which is read after the user
 * files.
 */
#include "uploader/upload/ZelUploaderRun.h"

#include "crashreport/session/CrashSession.h"
#include "uploader/net/zel_socket.h"
#include "uploader/platform/FileFind.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int kConnectTimeoutMs = 30000;
constexpr int kDrainMs = 5000;

// Returns a pointer into path, so the result lives as long as the argument: "a/b.dmp" gives
// "b.dmp", and a path without a separator comes back whole.
const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* c = path; *c != '\0'; ++c)
    {
        if (*c == '/' || *c == '\\')
        {
            base = c + 1;
        }
    }
    return base;
}

// Sends one file and deletes it once it was sent.
bool UploadOneFile(int eventType, const char* path, ZelUploaderTransport& transport, ZelUploaderUI& ui)
{
    const char* base = BaseName(path);
    ui.Uploading(base);
    if (!transport.UploadFile(eventType, path))
    {
        return false;
    }
    ui.UploadComplete(base);
    // A failed delete is only logged. The file did reach the transport, so the result stays true
    // and a dump still counts as sent.
    if (unlink(path) != 0)
    {
        std::printf("UploadFile: failed to delete file: %s\n", path);
        std::fflush(stdout);
    }
    return true;
}

// Given a null buffer, realpath allocates the result, which is why it is freed here. A path that
// does not exist fails and leaves out unchanged.
bool RealPath(const char* path, std::string* out)
{
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
    {
        return false;
    }
    *out = resolved;
    std::free(resolved);
    return true;
}

// The size test has to come first: for a shorter text the subtraction would wrap around and
// compare would throw.
bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// Set-up: checks the folder, takes its lock and makes sure there is a dump. Prints why it fails.
bool PrepareFolder(const zelUploaderOptions& options, CrashSessionPath* folder, CrashSessionLock* lock)
{
    if (options.sessionPath == nullptr || options.sessionPath[0] == '\0')
    {
        std::fprintf(stderr, "zelUploaderPerformUpload:  Error: No session folder\n");
        return false;
    }
    // The size includes the terminator, so a length equal to it is refused too. The strcpy below
    // depends on this check.
    if (std::strlen(options.sessionPath) >= kCrashSessionPathSize)
    {
        std::fprintf(stderr, "zelUploaderPerformUpload:  Invalid session folder name (too long)");
        return false;
    }
    // The lock file is named after the folder itself, so trailing separators are dropped.
    char copy[kCrashSessionPathSize];
    std::strcpy(copy, options.sessionPath);
    // Stopping at length 1 keeps a lone "/" from becoming an empty path.
    for (size_t length = std::strlen(copy); length > 1 && copy[length - 1] == '/'; --length)
    {
        copy[length - 1] = '\0';
    }
    folder->Assign(copy);
    // The folder's files are sent and then deleted, so the path must name a session folder in one of
    // the roots and nothing else.
    if (!zelUploaderIsSessionFolder(folder->Get()))
    {
        std::fprintf(stderr, "zelUploaderPerformUpload:  Error: %s is not a crash session folder\n",
                     folder->Get());
        return false;
    }
    // Locked only after the check above, so no lock is taken for a refused path. The lock belongs
    // to the caller and outlives this function.
    if (!lock->Open(folder->Get()))
    {
        std::fprintf(stderr, "Error uploading crash report:  Cannot obtain session folder lock. Aborting\n");
        return false;
    }
    // Only a dump that the crash handler finished (it marks the folder after the dump is complete), and
    // one whose path fits.
    char dump[kCrashSessionPathSize];
    if (!folder->HasCore() || !folder->FindCoreFile(dump, sizeof(dump)))
    {
        std::fprintf(stderr, "Error uploading crash report:  No core files found.\n");
        return false;
    }
    return true;
}

} // namespace

bool zelUploaderIsSessionFolder(const char* folder)
{
    // lstat reports a link as a link, so one that points to a real session folder is refused. A
    // trailing slash must already be gone, since the name taken below would then be empty.
    struct stat info;
    if (folder == nullptr || lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
    {
        return false;
    }
    const std::string path = folder;
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Something must stand before the suffix: a folder called just ".session" is refused.
    if (name.size() <= std::strlen(".session") || !EndsWith(name, ".session"))
    {
        return false;
    }
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    // For "/a.session" the part before the slash is empty, which means the file system root.
    if (parent.empty())
    {
        parent = "/";
    }
    std::string realParent;
    if (!RealPath(parent.c_str(), &realParent))
    {
        return false;
    }
    // Both sides are resolved before they are compared, so ".." or a link in the parent path
    // cannot pass for a root. A root that is unavailable or does not resolve is skipped.
    for (int kind = kCrashRootTemp; kind <= kCrashRootCurrentDirectory; ++kind)
    {
        char root[kCrashSessionPathSize];
        std::string realRoot;
        if (zelCrashReportGetRootFolder(kind, root, sizeof(root)) && RealPath(root, &realRoot) &&
            realRoot == realParent)
        {
            return true;
        }
    }
    return false;
}

bool zelUploaderCheckCallbackCookie(ZelUploaderTransport& transport)
{
    char root[kCrashSessionPathSize];
    if (!zelCrashReportGetRootFolder(kCrashRootTemp, root, sizeof(root)))
    {
        return false;
    }
    // No separator is added, so this relies on the root ending in one.
    const std::string cookie = std::string(root) + "cookie";
    struct stat info;
    if (lstat(cookie.c_str(), &info) != 0)
    {
        return false;
    }
    unlink(cookie.c_str());
    transport.SendMessage(ZEL_EVENT_LOG, "User supplied crash callback failed");
    return true;
}

bool zelUploaderUploadAll(const zelUploaderOptions& options, const char* folderPath,
                          ZelUploaderTransport& transport, ZelUploaderUI& ui)
{
    CrashSessionPath folder;
    folder.Assign(folderPath);
    zelUploaderCheckCallbackCookie(transport);

    zel::Platform::FileFind find;
    find.SetPrefix(zelCrashReportUserFilePrefix());
    zel::Platform::FileFindEntry entry;
    for (bool found = find.First(folder.Get(), &entry); found; found = find.Next(&entry))
    {
        // Links and other special entries are never followed out of the folder.
        if (entry.kind != zel::Platform::kFileKindFile)
        {
            continue;
        }
        char path[kCrashSessionPathSize];
        if (folder.Join(entry.name, path, sizeof(path)))
        {
            // The result is not used: a user file that fails to send does not hold back the dump,
            // and it is deleted with the folder if the dump goes through.
            UploadOneFile(ZEL_EVENT_LOG, path, transport, ui);
        }
    }
    find.Close();

    const std::string& steps = zelUploaderReproSteps();
    if (!steps.empty())
    {
        std::printf("WorkerFunc - uploading user-entered repro steps\n");
        std::fflush(stdout);
        transport.SendMessage(ZEL_EVENT_LOG, ("User-provided repro steps:\n" + steps).c_str());
    }

    // A folder whose dump is gone counts as sent; a dump that is there but not marked complete, or whose
    // path does not fit, is not sent and keeps the folder.
    bool dumpSent = true;
    // Without a buffer this asks only whether a dump exists, so one whose path is too long is
    // still noticed.
    if (folder.FindCoreFile(nullptr, 0))
    {
        char dump[kCrashSessionPathSize];
        dumpSent = folder.HasCore() && folder.FindCoreFile(dump, sizeof(dump)) &&
                   UploadOneFile(ZEL_EVENT_CRASH, dump, transport, ui);
    }
    // Asked for before the dump's result is looked at, so a failed dump does not suppress it.
    if (options.callstack)
    {
        transport.RequestCallstack();
    }
    if (!dumpSent)
    {
        return false; // the folder stays for a later run
    }
    if (!folder.RemoveTree())
    {
        std::fprintf(stderr, "Error: Unable to remove crash report folder %s\n", folder.Get());
    }
    ui.Success();
    return true;
}

void zelUploaderRun(const zelUploaderOptions& options, void* memory, size_t size, ZelUploaderFactory& factory)
{
    if (zelSocketStartup() != ZEL_SOCKET_STARTUP_OK)
    {
        std::printf("Unable to initialize network\n");
        std::fflush(stdout);
        return;
    }
    // Both are created before either is tested; if one is null, the other is still deleted at the
    // end.
    ZelUploaderUI* ui = factory.CreateUI(options);
    ZelUploaderTransport* transport = factory.CreateTransport(options, memory, size);
    CrashSessionPath folder;
    CrashSessionLock lock;
    bool ready = ui != nullptr && transport != nullptr;
    if (!ready)
    {
        std::fprintf(stderr, "zelUploaderPerformUpload:  Error: Unable to create the upload transport\n");
    }
    else
    {
        transport->SetUI(ui);
        ready = PrepareFolder(options, &folder, &lock);
    }
    if (ready)
    {
        // Declining discards the report: the folder is removed unsent. A failed connection, by
        // contrast, leaves it for another run.
        if (!ui->Prompt(options.applicationName != nullptr ? options.applicationName : ""))
        {
            folder.RemoveTree();
        }
        else if (transport->Connect(options, kConnectTimeoutMs))
        {
            zelUploaderUploadAll(options, folder.Get(), *transport, *ui);
        }
        // Reached after a declined prompt or a failed connection as well, but not when the set-up
        // failed.
        ui->Finish();
        transport->Wait(kDrainMs);
        transport->Disconnect();
    }
    // The transport holds the interface pointer from SetUI, so it goes first. The lock is closed
    // after the last step that touches the folder.
    delete transport;
    delete ui;
    lock.Close();
    zelSocketCleanup();
}
