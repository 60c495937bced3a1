/*
 * Carries messages to a server over one socket, working in memory that the caller provides.
 * Posting threads serialise messages into a ring; a socket thread connects, drains the ring and
 * feeds replies to the reply reader. Files, streams, labels and important messages that do not fit
 * go directly: the poster waits while the socket thread empties the ring and serialises the
 * message straight to the socket. The init message is queued before the thread starts, and a lost
 * link is final. Flush before destroying the client if queued messages matter.
 */
#include "uploader/kivraclient/kivra_client.h"

#include "uploader/binxml/binxml_sax.h"
#include "uploader/binxml/binxml_writer.h"
#include "uploader/platform/Clock.h"
#include "uploader/platform/Mutex.h"
#include "uploader/platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zel::Platform;

namespace
{

constexpr size_t kAlign = 8;
constexpr int64_t kConnectRetryMs = 1000;
constexpr int kDefaultConnectTimeoutSeconds = 30;
constexpr int64_t kPassSleepMs = 10;
constexpr size_t kReplyPiece = 256;
constexpr uint32_t kFilePiece = 4096;
constexpr int64_t kProgressIntervalMs = 1000;
// Has to carry SocketSink's 4096-byte piece as well as the user's callbacks that run on this
// thread.
constexpr size_t kSocketThreadStack = 16384;
// A send that makes no progress for this long gives the connection up: the service stopped reading.
// The same limit as the HTTPS transport's.
constexpr int64_t kSendStallMs = 60000;
constexpr size_t kNameMax = 255;
constexpr size_t kVersionMax = 32;

size_t AlignUp(size_t value)
{
    // Relies on kAlign being a power of two: 13 becomes 20 & ~7 = 16, and 16 becomes 23 & ~7 = 16.
    return (value + kAlign - 1) & ~(kAlign - 1);
}

int64_t NowMs()
{
    return TicksToNanoseconds(GetTicks()) / 1000000;
}

bool WouldBlock(int error)
{
    // EINTR belongs here because a signal merely cut the call short and it can be repeated.
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EINTR;
}

} // namespace

// The client's whole state, built at the start of the caller's memory. The ring, the writers and
// the reader lie behind it in the same block and are reached by pointer, so a client cannot be
// moved to another address.
struct zelKivra
{
    zelSocketHandle socket = ZEL_SOCKET_INVALID;
    uint32_t counter = 0;
    int importance = 0;

    // The ring, guarded by ringLock. Free bytes tell a full ring from an empty one.
    unsigned char* ring = nullptr;
    uint32_t ringSize = 0;
    // Both positions stay in 0 to ringSize - 1 and go back to 0 at the end; the bytes in use are
    // ringSize - ringFree.
    uint32_t writePos = 0;
    uint32_t readPos = 0;
    uint32_t ringFree = 0;
    bool directInFlight = false;   // a direct message has its counter but is not yet sent
    bool callstackPending = false; // a callstack request from the socket thread that did not fit yet

    zelKivraProgressFn progress = nullptr;
    // Written by the poster before it publishes pendingDirect under directLock, then read by the
    // socket thread during the send.
    uint32_t directTotal = 0;
    uint32_t directSent = 0;
    int64_t lastProgressMs = 0;

    Mutex ringLock;       // recursive
    Mutex directSendLock; // one direct poster at a time
    Mutex directLock;     // recursive: the hand-over of the pending direct message
    Mutex flushLock;      // recursive
    Mutex holdLock;       // non-recursive
    Condition directCondition;
    Condition flushCondition;
    Condition holdCondition;

    ThreadRecord thread;
    // Lets PostMessage recognise a post made from a callback on the socket thread, which must not
    // wait for that same thread.
    std::atomic<ThreadId> threadId{0};
    // Tells zelKivraDestroy whether there is a thread to join.
    std::atomic<bool> threadStarted{false};
    zelKivraParams params{};

    zelBinxmlWriter* ringWriter = nullptr;
    zelBinxmlWriter* socketWriter = nullptr;
    zelBinxmlWriter* countWriter = nullptr;
    zelBinxmlSax* reader = nullptr;
    // Used only with ringLock held, like the ring and counting writers. The socket encoder needs
    // no lock, since after creation only the socket thread uses it.
    zelKivraEncoder encoder{};       // the poster's side: ring and counting writers
    zelKivraEncoder socketEncoder{}; // the socket thread's: the socket writer
    zelKivraReplyState reply;

    std::atomic<bool> stopRequested{false};
    // Keeps zelKivraCreate from returning until the socket thread has stored its id.
    std::atomic<bool> starting{false};
    bool flushWaiting = false; // guarded by flushLock
    // Goes from false to true and is never reset, so a client whose link is lost refuses direct
    // messages from then on.
    std::atomic<bool> linkDown{false};
    bool hold = false; // guarded by holdLock

    // Points at the poster's own message, which stays valid because the poster waits until this is
    // null again.
    const zelKivraMessage* pendingDirect = nullptr; // guarded by directLock
    int directResult = 0;
};

