/*
 * Incoming packets pass from OnRoutePacket to Decode, which turns each into one line of text; an
 * aggregate list goes on to DecodeBatch, which hands every packet it carries back to Decode. One
 * mutex guards the results, and the getters return copies made under it, so a test can poll while
 * the server thread works. Accepted connections are held by reference until the destructor, which
 * has to stop the pump thread before it releases anything that thread uses.
 */
#pragma once

// A logging server on loopback for tests and the demo: it accepts connections with the protocol name
// "ExternalLoggingUdp_1" on a thread of its own, which pumps its manager, and records the external-logging
// packets it receives, unpacking aggregate lists (plain or LZ4) into the packets they carry.

#include "foundation/Compression.h"
#include "netlog/externallogging/ExternalLoggingPackets.h"
#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpManager.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ExternalLogging
{

// One object takes both roles: as manager handler it accepts connection requests, and as
// connection handler it receives the packets of each connection it accepted.
class LoopbackLoggingServer : public UdpLibrary::UdpManagerHandler, public UdpLibrary::UdpConnectionHandler
{
public:
    // port 0: the system chooses.
    explicit LoopbackLoggingServer(int port = 0)
    {
        UdpLibrary::UdpParams params;
        params.handler = this;
        params.port = port;
        params.SetBindAddress("127.0.0.1");
        params.SetProtocolName("ExternalLoggingUdp_1");
        params.socketCloseDelay = 0;
        params.multiBufferFlushDelay = 0;
        params.crcBytes = 2;
        // The manager has to exist before the thread starts, since the thread calls it on its
        // first turn.
        m_manager = new UdpLibrary::UdpManager(params);
        m_pump = std::thread(
            [this]
            {
                while (!m_stop.load())
                {
                    m_manager->GiveTime(5, true);
                    // The pause keeps a server with nothing to do from spinning.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
    }

    ~LoopbackLoggingServer() override
    {
        // The pump thread has to be joined before the manager is released, because it uses
        // m_manager until it sees the flag.
        m_stop = true;
        m_pump.join();
        m_manager->Release();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (UdpLibrary::UdpConnection* connection : m_accepted)
        {
            // Gives back the reference taken in OnConnectRequest.
            connection->Release();
        }
    }

    LoopbackLoggingServer(const LoopbackLoggingServer&) = delete;
    LoopbackLoggingServer& operator=(const LoopbackLoggingServer&) = delete;

    // Asks the manager and not the constructor argument, since with port 0 the number is known
    // only after the system has chosen it.
    int GetPort() const { return m_manager->GetLocalPort(); }
    std::string GetAddress() const { return "127.0.0.1:" + std::to_string(GetPort()); }

    // Ends every connection from the server's side.
    void DropConnections()
    {
        // Works on a copy so that the lock is free during Disconnect. OnTerminated takes the same
        // mutex, which one thread cannot lock twice, so a callback from inside Disconnect would
        // hang if the lock were still held.
        std::vector<UdpLibrary::UdpConnection*> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connections = m_accepted;
        }
        for (UdpLibrary::UdpConnection* connection : connections)
        {
            connection->Disconnect();
        }
    }

    // The records received, in order: "row:<table>" ("row:client_event#<id>" for events) or
    // "log:<channel>:<message>"; "bad" for a packet that does not decode.
    std::vector<std::string> GetRecords() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::vector<std::vector<unsigned char>> GetPackets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }
    // Counts every connection accepted so far, ended ones included, because entries stay in
    // m_accepted; a client that reconnects once makes it 2.
    int GetConnectionCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_accepted.size());
    }
    int GetTerminationCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_terminations;
    }

    void OnConnectRequest(UdpLibrary::UdpConnection* connection) override
    {
        connection->SetHandler(this);
        // The extra reference keeps the pointer in m_accepted usable after the connection has
        // ended, until the destructor releases it.
        connection->AddRef();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted.push_back(connection);
    }

    // The raw packet and its records are added under one lock, so a reader that sees the packet's
    // records also finds the packet.
    void OnRoutePacket(UdpLibrary::UdpConnection*, const uint8_t* data, int length) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.emplace_back(data, data + length);
        Decode(data, static_cast<size_t>(length), true);
    }

    void OnTerminated(UdpLibrary::UdpConnection*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_terminations;
    }

