#pragma once

#include "foundation/Clock.h"
#include "foundation/PooledAllocator.h"
#include "foundation/RefArrayPooled.h"
#include "foundation/RefObjectPool.h"
#include "netlog/udp/LogicalPacket.h"
#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpConnectionOwner.h"
#include "netlog/udp/UdpDriver.h"
#include "netlog/udp/UdpManagerHandler.h"
#include "netlog/udp/UdpParams.h"
#include "netlog/udp/UdpPlatformThreadObject.h"
#include "netlog/udp/UdpRefCount.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace UdpLibrary
{

class UdpManager;

// The manager's own thread: passes of GiveTime (500 ms of polling, connections given time) with the thread
// sleep between them, until it is stopped. It holds a reference to its manager.
class UdpManagerThread : public UdpPlatformThreadObject
{
public:
    UdpManagerThread(UdpManager* manager, int sleepMilliseconds);

    // Asks the loop to end after its current pass and waits until it has left it. Not from the thread itself.
    void Stop();

protected:
    ~UdpManagerThread() override;
    void Run() override;

private:
    UdpManager* m_manager;
    int m_sleepMilliseconds;
    std::atomic<bool> m_stop{false};
    std::atomic<std::thread::id> m_runThread{};
};

// Statistics of a manager (GetStats).
struct UdpManagerStatistics
{
    int64_t bytesSent = 0;
    int64_t packetsSent = 0;
    int64_t bytesReceived = 0;
    int64_t packetsReceived = 0;
    int64_t sendCalls = 0;
    int64_t crcRejects = 0;
    int64_t orderedStale = 0;
    int64_t earlyArrivals = 0;
    int64_t duplicates = 0;
    int64_t holeResends = 0;
    int64_t timeoutResends = 0;
    int64_t applicationPackets = 0;
    int64_t corruptPackets = 0;
    int64_t socketSendFailures = 0;
    int64_t passes = 0;
    int64_t connectionTimeSlices = 0;
    int64_t connectionsLookedAt = 0;
    int64_t pollingOverruns = 0;
    int64_t deliveryOverruns = 0;
    // Reports dropped because the event queue was full (see UdpManager), and connections ended for it.
    int64_t eventsDropped = 0;
    int64_t eventOverflowDisconnects = 0;
    int64_t statisticsStartTime = 0;
    int outgoingBytesLastSecond = 0;
    int incomingBytesLastSecond = 0;
    int connectionCount = 0;
    int queuedEventCount = 0;
    int statisticsAge = 0;
};

// Owns one UDP socket and every connection on it: reads datagrams and routes them, creates outgoing and
// incoming connections, answers strangers, wakes connections when their timers fall due, pools packets and
// calls the owner's handlers at once or queues them as events for DeliverEvents on the owner's thread.
//
// Threads: GiveTime (or the manager's thread) receives and gives time; the owner's thread sends through its
// connections and delivers events. Locks are taken in the order: pass lock, delivery lock, a connection's
// own locks, then the manager's connection, event, pool, statistics and clock locks. No connection is
// called while one of the latter is held, and each connection handed from one lock to a call carries a
// reference of its own.
//
// The event queue is bounded: route reports beyond cMaxQueuedEvents events, or beyond twice the larger of
// the maximum reassembled size and the packet pool's bytes (pooled packet size x packet pool maximum), end
// their connection with reason 13 (ReliableOverflow) instead of growing without limit while the owner does
// not deliver; CRC-reject and corrupt-packet reports beyond the bound are dropped, and so are incoming
// connect requests. Connect-complete and terminate events are always queued: there is one of each per
// connection, and no new incoming connection is made while the queue is full.
class UdpManager : public UdpGuardedRefCount, public UdpConnectionOwner
{
public:
    using Params = UdpParams;

    static constexpr int cMaxQueuedEvents = 262144;

    // What a queued report carries.
    struct CallbackEvent
    {
        enum Type
        {
            cTypeRoutePacket = 1,
            cTypeConnectComplete = 2,
            cTypeTerminated = 3,
            cTypeCrcReject = 4,
            cTypePacketCorrupt = 5,
            cTypeConnectRequest = 6,
        };
        int type = 0;
        UdpConnection* connection = nullptr;                // a reference held
        LogicalPacket* packet = nullptr;                    // a reference held (CRC rejects, corrupt packets)
        TarnUtil::RefArray<unsigned char>* array = nullptr; // a reference held (route packets)
        int pooledBytes = 0; // bytes the array holds from the manager's allocator
        int reason = 0;
        int64_t creationTime = 0;
    };

    // Opens the socket at once; the owner checks GetSocketResult. clock: the clock of the platform driver
    // the manager makes when the parameters name none (null: the monotonic clock).
    explicit UdpManager(const Params& params, TarnUtil::MillisecondClock clock = nullptr);

    // 0 when the socket is open, 2 when none could be opened and bound.
    int GetSocketResult() const { return m_socketResult; }
    int GetLocalPort() const;

    // A new outgoing connection (the caller receives the creation reference) to "host" or "host:port", or
    // null: the manager is full, the host does not resolve, or a connection to it exists.
    UdpConnection* EstablishConnection(const char* address, int defaultPort, int connectTimeout);

    // One pass; true when at least one datagram was processed. A budget of 0 reads nothing, a negative one
    // at most one datagram.
    bool GiveTime(int pollingBudget = 50, bool giveConnectionsTime = true);
    // Runs queued events on the caller's thread until the queue is empty or the budget has passed.
    void DeliverEvents(int budget);

    void SetHandler(UdpManagerHandler* handler);
    UdpManagerHandler* GetHandler() const { return m_handler.load(std::memory_order_acquire); }
    void SetEventQueuing(bool on);
    bool GetEventQueuing() const { return m_eventQueuing.load(std::memory_order_acquire); }
    // Ends every connection with reason 6.
    void DisconnectAll();

    // The thread takes over the passes; event queuing is switched on with it, so that handlers run only
    // where DeliverEvents is called. The owner calls StopThread before its last Release.
    bool StartThread();
    void StopThread();
    bool IsThreadRunning() const;

    void GetStats(UdpManagerStatistics* stats);
    void ResetStats();
    int GetConnectionCount() const;
    int GetQueuedEventCount() const;

    int64_t UpdateClock();
    // Milliseconds since the creation of the last delivered event; 0 when none was delivered.
    int LastEventAge();

    const UdpParams& GetParams() const override { return m_params; }
    int64_t GetCachedClock() override { return m_cachedClock.load(std::memory_order_acquire); }
    LogicalPacket* CreatePacket(const void* data, int length, const void* data2 = nullptr,
                                int length2 = 0) override;

    // --- For connections (UdpConnectionOwner) ---
    // Connections ended by the destructor hold the manager as they end; that must not count any more.
    void OwnerAddRef() override
    {
        if (!m_destroying.load(std::memory_order_acquire))
        {
            AddRef();
        }
    }
    void OwnerRelease() override
    {
        if (!m_destroying.load(std::memory_order_acquire))
        {
            Release();
        }
    }
    uint32_t NextRandom() override;
    int GetSocketEmptyAge() override { return m_socketEmptyAge.load(std::memory_order_relaxed); }
    void AddConnection(UdpConnection* connection) override;
    void RemoveConnection(UdpConnection* connection) override;
    void ScheduleConnection(UdpConnection* connection, int64_t wakeTime) override;
    void SendRaw(const uint8_t* data, int length, uint32_t address, int port) override;
    void SendRawSegments(const uint8_t* data, int length, int segmentSize, uint32_t address,
                         int port) override;
    void SendPortAlive(const uint8_t* data, int length, uint32_t address, int port) override;
    int UserSuppliedCrypt(UdpConnection* connection, int method, bool decrypt, uint8_t* output,
                          const uint8_t* input, int length) override;
    void CountStatistic(UdpManagerCounter counter) override;
    void ReportRoutePacket(UdpConnection* connection, const uint8_t* data, int length) override;
    void ReportConnectComplete(UdpConnection* connection) override;
    void ReportTerminated(UdpConnection* connection) override;
    void ReportCrcReject(UdpConnection* connection, const uint8_t* data, int length) override;
    void ReportPacketCorrupt(UdpConnection* connection, const uint8_t* data, int length, int reason) override;

    // The smallest prime at or above n (at least 2).
    static int NextPrime(int n);

protected:
    ~UdpManager() override;

private:
    friend class UdpManagerThread;

    struct ReceiveBuffer
    {
        std::vector<uint8_t> data;
        int length = 0;
        uint32_t address = 0;
        int port = 0;
    };

    struct AddressEntry
    {
        UdpConnection* connection;
        uint32_t address;
        int port;
    };

    struct ByteWindow
    {
        int64_t slots[40] = {};
        int64_t total = 0;
        int64_t lastSlot = 0;
        void Add(int64_t now, int bytes);
        int Get(int64_t now);
    };

    using PooledArray = TarnGems::RefArrayPooled<unsigned char>;

    // Every connection of this manager, each with a reference that the caller releases.
    std::vector<UdpConnection*> HeldConnections();
    // Disconnects every connection of this manager with the reason given.
    void DisconnectEach(int reason);
    // Counts one socket send, sent or failed, in the statistics.
    void CountSend(bool sent, int length);
    void ProcessRawPacket(const uint8_t* data, int length, uint32_t address, int port);
    void ProcessConnectRequest(const uint8_t* data, int length, uint32_t address, int port);
    bool ProcessRemap(const uint8_t* data, int length, uint32_t address, int port);
    void GiveConnectionsTime();
    void GiveSlice(UdpConnection* connection);

    // Connection tables, under m_connectionLock. Finds return a reference the caller releases.
    UdpConnection* FindByAddress(uint32_t address, int port);
    UdpConnection* FindByConnectCode(uint32_t connectCode);
    int AddressBucket(uint32_t address, int port) const;
    void HeapRemove(UdpConnection* connection);
    void HeapSiftUp(int position);
    void HeapSiftDown(int position);
    void HeapSwap(int a, int b);

    // Events.
    CallbackEvent* NewEvent(int type, UdpConnection* connection);
    void QueueEvent(CallbackEvent* event);
    void FreeEvent(CallbackEvent* event);
    void DeliverEvent(CallbackEvent* event);
    bool EventRoomFor(int64_t bytes);

    UdpParams m_params;
    UdpDriver* m_driver = nullptr;
    bool m_ownsDriver = false;
    int m_socketResult = 2;

    std::vector<ReceiveBuffer> m_ring;
    int m_ringIndex = 0;

    // The connections: a list in creation order through the connections' list links, and the tables.
    mutable UdpLock m_connectionLock;
    UdpConnection* m_firstConnection = nullptr;
    UdpConnection* m_lastConnection = nullptr;
    int m_connectionCount = 0;
    std::vector<std::vector<AddressEntry>> m_addressTable;
    std::vector<UdpConnection*> m_connectCodeTable;
    std::vector<UdpConnection*> m_heap;
    int64_t m_earliestWake = 0;

    UdpPacketPool* m_packetPool = nullptr;

    mutable UdpLock m_eventLock;
    std::deque<CallbackEvent*> m_events;
    int64_t m_queuedEventBytes = 0;
    int64_t m_pooledEventBytes = 0;
    UdpLock m_eventPoolLock;
    std::vector<CallbackEvent*> m_eventPool;
    TarnGems::PooledAllocator m_routeAllocator;
    TarnUtil::RefObjectPool<PooledArray> m_routeArrays;

    std::atomic<int64_t> m_cachedClock{0};
    UdpLock m_clockLock;
    uint32_t m_randomState = 0;
    int64_t m_socketEmptyTime = 0;
    std::atomic<int> m_socketEmptyAge{0};
    std::atomic<int64_t> m_lastEventTime{0};

    std::atomic<bool> m_destroying{false};
    std::atomic<UdpManagerHandler*> m_handler{nullptr};
    std::atomic<bool> m_eventQueuing{false};
    bool m_passRunning = false;
    UdpLock m_passLock;
    UdpLock m_deliveryLock;
    mutable UdpLock m_threadLock;
    UdpManagerThread* m_thread = nullptr;

    UdpLock m_socketLock;
    mutable UdpLock m_statsLock;
    UdpManagerStatistics m_stats;
    ByteWindow m_outgoingWindow;
    ByteWindow m_incomingWindow;
};

} // namespace UdpLibrary