namespace
{

// The ring writer's sink: copies a document into the ring, wrapping at its end. It never takes more than the
// free bytes, so unsent data is never overwritten.
uint32_t RingSink(void* user, const void* bytes, uint32_t count)
{
    auto* c = static_cast<zelKivra*>(user);
    // Null bytes stand for a data source's contents, which only SocketSink can fetch, so a message
    // with such data cannot pass through the ring.
    if (bytes == nullptr || count > c->ringFree)
        return 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    uint32_t left = count;
    while (left > 0)
    {
        // With ringSize 100, writePos 90 and 25 bytes to store, the first round copies 10 and
        // wraps, and the second copies 15 and leaves writePos at 15.
        uint32_t piece = c->ringSize - c->writePos;
        if (piece > left)
            piece = left;
        std::memcpy(c->ring + c->writePos, in, piece);
        in += piece;
        left -= piece;
        c->writePos += piece;
        if (c->writePos == c->ringSize)
            c->writePos = 0;
        c->ringFree -= piece;
    }
    return count;
}

// Accepts everything and keeps nothing, so serialising through it yields just the byte count.
uint32_t CountSink(void*, const void*, uint32_t count)
{
    return count;
}

void ReportProgress(zelKivra* c, bool force)
{
    if (c->progress == nullptr)
        return;
    const int64_t now = NowMs();
    // SendAll forces the report once directSent reaches the total, so the last one is not
    // swallowed by the one-second spacing.
    if (force || now - c->lastProgressMs >= kProgressIntervalMs)
    {
        c->lastProgressMs = now;
        c->progress(c->directSent, c->directTotal);
    }
}

// Waits a pass for room in the socket's send buffer; false once no byte went out for the stall limit.
bool WaitForRoom(zelKivra* c, int64_t lastProgressMs)
{
    if (NowMs() - lastProgressMs >= kSendStallMs)
        return false;
    pollfd p{c->socket, POLLOUT, 0};
    // The zero timeout makes this a mere check. Sleeping one pass keeps the caller's loop from
    // spinning and lets it look at stopRequested about every 10 ms.
    if (poll(&p, 1, 0) <= 0)
        SleepMilliseconds(kPassSleepMs);
    return true;
}

// Sends all bytes on the socket for a direct message, waiting while the socket would block.
bool SendAll(zelKivra* c, const unsigned char* bytes, uint32_t count)
{
    // Measured from the last bytes that went out, so a slow transfer may take any time as long as
    // it keeps moving.
    int64_t progressMs = NowMs();
    while (count > 0)
    {
        if (c->stopRequested.load())
            return false;
        // MSG_NOSIGNAL makes a closed connection show up as an error here; otherwise SIGPIPE would
        // by default end the process. send may take only part of the bytes, hence the loop.
        const ssize_t sent = send(c->socket, bytes, count, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (WouldBlock(errno) && WaitForRoom(c, progressMs))
                continue;
            return false;
        }
        progressMs = NowMs();
        bytes += sent;
        count -= static_cast<uint32_t>(sent);
        c->directSent += static_cast<uint32_t>(sent);
        ReportProgress(c, c->directSent >= c->directTotal);
    }
    return true;
}

// The socket writer's sink. A null `bytes` means the raw data of the message's data source.
uint32_t SocketSink(void* user, const void* bytes, uint32_t count)
{
    auto* c = static_cast<zelKivra*>(user);
    // After a failure the rest of the document is refused at once, without touching the socket
    // again.
    if (c->linkDown.load())
        return 0;
    if (bytes != nullptr)
    {
        if (!SendAll(c, static_cast<const unsigned char*>(bytes), count))
        {
            c->linkDown.store(true);
            return 0;
        }
        return count;
    }
    const zelKivraDataSource* source = c->socketEncoder.dataSource;
    if (source == nullptr || source->read == nullptr)
        return 0;
    unsigned char piece[kFilePiece];
    uint32_t done = 0;
    while (done < count)
    {
        // A source of 10000 bytes goes out in pieces of 4096, 4096 and 1808.
        uint32_t want = count - done;
        if (want > kFilePiece)
            want = kFilePiece;
        const uint32_t got = source->read(source->state, piece, want);
        // A source that ends early (a file that shrank) would leave the server inside a node whose length
        // it was promised; the stream cannot be resumed, so the connection is given up.
        if (got != want || !SendAll(c, piece, got))
        {
            c->linkDown.store(true);
            return 0;
        }
        done += got;
    }
    return count;
}

// The reply reader's and the socket writer's complaints: a broken reply or connection is reported through the
// operations' results, not on the error stream.
void QuietError(void*, const char*, int) {}

// Sends the ring's contents. Called with the ring lock held.
bool DrainRing(zelKivra* c)
{
    int64_t progressMs = NowMs();
    // A stop request ends the loop with true and bytes still in the ring, so true alone does not
    // mean that the ring is empty.
    while (c->ringFree < c->ringSize && !c->stopRequested.load())
    {
        // One send covers one unbroken stretch. With ringSize 100, readPos 80 and writePos 20,
        // bytes 80 to 99 go first, then 0 to 19. Equal positions mean a full ring here, because
        // the loop condition has ruled out an empty one.
        const uint32_t end = c->writePos > c->readPos ? c->writePos : c->ringSize;
        const uint32_t piece = end - c->readPos;
        const ssize_t sent = send(c->socket, c->ring + c->readPos, piece, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (!WouldBlock(errno) || !WaitForRoom(c, progressMs))
                return false;
            continue;
        }
        progressMs = NowMs();
        c->readPos += static_cast<uint32_t>(sent);
        if (c->readPos == c->ringSize)
            c->readPos = 0;
        c->ringFree += static_cast<uint32_t>(sent);
    }
    return true;
}

// Reads what the server has sent and feeds it to the reader; false when the connection is gone.
bool ReadReplies(zelKivra* c)
{
    for (;;)
    {
        pollfd p{c->socket, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        // An interrupted poll says nothing about the connection, so the next pass tries again.
        if (ready < 0)
            return errno == EINTR;
        if (ready == 0)
            return true;
        unsigned char buffer[kReplyPiece];
        const ssize_t got = recv(c->socket, buffer, sizeof buffer, 0);
        // Zero bytes mean that the server has closed its side.
        if (got == 0)
            return false;
        if (got < 0)
            return WouldBlock(errno);
        // A reply that breaks the format stops the reader for good; its later bytes are ignored.
        if (zelBinxmlSaxIsValid(c->reader))
            zelBinxmlSaxParse(c->reader, buffer, static_cast<size_t>(got));
    }
}

void StampTime(zelKivraMessage* message)
{
    message->timestamp = static_cast<uint64_t>(GetTimeNanoseconds() / 1000000000);
}

// Writes a stamped message into the ring when it fits; called with the ring lock held. A failed write is
// taken back, so the ring never holds part of a document.
int WriteToRing(zelKivra* c, const zelKivraMessage* message)
{
    const uint32_t writePos = c->writePos;
    const uint32_t ringFree = c->ringFree;
    if (!zelKivraSerializeMessage(c->ringWriter, message, &c->encoder))
    {
        // Restoring the two values is enough: the bytes already copied now lie in free space, to
        // be overwritten later. readPos cannot have moved meanwhile, because draining takes the
        // same lock.
        c->writePos = writePos;
        c->ringFree = ringFree;
        return ZEL_KIVRA_NOT_CONNECTED;
    }
    return ZEL_KIVRA_OK;
}

// The document size of a message; 0 when it cannot be serialised.
uint64_t MeasureMessage(zelKivra* c, const zelKivraMessage* message)
{
    // Runs the real serialiser, so the size includes all that the encoding adds. The counting sink
    // takes a data source's bytes without reading them, which leaves the source unread for the
    // actual send.
    if (!zelKivraSerializeMessage(c->countWriter, message, &c->encoder))
        return 0;
    return zelBinxmlWriterGetBytesWritten(c->countWriter);
}

// Runs on the socket thread before it drains the ring. The request is a flag, so several made
// while one is pending become a single message. The counter is raised only after a successful
// write; a request that still does not fit leaves no gap and is tried again on the next pass.
void PostDeferredCallstack(zelKivra* c)
{
    MutexLock(&c->ringLock);
    // While a direct message is in flight, a request written now would have the later counter but
    // leave first, since SendDirect empties the ring before it sends.
    if (c->callstackPending && !c->directInFlight)
    {
        zelKivraMessage message{};
        message.eventType = ZEL_KIVRA_EVENT_CALLSTACK;
        message.productId = c->params.productId;
        message.sessionId = c->params.sessionId;
        StampTime(&message);
        message.counter = c->counter;
        if (MeasureMessage(c, &message) <= c->ringFree && WriteToRing(c, &message) == ZEL_KIVRA_OK)
        {
            ++c->counter;
            c->callstackPending = false;
        }
    }
    MutexUnlock(&c->ringLock);
}

// Called at the start of each post, so a held client begins to connect as soon as there is
// something to send.
void ReleaseHold(zelKivra* c)
{
    MutexLock(&c->holdLock);
    if (c->hold)
    {
        c->hold = false;
        ConditionSignal(&c->holdCondition);
    }
    MutexUnlock(&c->holdLock);
}

// Clearing flushWaiting is what ends the loop in zelKivraFlush; the broadcast merely wakes it
// early.
void WakeFlusher(zelKivra* c)
{
    MutexLock(&c->flushLock);
    if (c->flushWaiting)
    {
        c->flushWaiting = false;
        ConditionBroadcast(&c->flushCondition);
    }
    MutexUnlock(&c->flushLock);
}

// Sleeps in short steps, so that zelKivraDestroy need not wait out a whole retry second.
void SleepUnlessStopped(zelKivra* c, int64_t milliseconds)
{
    const int64_t until = NowMs() + milliseconds;
    while (!c->stopRequested.load() && NowMs() < until)
        SleepMilliseconds(kPassSleepMs);
}

bool Connect(zelKivra* c)
{
    const int64_t started = NowMs();
    // Zero picks the 30-second default; a negative value retries until a connection or a stop
    // request.
    const int timeoutSeconds = c->params.connectTimeoutSeconds == 0 ? kDefaultConnectTimeoutSeconds
                                                                    : c->params.connectTimeoutSeconds;
    while (!c->stopRequested.load())
    {
        if (c->params.connect(&c->socket, c->params.host))
        {
            if (c->params.connectionState != nullptr)
                c->params.connectionState(1);
            return true;
        }
        // Checked only after a failed attempt, so at least one is made unless a stop came first,
        // and the time spent inside connect can carry the total past the limit.
        if (timeoutSeconds > 0 && NowMs() - started >= static_cast<int64_t>(timeoutSeconds) * 1000)
            return false;
        SleepUnlessStopped(c, kConnectRetryMs);
    }
    return false;
}

// Sends the pending direct message after what the ring holds; false when the connection failed.
bool SendDirect(zelKivra* c, const zelKivraMessage* message)
{
    int result = ZEL_KIVRA_OK;
    // The ring goes first, so messages queued earlier leave before this one. The lock is released
    // before the direct send, and other threads can fill the ring during a long transfer.
    MutexLock(&c->ringLock);
    const bool drained = DrainRing(c);
    MutexUnlock(&c->ringLock);
    if (!drained)
        c->linkDown.store(true);
    else
    {
        c->directSent = 0;
        c->lastProgressMs = NowMs();
        if (!zelKivraSerializeMessage(c->socketWriter, message, &c->socketEncoder))
        {
            result = ZEL_KIVRA_NOT_CONNECTED;
            zelBinxmlWriterReset(c->socketWriter);
        }
    }
    // SocketSink sets linkDown when sending breaks. If serialising fails with the link still up,
    // only this message is lost and the thread carries on.
    if (c->linkDown.load())
        result = ZEL_KIVRA_NOT_CONNECTED;

    MutexLock(&c->ringLock);
    c->directInFlight = false;
    MutexUnlock(&c->ringLock);
    MutexLock(&c->directLock);
    // The result has to be in place before pendingDirect becomes null, because null is what the
    // poster waits for. After that the message may no longer be touched: it lives in the poster's
    // call.
    c->directResult = result;
    c->pendingDirect = nullptr;
    ConditionSignal(&c->directCondition);
    MutexUnlock(&c->directLock);
    return !c->linkDown.load();
}

// Runs the connection from start to end: waits out the hold, connects, then makes a pass about
// every 10 ms until a stop or a failure. A pass either sends one direct message or drains the
// ring, reads replies and wakes a finished flush. A failed connect goes straight to the closing
// steps, which release whoever still waits.
void SocketThread(void* user)
{
    auto* c = static_cast<zelKivra*>(user);
    c->threadId.store(GetCurrentThreadId());
    MutexLock(&c->holdLock);
    const bool holding = c->hold;
    MutexUnlock(&c->holdLock);
    c->starting.store(false);
    if (holding)
    {
        MutexLock(&c->holdLock);
        // The hold may have ended since it was read above, so it is tested again under the lock.
        // zelKivraDestroy sets stopRequested and then signals with holdLock held, so its wakeup
        // cannot fall between this test and the wait.
        while (c->hold && !c->stopRequested.load())
            ConditionWait(&c->holdCondition);
        c->hold = false;
        MutexUnlock(&c->holdLock);
    }

    bool connected = Connect(c);
    while (connected && !c->stopRequested.load())
    {
        MutexLock(&c->directLock);
        const zelKivraMessage* direct = c->pendingDirect;
        MutexUnlock(&c->directLock);
        bool failed = false;
        if (direct != nullptr)
            failed = !SendDirect(c, direct);
        else
        {
            PostDeferredCallstack(c);
            MutexLock(&c->ringLock);
            failed = !DrainRing(c);
            const bool ringEmpty = c->ringFree == c->ringSize;
            MutexUnlock(&c->ringLock);
            if (!failed)
                failed = !ReadReplies(c);
            MutexLock(&c->flushLock);
            // A flush needs a session id as well as an empty ring, so an init message that was
            // sent but not yet answered does not end it. After a failed pass WakeFlusher below
            // ends the wait in any case.
            if (c->flushWaiting && c->reply.sessionId.load() != 0 && (ringEmpty || failed))
            {
                c->flushWaiting = false;
                ConditionBroadcast(&c->flushCondition);
            }
            MutexUnlock(&c->flushLock);
        }
        if (failed)
            break;
        SleepMilliseconds(kPassSleepMs);
    }

    if (c->socket != ZEL_SOCKET_INVALID)
    {
        close(c->socket);
        c->socket = ZEL_SOCKET_INVALID;
    }
    MutexLock(&c->directLock);
    // Set under directLock, where PostDirect tests it before handing over a message. A message is
    // therefore either refused there or found here, and no poster waits for a thread that has
    // ended.
    c->linkDown.store(true);
    if (c->pendingDirect != nullptr)
    {
        c->directResult = ZEL_KIVRA_NOT_CONNECTED;
        c->pendingDirect = nullptr;
        ConditionSignal(&c->directCondition);
    }
    MutexUnlock(&c->directLock);
    MutexLock(&c->ringLock);
    c->directInFlight = false;
    MutexUnlock(&c->ringLock);
    if (c->params.connectionState != nullptr)
        c->params.connectionState(0);
    // Has to follow the store to linkDown. A flush tests that flag under flushLock, so it either
    // sees it and does not wait, or is already waiting and is woken here.
    WakeFlusher(c);
}

int PostDirect(zelKivra* c, const zelKivraMessage* message, uint64_t size)
{
    // Held for the whole exchange, so pendingDirect never has to hold two messages and the result
    // read below belongs to this one.
    MutexLock(&c->directSendLock);
    MutexLock(&c->directLock);
    int result;
    if (c->linkDown.load())
        result = ZEL_KIVRA_NOT_CONNECTED;
    else
    {
        c->directTotal = static_cast<uint32_t>(size);
        c->directResult = ZEL_KIVRA_OK;
        c->pendingDirect = message;
        while (c->pendingDirect != nullptr)
            ConditionWait(&c->directCondition);
        result = c->directResult;
    }
    MutexUnlock(&c->directLock);
    MutexUnlock(&c->directSendLock);
    return result;
}

// Decides how a message leaves: into the ring when it fits, directly when it is marked direct or
// is important and does not fit, and otherwise not at all. It fills in the message's timestamp and
// counter.
int PostMessage(zelKivra* c, zelKivraMessage* message, bool direct)
{
    ReleaseHold(c);
    StampTime(message);

    MutexLock(&c->ringLock);
    // Numbering and writing share one hold of ringLock, so documents stand in the ring in counter
    // order. A refused message still uses up its number.
    message->counter = c->counter++;
    const uint64_t size = MeasureMessage(c, message);
    if (size == 0)
    {
        MutexUnlock(&c->ringLock);
        return ZEL_KIVRA_INVALID_PARAMETER;
    }
    if (!direct && size <= c->ringFree)
    {
        const int result = WriteToRing(c, message);
        MutexUnlock(&c->ringLock);
        return result;
    }
    if (!direct && !zelKivraIsImportantEvent(message->eventType, c->importance))
    {
        MutexUnlock(&c->ringLock);
        return ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE;
    }
    // The socket thread would wait for itself: a callstack request made from one of its callbacks waits in
    // the client until the ring has room.
    if (GetCurrentThreadId() == c->threadId.load())
    {
        if (message->eventType == ZEL_KIVRA_EVENT_CALLSTACK)
        {
            // Gives the number back under the same lock, because PostDeferredCallstack takes one
            // when it writes the request.
            --c->counter;
            c->callstackPending = true;
            MutexUnlock(&c->ringLock);
            return ZEL_KIVRA_OK;
        }
        MutexUnlock(&c->ringLock);
        return ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE;
    }
    c->directInFlight = true;
    // The lock must be free before the wait: the socket thread needs it to drain the ring, which
    // comes before the direct send.
    MutexUnlock(&c->ringLock);
    const int result = PostDirect(c, message, size);
    MutexLock(&c->ringLock);
    // Covers the case where PostDirect refuses the message and the socket thread never sees it.
    c->directInFlight = false;
    MutexUnlock(&c->ringLock);
    return result;
}

zelKivraMessage BaseMessage(const zelKivra* c, uint32_t eventType)
{
    zelKivraMessage message{};
    message.eventType = eventType;
    message.productId = c->params.productId;
    message.sessionId = c->params.sessionId;
    return message;
}

// The size is the one found before sending. If the file turns out shorter, SocketSink notices the
// short read.
struct FileSource
{
    FILE* file;
    uint64_t size;
};

uint64_t FileSize(void* state)
{
    return static_cast<FileSource*>(state)->size;
}

uint32_t FileRead(void* state, void* buffer, uint32_t count)
{
    // A read error looks the same as an early end of file: fewer bytes than asked for, which
    // SocketSink answers by giving the link up.
    return static_cast<uint32_t>(std::fread(buffer, 1, count, static_cast<FileSource*>(state)->file));
}

struct MemorySource
{
    const unsigned char* bytes;
    uint32_t size;
    uint32_t position;
};

uint64_t MemorySize(void* state)
{
    return static_cast<MemorySource*>(state)->size;
}

uint32_t MemoryRead(void* state, void* buffer, uint32_t count)
{
    auto* source = static_cast<MemorySource*>(state);
    // Cannot wrap below zero, because position grows only by counts already limited to what is
    // left.
    const uint32_t left = source->size - source->position;
    if (count > left)
        count = left;
    std::memcpy(buffer, source->bytes + source->position, count);
    source->position += count;
    return count;
}

// Cuts after the last slash, backslash or colon, so "/tmp/a.txt" and "C:a.txt" both give "a.txt".
// A path that ends in a separator gives an empty name.
const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
    {
        if (*p == '/' || *p == '\\' || *p == ':')
            base = p + 1;
    }
    return base;
}

// Sizes of the blocks in the caller's memory, which follow each other as client, ring writer,
// socket writer, counting writer, reader and ring.
struct Layout
{
    size_t writer;
    size_t sax;
    size_t fixed; // everything before the ring
};

Layout ComputeLayout()
{
    Layout layout;
    layout.writer = AlignUp(zelBinxmlWriterGetSize());
    layout.sax = AlignUp(zelBinxmlSaxGetSize() + ZEL_KIVRA_NODE_BUFFER_SIZE);
    layout.fixed = AlignUp(sizeof(zelKivra)) + 3 * layout.writer + layout.sax;
    return layout;
}

} // namespace