private:
    // Expects m_mutex to be held by the caller and does not lock it again. allowList is true only
    // for a packet straight from the network, so a list inside a list is recorded as "bad" and the
    // recursion goes no deeper than one batch.
    void Decode(const unsigned char* data, size_t length, bool allowList)
    {
        switch (PeekPacketType(data, length))
        {
        case kPacketTypeDatabaseEntry:
        {
            PacketDatabaseEntry entry;
            if (!entry.Deserialize(data, length))
            {
                m_records.push_back("bad");
                return;
            }
            std::string name(entry.GetTable().GetName().c_str());
            if (name == "client_event")
            {
                // The id comes from row 0, so an event with several rows is still recorded once.
                name += std::string("#") + entry.GetTable().Get("event_type_id", 0);
            }
            m_records.push_back("row:" + name);
            return;
        }
        case kPacketTypeLogEntry:
        {
            PacketLogEntry entry;
            if (!entry.Deserialize(data, length))
            {
                m_records.push_back("bad");
                return;
            }
            m_records.push_back(std::string("log:") + entry.GetFilename().c_str() + ":" +
                                entry.GetMessage().c_str());
            return;
        }
        case kPacketTypeAggregatePacketList:
        {
            PacketAggregatePacketList list;
            if (!allowList || !list.Deserialize(data, length))
            {
                m_records.push_back("bad");
                return;
            }
            DecodeBatch(list.GetData(), list.GetLength());
            return;
        }
        // Unknown types end here, and so does an empty packet, for which PeekPacketType answers
        // -1.
        default:
            m_records.push_back("bad");
        }
    }

    // A batch ends in 00 00 00 00 (plain) or 9B F2 43 C8 (an LZ4 frame with its footer before it).
    void DecodeBatch(const unsigned char* data, size_t length)
    {
        // The trailer takes four bytes; with fewer, length - 4 would wrap round and the reads
        // below would miss the buffer.
        if (length < 4)
        {
            m_records.push_back("bad");
            return;
        }
        // Put together low byte first, so the trailer 9B F2 43 C8 reads as 0xC843F29B.
        const uint32_t trailer = data[length - 4] | (uint32_t{data[length - 3]} << 8) |
                                 (uint32_t{data[length - 2]} << 16) | (uint32_t{data[length - 1]} << 24);
        // Declared outside the branch because data points into it after decompression and the loop
        // below still reads from there.
        TarnUtil::Array<unsigned char> plain;
        if (trailer == 0xC843F29Bu)
        {
            if (!TarnUtil::Lz4Decompress(data, static_cast<int>(length - 4), plain, 0))
            {
                m_records.push_back("bad");
                return;
            }
            data = plain.GetData();
            length = static_cast<size_t>(plain.GetCount());
        }
        else if (trailer == 0)
        {
            // Cuts off the four zero bytes so that the loop does not take them for a packet of
            // size 0.
            length -= 4;
        }
        else
        {
            m_records.push_back("bad");
            return;
        }
        size_t at = 0;
        // Each entry is a size, high byte first, and then that many bytes. For 00 00 00 01 AA the
        // size is 1, the packet is the byte at offset 4, and at ends at 5, the length without the
        // trailer.
        while (at + 4 <= length)
        {
            const size_t size = (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) |
                                (size_t{data[at + 2]} << 8) | data[at + 3];
            at += 4;
            // Compared with what is left and not as at + size, so a huge size cannot overflow the
            // sum.
            if (size > length - at)
            {
                m_records.push_back("bad");
                return;
            }
            Decode(data + at, size, false);
            at += size;
        }
        // One to three bytes left over are too few for another size, so the batch was cut or badly
        // framed.
        if (at != length)
        {
            m_records.push_back("bad");
        }
    }

    UdpLibrary::UdpManager* m_manager;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
    // Guards the accepted connections, packets, records and termination count; mutable so that the
    // const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<UdpLibrary::UdpConnection*> m_accepted;
    std::vector<std::vector<unsigned char>> m_packets;
    std::vector<std::string> m_records;
    int m_terminations = 0;
};

} // namespace ExternalLogging
