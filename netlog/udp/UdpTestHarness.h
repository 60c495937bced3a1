#pragma once

// Test-only stand-ins for the manager: an owner that connections run under, with an injected clock and a
// pluggable transport, and an in-memory link between two owners that can drop, duplicate, reorder and
// delay datagrams.

#include "netlog/udp/LogicalPacket.h"
#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpManagerHandler.h"
#include "netlog/udp/UdpUtility.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace UdpTest
{

using namespace UdpLibrary;

using Bytes = std::vector<uint8_t>;

inline bool Connected(UdpConnection* connection)
{
    return connection != nullptr && connection->GetStatus() == UdpConnection::cStatusConnected;
}

inline Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes operator+(Bytes left, const Bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Collects what a connection reports.
class RecordingHandler : public UdpConnectionHandler
{
public:
    void OnRoutePacket(UdpConnection*, const uint8_t* data, int length) override
    {
        packets.emplace_back(data, data + length);
    }
    void OnConnectComplete(UdpConnection*) override { ++connectCompletes; }
    void OnTerminated(UdpConnection*) override { ++terminations; }
    void OnCrcReject(UdpConnection*, const uint8_t*, int) override { ++crcRejects; }
    void OnPacketCorrupt(UdpConnection*, const uint8_t*, int, int reason) override
    {
        corruptReasons.push_back(reason);
    }

    std::vector<Bytes> packets;
    int connectCompletes = 0;
    int terminations = 0;
    int crcRejects = 0;
    std::vector<int> corruptReasons;
};

// What a manager does for its connections, reduced to what the tests need. Reports are delivered at once.
class TestOwner : public UdpConnectionOwner
{
public:
    struct Datagram
    {
        Bytes bytes;
        uint32_t address = 0;
        int port = 0;
        bool portAlive = false;
    };

    TestOwner(const UdpParams& params, std::function<int64_t()> clock)
        : m_params(AdjustedParams(params)), m_clock(std::move(clock))
    {
    }

    ~TestOwner() override
    {
        // As a manager being destroyed: every connection still held ends with reason 4.
        std::vector<UdpConnection*> remaining = m_connections;
        for (UdpConnection* connection : remaining)
        {
            connection->Disconnect(cDisconnectReasonManagerDeleted);
        }
        for (UdpConnection* connection : accepted)
        {
            connection->Release();
        }
    }

    void OwnerAddRef() override {}
    void OwnerRelease() override {}
    const UdpParams& GetParams() const override { return m_params; }
    int64_t GetCachedClock() override { return m_clock(); }
    uint32_t NextRandom() override
    {
        if (!scriptedRandom.empty())
        {
            uint32_t value = scriptedRandom.front();
            scriptedRandom.pop_front();
            return value;
        }
        return Random(&m_randomState);
    }
    int GetSocketEmptyAge() override { return socketEmptyAge; }

    void AddConnection(UdpConnection* connection) override
    {
        connection->AddRef();
        m_connections.push_back(connection);
    }
    void RemoveConnection(UdpConnection* connection) override
    {
        auto it = std::find(m_connections.begin(), m_connections.end(), connection);
        if (it != m_connections.end())
        {
            m_connections.erase(it);
            m_wake.erase(connection);
            ++removals;
            connection->Release();
        }
    }
    void ScheduleConnection(UdpConnection* connection, int64_t wakeTime) override
    {
        m_wake[connection] = wakeTime;
    }

    void SendRaw(const uint8_t* data, int length, uint32_t address, int port) override
    {
        sent.push_back({Bytes(data, data + length), address, port, false});
        if (transport)
        {
            transport(data, length, address, port);
        }
    }
    void SendRawSegments(const uint8_t* data, int length, int segmentSize, uint32_t address, int port) override
    {
        batches.push_back({(length + segmentSize - 1) / segmentSize, segmentSize});
        UdpConnectionOwner::SendRawSegments(data, length, segmentSize, address, port);
    }
    void SendPortAlive(const uint8_t* data, int length, uint32_t address, int port) override
    {
        sent.push_back({Bytes(data, data + length), address, port, true});
    }
    int UserSuppliedCrypt(UdpConnection* connection, int method, bool decrypt, uint8_t* output,
                          const uint8_t* input, int length) override
    {
        return handler == nullptr
                   ? 0
                   : handler->UserSuppliedCrypt(connection, method, decrypt, output, input, length);
    }
    LogicalPacket* CreatePacket(const void* data, int length, const void* data2, int length2) override
    {
        return CreateLogicalPacket(data, length, data2, length2);
    }
    void CountStatistic(UdpManagerCounter counter) override { ++counters[counter]; }

    void ReportRoutePacket(UdpConnection* connection, const uint8_t* data, int length) override
    {
        connection->DeliverRoutePacket(data, length);
    }
    void ReportConnectComplete(UdpConnection* connection) override { connection->DeliverConnectComplete(); }
    void ReportTerminated(UdpConnection* connection) override { connection->DeliverTerminated(); }
    void ReportCrcReject(UdpConnection* connection, const uint8_t* data, int length) override
    {
        connection->DeliverCrcReject(data, length);
    }
    void ReportPacketCorrupt(UdpConnection* connection, const uint8_t* data, int length, int reason) override
    {
        connection->DeliverPacketCorrupt(data, length, reason);
    }

    // A manager pass: every connection whose wake time has come gets its slice.
    void GiveTimeToDue()
    {
        int64_t now = m_clock();
        std::vector<UdpConnection*> due;
        for (UdpConnection* connection : m_connections)
        {
            auto it = m_wake.find(connection);
            if (it != m_wake.end() && it->second <= now)
            {
                m_wake.erase(it);
                due.push_back(connection);
            }
        }
        for (UdpConnection* connection : due)
        {
            if (std::find(m_connections.begin(), m_connections.end(), connection) != m_connections.end())
            {
                connection->ManagerGiveTime();
            }
        }
    }

    int64_t WakeTime(UdpConnection* connection) const
    {
        auto it = m_wake.find(connection);
        return it == m_wake.end() ? -1 : it->second;
    }

    UdpConnection* Find(uint32_t address, int port) const
    {
        for (UdpConnection* connection : m_connections)
        {
            if (connection->GetAddress() == address && connection->GetPort() == port)
            {
                return connection;
            }
        }
        return nullptr;
    }

    // Routes a datagram as a manager does: to its connection; a connect request from a stranger makes an
    // incoming connection that acceptHandler takes (none refuses it with reason 10).
    void Receive(const uint8_t* data, int length, uint32_t address, int port)
    {
        if (length == 2 && data[0] == 0 && data[1] == cUdpPacketPortAlive)
        {
            return;
        }
        if (UdpConnection* connection = Find(address, port))
        {
            connection->ProcessRawPacket(data, length);
            return;
        }
        if (length < 2 || data[0] != 0 || data[1] != cUdpPacketConnect)
        {
            return;
        }
        UdpConnection* connection = UdpConnection::CreateIncoming(this, address, port, data, length);
        if (connection == nullptr)
        {
            return;
        }
        if (connection->GetStatus() == UdpConnection::cStatusConnected && acceptHandler != nullptr)
        {
            connection->SetHandler(acceptHandler);
            accepted.push_back(connection);
            return;
        }
        connection->Disconnect(cDisconnectReasonConnectionRefused);
        connection->Release();
    }

    int ConnectionCount() const { return static_cast<int>(m_connections.size()); }

    std::vector<Datagram> sent;
    // Datagrams handed over together (SendRawSegments): how many, and their size but for the last.
    std::vector<std::pair<int, int>> batches;
    std::function<void(const uint8_t*, int, uint32_t, int)> transport;
    std::deque<uint32_t> scriptedRandom;
    int socketEmptyAge = 0;
    UdpManagerHandler* handler = nullptr;
    UdpConnectionHandler* acceptHandler = nullptr;
    std::vector<UdpConnection*> accepted; // the application's references to accepted connections
    std::map<int, int64_t> counters;
    int removals = 0;

private:
    UdpParams m_params;
    std::function<int64_t()> m_clock;
    uint32_t m_randomState = 12345;
    std::vector<UdpConnection*> m_connections;
    std::map<UdpConnection*, int64_t> m_wake;
};

// Two owners joined by an in-memory path on one injected clock. Side 0 connects, side 1 accepts.
class TestLink
{
public:
    static constexpr uint32_t cAddressA = 0x0100000A; // 10.0.0.1 in network order
    static constexpr uint32_t cAddressB = 0x0200000A; // 10.0.0.2
    static constexpr int cPortA = 1000;
    static constexpr int cPortB = 2000;

    TestLink(const UdpParams& paramsA, const UdpParams& paramsB, uint32_t seed = 1)
        : a(paramsA, [this] { return now; }), b(paramsB, [this] { return now; }), m_random(seed)
    {
        a.transport = [this](const uint8_t* data, int length, uint32_t, int) { Enqueue(1, data, length); };
        b.transport = [this](const uint8_t* data, int length, uint32_t, int) { Enqueue(0, data, length); };
        b.acceptHandler = &handlerB;
    }

    explicit TestLink(const UdpParams& params = UdpParams(), uint32_t seed = 1)
        : TestLink(params, params, seed)
    {
    }

    ~TestLink()
    {
        // The owners send terminates as they end their connections; the path is gone by then.
        a.transport = nullptr;
        b.transport = nullptr;
        if (connectionA != nullptr)
        {
            connectionA->Release();
        }
    }

    // Starts side 0's connection to side 1.
    UdpConnection* Connect(int connectTimeout = 0)
    {
        connectionA = UdpConnection::CreateOutgoing(&a, cAddressB, cPortB, connectTimeout);
        connectionA->SetHandler(&handlerA);
        return connectionA;
    }

    UdpConnection* AcceptedB() const { return b.accepted.empty() ? nullptr : b.accepted.back(); }

    // Connects side 0 to side 1, runs until both ends are connected and then forgets the datagrams of the
    // handshake; true when both ends connected.
    bool ConnectAndSettle()
    {
        Connect();
        bool settled = RunUntil([&] { return Connected(connectionA) && AcceptedB() != nullptr; }, 100);
        a.sent.clear();
        b.sent.clear();
        return settled;
    }

    // One millisecond: datagrams due are delivered, then both owners give time.
    void Step()
    {
        ++now;
        std::stable_sort(m_inFlight.begin(), m_inFlight.end(),
                         [](const InFlight& x, const InFlight& y) { return x.at < y.at; });
        while (!m_inFlight.empty() && m_inFlight.front().at <= now)
        {
            InFlight item = std::move(m_inFlight.front());
            m_inFlight.pop_front();
            if (item.toSide == 1)
            {
                b.Receive(item.bytes.data(), static_cast<int>(item.bytes.size()), cAddressA, cPortA);
            }
            else
            {
                a.Receive(item.bytes.data(), static_cast<int>(item.bytes.size()), cAddressB, cPortB);
            }
        }
        a.GiveTimeToDue();
        b.GiveTimeToDue();
    }

    void RunFor(int milliseconds)
    {
        for (int i = 0; i < milliseconds; ++i)
        {
            Step();
        }
    }

    // Steps until done() holds or the limit passes; true when it held.
    bool RunUntil(const std::function<bool()>& done, int limitMilliseconds)
    {
        for (int i = 0; i < limitMilliseconds; ++i)
        {
            if (done())
            {
                return true;
            }
            Step();
        }
        return done();
    }

    int InFlightCount() const { return static_cast<int>(m_inFlight.size()); }

    // The handlers outlive the owners, which end their connections when destroyed.
    RecordingHandler handlerA;
    RecordingHandler handlerB;
    int64_t now = int64_t(1) << 32;
    TestOwner a;
    TestOwner b;
    UdpConnection* connectionA = nullptr;

    // Path behaviour: every datagram takes delay ms plus up to jitter ms more (so later ones can overtake),
    // is lost with lossPercent and doubled with duplicatePercent. drop, when set, decides first.
    int delay = 1;
    int jitter = 0;
    int lossPercent = 0;
    int duplicatePercent = 0;
    std::function<bool(int toSide, const Bytes& datagram)> drop;

private:
    struct InFlight
    {
        int64_t at = 0;
        int toSide = 0;
        Bytes bytes;
    };

    void Enqueue(int toSide, const uint8_t* data, int length)
    {
        Bytes bytes(data, data + length);
        if (drop && drop(toSide, bytes))
        {
            return;
        }
        int copies = 1;
        if (lossPercent > 0 && static_cast<int>(m_random() % 100) < lossPercent)
        {
            copies = 0;
        }
        else if (duplicatePercent > 0 && static_cast<int>(m_random() % 100) < duplicatePercent)
        {
            copies = 2;
        }
        for (int i = 0; i < copies; ++i)
        {
            int extra = jitter > 0 ? static_cast<int>(m_random() % static_cast<uint32_t>(jitter + 1)) : 0;
            m_inFlight.push_back({now + delay + extra, toSide, bytes});
        }
    }

    std::mt19937 m_random;
    std::deque<InFlight> m_inFlight;
};

} // namespace UdpTest