// The least that zelKivraCreate accepts. Memory beyond it makes the ring larger.
size_t zelKivraGetMemorySize()
{
    return ComputeLayout().fixed + ZEL_KIVRA_RING_SIZE;
}

// Builds the client inside `memory`, queues the init message and starts the socket thread. It does
// not wait for the connection: success means that the thread runs, and a failed connect shows
// later through linkDown. The memory must stay in place until zelKivraDestroy returns.
int zelKivraCreate(void* memory, size_t size, const zelKivraParams* params, zelKivra** clientOut)
{
    if (memory == nullptr || size == 0 || params == nullptr || clientOut == nullptr ||
        params->connect == nullptr || params->productName == nullptr)
        return ZEL_KIVRA_INVALID_PARAMETER;
    if (reinterpret_cast<uintptr_t>(memory) % kAlign != 0)
        return ZEL_KIVRA_INVALID_PARAMETER;
    if (size < zelKivraGetMemorySize())
        return ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE;
    if (std::strlen(params->productName) > kNameMax ||
        (params->productVersion != nullptr && std::strlen(params->productVersion) > kVersionMax) ||
        (params->sessionName != nullptr && std::strlen(params->sessionName) > kNameMax) ||
        std::memchr(params->host, '\0', sizeof params->host) == nullptr)
        return ZEL_KIVRA_INVALID_PARAMETER;
    *clientOut = nullptr;

    const Layout layout = ComputeLayout();
    auto* base = static_cast<unsigned char*>(memory);
    auto* c = new (base) zelKivra();
    unsigned char* at = base + AlignUp(sizeof(zelKivra));
    unsigned char* ringWriterMemory = at;
    unsigned char* socketWriterMemory = at + layout.writer;
    unsigned char* countWriterMemory = at + 2 * layout.writer;
    unsigned char* saxMemory = at + 3 * layout.writer;
    c->ring = base + layout.fixed;
    const size_t ringBytes = size - layout.fixed;
    // Ring positions are 32-bit, so a huge block is cut to 0xFFFFFFF0 bytes of ring and the rest
    // stays unused.
    c->ringSize = ringBytes > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(ringBytes);
    c->ringFree = c->ringSize;
    c->params = *params;
    c->progress = params->progress;

    MutexCreate(&c->ringLock, 1);
    MutexCreate(&c->directSendLock, 0);
    MutexCreate(&c->directLock, 1);
    MutexCreate(&c->flushLock, 1);
    MutexCreate(&c->holdLock, 0);
    // Each condition is bound to its mutex here, so the mutexes have to exist first.
    ConditionCreate(&c->directCondition, &c->directLock);
    ConditionCreate(&c->flushCondition, &c->flushLock);
    ConditionCreate(&c->holdCondition, &c->holdLock);

    const zelBinxmlWriterCallbacks ringCallbacks{&RingSink, nullptr, nullptr};
    const zelBinxmlWriterCallbacks socketCallbacks{&SocketSink, &QuietError, nullptr};
    const zelBinxmlWriterCallbacks countCallbacks{&CountSink, nullptr, nullptr};
    c->ringWriter = zelBinxmlWriterCreate(ringWriterMemory, layout.writer, &ringCallbacks, c);
    c->socketWriter = zelBinxmlWriterCreate(socketWriterMemory, layout.writer, &socketCallbacks, c);
    c->countWriter = zelBinxmlWriterCreate(countWriterMemory, layout.writer, &countCallbacks, c);
    zelBinxmlSaxCallbacks readerCallbacks;
    zelKivraReplyFillCallbacks(&readerCallbacks);
    // Set after zelKivraReplyFillCallbacks, which overwrites the whole record.
    readerCallbacks.error = &QuietError;
    zelKivraReplyInit(&c->reply, params->sessionId, params->serverMessage);
    c->reader = zelBinxmlSaxCreate(saxMemory, layout.sax, &readerCallbacks, &c->reply);
    zelKivraEncoderInit(&c->encoder);
    zelKivraEncoderInit(&c->socketEncoder);

    // Has to be set before the thread exists. Set later, it could undo the thread's own store and
    // leave the loop below waiting for ever.
    c->starting.store(true);
    char hostName[ZEL_KIVRA_HOST_NAME_MAX + 1];
    zelKivraMessage init;
    zelKivraBuildInitMessage(&init, params->productId, params->sessionId, params->productName,
                             params->productVersion, params->sessionName, hostName, sizeof hostName);
    StampTime(&init);
    // Written before the thread starts, so the init message has counter 0 and is the first
    // document on the connection.
    MutexLock(&c->ringLock);
    init.counter = c->counter++;
    const int initResult =
        MeasureMessage(c, &init) <= c->ringFree ? WriteToRing(c, &init) : ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE;
    MutexUnlock(&c->ringLock);
    // Needs no holdLock, as no other thread knows the client yet.
    c->hold = params->hold;

    ThreadParams threadParams;
    threadParams.stackSize = kSocketThreadStack;
    threadParams.name = "zelKivra socket thread";
    if (initResult != ZEL_KIVRA_OK || !ThreadCreate(&c->thread, &threadParams, &SocketThread, c))
    {
        c->threadStarted.store(false);
        zelKivraDestroy(c);
        return initResult != ZEL_KIVRA_OK ? initResult : ZEL_KIVRA_NOT_CONNECTED;
    }
    c->threadStarted.store(true);
    while (c->starting.load())
        SleepMilliseconds(kPassSleepMs);
    *clientOut = c;
    return ZEL_KIVRA_OK;
}

