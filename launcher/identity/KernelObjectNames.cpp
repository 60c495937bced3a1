/*
 * Builds the text that lets separate processes meet at one kernel object: product word, user
 * identifier, path digest and a suffix. Both builders take the digest first and stop if the path
 * has none, so the user identifier is requested only for a name that can be made. The identifier's
 * source is shared by the whole process and guarded by a mutex.
 */
#include "launcher/identity/KernelObjectNames.h"

#include "foundation/Sha256Hasher.h"
#include "foundation/System.h"
#include "foundation/Text.h"
#include "launcher/identity/UserFingerprint.h"

#include <mutex>

namespace QlUtils
{
namespace System
{

namespace
{

// Part of every name, so processes built with different words would no longer find each other's
// objects.
constexpr const char* kProductWord = "Quillon";

std::mutex g_sourceLock;
std::function<std::string()> g_source;

std::string UserIdentifier()
{
    std::function<std::string()> source;
    {
        // The source is copied under the lock but called after its release, so a source that
        // itself calls SetUserIdentifierSource does not deadlock.
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_source;
    }
    if (source)
    {
        return source();
    }
    TarnUtil::StringFixed<64> identifier;
    LoadOrCreateUserFingerprint(identifier);
    return identifier.c_str();
}

bool PathDigest(const char* path, TarnUtil::IString<char>& out)
{
    TarnUtil::StringFixed<512> fullPath;
    if (path == nullptr || !TarnUtil::GetFullPath(path, fullPath))
    {
        return false;
    }
    // The digest covers the characters of the absolute path, not the content of the file it names.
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
    // With an empty kind word both separators remain, so kind 2 gives the digest, two underscores
    // and the tag.
    const char* kindWord = kind == ProcessObjectKindRunning      ? "ProcessRunning"
                           : kind == ProcessObjectKindInstalling ? "Installing"
                                                                 : "";
    const std::string user = UserIdentifier();
    out.Format("%s_%s_%s_%s_%s", kProductWord, user.c_str(), digest.c_str(), kindWord, tag ? tag : "");
    return true;
}

} // namespace System
} // namespace QlUtils
