// The ways the Kivra client reaches a server: the public endpoint, a given host and port, and discovery of a
// server on the local network by UDP broadcast. Each fills the socket slot and returns whether a TCP
// connection was made.
#pragma once

#include "uploader/net/zel_socket.h"

#include <cstddef>
#include <cstdint>

#define ZEL_KIVRA_PORT 15081u

bool zelKivraConnectPublic(zelSocketHandle* slot, const char* host);
// The host text is a name or dotted address, optionally followed by ':' and a decimal port.
bool zelKivraConnectHost(zelSocketHandle* slot, const char* host);
bool zelKivraConnectAuto(zelSocketHandle* slot, const char* host);

// The public endpoint's host name (a build setting).
const char* zelKivraPublicHost();

// Where discovery broadcasts go: 255.255.255.255 port 15081 unless a test points it elsewhere (an address
// and port in host order; 0 and 0 restore the default).
void zelKivraSetDiscoveryTarget(uint32_t address, uint16_t port);

// Whether a discovery answer from this IPv4 address (host order) may be followed: a unicast address on the
// link of one of the given interfaces (address and netmask pairs, host order), or a loopback address.
struct zelKivraInterfaceNet
{
    uint32_t address;
    uint32_t netmask;
};
bool zelKivraDiscoverySenderAllowed(uint32_t sender, const zelKivraInterfaceNet* nets, size_t count);