void zelKivraDestroy(zelKivra* c)
{
    if (c == nullptr)
        return;
    // Stops without draining: whatever is still in the ring is dropped.
    c->stopRequested.store(true);
    MutexLock(&c->holdLock);
    ConditionSignal(&c->holdCondition);
    MutexUnlock(&c->holdLock);
    // The thread uses the locks, writers and reader destroyed below, so it has to end first.
    if (c->threadStarted.load())
        ThreadJoin(&c->thread);
    if (c->socket != ZEL_SOCKET_INVALID)
        close(c->socket);
    ConditionDestroy(&c->holdCondition);
    ConditionDestroy(&c->flushCondition);
    ConditionDestroy(&c->directCondition);
    MutexDestroy(&c->holdLock);
    MutexDestroy(&c->flushLock);
    MutexDestroy(&c->directLock);
    MutexDestroy(&c->directSendLock);
    MutexDestroy(&c->ringLock);
    zelBinxmlWriterDestroy(c->ringWriter, nullptr, nullptr);
    zelBinxmlWriterDestroy(c->socketWriter, nullptr, nullptr);
    zelBinxmlWriterDestroy(c->countWriter, nullptr, nullptr);
    zelBinxmlSaxDestroy(c->reader, nullptr, nullptr);
    // The object was built by placement new, so only its destructor runs; the block itself still
    // belongs to the caller.
    c->~zelKivra();
}

