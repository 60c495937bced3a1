#include "platform/kobj/ObjectFolder.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kobj
{

namespace
{

constexpr size_t kMaxEncodedName = 180;

std::string SystemError(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// The base folder and whether it is our own fallback under /tmp (which we create and must own outright).
std::string BaseFolder(bool* fallback)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
    {
        *fallback = false;
        return runtime;
    }
    *fallback = true;
    return "/tmp/kestrix-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool CheckFolder(int fd, const std::string& path, bool privateOnly, std::string* error)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
    {
        *error = SystemError("cannot stat", path, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode))
    {
        *error = path + " is not a directory";
        return false;
    }
    if (info.st_uid != geteuid())
    {
        *error = path + " belongs to another user";
        return false;
    }
    const mode_t forbidden = privateOnly ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if ((info.st_mode & forbidden) != 0)
    {
        *error = path + " grants access to other users";
        return false;
    }
    return true;
}

uint64_t Fnv1a64(const std::string& text)
{
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

} // namespace

std::string ObjectFolderPath()
{
    bool fallback = false;
    return BaseFolder(&fallback) + "/kobj";
}

int OpenObjectFolder(std::string* error)
{
    bool fallback = false;
    const std::string base = BaseFolder(&fallback);
    if (fallback && mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    {
        *error = SystemError("cannot create", base, errno);
        return -1;
    }
    const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (fallback ? O_NOFOLLOW : 0));
    if (baseFd < 0)
    {
        *error = SystemError("cannot open", base, errno);
        return -1;
    }
    if (!CheckFolder(baseFd, base, fallback, error))
    {
        close(baseFd);
        return -1;
    }
    const std::string path = base + "/kobj";
    if (mkdirat(baseFd, "kobj", 0700) != 0 && errno != EEXIST)
    {
        *error = SystemError("cannot create", path, errno);
        close(baseFd);
        return -1;
    }
    const int fd = openat(baseFd, "kobj", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    close(baseFd);
    if (fd < 0)
    {
        *error = SystemError("cannot open", path, openError);
        return -1;
    }
    if (!CheckFolder(fd, path, true, error))
    {
        close(fd);
        return -1;
    }
    return fd;
}

std::string ObjectFileName(ObjectKind kind, const std::string& name)
{
    std::string encoded = kind == ObjectKind::Mutex ? "mutex-" : "event-";
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : name)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
        {
            encoded += static_cast<char>(c);
        }
        else
        {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    if (encoded.size() > kMaxEncodedName)
    {
        char suffix[24];
        std::snprintf(suffix, sizeof(suffix), "~%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
        encoded.resize(kMaxEncodedName);
        encoded += suffix;
    }
    return encoded;
}

int OpenObjectFile(ObjectKind kind, const std::string& name, std::string* error)
{
    if (name.empty())
    {
        *error = "empty object name";
        return -1;
    }
    const int folder = OpenObjectFolder(error);
    if (folder < 0)
    {
        return -1;
    }
    const std::string fileName = ObjectFileName(kind, name);
    const int fd = openat(folder, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int openError = errno;
    close(folder);
    if (fd < 0)
    {
        *error = SystemError("cannot open", ObjectFolderPath() + "/" + fileName, openError);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        *error = ObjectFolderPath() + "/" + fileName + " is not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace Kobj
