#pragma once

#include "foundation/Array.h"
#include "foundation/String.h"

#include <cstdint>

namespace TcpLibrary
{

// Outcome of a name lookup.
enum class ResolveStatus
{
    Ok = 0,
    HostNotFound = 1, // the name does not exist
    NoData = 2,       // the name exists but has no IPv4 address
    Failed = 3,       // any other failure; the resolver's error code tells which
};

// Turns host names into IPv4 addresses. Every lookup of the TCP library and of the DNS request thread goes
// through the installed resolver, so that tests can answer names without asking the system. Lookups may
// run on several threads at once.
class NameResolver
{
public:
    virtual ~NameResolver() = default;

    // The IPv4 addresses of host (network order, as in sockaddr_in), in the order the system gives them.
    // On failure the status says why and error holds the system's code (0 when there is none).
    virtual ResolveStatus Resolve(const char* host, TarnUtil::Array<uint32_t>& out, int& error) = 0;

    // The name of this machine; false when it cannot be read.
    virtual bool GetHostName(TarnUtil::IString<char>& out) = 0;
};

// The system's resolver: getaddrinfo for IPv4 stream addresses, and gethostname. A name under the reserved
// domain "invalid" is HostNotFound at once, without a query.
NameResolver& GetSystemNameResolver();

// The resolver in use: the one installed, else the system's.
NameResolver& GetNameResolver();

// Installs a resolver (null puts the system's back) and returns the previous one (null for the system's).
// The caller keeps it alive while it is installed and while lookups that began under it may still run.
NameResolver* SetNameResolver(NameResolver* resolver);

// Reads a strict dotted IPv4 address ("a.b.c.d", each part 0-255) into network order; false otherwise.
bool ParseDottedAddress(const char* text, uint32_t& out);

} // namespace TcpLibrary