int zelKivraSendMessage(zelKivra* c, uint32_t eventType, const char* fileName, uint32_t lineNumber,
                        const char* format, ...)
{
    if (c == nullptr || format == nullptr)
        return ZEL_KIVRA_INVALID_PARAMETER;
    char text[ZEL_KIVRA_TEXT_MAX + 1];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to ZEL_KIVRA_TEXT_MAX characters. The buffer may live on the stack,
    // because PostMessage keeps no pointer to it after returning.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    zelKivraMessage message = BaseMessage(c, eventType);
    message.fileName = fileName;
    message.lineNumber = lineNumber;
    message.message = text;
    return PostMessage(c, &message, false);
}

int zelKivraRequestCallstack(zelKivra* c)
{
    if (c == nullptr)
        return ZEL_KIVRA_INVALID_PARAMETER;
    zelKivraMessage message = BaseMessage(c, ZEL_KIVRA_EVENT_CALLSTACK);
    // ZEL_KIVRA_OK can also mean that a request made on the socket thread was put off until the
    // ring has room.
    return PostMessage(c, &message, false);
}

int zelKivraSendFile(zelKivra* c, uint32_t eventType, const char* path, const char* name)
{
    if (c == nullptr || path == nullptr)
        return ZEL_KIVRA_INVALID_PARAMETER;
    struct stat info;
    // Only a regular file has a meaningful size to promise ahead of its data.
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return ZEL_KIVRA_FILE_ERROR;
    // The sinks count in 32 bits, so 4294967295 bytes is the largest size let through.
    if (static_cast<uint64_t>(info.st_size) >= 0x100000000ull)
        return ZEL_KIVRA_FILE_TOO_LARGE;
    FileSource source{std::fopen(path, "rb"), static_cast<uint64_t>(info.st_size)};
    if (source.file == nullptr)
        return ZEL_KIVRA_FILE_ERROR;
    zelKivraMessage message = BaseMessage(c, eventType);
    message.data = zelKivraDataSource{&FileSize, &FileRead, &source};
    message.binaryFileName = name != nullptr ? name : BaseName(path);
    // Returns only when the socket thread is done with the source, so it may live on the stack and
    // the file can be closed right after.
    const int result = PostMessage(c, &message, true);
    std::fclose(source.file);
    return result;
}

