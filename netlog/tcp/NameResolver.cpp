/*
 * Looks up host names as IPv4 addresses through a replaceable resolver, with the system's
 * getaddrinfo and gethostname as the default. Callers fetch the current resolver for a lookup, and
 * an atomic pointer lets one thread install another while others are fetching it. A null pointer
 * stands for the system resolver. Dotted addresses are parsed separately and never reach a
 * resolver.
 */
#include "netlog/tcp/NameResolver.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TcpLibrary
{

namespace
{

// A name under the reserved top-level domain "invalid" (with or without the final dot) never resolves.
bool IsUnderInvalidDomain(const char* host)
{
    size_t length = std::strlen(host);
    // For "x.invalid." the length drops from 10 to 9, and the 8-character suffix is compared from
    // offset 1. The suffix includes its leading dot, so "xinvalid" and a bare "invalid" do not
    // match.
    if (length > 0 && host[length - 1] == '.')
    {
        --length;
    }
    const size_t suffix = sizeof(".invalid") - 1;
    return length >= suffix && strncasecmp(host + length - suffix, ".invalid", suffix) == 0;
}

class SystemNameResolver : public NameResolver
{
public:
    ResolveStatus Resolve(const char* host, TarnUtil::Array<uint32_t>& out, int& error) override
    {
        // Emptied before any return, so a failed lookup leaves no addresses from an earlier call.
        out.RemoveLast(out.GetCount());
        error = 0;
        if (!host || !*host || IsUnderInvalidDomain(host))
        {
            return ResolveStatus::HostNotFound;
        }
        addrinfo hints = {};
        hints.ai_family = AF_INET;
        // Without a socket type getaddrinfo may list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &result);
        if (rc != 0)
        {
            error = rc;
            switch (rc)
            {
            case EAI_NONAME:
                return ResolveStatus::HostNotFound;
#ifdef EAI_NODATA
            // Not every platform defines these two codes, hence the conditional cases.
            case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
            case EAI_ADDRFAMILY:
#endif
                return ResolveStatus::NoData;
            default:
                return ResolveStatus::Failed;
            }
        }
        for (addrinfo* entry = result; entry; entry = entry->ai_next)
        {
            if (entry->ai_family == AF_INET && entry->ai_addr)
            {
                out.Add(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
            }
        }
        freeaddrinfo(result);
        // A successful call that yields no usable IPv4 entry still counts as NoData, so Ok means
        // at least one address.
        return out.IsEmpty() ? ResolveStatus::NoData : ResolveStatus::Ok;
    }

    bool GetHostName(TarnUtil::IString<char>& out) override
    {
        char name[1025] = {};
        // gethostname need not terminate a truncated name; the extra zeroed byte beyond the 1024
        // passed keeps the text terminated.
        if (gethostname(name, 1024) != 0)
        {
            return false;
        }
        out.Assign(name);
        return true;
    }
};

std::atomic<NameResolver*> g_resolver{nullptr};

} // namespace

NameResolver& GetSystemNameResolver()
{
    static SystemNameResolver resolver;
    return resolver;
}

NameResolver& GetNameResolver()
{
    // Acquire pairs with the release in SetNameResolver: a thread that sees the new pointer also
    // sees the object it points to fully built.
    NameResolver* resolver = g_resolver.load(std::memory_order_acquire);
    return resolver ? *resolver : GetSystemNameResolver();
}

NameResolver* SetNameResolver(NameResolver* resolver)
{
    // Reading the old pointer and storing the new one is a single step, so concurrent installers
    // cannot both receive the same predecessor from one installation.
    return g_resolver.exchange(resolver, std::memory_order_acq_rel);
}

bool ParseDottedAddress(const char* text, uint32_t& out)
{
    in_addr address;
    // inet_pton returns 1 only for a complete dotted address; short forms such as "10.1" fail, and
    // out is then left unchanged.
    if (!text || inet_pton(AF_INET, text, &address) != 1)
    {
        return false;
    }
    out = address.s_addr;
    return true;
}

} // namespace TcpLibrary
