/*
 * Drives many connections over one datagram socket. A pass in GiveTime reads datagrams, matches
 * the sender's address to a connection or treats the datagram as a connect or remap request, and
 * then gives time to connections whose wake time has come. What connections report goes straight
 * to the handlers or, with queuing on, into an event queue that DeliverEvents empties on the
 * owner's thread. The connection tables, event queue, statistics, socket and clock each have their
 * own lock, and handlers and connection methods that may call back are run outside the table and
 * queue locks. Objects stay alive across those calls through reference counts.
 */
#include "netlog/udp/UdpManager.h"

#include "netlog/udp/UdpPackets.h"
#include "netlog/udp/UdpPlatformDriver.h"
#include "netlog/udp/UdpUtility.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace UdpLibrary
{

namespace
{

// Holds a reference to a connection taken under a lock, and drops it when the scope ends.
class ConnectionRef
{
public:
    // Adopts a reference the caller already took and adds none. Passing a connection without its
    // own AddRef would drop a reference that belongs to someone else.
    explicit ConnectionRef(UdpConnection* connection) : m_connection(connection) {}
    ~ConnectionRef()
    {
        if (m_connection != nullptr)
        {
            m_connection->Release();
        }
    }
    // A copy would release the same reference a second time.
    ConnectionRef(const ConnectionRef&) = delete;
    ConnectionRef& operator=(const ConnectionRef&) = delete;
    UdpConnection* operator->() const { return m_connection; }
    UdpConnection* Get() const { return m_connection; }

private:
    UdpConnection* m_connection;
};

// Keeps the manager alive while one of its methods runs, since a handler called from there may
// drop the last outside reference. Declare it before any guard on the manager's locks: locals are
// destroyed in reverse order, so the locks are then released before the manager can go away.
class SelfRef
{
public:
    explicit SelfRef(UdpRefCount* object) : m_object(object) { m_object->AddRef(); }
    ~SelfRef() { m_object->Release(); }
    SelfRef(const SelfRef&) = delete;
    SelfRef& operator=(const SelfRef&) = delete;

private:
    UdpRefCount* m_object;
};

// Protocol packets begin with a zero byte followed by the type. The length test comes first, so
// that empty and one-byte datagrams are not read past their end.
bool IsType(const uint8_t* data, int length, uint8_t type)
{
    return length >= 2 && data[0] == 0 && data[1] == type;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The thread

UdpManagerThread::UdpManagerThread(UdpManager* manager, int sleepMilliseconds)
    : m_manager(manager), m_sleepMilliseconds(sleepMilliseconds)
{
    // The thread object keeps the manager alive, so the manager's destructor cannot run before
    // StopThread has let the thread object go.
    m_manager->AddRef();
}

UdpManagerThread::~UdpManagerThread()
{
    // Run works through m_manager, so the loop has to be over before the reference is given up.
    Stop();
    m_manager->Release();
}

void UdpManagerThread::Stop()
{
    m_stop.store(true, std::memory_order_release);
    // Called from inside a pass on the thread itself, waiting for the loop to end would wait
    // forever. The flag is enough here: Run tests it as soon as the current pass returns.
    if (m_runThread.load(std::memory_order_acquire) == std::this_thread::get_id())
    {
        return;
    }
    while (IsRunning())
    {
        m_manager->m_driver->Sleep(10);
    }
}

void UdpManagerThread::Run()
{
    // Stored before the first pass, so that a Stop made from within any pass recognizes its own
    // thread.
    m_runThread.store(std::this_thread::get_id(), std::memory_order_release);
    while (!m_stop.load(std::memory_order_acquire))
    {
        // Up to about 500 ms of receiving, then time for the connections that are due.
        m_manager->GiveTime(500, true);
        // A stop requested during the pass takes effect now instead of after another sleep.
        if (m_stop.load(std::memory_order_acquire))
        {
            break;
        }
        m_manager->m_driver->Sleep(m_sleepMilliseconds);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Byte windows: the last second in 40 slots of 25 ms.

void UdpManager::ByteWindow::Add(int64_t now, int bytes)
{
    // Moves the window up to now first, clearing expired slots. Without this the bytes would be
    // added on top of what the slot held a second or more ago.
    Get(now);
    slots[(now / 25) % 40] += bytes;
    total += bytes;
}

int UdpManager::ByteWindow::Get(int64_t now)
{
    int64_t slot = now / 25;
    // A time in the current slot or an earlier one clears nothing, so callers with a slightly
    // older clock value do no harm to the window.
    if (slot > lastSlot)
    {
        // After a gap of 40 slots or more everything stored is over a second old, so the whole
        // window is cleared at once instead of walking through the gap.
        if (slot - lastSlot >= 40)
        {
            std::memset(slots, 0, sizeof(slots));
            total = 0;
        }
        else
        {
            // Empties the slots entered since the last call. From slot 100 to 103 it clears
            // indexes 21, 22 and 23, which held slots 61 to 63, and leaves slots 64 to 103 as the
            // window.
            for (int64_t s = lastSlot + 1; s <= slot; ++s)
            {
                total -= slots[s % 40];
                slots[s % 40] = 0;
            }
        }
        lastSlot = slot;
    }
    // The sum is capped at the largest int rather than wrapping to a negative rate.
    return total > 2147483647 ? 2147483647 : static_cast<int>(total);
}

// ---------------------------------------------------------------------------------------------------------
// Construction and destruction

int UdpManager::NextPrime(int n)
{
    // The first 1000 primes, up to 7919, serve as trial divisors and settle any candidate below 62
    // million. The static initializer below fills them once, even when several threads get here
    // together.
    static int primes[1000];
    static bool built = []
    {
        int count = 0;
        for (int candidate = 2; count < 1000; ++candidate)
        {
            bool prime = true;
            // Testing divisors up to the square root is enough, and the primes found so far
            // already include all of those.
            for (int i = 0; i < count && primes[i] * primes[i] <= candidate; ++i)
            {
                if (candidate % primes[i] == 0)
                {
                    prime = false;
                    break;
                }
            }
            if (prime)
            {
                primes[count++] = candidate;
            }
        }
        return true;
    }();
    (void)built;
    if (n <= 2)
    {
        return 2;
    }
    // Tries odd numbers from n upward, n itself included: 100 gives 101, and 9 is divisible by 3,
    // so it gives 11. The result is thus at least n.
    for (int candidate = (n % 2 == 0) ? n + 1 : n;; candidate += 2)
    {
        bool prime = true;
        for (int i = 0; i < 1000 && static_cast<int64_t>(primes[i]) * primes[i] <= candidate; ++i)
        {
            if (candidate % primes[i] == 0)
            {
                prime = false;
                break;
            }
        }
        if (prime)
        {
            return candidate;
        }
    }
}

UdpManager::UdpManager(const Params& params, TarnUtil::MillisecondClock clock)
    : m_params(AdjustedParams(params))
{
    // A driver passed in the parameters is borrowed. m_ownsDriver records the other case, in which
    // the destructor has to delete it.
    if (m_params.driver != nullptr)
    {
        m_driver = m_params.driver;
    }
    else
    {
        m_driver = new UdpPlatformDriver(clock);
        m_ownsDriver = true;
    }
    m_params.driver = m_driver;
    m_handler.store(m_params.handler, std::memory_order_release);
    m_eventQueuing.store(m_params.eventQueuing, std::memory_order_release);
    // A negative limit becomes 0, which refuses every connection and keeps the size_t conversion
    // at the reserve below from turning it into a huge number.
    m_params.maxConnections = std::max(0, m_params.maxConnections);

    // GiveTime takes its index modulo the size of this ring, so receiveBufferCount must be at
    // least 1 here. The size of a buffer bounds how much of a datagram one receive can take.
    m_ring.resize(static_cast<size_t>(m_params.receiveBufferCount));
    for (ReceiveBuffer& buffer : m_ring)
    {
        buffer.data.assign(static_cast<size_t>(m_params.maxRawPacketSize), 0);
    }
    // Runs before anything that reads the cached clock. The low 32 bits of the time also seed the
    // random state, which NextRandom needs for the port choice further down.
    int64_t now = UpdateClock();
    m_randomState = static_cast<uint32_t>(now);
    m_socketEmptyTime = now;
    m_stats.statisticsStartTime = now;
    m_packetPool =
        new UdpPacketPool(m_params.pooledPacketSize, m_params.packetPoolMax, m_params.packetPoolInitial);
    // Buckets are hash values modulo the table size, so neither table may change size once
    // connections are in it. With hashTableSize 1000 the address table gets 1009 buckets and the
    // connect code table, a fifth of that but at least 10 before rounding up, gets 211.
    m_addressTable.resize(static_cast<size_t>(NextPrime(m_params.hashTableSize)));
    m_connectCodeTable.assign(static_cast<size_t>(NextPrime(std::max(10, m_params.hashTableSize / 5))),
                              nullptr);
    if (!m_params.noWakeupQueue)
    {
        // ScheduleConnection takes no more than maxConnections entries into the heap, so this one
        // reservation lasts.
        m_heap.reserve(static_cast<size_t>(m_params.maxConnections));
    }

    if (m_params.portRange > 0)
    {
        // Starts at a random port in the range and wraps around, trying every port once at most.
        // With port 5000, range 10 and start 7 the order is 5007, 5008, 5009, 5000 and on to 5006.
        uint32_t start = NextRandom() % static_cast<uint32_t>(m_params.portRange);
        for (int i = 0; i < m_params.portRange; ++i)
        {
            int port = m_params.port + static_cast<int>((start + static_cast<uint32_t>(i)) %
                                                        static_cast<uint32_t>(m_params.portRange));
            // Clears away what the previous failed attempt may have left before the next open.
            m_driver->SocketClose();
            if (m_driver->SocketOpen(port, m_params.incomingBufferSize, m_params.outgoingBufferSize,
                                     m_params.bindAddress))
            {
                // Set to 0 only after a successful open. If every port fails, m_socketResult keeps
                // its initial value.
                m_socketResult = 0;
                break;
            }
        }
    }
    else if (m_driver->SocketOpen(m_params.port, m_params.incomingBufferSize, m_params.outgoingBufferSize,
                                  m_params.bindAddress))
    {
        m_socketResult = 0;
    }
}

UdpManager::~UdpManager()
{
    m_destroying.store(true, std::memory_order_release);
    // Every connection still held ends without a handler call.
    DisconnectEach(cDisconnectReasonManagerDeleted);
    // The queue is swapped out under its lock and freed afterwards, because FreeEvent takes the
    // same lock itself. Freeing also drops the events' references to connections.
    std::deque<CallbackEvent*> events;
    {
        UdpGuard guard(m_eventLock);
        events.swap(m_events);
    }
    for (CallbackEvent* event : events)
    {
        FreeEvent(event);
    }
    // Comes after the loop above, as FreeEvent puts events back into this pool as long as it has
    // room.
    for (CallbackEvent* event : m_eventPool)
    {
        delete event;
    }
    m_eventPool.clear();
    // The queued events may have held packets made from this pool, so it is let go after they are
    // freed.
    m_packetPool->Detach();
    m_packetPool->Release();
    m_packetPool = nullptr;
    if (m_params.socketCloseDelay > 0)
    {
        m_driver->Sleep(m_params.socketCloseDelay);
    }
    // The connections ended above could still send through the driver, so it is closed last. A
    // borrowed driver is closed too but left for its owner to delete.
    m_driver->SocketClose();
    if (m_ownsDriver)
    {
        delete m_driver;
    }
    m_driver = nullptr;
}

int UdpManager::GetLocalPort() const
{
    return m_driver->GetLocalPort();
}

// ---------------------------------------------------------------------------------------------------------
// Clock, random values, statistics

int64_t UdpManager::UpdateClock()
{
    // Reading the driver's clock and storing the value under one lock keeps a slower thread from
    // overwriting a newer time with an older one.
    UdpGuard guard(m_clockLock);
    int64_t now = m_driver->GetClock();
    m_cachedClock.store(now, std::memory_order_release);
    return now;
}

uint32_t UdpManager::NextRandom()
{
    // The random state shares the clock lock, so two threads cannot advance it from the same
    // value.
    UdpGuard guard(m_clockLock);
    return Random(&m_randomState);
}

int UdpManager::LastEventAge()
{
    // m_lastEventTime is the creation time of the event last taken up for delivery, not the moment
    // it was delivered. The result therefore shows how old that event is by now, and it goes on
    // growing while no new event arrives. Before the first delivery it is 0.
    int64_t last = m_lastEventTime.load(std::memory_order_acquire);
    return last == 0 ? 0 : ClockAge(GetCachedClock(), last);
}

void UdpManager::CountStatistic(UdpManagerCounter counter)
{
    // Code holding m_statsLock takes no other lock in these methods, so it can be taken last under
    // any of them.
    UdpGuard guard(m_statsLock);
    switch (counter)
    {
    case cCounterSendCalls:
        ++m_stats.sendCalls;
        break;
    case cCounterCrcRejects:
        ++m_stats.crcRejects;
        break;
    case cCounterOrderedStale:
        ++m_stats.orderedStale;
        break;
    case cCounterEarlyArrivals:
        ++m_stats.earlyArrivals;
        break;
    case cCounterDuplicates:
        ++m_stats.duplicates;
        break;
    case cCounterHoleResends:
        ++m_stats.holeResends;
        break;
    case cCounterTimeoutResends:
        ++m_stats.timeoutResends;
        break;
    case cCounterApplicationPackets:
        ++m_stats.applicationPackets;
        break;
    case cCounterCorruptPackets:
        ++m_stats.corruptPackets;
        break;
    }
}

void UdpManager::GetStats(UdpManagerStatistics* stats)
{
    if (stats == nullptr)
    {
        return;
    }
    // These two calls take the connection and event locks, so they come before m_statsLock to keep
    // it the innermost. The figures can therefore stem from slightly different moments.
    int connections = GetConnectionCount();
    int events = GetQueuedEventCount();
    int64_t now = GetCachedClock();
    UdpGuard guard(m_statsLock);
    *stats = m_stats;
    // Reading a window also expires its old slots, so the rate falls to 0 when traffic stops. It
    // depends on the cached clock, which moves on only when something calls UpdateClock.
    stats->outgoingBytesLastSecond = m_outgoingWindow.Get(now);
    stats->incomingBytesLastSecond = m_incomingWindow.Get(now);
    stats->connectionCount = connections;
    stats->queuedEventCount = events;
    stats->statisticsAge = ClockAge(now, m_stats.statisticsStartTime);
}

void UdpManager::ResetStats()
{
    UdpGuard guard(m_statsLock);
    // The two byte windows are kept apart from m_stats and are not cleared, so the last-second
    // rates carry on across a reset.
    m_stats = UdpManagerStatistics();
    m_stats.statisticsStartTime = GetCachedClock();
}

int UdpManager::GetConnectionCount() const
{
    UdpGuard guard(m_connectionLock);
    return m_connectionCount;
}

int UdpManager::GetQueuedEventCount() const
{
    UdpGuard guard(m_eventLock);
    return static_cast<int>(m_events.size());
}

LogicalPacket* UdpManager::CreatePacket(const void* data, int length, const void* data2, int length2)
{
    return m_packetPool->CreatePacket(data, length, data2, length2);
}

// ---------------------------------------------------------------------------------------------------------
// Sending

void UdpManager::CountSend(bool sent, int length)
{
    // A failed send adds to the failure count alone; its bytes enter neither the total nor the
    // outgoing rate.
    UdpGuard guard(m_statsLock);
    if (sent)
    {
        ++m_stats.packetsSent;
        m_stats.bytesSent += length;
        m_outgoingWindow.Add(GetCachedClock(), length);
    }
    else
    {
        ++m_stats.socketSendFailures;
    }
}

void UdpManager::SendRaw(const uint8_t* data, int length, uint32_t address, int port)
{
    bool sent;
    {
        // The socket lock covers just the driver call and is released before CountSend takes the
        // statistics lock.
        UdpGuard guard(m_socketLock);
        sent = m_driver->SocketSend(data, length, address, port);
    }
    CountSend(sent, length);
}

void UdpManager::SendRawSegments(const uint8_t* data, int length, int segmentSize, uint32_t address, int port)
{
    // A segment size of 0 would divide by zero in the count below.
    if (segmentSize <= 0 || length <= 0)
    {
        return;
    }
    int sent;
    {
        UdpGuard guard(m_socketLock);
        sent = m_driver->SocketSendSegments(data, length, segmentSize, address, port);
    }
    // The driver reports a count: those sent are taken to be the first ones.
    int count = (length + segmentSize - 1) / segmentSize;
    // With length 2500 and segmentSize 1000 there are three datagrams of 1000, 1000 and 500 bytes.
    // If the driver reports 2 sent, the last one is counted as a failure.
    for (int index = 0; index < count; ++index)
    {
        CountSend(index < sent, std::min(segmentSize, length - index * segmentSize));
    }
}

void UdpManager::SendPortAlive(const uint8_t* data, int length, uint32_t address, int port)
{
    bool sent;
    {
        // The driver lowers the time-to-live for this one send; no other send may go out meanwhile.
        UdpGuard guard(m_socketLock);
        sent = m_driver->SocketSendPortAlive(data, length, address, port);
    }
    CountSend(sent, length);
}

int UdpManager::UserSuppliedCrypt(UdpConnection* connection, int method, bool decrypt, uint8_t* output,
                                  const uint8_t* input, int length)
{
    // Read once into a local, since SetHandler may store null between a test and a second read.
    UdpManagerHandler* handler = GetHandler();
    return handler == nullptr
               ? 0
               : handler->UserSuppliedCrypt(connection, method, decrypt, output, input, length);
}

// ---------------------------------------------------------------------------------------------------------
// Connection tables

int UdpManager::AddressBucket(uint32_t address, int port) const
{
    // Adding, finding and remapping must all go through this one formula, or an entry lands in a
    // bucket where nobody looks. For address 0x0100007F and port 5000 the key is 0x010013F7, which
    // in a table of 1009 is bucket 639.
    uint32_t key = (address ^ static_cast<uint32_t>(port)) & 0x7FFFFFFFu;
    return static_cast<int>(key % static_cast<uint32_t>(m_addressTable.size()));
}

// The caller gets its own reference and must release it. It is added while the table lock is held,
// so RemoveConnection cannot drop the table's reference between the find and the AddRef.
UdpConnection* UdpManager::FindByAddress(uint32_t address, int port)
{
    UdpGuard guard(m_connectionLock);
    for (const AddressEntry& entry : m_addressTable[static_cast<size_t>(AddressBucket(address, port))])
    {
        if (entry.address == address && entry.port == port)
        {
            entry.connection->AddRef();
            return entry.connection;
        }
    }
    return nullptr;
}

// Returns a reference the caller must release, like FindByAddress. Codes are not checked for being
// unique; with two equal ones the connection added later is found, because AddConnection puts new
// ones at the head of the chain.
UdpConnection* UdpManager::FindByConnectCode(uint32_t connectCode)
{
    UdpGuard guard(m_connectionLock);
    UdpConnection* c = m_connectCodeTable[connectCode % m_connectCodeTable.size()];
    for (; c != nullptr; c = c->m_managerLinks.nextByConnectCode)
    {
        if (c->GetConnectCode() == connectCode)
        {
            c->AddRef();
            return c;
        }
    }
    return nullptr;
}

void UdpManager::AddConnection(UdpConnection* connection)
{
    // Read before the table lock: a connection's own lock comes first.
    uint32_t address = connection->GetAddress();
    int port = connection->GetPort();
    uint32_t code = connection->GetConnectCode();
    // This is the reference of the manager's tables, given back in RemoveConnection. Nothing here
    // checks for a connection that is already linked, so it must be added once only.
    connection->AddRef();
    UdpGuard guard(m_connectionLock);
    UdpConnection::ManagerLinks& links = connection->m_managerLinks;
    links.list.prev = m_lastConnection;
    links.list.next = nullptr;
    links.list.linked = true;
    if (m_lastConnection != nullptr)
    {
        m_lastConnection->m_managerLinks.list.next = connection;
    }
    else
    {
        m_firstConnection = connection;
    }
    m_lastConnection = connection;
    ++m_connectionCount;
    // The entry keeps copies of address and port, so a lookup can compare them without asking the
    // connection.
    m_addressTable[static_cast<size_t>(AddressBucket(address, port))].push_back({connection, address, port});
    UdpConnection*& head = m_connectCodeTable[code % m_connectCodeTable.size()];
    links.nextByConnectCode = head;
    head = connection;
    // -1 means not in the wake-up heap. The connection enters it with its first
    // ScheduleConnection.
    links.queuePosition = -1;
}

void UdpManager::RemoveConnection(UdpConnection* connection)
{
    {
        UdpGuard guard(m_connectionLock);
        UdpConnection::ManagerLinks& links = connection->m_managerLinks;
        // Makes a repeated call harmless: the first one clears the flag, so the table's reference
        // is released just once.
        if (!links.list.linked)
        {
            return;
        }
        // The heap holds plain pointers without references, so a connection left in it could be
        // used after its end.
        HeapRemove(connection);
        if (links.list.prev != nullptr)
        {
            links.list.prev->m_managerLinks.list.next = links.list.next;
        }
        else
        {
            m_firstConnection = links.list.next;
        }
        if (links.list.next != nullptr)
        {
            links.list.next->m_managerLinks.list.prev = links.list.prev;
        }
        else
        {
            m_lastConnection = links.list.prev;
        }
        links.list = UdpListLink<UdpConnection>();
        --m_connectionCount;
        // Searched by pointer through all buckets, not by the connection's present address:
        // ProcessRemap changes that address before it moves the entry, so the two can disagree for
        // a moment.
        for (std::vector<AddressEntry>& bucket : m_addressTable)
        {
            auto it =
                std::find_if(bucket.begin(), bucket.end(),
                             [connection](const AddressEntry& e) { return e.connection == connection; });
            if (it != bucket.end())
            {
                bucket.erase(it);
                break;
            }
        }
        // Walks the links themselves rather than the connections, so that removing the head of the
        // chain works the same way as removing one from the middle.
        UdpConnection** link = &m_connectCodeTable[connection->GetConnectCode() % m_connectCodeTable.size()];
        while (*link != nullptr && *link != connection)
        {
            link = &(*link)->m_managerLinks.nextByConnectCode;
        }
        if (*link == connection)
        {
            *link = links.nextByConnectCode;
        }
        links.nextByConnectCode = nullptr;
    }
    // Outside the table lock, because this may be the last reference and end the connection.
    connection->Release();
}

// ---------------------------------------------------------------------------------------------------------
// The wake-up queue: a min-heap by wake time, under m_connectionLock.

void UdpManager::HeapSwap(int a, int b)
{
    std::swap(m_heap[static_cast<size_t>(a)], m_heap[static_cast<size_t>(b)]);
    // The stored positions must follow every move, since HeapRemove and ScheduleConnection go
    // straight to an entry by its queuePosition.
    m_heap[static_cast<size_t>(a)]->m_managerLinks.queuePosition = a;
    m_heap[static_cast<size_t>(b)]->m_managerLinks.queuePosition = b;
}

void UdpManager::HeapSiftUp(int position)
{
    while (position > 0)
    {
        // The parent of position 5 is 2, whose children are 5 and 6. Equal wake times stay where
        // they are.
        int parent = (position - 1) / 2;
        if (m_heap[static_cast<size_t>(parent)]->m_managerLinks.wakeTime <=
            m_heap[static_cast<size_t>(position)]->m_managerLinks.wakeTime)
        {
            break;
        }
        HeapSwap(parent, position);
        position = parent;
    }
}

void UdpManager::HeapSiftDown(int position)
{
    int count = static_cast<int>(m_heap.size());
    for (;;)
    {
        int smallest = position;
        int left = 2 * position + 1;
        int right = left + 1;
        if (left < count && m_heap[static_cast<size_t>(left)]->m_managerLinks.wakeTime <
                                m_heap[static_cast<size_t>(smallest)]->m_managerLinks.wakeTime)
        {
            smallest = left;
        }
        if (right < count && m_heap[static_cast<size_t>(right)]->m_managerLinks.wakeTime <
                                 m_heap[static_cast<size_t>(smallest)]->m_managerLinks.wakeTime)
        {
            smallest = right;
        }
        if (smallest == position)
        {
            return;
        }
        HeapSwap(position, smallest);
        position = smallest;
    }
}

void UdpManager::HeapRemove(UdpConnection* connection)
{
    int position = connection->m_managerLinks.queuePosition;
    // Accepts a connection that is not queued, such as one whose slice is running, and just resets
    // its position.
    if (position < 0 || position >= static_cast<int>(m_heap.size()) ||
        m_heap[static_cast<size_t>(position)] != connection)
    {
        connection->m_managerLinks.queuePosition = -1;
        return;
    }
    int last = static_cast<int>(m_heap.size()) - 1;
    // The last entry fills the gap, so that the array stays without holes and only the end is
    // popped.
    if (position != last)
    {
        HeapSwap(position, last);
    }
    m_heap.pop_back();
    connection->m_managerLinks.queuePosition = -1;
    if (position < static_cast<int>(m_heap.size()))
    {
        // The entry moved into the gap comes from elsewhere in the heap and may be too late or too
        // early for its new place. Both directions are tried, and at most one of them moves
        // anything.
        HeapSiftDown(position);
        HeapSiftUp(position);
    }
}

void UdpManager::ScheduleConnection(UdpConnection* connection, int64_t wakeTime)
{
    if (m_params.noWakeupQueue)
    {
        return;
    }
    UdpGuard guard(m_connectionLock);
    UdpConnection::ManagerLinks& links = connection->m_managerLinks;
    // A connection that RemoveConnection has taken out must not get back into the heap, where no
    // reference would keep it alive.
    if (!links.list.linked)
    {
        return;
    }
    // While due connections are being served, m_earliestWake is one past the time of that round.
    // At time 1000 a connection asking to wake at 1000 is stored with 1001 and waits for a later
    // pass; otherwise it could be picked again and again and the loop would not end.
    wakeTime = std::max(wakeTime, m_earliestWake);
    if (links.queuePosition < 0)
    {
        // Keeps the heap within the capacity reserved in the constructor.
        if (static_cast<int>(m_heap.size()) >= m_params.maxConnections)
        {
            return;
        }
        links.wakeTime = wakeTime;
        links.queuePosition = static_cast<int>(m_heap.size());
        m_heap.push_back(connection);
        HeapSiftUp(links.queuePosition);
        return;
    }
    if (links.wakeTime == wakeTime)
    {
        return;
    }
    // The new time may be earlier or later than the old one, so the entry may have to move either
    // way.
    links.wakeTime = wakeTime;
    HeapSiftDown(links.queuePosition);
    HeapSiftUp(links.queuePosition);
}

// ---------------------------------------------------------------------------------------------------------
// Connections

UdpConnection* UdpManager::EstablishConnection(const char* address, int defaultPort, int connectTimeout)
{
    if (address == nullptr)
    {
        return nullptr;
    }
    SelfRef hold(this);
    // Held through the name lookup as well, so a pass on another thread waits until the lookup is
    // done. In return no connect request from the same address can slip in between the check for
    // an existing connection and the creation.
    UdpGuard pass(m_passLock);
    char host[512];
    CopyText(host, address, sizeof(host));
    int port = defaultPort;
    // A port in the text wins over defaultPort: "host:4000" is split at the last colon into "host"
    // and 4000. The split writes into the copy, not into the caller's string.
    if (char* colon = std::strrchr(host, ':'))
    {
        *colon = '\0';
        port = std::atoi(colon + 1);
    }
    if (GetConnectionCount() >= m_params.maxConnections)
    {
        return nullptr;
    }
    uint32_t ip = 0;
    if (!m_driver->GetHostByName(&ip, host) || ip == 0)
    {
        return nullptr;
    }
    // One connection per address and port. The lookup added a reference, which has to go back
    // before returning.
    if (UdpConnection* existing = FindByAddress(ip, port))
    {
        existing->Release();
        return nullptr;
    }
    // The cached clock may be old when no pass has run for a while, so it is renewed before the
    // connection is created.
    UpdateClock();
    return UdpConnection::CreateOutgoing(this, ip, port, connectTimeout);
}

void UdpManager::DisconnectAll()
{
    DisconnectEach(cDisconnectReasonApplication);
}

// A snapshot in which every entry carries a reference that the caller must release. Callers walk
// it without the table lock, so connections may remove themselves from the list meanwhile.
std::vector<UdpConnection*> UdpManager::HeldConnections()
{
    std::vector<UdpConnection*> all;
    UdpGuard guard(m_connectionLock);
    for (UdpConnection* c = m_firstConnection; c != nullptr; c = c->m_managerLinks.list.next)
    {
        c->AddRef();
        all.push_back(c);
    }
    return all;
}

void UdpManager::DisconnectEach(int reason)
{
    for (UdpConnection* connection : HeldConnections())
    {
        connection->Disconnect(reason);
        connection->Release();
    }
}

void UdpManager::SetHandler(UdpManagerHandler* handler)
{
    // Taking both locks means that on return no pass or delivery on another thread is still
    // calling the previous handler.
    UdpGuard pass(m_passLock);
    UdpGuard delivery(m_deliveryLock);
    m_handler.store(handler, std::memory_order_release);
}

void UdpManager::SetEventQueuing(bool on)
{
    // The pass lock keeps the mode from changing in the middle of another thread's pass. Events
    // already queued when queuing goes off are delivered by the following GiveTime calls.
    UdpGuard pass(m_passLock);
    m_eventQueuing.store(on, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------
// Passes

bool UdpManager::GiveTime(int pollingBudget, bool giveConnectionsTime)
{
    SelfRef hold(this);
    // Queuing was switched off while events waited: they go out first. Delivered outside the pass lock, so
    // that a handler may call back into the manager from here as from any other delivery.
    if (!GetEventQueuing() && GetQueuedEventCount() > 0)
    {
        // Reports made directly now would overtake the older events in the queue. Such a call does
        // no receiving and gives connections no time; if the budget runs out first, the next call
        // carries on with the rest.
        UpdateClock();
        DeliverEvents(pollingBudget);
        return true;
    }
    UdpGuard pass(m_passLock);
    int64_t start = UpdateClock();
    // Other threads wait at the pass lock, so a running pass seen here is this thread's own,
    // entered again from a handler for example. The nested call returns before it can disturb the
    // ring and the connection round in progress.
    if (m_passRunning)
    {
        return false;
    }
    m_passRunning = true;
    {
        UdpGuard guard(m_statsLock);
        ++m_stats.passes;
    }
    bool processed = false;
    // A budget of 0 skips the socket altogether. Any other value handles at least one waiting
    // datagram, as the time is checked after each one.
    if (pollingBudget != 0)
    {
        for (;;)
        {
            ReceiveBuffer& buffer = m_ring[static_cast<size_t>(m_ringIndex)];
            m_ringIndex = (m_ringIndex + 1) % static_cast<int>(m_ring.size());
            int length = m_driver->SocketReceive(buffer.data.data(), static_cast<int>(buffer.data.size()),
                                                 &buffer.address, &buffer.port);
            int64_t now = UpdateClock();
            // Only a negative length means that nothing is waiting. Length 0 is a port-unreachable
            // report and goes on to ProcessRawPacket with the address it concerns.
            if (length < 0)
            {
                m_socketEmptyTime = now;
                break;
            }
            buffer.length = length;
            {
                UdpGuard guard(m_statsLock);
                ++m_stats.packetsReceived;
                m_stats.bytesReceived += length;
                m_incomingWindow.Add(now, length);
            }
            // Time since the socket was last found empty. It keeps growing over several passes
            // when each ends on its budget, and so shows how long a backlog has lasted.
            m_socketEmptyAge.store(ClockAge(now, m_socketEmptyTime), std::memory_order_relaxed);
            ProcessRawPacket(buffer.data.data(), length, buffer.address, buffer.port);
            processed = true;
            now = UpdateClock();
            // With start 1000 and a budget of 500 the loop ends once the clock reaches 1500. What
            // is still waiting in the socket is left for the next pass.
            if (static_cast<int32_t>(static_cast<uint32_t>(now - start)) >= pollingBudget)
            {
                UdpGuard guard(m_statsLock);
                ++m_stats.pollingOverruns;
                break;
            }
        }
    }
    // Also reached after an overrun, so heavy incoming traffic cannot keep due connections from
    // their time.
    if (giveConnectionsTime)
    {
        GiveConnectionsTime();
    }
    m_passRunning = false;
    return processed;
}

// The caller must hold exactly one reference of its own, or the count below loses its meaning.
// Queued events hold references too, so a connection the application has dropped is not ended here
// while events for it still wait.
void UdpManager::GiveSlice(UdpConnection* connection)
{
    // The caller's reference and the list's: nobody else holds the connection any more.
    if (connection->GetRefCount() <= 2)
    {
        connection->Disconnect(cDisconnectReasonApplicationReleased);
        return;
    }
    connection->GiveTime();
}

void UdpManager::GiveConnectionsTime()
{
    int64_t now = UpdateClock();
    int64_t slices = 0;
    int64_t lookedAt = 0;
    if (!m_params.noWakeupQueue)
    {
        {
            UdpGuard guard(m_connectionLock);
            // ScheduleConnection raises wake times to this value during the round, so that each
            // turn of the loop leaves fewer due entries.
            m_earliestWake = now + 1;
        }
        for (;;)
        {
            UdpConnection* due = nullptr;
            {
                UdpGuard guard(m_connectionLock);
                if (!m_heap.empty() && m_heap.front()->m_managerLinks.wakeTime <= now)
                {
                    due = m_heap.front();
                    // Taken out before its slice. A connection gets another one only after it is
                    // scheduled again, which may happen during the slice itself.
                    HeapRemove(due);
                    // Added under the lock, because the heap has no reference of its own to hand
                    // over.
                    due->AddRef();
                }
            }
            if (due == nullptr)
            {
                break;
            }
            ConnectionRef ref(due);
            ++slices;
            ++lookedAt;
            GiveSlice(due);
        }
        UdpGuard guard(m_connectionLock);
        // Lifts the lower bound, so wake times requested between rounds are stored as asked.
        m_earliestWake = 0;
    }
    else
    {
        // Without the wake-up queue every held connection gets a slice in every round, whether it
        // has work or not.
        for (UdpConnection* connection : HeldConnections())
        {
            ++slices;
            ++lookedAt;
            GiveSlice(connection);
            connection->Release();
        }
    }
    UdpGuard guard(m_statsLock);
    m_stats.connectionTimeSlices += slices;
    m_stats.connectionsLookedAt += lookedAt;
}

void UdpManager::ProcessRawPacket(const uint8_t* data, int length, uint32_t address, int port)
{
    // Dropped before the lookup, so that it does not reach a connection even when the sender is
    // known.
    if (length == 2 && data[0] == 0 && data[1] == cUdpPacketPortAlive)
    {
        return;
    }
    // A known sender's datagrams all go to its connection, length 0 included. The rest of this
    // method deals with unknown senders.
    if (UdpConnection* found = FindByAddress(address, port))
    {
        ConnectionRef ref(found);
        found->ProcessRawPacket(data, length);
        return;
    }
    // A port-unreachable report for an address without a connection ends here, and the code below
    // can count on at least one byte.
    if (length <= 0)
    {
        return;
    }
    // Dropped without the unreachable reply that other unexpected packets may get below.
    if (IsType(data, length, cUdpPacketExpectIncoming) && length > 5)
    {
        return;
    }
    if (!IsType(data, length, cUdpPacketConnect))
    {
        // A remap that is refused falls through to the reply below, like any other packet from an
        // unknown sender.
        if (IsType(data, length, cUdpPacketRequestRemap) && m_params.allowRemap &&
            ProcessRemap(data, length, address, port))
        {
            return;
        }
        // Unreachable and terminate packets get no answer; otherwise two managers that do not know
        // each other could go on replying to one another without end.
        if (m_params.replyUnreachable && !IsType(data, length, cUdpPacketUnreachableConnection) &&
            !IsType(data, length, cUdpPacketTerminate))
        {
            const uint8_t unreachable[2] = {0, cUdpPacketUnreachableConnection};
            SendRaw(unreachable, 2, address, port);
        }
        return;
    }
    ProcessConnectRequest(data, length, address, port);
}

// Moves an existing connection to the address its packets now come from. The sender has to name
// the connect code and the matching encrypt code; false leaves the connection as it was.
bool UdpManager::ProcessRemap(const uint8_t* data, int length, uint32_t address, int port)
{
    RemapRequestPacket remap;
    if (!RemapRequestPacket::Decode(data, length, &remap))
    {
        return false;
    }
    UdpConnection* found = FindByConnectCode(remap.connectCode);
    if (found == nullptr)
    {
        return false;
    }
    ConnectionRef ref(found);
    uint32_t oldAddress = found->GetAddress();
    // Without remapFromAnyAddress the IP address must be unchanged, but the port is not compared,
    // so a sender that merely got a new port is accepted. The encrypt code has to match in either
    // case.
    if ((!m_params.remapFromAnyAddress && oldAddress != address) ||
        found->GetEncryptCode() != remap.encryptCode)
    {
        return false;
    }
    // Done before the table lock is taken, since a connection's own lock comes first.
    found->SetAddress(address, port);
    UdpGuard guard(m_connectionLock);
    // Removed by another thread in the meantime. Adding an entry now would leave a pointer in the
    // table with no reference behind it.
    if (!found->m_managerLinks.list.linked)
    {
        return true;
    }
    // The entry is found by pointer, as it still sits in the bucket of the old address, and is
    // then filed under the new one.
    for (std::vector<AddressEntry>& bucket : m_addressTable)
    {
        auto it = std::find_if(bucket.begin(), bucket.end(),
                               [&found](const AddressEntry& e) { return e.connection == found; });
        if (it != bucket.end())
        {
            bucket.erase(it);
            break;
        }
    }
    m_addressTable[static_cast<size_t>(AddressBucket(address, port))].push_back({found, address, port});
    return true;
}

void UdpManager::ProcessConnectRequest(const uint8_t* data, int length, uint32_t address, int port)
{
    UdpManagerHandler* handler = GetHandler();
    // The request is ignored without any reply, so the other side cannot tell a full manager from
    // one that is not there.
    if (GetConnectionCount() >= m_params.maxConnections || handler == nullptr ||
        m_params.expectedConnectionsOnly)
    {
        return;
    }
    // While the owner does not deliver, every connection that comes and goes leaves its events behind; a
    // full queue takes no new connections.
    if (GetEventQueuing() && !EventRoomFor(0))
    {
        UdpGuard guard(m_statsLock);
        ++m_stats.eventsDropped;
        return;
    }
    UdpConnection* connection = UdpConnection::CreateIncoming(this, address, port, data, length);
    if (connection == nullptr)
    {
        return;
    }
    // Takes over the creation reference, which ends with this method. From then on an application
    // that wants to keep the connection must hold a reference, or GiveSlice will end it.
    ConnectionRef creation(connection);
    if (connection->GetStatus() != UdpConnection::cStatusConnected)
    {
        return;
    }
    if (GetEventQueuing())
    {
        // The event holds its own reference, so the connection survives until the owner has seen
        // the request.
        QueueEvent(NewEvent(CallbackEvent::cTypeConnectRequest, connection));
        return;
    }
    handler->OnConnectRequest(connection);
    // Setting a handler on the connection is how the application accepts it; returning from
    // OnConnectRequest without one counts as a refusal.
    if (!connection->HasHandler())
    {
        connection->Disconnect(cDisconnectReasonConnectionRefused);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reports and events

UdpManager::CallbackEvent* UdpManager::NewEvent(int type, UdpConnection* connection)
{
    // Takes a used event from the pool when there is one. The pool lock is not held during an
    // allocation.
    CallbackEvent* event = nullptr;
    {
        UdpGuard guard(m_eventPoolLock);
        if (!m_eventPool.empty())
        {
            event = m_eventPool.back();
            m_eventPool.pop_back();
        }
    }
    if (event == nullptr)
    {
        event = new CallbackEvent();
    }
    event->type = type;
    event->connection = connection;
    // Keeps the connection alive while the event waits; FreeEvent gives the reference back.
    connection->AddRef();
    event->creationTime = GetCachedClock();
    return event;
}

void UdpManager::QueueEvent(CallbackEvent* event)
{
    // The event must be complete before this call, since another thread may deliver and free it as
    // soon as it is in the queue. The bytes added here are the ones FreeEvent subtracts.
    UdpGuard guard(m_eventLock);
    if (event->array != nullptr)
    {
        m_queuedEventBytes += event->array->GetCount();
    }
    else if (event->packet != nullptr)
    {
        m_queuedEventBytes += event->packet->GetDataLen();
    }
    m_pooledEventBytes += event->pooledBytes;
    m_events.push_back(event);
}

bool UdpManager::EventRoomFor(int64_t bytes)
{
    // Twice the larger of one reassembled packet and the full packet pool. With 1,000,000 bytes
    // reassembled and a pool of 1000 packets of 512 bytes, the limit is 2,000,000 bytes.
    int64_t byteLimit =
        2 * std::max<int64_t>(m_params.maxReassembledSize,
                              static_cast<int64_t>(m_params.pooledPacketSize) * m_params.packetPoolMax);
    UdpGuard guard(m_eventLock);
    return static_cast<int>(m_events.size()) < cMaxQueuedEvents && m_queuedEventBytes + bytes <= byteLimit;
}

void UdpManager::FreeEvent(CallbackEvent* event)
{
    // Bytes stay counted while an event is being delivered, until it is freed here. An event with
    // data must have gone through QueueEvent first, or the totals would drop below what is really
    // held.
    if (event->array != nullptr || event->packet != nullptr)
    {
        UdpGuard guard(m_eventLock);
        m_queuedEventBytes -=
            event->array != nullptr ? event->array->GetCount() : event->packet->GetDataLen();
        m_pooledEventBytes -= event->pooledBytes;
    }
    if (event->array != nullptr)
    {
        event->array->Release();
    }
    if (event->packet != nullptr)
    {
        event->packet->Release();
    }
    // No lock is held at this point, since this can be the last reference to the connection.
    if (event->connection != nullptr)
    {
        event->connection->Release();
    }
    *event = CallbackEvent();
    {
        UdpGuard guard(m_eventPoolLock);
        // Events beyond eventPoolMax are deleted, so a burst does not hold its memory for good.
        if (static_cast<int>(m_eventPool.size()) < m_params.eventPoolMax)
        {
            m_eventPool.push_back(event);
            return;
        }
    }
    delete event;
}

void UdpManager::ReportRoutePacket(UdpConnection* connection, const uint8_t* data, int length)
{
    if (!GetEventQueuing())
    {
        connection->DeliverRoutePacket(data, length);
        return;
    }
    // Checked before an event is made, so a refused packet leaves nothing to undo.
    if (!EventRoomFor(length))
    {
        {
            UdpGuard guard(m_statsLock);
            ++m_stats.eventsDropped;
            ++m_stats.eventOverflowDisconnects;
        }
        // The owner is not taking its events; the packet cannot be kept, so the connection ends rather than
        // losing data silently.
        connection->Disconnect(cDisconnectReasonReliableOverflow);
        return;
    }
    CallbackEvent* event = NewEvent(CallbackEvent::cTypeRoutePacket, connection);
    // Pooled arrays are used until those in the queue reach the size of the packet pool; data
    // beyond that gets an array of its own. pooledBytes is set for pooled arrays alone, which
    // keeps this total right when FreeEvent subtracts it.
    int64_t poolLimit = static_cast<int64_t>(m_params.pooledPacketSize) * m_params.packetPoolMax;
    bool pooled;
    {
        UdpGuard guard(m_eventLock);
        pooled = m_pooledEventBytes < poolLimit;
    }
    if (pooled)
    {
        event->array = m_routeArrays.Create(&m_routeAllocator, data, length);
        event->pooledBytes = length;
    }
    else
    {
        event->array = new TarnUtil::RefArray<unsigned char>(data, length);
    }
    QueueEvent(event);
}

void UdpManager::ReportConnectComplete(UdpConnection* connection)
{
    if (!GetEventQueuing())
    {
        connection->DeliverConnectComplete();
        return;
    }
    // Queued without asking EventRoomFor: it carries no data, and the application would otherwise
    // not learn that the connection is up.
    QueueEvent(NewEvent(CallbackEvent::cTypeConnectComplete, connection));
}

void UdpManager::ReportTerminated(UdpConnection* connection)
{
    if (!GetEventQueuing())
    {
        connection->DeliverTerminated();
        return;
    }
    // Also queued when the queue is full, so that the end of a connection is still reported after
    // ReportRoutePacket has ended it for lack of room.
    QueueEvent(NewEvent(CallbackEvent::cTypeTerminated, connection));
}

void UdpManager::ReportCrcReject(UdpConnection* connection, const uint8_t* data, int length)
{
    if (!GetEventQueuing())
    {
        connection->DeliverCrcReject(data, length);
        return;
    }
    // A report that finds no room is dropped and counted, and the connection goes on, unlike in
    // ReportRoutePacket.
    if (!EventRoomFor(length))
    {
        UdpGuard guard(m_statsLock);
        ++m_stats.eventsDropped;
        return;
    }
    CallbackEvent* event = NewEvent(CallbackEvent::cTypeCrcReject, connection);
    event->packet = CreatePacket(data, length, nullptr, 0);
    QueueEvent(event);
}

void UdpManager::ReportPacketCorrupt(UdpConnection* connection, const uint8_t* data, int length, int reason)
{
    if (!GetEventQueuing())
    {
        connection->DeliverPacketCorrupt(data, length, reason);
        return;
    }
    if (!EventRoomFor(length))
    {
        UdpGuard guard(m_statsLock);
        ++m_stats.eventsDropped;
        return;
    }
    CallbackEvent* event = NewEvent(CallbackEvent::cTypePacketCorrupt, connection);
    event->packet = CreatePacket(data, length, nullptr, 0);
    event->reason = reason;
    QueueEvent(event);
}

// Called without the event lock. The event's reference keeps the connection valid until FreeEvent,
// even if the handler drops its own.
void UdpManager::DeliverEvent(CallbackEvent* event)
{
    UdpConnection* connection = event->connection;
    switch (event->type)
    {
    case CallbackEvent::cTypeRoutePacket:
        connection->DeliverRoutePacket(event->array->GetData(), event->array->GetCount());
        break;
    case CallbackEvent::cTypeConnectComplete:
        connection->DeliverConnectComplete();
        break;
    case CallbackEvent::cTypeTerminated:
        connection->DeliverTerminated();
        break;
    case CallbackEvent::cTypeCrcReject:
        if (event->packet != nullptr)
        {
            connection->DeliverCrcReject(event->packet->GetData(), event->packet->GetDataLen());
        }
        break;
    case CallbackEvent::cTypePacketCorrupt:
        if (event->packet != nullptr)
        {
            connection->DeliverPacketCorrupt(event->packet->GetData(), event->packet->GetDataLen(),
                                             event->reason);
        }
        break;
    case CallbackEvent::cTypeConnectRequest:
        // The handler may have been removed since the event was queued. Then nobody can accept the
        // connection, and the test below refuses it.
        if (UdpManagerHandler* handler = GetHandler())
        {
            handler->OnConnectRequest(connection);
        }
        if (!connection->HasHandler())
        {
            connection->Disconnect(cDisconnectReasonConnectionRefused);
        }
        break;
    default:
        break;
    }
}

void UdpManager::DeliverEvents(int budget)
{
    SelfRef hold(this);
    // Lets one thread deliver at a time, so that handlers see events in the order they were
    // queued.
    UdpGuard delivery(m_deliveryLock);
    int64_t start = UpdateClock();
    for (;;)
    {
        CallbackEvent* event = nullptr;
        {
            UdpGuard guard(m_eventLock);
            if (m_events.empty())
            {
                return;
            }
            // Taken out of the queue before delivery, so the lock is free while the handler runs
            // and a pass can go on queuing events.
            event = m_events.front();
            m_events.pop_front();
        }
        m_lastEventTime.store(event->creationTime, std::memory_order_release);
        DeliverEvent(event);
        FreeEvent(event);
        int64_t now = UpdateClock();
        // Checked after each event, so even a budget of 0 delivers one. An overrun is counted only
        // if events are left behind.
        if (static_cast<int32_t>(static_cast<uint32_t>(now - start)) >= budget)
        {
            if (GetQueuedEventCount() > 0)
            {
                UdpGuard guard(m_statsLock);
                ++m_stats.deliveryOverruns;
            }
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The thread

bool UdpManager::StartThread()
{
    UdpGuard guard(m_threadLock);
    // A thread object that has not been taken down by StopThread blocks a new start.
    if (m_thread != nullptr)
    {
        return false;
    }
    // Handlers are to run only where the owner delivers events, never on the manager's thread.
    SetEventQueuing(true);
    m_thread = new UdpManagerThread(this, m_params.threadSleep);
    if (!m_thread->Start())
    {
        // Releasing the thread object also gives back its reference to the manager. Event queuing
        // stays on after a failed start, as it does after StopThread, so the owner still has to
        // deliver events or switch it off.
        m_thread->Release();
        m_thread = nullptr;
        return false;
    }
    return true;
}

// Must be called from a thread other than the manager's own, because it waits for that one to
// finish. The pointer is taken out under the lock, so a second call finds nothing to stop, and the
// lock is free during the wait.
void UdpManager::StopThread()
{
    UdpManagerThread* thread;
    {
        UdpGuard guard(m_threadLock);
        thread = m_thread;
        m_thread = nullptr;
    }
    if (thread == nullptr)
    {
        return;
    }
    thread->Stop();
    // The thread drops its own reference just after leaving its loop; waiting for it makes this the last
    // reference, so the thread is joined here and not left to end on its own.
    while (thread->GetRefCount() > 1)
    {
        m_driver->Sleep(1);
    }
    // Drops the thread object and with it that object's reference to the manager, so no member is
    // used after this line.
    thread->Release();
}

bool UdpManager::IsThreadRunning() const
{
    UdpGuard guard(m_threadLock);
    return m_thread != nullptr && m_thread->IsRunning();
}

} // namespace UdpLibrary