int zelKivraSendStream(zelKivra* c, uint32_t eventType, const void* buffer, uint32_t size, const char* name)
{
    if (c == nullptr || (buffer == nullptr && size > 0))
        return ZEL_KIVRA_INVALID_PARAMETER;
    // The buffer is not copied as a whole: the socket thread reads from it while this call waits,
    // so no other thread may change it meanwhile.
    MemorySource source{static_cast<const unsigned char*>(buffer), size, 0};
    zelKivraMessage message = BaseMessage(c, eventType);
    message.data = zelKivraDataSource{&MemorySize, &MemoryRead, &source};
    message.binaryFileName = name;
    return PostMessage(c, &message, true);
}

int zelKivraSendLabel(zelKivra* c, const char* labelName, const char* labelValue)
{
    if (c == nullptr || labelName == nullptr || labelValue == nullptr)
        return ZEL_KIVRA_INVALID_PARAMETER;
    zelKivraMessage message = BaseMessage(c, 11);
    message.labelName = labelName;
    message.labelValue = labelValue;
    // Sent directly despite its size, so the result tells whether the label went out to the
    // socket. Called from a callback on the socket thread it cannot wait and is refused.
    return PostMessage(c, &message, true);
}

// Zero milliseconds checks once; a negative value waits until an id arrives or the link goes down.
// Waiting does not end a hold, so a held client gets no new id until something is posted.
uint32_t zelKivraWaitForSession(zelKivra* c, int milliseconds)
{
    if (c == nullptr)
        return 0;
    const int64_t until = NowMs() + milliseconds;
    for (;;)
    {
        // Read before linkDown, so an id received earlier is still returned after the link is
        // lost. One passed in at creation is returned at once.
        const uint32_t session = c->reply.sessionId.load();
        if (session != 0)
            return session;
        if (c->linkDown.load() || (milliseconds >= 0 && NowMs() >= until))
            return 0;
        SleepMilliseconds(kPassSleepMs);
    }
}

