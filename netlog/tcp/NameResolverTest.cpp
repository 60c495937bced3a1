#include "netlog/tcp/NameResolver.h"
#include "netlog/tcp/IpAddress.h"
#include "netlog/tcp/TcpPlatformDriver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <string>
#include <vector>

namespace
{

std::mutex g_askedLock;
std::vector<std::string> g_asked;

std::vector<std::string> Asked()
{
    std::lock_guard<std::mutex> lock(g_askedLock);
    return g_asked;
}

} // namespace

// Stands in for the system's getaddrinfo in this test program: it records every name it is asked for and
// passes on only "localhost" and numeric addresses; any other name is "no such name" here, so that no test
// of this program sends a DNS query.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result)
{
    in_addr numeric;
    if (name != nullptr)
    {
        std::lock_guard<std::mutex> lock(g_askedLock);
        g_asked.emplace_back(name);
    }
    if (name != nullptr && std::string(name) != "localhost" && inet_pton(AF_INET, name, &numeric) != 1)
    {
        return EAI_NONAME;
    }
    using Next = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(name, service, hints, result);
}

using namespace TcpLibrary;

TEST(NameResolverTest, SystemResolverRefusesNamesUnderInvalidWithoutALookup)
{
    NameResolver& system = GetSystemNameResolver();
    ASSERT_EQ(&GetNameResolver(), &system);
    TarnUtil::Array<uint32_t> out;
    int error = -1;

    for (const char* name : {"log1.quillon.invalid", "LOG1.Quillon.INVALID.", "x.InValid", ".invalid"})
    {
        SCOPED_TRACE(name);
        std::vector<std::string> before = Asked();
        out.Add(1);
        EXPECT_EQ(system.Resolve(name, out, error), ResolveStatus::HostNotFound);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(out.IsEmpty());
        EXPECT_EQ(Asked(), before) << "no lookup for a name under invalid";
    }

    // Near misses are looked up (and answered "no such name" by the stand-in above).
    for (const char* name : {"log1.quillon.invalidx", "invalid.example", "log1.quillon-invalid", "invalid."})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(system.Resolve(name, out, error), ResolveStatus::HostNotFound);
        EXPECT_EQ(error, EAI_NONAME);
        EXPECT_EQ(Asked().back(), name);
    }

    // The stand-in passes real names on: localhost resolves as before.
    ASSERT_EQ(system.Resolve("localhost", out, error), ResolveStatus::Ok);
    EXPECT_EQ(Asked().back(), "localhost");
    bool loopback = false;
    for (uint32_t address : out)
    {
        loopback = loopback || address == htonl(INADDR_LOOPBACK);
    }
    EXPECT_TRUE(loopback);
}

TEST(NameResolverTest, DriverFailsAnInvalidHostWithoutALookup)
{
    TcpPlatformDriver driver;
    IpAddress out;
    std::vector<std::string> before = Asked();
    EXPECT_FALSE(driver.ResolveAddress(out, "log1.quillon.invalid:7000", 80));
    EXPECT_FALSE(driver.ResolveAddress(out, "log1.quillon.invalid", 80));
    EXPECT_EQ(Asked(), before);
}
