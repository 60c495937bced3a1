#include "launcher/identity/KernelObjectNames.h"

#include "foundation/Sha256Hasher.h"
#include "foundation/System.h"
#include "foundation/Text.h"
#include "launcher/identity/UserFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace QlUtils
{
namespace System
{

namespace
{

constexpr const char* kProductWord = "Quillon";
// A stored identifier is 44 characters; anything much longer is not one.
constexpr size_t kMaxIdentifierBytes = 4096;

std::mutex g_sourceLock;
std::function<std::string()> g_source;

std::string ReadStoredUserIdentifier()
{
    TarnUtil::StringFixed<512> folder;
    if (!GetUserDataFolderNormalIntegrity(folder))
    {
        return std::string();
    }
    const std::string path = std::string(folder.c_str()) + "/Digests/id";
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        return std::string();
    }
    std::string text;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    {
        char buffer[1024];
        ssize_t got;
        while (text.size() < kMaxIdentifierBytes && (got = read(fd, buffer, sizeof(buffer))) > 0)
        {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    if (text.size() > kMaxIdentifierBytes)
    {
        text.resize(kMaxIdentifierBytes);
    }
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
        {
            lines += text[i];
        }
    }
    return lines;
}

std::string UserIdentifier()
{
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_source;
    }
    return source ? source() : ReadStoredUserIdentifier();
}

bool PathDigest(const char* path, TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<512> fullPath;
    if (path == nullptr || !TarnUtil::GetFullPath(path, fullPath))
    {
        return false;
    }
    DigestPathText(fullPath.c_str(), fullPath.GetLength(), out);
    return true;
}

} // namespace

void SetUserIdentifierSource(std::function<std::string()> source)
{
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_source = std::move(source);
}

void DigestPathText(const void* data, int length, TarnUtil::IString<char>& out)
{
    ::Sha256Hasher hasher;
    hasher.Update(data, length);
    const ::Sha256Hasher::Digest& digest = hasher.Finalize();
    TarnUtil::Base64UrlEncode(digest.GetData(), digest.GetCount(), out);
}

bool MakeProcessObjectName(const char* name, const char* path, TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<64> digest;
    if (!PathDigest(path, digest))
    {
        out.Assign("");
        return false;
    }
    const std::string user = UserIdentifier();
    out.Format("%s_%s_%s_%s", kProductWord, user.c_str(), digest.c_str(), name ? name : "");
    return true;
}

bool MakeProcessObjectNameForKind(int kind, const char* tag, const char* path, TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<64> digest;
    if (!PathDigest(path, digest))
    {
        out.Assign("");
        return false;
    }
    const char* kindWord = kind == ProcessObjectKindRunning      ? "ProcessRunning"
                           : kind == ProcessObjectKindInstalling ? "Installing"
                                                                 : "";
    const std::string user = UserIdentifier();
    out.Format("%s_%s_%s_%s_%s", kProductWord, user.c_str(), digest.c_str(), kindWord, tag ? tag : "");
    return true;
}

} // namespace System
} // namespace QlUtils