void zelKivraSetImportanceLevel(zelKivra* c, int level)
{
    if (c == nullptr)
        return;
    // PostMessage reads the level under this lock.
    MutexLock(&c->ringLock);
    c->importance = level;
    MutexUnlock(&c->ringLock);
}

bool zelKivraFlush(zelKivra* c, int milliseconds)
{
    if (c == nullptr)
        return false;
    const int64_t deadline =
        milliseconds < 0 ? -1 : GetTicks() + NanosecondsToTicks(static_cast<int64_t>(milliseconds) * 1000000);
    MutexLock(&c->flushLock);
    if (!c->linkDown.load())
    {
        c->flushWaiting = true;
        // Waits in short slices so that a replaced clock decides the deadline.
        while (c->flushWaiting && (deadline < 0 || GetTicks() < deadline))
        {
            int64_t slice = GetTicks() + NanosecondsToTicks(kPassSleepMs * 1000000);
            // A flush of 25 ms wakes after about 10, 20 and 25 ms, unless it is signalled sooner.
            if (deadline >= 0 && slice > deadline)
                slice = deadline;
            ConditionTimedWait(&c->flushCondition, slice);
        }
        c->flushWaiting = false;
    }
    MutexUnlock(&c->flushLock);
    MutexLock(&c->ringLock);
    // Judged afresh whatever ended the wait, so a timeout or a message queued since then gives
    // false. True means that the ring's bytes were handed to the socket, not that the server has
    // read them.
    const bool drained = c->ringFree == c->ringSize && c->reply.sessionId.load() != 0;
    MutexUnlock(&c->ringLock);
    return drained && !c->linkDown.load();
}

const char* zelKivraGetErrorName(int code)
{
    switch (code)
    {
    case ZEL_KIVRA_OK:
        return "NONE";
    case ZEL_KIVRA_INVALID_PARAMETER:
        return "INVALID_PARAMETER";
    case ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE:
        return "NOT_ENOUGH_BUFFER_SPACE";
    case ZEL_KIVRA_NOT_CONNECTED:
        return "NOT_CONNECTED";
    case ZEL_KIVRA_FILE_ERROR:
        return "FILE_ERROR";
    case ZEL_KIVRA_FILE_TOO_LARGE:
        return "FILE_TOO_LARGE";
    default:
        return "UNKNOWN";
    }
}

// Needs a valid client, unlike the calls above that test for null; the same holds for
// zelKivraIsLinkDown.
uint32_t zelKivraGetRingUsed(zelKivra* c)
{
    MutexLock(&c->ringLock);
    const uint32_t used = c->ringSize - c->ringFree;
    MutexUnlock(&c->ringLock);
    return used;
}

bool zelKivraIsLinkDown(zelKivra* c)
{
    // Also true after a connect that was given up, since the socket thread sets the flag whenever
    // it ends.
    return c->linkDown.load();
}
