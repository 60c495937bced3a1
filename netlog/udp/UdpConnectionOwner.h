#pragma once

#include "netlog/udp/UdpParams.h"

#include <cstdint>

namespace UdpLibrary
{

class LogicalPacket;
class UdpConnection;

// Counts a connection adds to its manager's statistics.
enum UdpManagerCounter
{
    cCounterSendCalls,
    cCounterCrcRejects,
    cCounterOrderedStale,
    cCounterEarlyArrivals,
    cCounterDuplicates,
    cCounterHoleResends,
    cCounterTimeoutResends,
    cCounterApplicationPackets,
    cCounterCorruptPackets,
};

// What a connection needs from the manager that holds it. The manager implements it; a connection keeps a
// pointer to it until it is disconnected. Every call is made with the connection's own lock held, so an
// implementation takes its own locks after that one.
class UdpConnectionOwner
{
public:
    virtual ~UdpConnectionOwner() = default;

    // A reference to the manager, held around time slices and callbacks so that it outlives them.
    virtual void OwnerAddRef() = 0;
    virtual void OwnerRelease() = 0;

    // The manager's adjusted copy of its parameters.
    virtual const UdpParams& GetParams() const = 0;
    // The manager's cached 64-bit millisecond clock.
    virtual int64_t GetCachedClock() = 0;
    // The next value of the manager's pseudo-random generator (connect and encrypt codes).
    virtual uint32_t NextRandom() = 0;
    // Milliseconds since the manager last found its socket empty, as noted for the datagram being processed.
    virtual int GetSocketEmptyAge() = 0;

    // The connection joins the manager's list and tables; the list holds a reference of its own.
    virtual void AddConnection(UdpConnection* connection) = 0;
    // The connection leaves the list, both tables and the wake-up queue; the list's reference is released.
    virtual void RemoveConnection(UdpConnection* connection) = 0;
    // Wake the connection (UdpConnection::ManagerGiveTime) at or after this clock value.
    virtual void ScheduleConnection(UdpConnection* connection, int64_t wakeTime) = 0;

    // Sends one datagram to an address (network order) and port; a failure is only counted.
    virtual void SendRaw(const uint8_t* data, int length, uint32_t address, int port) = 0;
    // Sends data as consecutive datagrams of segmentSize bytes, the last one possibly shorter, to an
    // address and port, in one call to the socket where it can; failures are only counted.
    virtual void SendRawSegments(const uint8_t* data, int length, int segmentSize, uint32_t address, int port)
    {
        for (int offset = 0; segmentSize > 0 && offset < length; offset += segmentSize)
        {
            SendRaw(data + offset, length - offset < segmentSize ? length - offset : segmentSize, address, port);
        }
    }
    // The same with an IP time-to-live of 5.
    virtual void SendPortAlive(const uint8_t* data, int length, uint32_t address, int port) = 0;
    // Encryption method 1 or 2 through the manager's handler (UdpManagerHandler); 0 without a handler.
    virtual int UserSuppliedCrypt(UdpConnection* connection, int method, bool decrypt, uint8_t* output,
                                  const uint8_t* input, int length) = 0;
    // A logical packet holding the two parts, from the manager's packet pool when it fits.
    virtual LogicalPacket* CreatePacket(const void* data, int length, const void* data2, int length2) = 0;
    virtual void CountStatistic(UdpManagerCounter counter) = 0;

    // Reports of a connection: made at once (through the connection's Deliver operations) or queued as
    // events for later delivery.
    virtual void ReportRoutePacket(UdpConnection* connection, const uint8_t* data, int length) = 0;
    virtual void ReportConnectComplete(UdpConnection* connection) = 0;
    virtual void ReportTerminated(UdpConnection* connection) = 0;
    virtual void ReportCrcReject(UdpConnection* connection, const uint8_t* data, int length) = 0;
    virtual void ReportPacketCorrupt(UdpConnection* connection, const uint8_t* data, int length,
                                     int reason) = 0;
};

} // namespace UdpLibrary
