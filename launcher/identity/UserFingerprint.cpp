#include "launcher/identity/UserFingerprint.h"

#include "foundation/Log.h"
#include "foundation/StringHash.h"
#include "launcher/identity/Guid.h"
#include "launcher/identity/UserFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace QlUtils
{
namespace System
{

namespace
{

constexpr const char* kFileName = "id";

enum class Stored
{
    Missing,  // no file: the new one may only be created, never put over another's
    Usable,   // text holds the identifier
    Empty,    // an empty file: to be replaced
    Unusable, // too long, not text, not a regular file or unreadable: to be replaced
};

// Creates every missing folder of the absolute path with mode 0700 (existing ones are left as they are).
bool CreateFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
        {
            return false;
        }
        if (slash == std::string::npos)
        {
            return true;
        }
    }
}

// The folder itself, not a link to one, and ours.
int OpenFolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid())
    {
        close(fd);
        return -1;
    }
    return fd;
}

Stored ReadStored(int folder, std::string& text)
{
    text.clear();
    const int fd = openat(folder, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return errno == ENOENT ? Stored::Missing : Stored::Unusable;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[Internal::kMaxUserIdentifierBytes + 2];
    size_t have = 0;
    while (ok && have < sizeof(buffer))
    {
        const ssize_t got = read(fd, buffer + have, sizeof(buffer) - have);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (!ok)
    {
        return Stored::Unusable;
    }
    for (size_t i = 0; i < have; ++i)
    {
        if (!(buffer[i] == '\r' && i + 1 < have && buffer[i + 1] == '\n'))
        {
            text += buffer[i];
        }
    }
    if (text.empty())
    {
        return Stored::Empty;
    }
    return Internal::IsUsableUserIdentifier(text) ? Stored::Usable : Stored::Unusable;
}

// Writes the identifier to a private temporary file and puts it in place: beside a missing file by a
// link that fails when another process got there first, over an unusable one by a rename.
// Returns whether the identifier is stored; raced is set when another process's file won.
bool Store(int folder, const std::string& identifier, bool replace, bool& raced)
{
    raced = false;
    const std::string temporary = std::string(kFileName) + "." + std::to_string(getpid()) + ".tmp";
    int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
    {
        // Left behind by an earlier process of the same number.
        unlinkat(folder, temporary.c_str(), 0);
        fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
    {
        return false;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < identifier.size())
    {
        const ssize_t wrote = write(fd, identifier.data() + done, identifier.size() - done);
        if (wrote < 0 && errno == EINTR)
        {
            continue;
        }
        ok = wrote > 0;
        done += ok ? static_cast<size_t>(wrote) : 0;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && replace)
    {
        ok = renameat(folder, temporary.c_str(), folder, kFileName) == 0;
    }
    else if (ok)
    {
        ok = linkat(folder, temporary.c_str(), folder, kFileName, 0) == 0;
        raced = !ok && errno == EEXIST;
    }
    if (!ok || !replace)
    {
        unlinkat(folder, temporary.c_str(), 0);
    }
    return ok;
}

} // namespace

namespace Internal
{

bool IsUsableUserIdentifier(const std::string& text)
{
    if (text.empty() || text.size() > kMaxUserIdentifierBytes)
    {
        return false;
    }
    for (const char c : text)
    {
        if (c < 0x20 || c > 0x7E)
        {
            return false;
        }
    }
    return true;
}

} // namespace Internal

void LoadOrCreateUserFingerprint(TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<512> dataFolder;
    if (!GetUserDataFolderNormalIntegrity(dataFolder))
    {
        dataFolder.Clear();
    }
    // One identifier per run and data folder, also when it could not be stored: every name and row of
    // the run must carry the same one.
    static std::mutex lock;
    static auto* known = new std::map<std::string, std::string>();
    std::lock_guard<std::mutex> guard(lock);
    const std::string key = dataFolder.c_str();
    auto found = known->find(key);
    if (found == known->end())
    {
        TarnUtil::StringFixed<64> identifier;
        LoadOrCreateUserFingerprint(identifier, dataFolder.c_str());
        found = known->emplace(key, identifier.c_str()).first;
    }
    out.Assign(found->second.c_str(), static_cast<int>(found->second.size()));
}

void LoadOrCreateUserFingerprint(TarnUtil::IString<char>& out, const char* userDataFolder)
{
    const std::string base = userDataFolder != nullptr ? userDataFolder : "";
    const std::string folderPath = base + "/Digests";
    const std::string path = folderPath + "/" + kFileName;

    // Without a data folder the path would name a folder at the root of the file system: use nothing.
    const bool haveFolder = !base.empty() && base[0] == '/';
    const int folder = haveFolder && CreateFolders(folderPath) ? OpenFolder(folderPath) : -1;
    Stored stored = Stored::Unusable;
    std::string text;
    if (folder >= 0)
    {
        stored = ReadStored(folder, text);
        if (stored == Stored::Usable)
        {
            close(folder);
            out.Assign(text.c_str(), static_cast<int>(text.size()));
            return;
        }
        if (stored == Stored::Unusable)
        {
            TarnUtil::LogWarning(nullptr, "Replacing the unusable user fp, filepath=%s.", path.c_str());
        }
    }

    TarnUtil::StringFixed<64> identifier;
    FormatGuidText(identifier, TarnUtil::HashString(path.c_str()));
    bool raced = false;
    const bool storedOk = folder >= 0 && Store(folder, identifier.c_str(), stored != Stored::Missing, raced);
    if (raced && ReadStored(folder, text) == Stored::Usable)
    {
        // Another launcher of this user created the file a moment ago: share its identifier.
        close(folder);
        out.Assign(text.c_str(), static_cast<int>(text.size()));
        return;
    }
    if (folder >= 0)
    {
        close(folder);
    }
    out.Assign(identifier);
    if (storedOk)
    {
        TarnUtil::LogInfo(nullptr, "Created new user fp, filepath=%s, uf=%s.", path.c_str(), out.c_str());
    }
    else
    {
        TarnUtil::LogError(nullptr, "Failed to create new user fp, filepath=%s.", path.c_str());
    }
}

} // namespace System
} // namespace QlUtils
