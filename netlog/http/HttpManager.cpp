/*
 * Fetches addresses by HTTP GET over a few reusable TCP connections per host. Get encodes the
 * address and queues a request on the cheapest slot for its host, while file addresses are read
 * and answered at once. GiveTime has to be called regularly: it pumps the TCP manager, then lets
 * every slot connect, send and close. In a slot, requests move from m_pending to m_sent, and
 * answers are matched to them in order, so m_sent[0] owns whatever is being parsed. Any framing
 * error closes the connection, and OnTerminated puts the unanswered requests back for another try.
 */
#include "netlog/http/HttpManager.h"

#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/StringHash.h"
#include "netlog/tcp/TcpDriver.h"
#include "netlog/tcp/TcpManager.h"
#include "netlog/tcp/TcpPlatformDriver.h"

#include <cstring>
#include <sys/stat.h>

namespace TinyHttp
{

using TcpLibrary::TcpConnection;

namespace
{

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A text shorter than the prefix is handled without a length check: its terminator differs from
// the next prefix character, so the loop stops there.
bool StartsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix)
    {
        if (Lower(*text) != Lower(*prefix))
        {
            return false;
        }
    }
    return true;
}

const char* FindNoCase(const char* text, const char* pattern)
{
    for (; *text; ++text)
    {
        if (StartsWithNoCase(text, pattern))
        {
            return text;
        }
    }
    return nullptr;
}

const char* SkipBlanks(const char* text)
{
    while (*text == ' ' || *text == '\t')
    {
        ++text;
    }
    return text;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Calls visit(token, length) for every comma-separated element of every header line called name (the
// name with its colon), blanks around it removed and empty ones skipped, until visit answers true.
// Answers the number of lines called name.
template <class Visit> int ForEachHeaderElement(const char* header, const char* name, Visit visit)
{
    int lines = 0;
    const int nameLength = static_cast<int>(std::strlen(name));
    for (const char* line = header; line && *line;)
    {
        const char* next = std::strchr(line, '\n');
        const char* end = next ? next : line + std::strlen(line);
        if (end > line && end[-1] == '\r')
        {
            --end;
        }
        // Compared at the start of the line, so "X-Connection:" is not taken for "Connection:".
        if (StartsWithNoCase(line, name))
        {
            ++lines;
            for (const char* p = line + nameLength; p < end;)
            {
                while (p < end && IsBlank(*p))
                {
                    ++p;
                }
                const char* element = p;
                // An element runs to the next comma or the line's end. " close , x" gives "close"
                // with length 5 and then "x"; the token is not terminated, so visitors have to
                // respect its length.
                while (p < end && *p != ',')
                {
                    ++p;
                }
                const char* elementEnd = p;
                while (elementEnd > element && IsBlank(elementEnd[-1]))
                {
                    --elementEnd;
                }
                // Stopping early leaves later lines uncounted, so a caller that needs the full
                // count has to answer false throughout.
                if (elementEnd > element && visit(element, static_cast<int>(elementEnd - element)))
                {
                    return lines;
                }
                if (p < end)
                {
                    ++p;
                }
            }
        }
        line = next ? next + 1 : nullptr;
    }
    return lines;
}

// Length and letters must both match, so "closed" or "closes" does not count as "close".
bool HasHeaderElement(const char* header, const char* name, const char* element)
{
    bool found = false;
    const int length = static_cast<int>(std::strlen(element));
    ForEachHeaderElement(header, name,
                         [&](const char* text, int textLength)
                         {
                             // Overwritten for each element, yet a match stays, because answering
                             // true ends the walk.
                             found = textLength == length && StartsWithNoCase(text, element);
                             return found;
                         });
    return found;
}

// Absent and Invalid are kept apart because they lead different ways: without a length the body
// may be chunked or run to the close, while a bad length ends the connection.
enum class LengthField
{
    Absent,
    Valid,
    Invalid,
    TooLarge,
};

// The body length of every Content-Length line: each element plain decimal digits, all of them equal (a
// repeated field, or a list of one value, is what proxies make of a single length).
LengthField ReadContentLength(const char* header, int64_t limit, int64_t& length)
{
    LengthField result = LengthField::Valid;
    int elements = 0;
    // -1 marks that no value has been seen yet; a real length is never negative.
    length = -1;
    int lines = ForEachHeaderElement(header, "Content-Length:",
                                     [&](const char* text, int textLength)
                                     {
                                         ++elements;
                                         int64_t value = 0;
                                         for (int i = 0; i < textLength; ++i)
                                         {
                                             if (!TarnUtil::IsDigit(text[i]))
                                             {
                                                 result = LengthField::Invalid;
                                                 return true;
                                             }
                                             // The limit is checked after every digit, so a long
                                             // row of digits is refused before value can overflow,
                                             // provided the limit lies well below the 64-bit
                                             // range.
                                             value = value * 10 + (text[i] - '0');
                                             if (value > limit)
                                             {
                                                 result = LengthField::TooLarge;
                                                 return true;
                                             }
                                         }
                                         // "5, 5" is read as 5, while "5, 6" is invalid, since the
                                         // two would end the body at different places.
                                         if (length >= 0 && value != length)
                                         {
                                             result = LengthField::Invalid;
                                             return true;
                                         }
                                         length = value;
                                         return false;
                                     });
    if (lines == 0)
    {
        return LengthField::Absent;
    }
    // A line with nothing but blanks or commas after the colon has no elements and counts as
    // invalid, not as absent.
    return elements == 0 ? LengthField::Invalid : result;
}

// Turns each obsolete line folding (a line break followed by blanks) into blanks, so that a folded value
// reads as one line.
void UnfoldHeader(char* header)
{
    // Replaces characters in place, so the length does not change: "a\r\n b" becomes "a", three
    // blanks and "b". The empty line that ends the header stays, because no blank follows its line
    // breaks.
    for (char* p = std::strchr(header, '\n'); p; p = std::strchr(p + 1, '\n'))
    {
        if (IsBlank(p[1]))
        {
            *p = ' ';
            if (p > header && p[-1] == '\r')
            {
                p[-1] = ' ';
            }
        }
    }
}

// Answers -1 for anything that is not a hex digit, the terminator included, so callers can walk a
// string and stop safely at its end.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The ranges follow the ASCII order: '&' to ';' holds the digits and the slash, '?' to '~' the
// letters. Blanks, quotes, '#', '<', '>', '%', control characters and bytes from 127 up fall
// outside and get escaped.
bool IsUrlSafe(unsigned char c)
{
    return c == '!' || c == '$' || c == '=' || (c >= '&' && c <= ';') || (c >= '?' && c <= '~');
}

// The index is mixed in so that the slots of one host get different keys. Two hosts can still meet
// on one key, which is why FindSlot compares host and index as well.
uint32_t SlotKey(const char* host, int index)
{
    return static_cast<uint32_t>(TarnUtil::HashString(host)) ^ static_cast<uint32_t>(index);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Requests

HttpManager::Request::Request(HttpConnection* slot, const char* encodedUrl, int requestId, int expectedSize)
    : m_slot(slot), m_url(encodedUrl), m_requestId(requestId), m_expectedSize(expectedSize)
{
}

HttpManager::Request::~Request()
{
    Reset();
}

// Makes the request ready to be sent again by dropping a partly received body. The retry count is
// left alone on purpose; otherwise a request could be retried without end.
void HttpManager::Request::Reset()
{
    m_resultCode = 0;
    if (m_body)
    {
        m_body->Release();
        m_body = nullptr;
    }
}

void HttpManager::GetRequest::Send()
{
    TcpConnection* tcp = m_slot->GetTcpConnection();
    if (!tcp)
    {
        return;
    }
    TarnUtil::LogDebug(nullptr, "GET %s (mod=%d)", m_url.c_str(), m_slot->GetIndex());
    HttpManager* manager = m_slot->GetManager();
    TarnUtil::StringFixed<256> host;
    TarnUtil::StringFixed<512> path;
    // Through a proxy the request line carries the whole address, on a direct connection just the
    // path; the Host line is the same in both cases.
    HttpManager::SplitUrl(m_url.c_str(), m_slot->IsViaProxy(), host, path);
    TarnUtil::StringFixed<1024> text;
    text.Format("GET %s HTTP/1.1\r\n", path.c_str());
    if (!manager->GetSettings().userAgent.IsEmpty())
    {
        text.AppendFormat("User-Agent: %s\r\n", manager->GetSettings().userAgent.c_str());
    }
    // No Connection line is sent, since HTTP/1.1 keeps the connection open by default and the slot
    // wants to reuse it.
    text.AppendFormat("Host: %s\r\n\r\n", host.c_str());
    tcp->Send(text.c_str(), text.GetLength());
}

// Runs for successes and for requests given up; in the latter case m_body is null and m_resultCode
// tells why. The caller deletes the request afterwards, which releases its hold on the body.
void HttpManager::GetRequest::OnComplete()
{
    TarnUtil::LogDebug(nullptr, "RECEIVED(%d) %s (mod=%d)", m_body ? m_body->GetCount() : -1, m_url.c_str(),
                       m_slot->GetIndex());
    HttpManager* manager = m_slot->GetManager();
    if (HttpManagerHandler* handler = manager->GetHandler())
    {
        handler->OnGetResult(manager, m_url.c_str(), m_requestId, m_body, m_resultCode);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Connection slots

HttpManager::HttpConnection::HttpConnection(HttpManager* manager, const char* host, int index)
    : m_host(host), m_index(index), m_manager(manager)
{
    m_lastActivity = manager->Now();
    const Settings& settings = manager->GetSettings();
    // Decided once for the life of the slot: the proxy is used unless the host is among the
    // exceptions.
    m_viaProxy = !settings.proxy.IsEmpty() && !TcpLibrary::MatchesNoProxy(settings.noProxy.c_str(), host);
}

HttpManager::HttpConnection::~HttpConnection()
{
    if (m_tcp)
    {
        // The handler is cleared first so that Disconnect cannot call OnTerminated on a slot that
        // is being destroyed.
        m_tcp->m_handler = nullptr;
        m_tcp->Disconnect();
        m_tcp->Release();
        m_tcp = nullptr;
    }
    // The slot owns its requests. Those still waiting or unanswered are deleted without a result
    // being reported.
    for (Request* request : m_pending)
    {
        delete request;
    }
    for (Request* request : m_sent)
    {
        delete request;
    }
}

void HttpManager::HttpConnection::AddPending(Request* request)
{
    m_pending.Add(request);
    // m_queuedBytes covers pending and sent requests together. It shrinks only when a request is
    // finished or given up, so moving one between the two lists must not touch it.
    m_queuedBytes += request->m_expectedSize;
}

// Estimates how long a new request would wait, in bytes. A connected slot with two requests of 100
// expected bytes, 30 of them received, costs 170; a slot that is not connected costs
// unconnectedPenalty more.
int64_t HttpManager::HttpConnection::GetCost() const
{
    int64_t cost = (m_tcp && m_tcp->GetStatus() == TcpConnection::StatusConnected)
                       ? 0
                       : m_manager->GetSettings().unconnectedPenalty;
    int64_t outstanding = m_queuedBytes;
    if (!m_sent.IsEmpty() && m_sent[0]->m_body)
    {
        // Capped at the expected size, so a body larger than announced by the caller does not take
        // away from the cost of the requests behind it.
        outstanding -= std::min<int64_t>(m_sent[0]->m_body->GetCount(), m_sent[0]->m_expectedSize);
    }
    return cost + outstanding;
}

bool HttpManager::HttpConnection::GiveTime(int64_t now)
{
    const Settings& settings = m_manager->GetSettings();
    if (m_tcp)
    {
        // A connection that has carried its quota is closed only after the last answer is in, so
        // no request has to be repeated because of it.
        if (m_sentOverConnection >= settings.maxRequestsPerConnection && m_sent.IsEmpty())
        {
            m_tcp->Disconnect();
        }
        else if (!m_sent.IsEmpty() && m_tcp->GetTimeSinceLastReceive() >= settings.stallTimeoutMs &&
                 m_tcp->GetTimeSinceLastSend() >= settings.stallTimeoutMs)
        {
            // Answers are due, but nothing has moved in either direction for stallTimeoutMs.
            // Closing makes OnTerminated queue the requests again.
            m_tcp->Disconnect();
        }
    }
    // Tested again after the closes above, because OnTerminated clears m_tcp; a slot with waiting
    // requests can then reconnect in the same call.
    if (!m_pending.IsEmpty() && !m_tcp)
    {
        TarnUtil::LogDebug(nullptr, "HttpConnection::GiveTime(%s:mod%d) EstablishConnection", m_host.c_str(),
                           m_index);
        m_sentOverConnection = 0;
        m_lastActivity = now;
        TarnUtil::StringFixed<256> target;
        // The address of the last peer is tried first, which saves a name lookup. On a proxied
        // slot this is the proxy's address, since that is the peer ConnectComplete sees.
        if (!m_cachedAddress.IsEmpty())
        {
            target.Format("%d.%d.%d.%d:%d", m_cachedAddress.bytes[0], m_cachedAddress.bytes[1],
                          m_cachedAddress.bytes[2], m_cachedAddress.bytes[3], m_cachedAddress.port);
        }
        else if (m_viaProxy)
        {
            target = settings.proxy;
        }
        else
        {
            target = m_host;
        }
        // Port 80 is passed along for a target that names none. If no connection object comes
        // back, m_tcp stays null and the next GiveTime tries again.
        m_tcp = m_manager->GetTcpManager()->EstablishConnection(target.c_str(), 80, 30000);
        if (m_tcp)
        {
            m_tcp->m_handler = this;
        }
    }
    if (!m_pending.IsEmpty())
    {
        SendPending(now);
    }
    // Idle time counts from m_lastActivity, which connecting, sending and receiving all renew.
    if (m_tcp && m_tcp->GetStatus() == TcpConnection::StatusConnected && m_pending.IsEmpty() &&
        m_sent.IsEmpty() && TarnUtil::ElapsedMilliseconds(m_lastActivity, now) > settings.idleTimeoutMs)
    {
        TarnUtil::LogDebug(nullptr, "HttpConnection::GiveTime(%s:mod%d) expired, disconnecting",
                           m_host.c_str(), m_index);
        m_tcp->Disconnect();
    }
    return true;
}

void HttpManager::HttpConnection::SendPending(int64_t now)
{
    const Settings& settings = m_manager->GetSettings();
    while (!m_pending.IsEmpty() && m_tcp && m_tcp->GetStatus() == TcpConnection::StatusConnected)
    {
        // Sending pauses while too many answers are due, when the connection's quota is used up,
        // when the current answer will end the connection, or when the last request sent allows
        // none behind it. The waiting requests stay queued for a later turn or another connection.
        if (m_sent.GetCount() >= settings.maxRequestsInFlight ||
            m_sentOverConnection >= settings.maxRequestsPerConnection || m_state == WaitingForClose ||
            m_closeAfterResponse || (!m_sent.IsEmpty() && !m_sent[m_sent.GetCount() - 1]->CanPipeline()))
        {
            return;
        }
        Request* request = m_pending[0];
        m_pending.RemoveAt(0);
        request->Send();
        ++m_sentOverConnection;
        // Appended in the order of sending, which is what lets the parser match each answer to
        // m_sent[0].
        m_sent.Add(request);
        m_lastActivity = now;
    }
}

void HttpManager::HttpConnection::ConnectComplete(TcpConnection* connection)
{
    TcpLibrary::IpAddress address;
    if (connection->GetPeerAddress(address))
    {
        m_cachedAddress = address;
    }
    TarnUtil::StringFixed<32> text;
    m_cachedAddress.ToText(text);
    TarnUtil::LogDebug(nullptr, "HttpConnection::ConnectComplete(%s:mod%d) Address=%s", m_host.c_str(),
                       m_index, text.c_str());
}

void HttpManager::HttpConnection::OnTerminated(TcpConnection* connection)
{
    // Ignores news of a connection the slot has already let go of.
    if (connection != m_tcp)
    {
        return;
    }
    const Settings& settings = m_manager->GetSettings();
    int reason = connection->GetDisconnectReason();
    TarnUtil::LogDebug(nullptr, "HttpConnection::OnTerminated(%s:mod%d) %s", m_host.c_str(), m_index,
                       TcpConnection::GetDisconnectReasonName(reason));
    switch (reason)
    {
    case TcpConnection::DisconnectReasonConnectError:
    case TcpConnection::DisconnectReasonConnectFail:
    case TcpConnection::DisconnectReasonConnectTimeout:
    case TcpConnection::DisconnectReasonConnectionReset:
    case TcpConnection::DisconnectReasonConnectionAborted:
    case TcpConnection::DisconnectReasonDnsFailure:
    case TcpConnection::DisconnectReasonUnableToCreateSocket:
    case TcpConnection::DisconnectReasonUnableToConfigureSocket:
        // These endings may mean that the remembered address is no longer good, so the next
        // attempt resolves the name afresh. After other endings the address is kept.
        m_cachedAddress.Clear();
        break;
    default:
        break;
    }
    // The connection is finished with before any callback below can queue more work.
    m_tcp->m_handler = nullptr;
    // The local pointer holds the slot's reference until the Release at the end. With m_tcp null,
    // CompleteFirst does not try to disconnect a second time.
    TcpConnection* tcp = m_tcp;
    m_tcp = nullptr;
    // The server's close ends a body without a length; a reset or our own disconnect may have cut it short,
    // so then the request is tried again like any other.
    bool closeEndedResponse = m_state == WaitingForClose && !m_sent.IsEmpty() &&
                              reason == TcpConnection::DisconnectReasonOtherSideTerminated;
    if (closeEndedResponse)
    {
        CompleteFirst();
    }
    // A header or chunk read halfway belongs to the lost connection and must not be mixed with
    // bytes from the next one.
    ResetParser();

    if (!m_sent.IsEmpty())
    {
        TarnUtil::LogDebug(
            nullptr,
            "HttpConnection::OnTerminated(%s:mod%d)  moving sent requests back to pending list to "
            "retry, count=%d",
            m_host.c_str(), m_index, m_sent.GetCount());
        // Sent requests go in front of the pending ones, so the order is kept: sent A, B and
        // pending C become A, B, C.
        TarnUtil::Array<Request*> retry(m_sent);
        for (Request* request : m_pending)
        {
            retry.Add(request);
        }
        for (Request* request : m_sent)
        {
            // Drops partly received bodies, or the repeated answer would be appended to the old
            // part.
            request->Reset();
        }
        m_sent.RemoveLast(m_sent.GetCount());
        m_pending = retry;
    }
    // A close that ended a response is no failure, nor is the slot's own close after a response that left
    // the connection unusable: the requests behind it are sent again uncharged.
    bool uncharged = closeEndedResponse || m_closingAfterResponse;
    m_closingAfterResponse = false;
    // Only the first request is charged, since it was its turn to be answered; those behind it
    // merely shared the connection. A failed connect charges the first waiting request in the same
    // way.
    if (!m_pending.IsEmpty() && !uncharged)
    {
        Request* first = m_pending[0];
        int before = first->m_retryCount++;
        // With maxRetries 2 the count reaches 1, 2 and then 3, so the third failure gives the
        // request up.
        if (first->m_retryCount > settings.maxRetries)
        {
            TarnUtil::LogDebug(
                nullptr,
                "HttpConnection::OnTerminated(%s:mod%d) retry attempts exceeded(url=%s), retry "
                "count=%d, retries allowed=%d",
                m_host.c_str(), m_index, first->m_url.c_str(), before, settings.maxRetries);
            first->m_resultCode = ResultRetriesExceeded;
            // Taken off the list and out of the byte count before the callback, because the
            // handler may call Get and add to this very slot.
            m_pending.RemoveAt(0);
            m_queuedBytes -= first->m_expectedSize;
            first->OnComplete();
            delete first;
        }
    }
    tcp->Release();
}

// Leaves m_sent, m_queuedBytes and m_closingAfterResponse alone; OnTerminated calls this before it
// reads the last of them.
void HttpManager::HttpConnection::ResetParser()
{
    m_state = WaitingForHeader;
    m_header.RemoveLast(m_header.GetCount());
    m_chunkLine.Clear();
    m_remaining = 0;
    m_chunkDataCr = false;
    m_trailerLineBytes = 0;
    m_trailerBytes = 0;
    m_closeAfterResponse = false;
}

// Only logs and closes; putting requests back and counting the retry is left to OnTerminated.
// Parsing has to stop right after this call, because the slot may have lost its connection by
// then.
void HttpManager::HttpConnection::Fail(const char* what)
{
    TarnUtil::LogError(nullptr, "HttpConnection::OnRoutePacket(%s:mod%d) ERROR, %s, socket out of sync",
                       m_host.c_str(), m_index, what);
    if (m_tcp)
    {
        m_tcp->Disconnect();
    }
}

void HttpManager::HttpConnection::ReserveBody(int64_t needed)
{
    ResponseBody* body = m_sent[0]->m_body;
    int64_t capacity = body->GetCapacity();
    if (needed <= capacity)
    {
        return;
    }
    // Doubling keeps the copying of a body that arrives in many pieces linear in its size (and the
    // remapping of a large one to a few calls).
    int64_t grown = std::max<int64_t>({needed, capacity * 2, 0x4000});
    // Growing stops at the response limit but never falls short of what is needed. With a capacity
    // of 0x4000 and 0x4001 bytes needed, the body grows to 0x8000 if the limit allows it.
    grown = std::min<int64_t>(grown, std::max<int64_t>(needed, m_manager->GetSettings().maxResponseBytes));
    body->Grow(static_cast<int>(grown));
}

void HttpManager::HttpConnection::CompleteFirst()
{
    // Read first, because ResetParser clears the flag.
    bool close = m_closeAfterResponse;
    Request* request = m_sent[0];
    m_sent.RemoveAt(0);
    m_queuedBytes -= request->m_expectedSize;
    ResetParser();
    // A grown body gives back its spare room, at most one copy.
    if (request->m_body)
    {
        request->m_body->Trim();
    }
    // The request is off the list and the parser reset by now, so a handler that calls Get finds
    // the slot in order.
    request->OnComplete();
    delete request;
    if (close && m_tcp)
    {
        // Tells OnTerminated that this close is the slot's own doing, so the requests behind are
        // sent again without being charged a retry.
        m_closingAfterResponse = true;
        m_tcp->Disconnect();
    }
}

// The data may break off or join anywhere, so all progress lives in members and the loop goes on
// where the last call stopped. One call can hold the end of one answer and several more.
void HttpManager::HttpConnection::OnRoutePacket(TcpConnection* connection, const unsigned char* data,
                                                int length)
{
    if (connection != m_tcp)
    {
        return;
    }
    TarnUtil::LogDebug(nullptr, "HttpConnection::OnRoutePacket(%s:mod%d) Len=%d", m_host.c_str(), m_index,
                       length);
    const Settings& settings = m_manager->GetSettings();
    m_lastActivity = m_manager->Now();
    static const char* const kStateNames[] = {
        "WaitingForHeader",       "WaitingForData",     "WaitingForChunkHeader", "WaitingForChunkData",
        "WaitingForChunkDataEnd", "WaitingForChunkEnd", "WaitingForClose"};
    int at = 0;
    // Tested on every round because finishing a response or failing can drop the connection, and
    // the remaining bytes then belong to nobody.
    while (at < length && m_tcp == connection)
    {
        // The other states use m_sent[0] and need a request. The two exceptions do not: OnHeader
        // checks for itself, and the end of chunk data only looks at the next byte.
        if (m_state != WaitingForHeader && m_state != WaitingForChunkDataEnd && m_sent.IsEmpty())
        {
            TarnUtil::LogDebug(nullptr,
                               "HttpConnection::OnRoutePacket(%s:mod%d) ERROR, %s with no sent requests",
                               m_host.c_str(), m_index, kStateNames[m_state]);
            m_tcp->Disconnect();
            return;
        }
        switch (m_state)
        {
        case WaitingForHeader:
        {
            char c = static_cast<char>(data[at++]);
            m_header.Add(c);
            int count = m_header.GetCount();
            // Checked at the fourth byte, so an answer from another protocol is refused at once
            // and not only when the header limit is reached.
            if (count == 4 && std::memcmp(m_header.GetData(), "HTTP", 4) != 0)
            {
                TarnUtil::LogError(
                    nullptr,
                    "HttpConnection::OnRoutePacket(%s:mod%d) ERROR, header did not start with HTTP, "
                    "socket out of sync",
                    m_host.c_str(), m_index);
                m_tcp->Disconnect();
                return;
            }
            // The end is tested before the limit. The empty line may be split between calls
            // without harm, since the comparison looks at the collected header and not at the
            // packet.
            if (c == '\n' && count >= 4 && std::memcmp(m_header.GetData() + count - 4, "\r\n\r\n", 4) == 0)
            {
                if (!OnHeader())
                {
                    return;
                }
            }
            else if (count > settings.maxHeaderBytes)
            {
                Fail("header too long");
                return;
            }
            break;
        }
        case WaitingForData:
        {
            Request* request = m_sent[0];
            // Takes no more than this body still lacks. With 4 bytes missing and 10 at hand, 4 are
            // taken and the other 6 are read as the start of the next answer.
            int take = static_cast<int>(std::min<int64_t>(m_remaining, length - at));
            request->m_body->Append(data + at, take);
            at += take;
            m_remaining -= take;
            if (m_remaining == 0)
            {
                CompleteFirst();
            }
            break;
        }
        case WaitingForChunkHeader:
        {
            char c = static_cast<char>(data[at++]);
            if (c == '\n')
            {
                if (!OnChunkSizeLine())
                {
                    return;
                }
            }
            else if (m_chunkLine.GetLength() >= 1024)
            {
                // A size line without an end would otherwise grow with everything the server
                // sends.
                Fail("chunk size line too long");
                return;
            }
            else
            {
                m_chunkLine.AppendChar(c);
            }
            break;
        }
        case WaitingForChunkData:
        {
            Request* request = m_sent[0];
            int take = static_cast<int>(std::min<int64_t>(m_remaining, length - at));
            request->m_body->Append(data + at, take);
            at += take;
            m_remaining -= take;
            if (m_remaining == 0)
            {
                // The chunk's data is complete, but its closing line end is still to come and must
                // not reach the body.
                m_state = WaitingForChunkDataEnd;
            }
            break;
        }
        case WaitingForChunkDataEnd:
        {
            // Exactly a line end follows the data; anything else means the sizes are not to be trusted.
            char c = static_cast<char>(data[at++]);
            // Accepts a line feed with or without one carriage return before it. The flag is a
            // member because the two may arrive in different packets.
            if (c == '\n')
            {
                m_chunkDataCr = false;
                m_state = WaitingForChunkHeader;
            }
            else if (c == '\r' && !m_chunkDataCr)
            {
                m_chunkDataCr = true;
            }
            else
            {
                Fail("chunk data longer than its size");
                return;
            }
            break;
        }
        case WaitingForChunkEnd:
        {
            // Trailer lines are read and dropped; the empty line ends the response.
            char c = static_cast<char>(data[at++]);
            if (c == '\n')
            {
                // Carriage returns are not counted, so "\r\n" is an empty line. Clearing the line
                // count after CompleteFirst does no harm, as ResetParser has already set it to 0.
                if (m_trailerLineBytes == 0)
                {
                    CompleteFirst();
                }
                m_trailerLineBytes = 0;
            }
            else if (c != '\r')
            {
                ++m_trailerLineBytes;
                // Counts over all trailer lines, so many short ones are bounded just like a single
                // long one.
                if (++m_trailerBytes > settings.maxHeaderBytes)
                {
                    Fail("trailer too long");
                    return;
                }
            }
            break;
        }
        case WaitingForClose:
        {
            Request* request = m_sent[0];
            int take = length - at;
            // No length was announced, so the limit is checked on each piece before it is stored.
            // The response is completed by OnTerminated when the server closes.
            if (static_cast<int64_t>(request->m_body->GetCount()) + take > settings.maxResponseBytes)
            {
                Fail("body above the limit");
                return;
            }
            ReserveBody(static_cast<int64_t>(request->m_body->GetCount()) + take);
            request->m_body->Append(data + at, take);
            at = length;
            break;
        }
        }
    }
}

// Decides how the body is framed and sets the next state. False means that the connection was
// dropped and the caller must stop reading; true means parsing goes on, perhaps with the response
// already completed.
bool HttpManager::HttpConnection::OnHeader()
{
    const Settings& settings = m_manager->GetSettings();
    // The terminator lets the string functions below work on the collected characters.
    m_header.Add('\0');
    char* header = m_header.GetData();
    // An answer nobody asked for cannot be matched to a request, so the connection is of no
    // further use.
    if (m_sent.IsEmpty())
    {
        TarnUtil::LogDebug(
            nullptr,
            "HttpConnection::OnRoutePacket(%s:mod%d) ERROR, WaitingForHeader with no request sent: %s",
            m_host.c_str(), m_index, header);
        m_tcp->Disconnect();
        return false;
    }
    UnfoldHeader(header);
    Request* request = m_sent[0];
    const char* version = FindNoCase(header, "HTTP/1.1 ");
    if (!version)
    {
        version = FindNoCase(header, "HTTP/1.0 ");
    }
    int code = ResultNotHttp;
    if (version)
    {
        // A status is three digits; anything else is no HTTP status.
        const char* digits = SkipBlanks(version + 9);
        // The tests run left to right and stop at the terminator, so a header that ends early is
        // not read past its end. "404 Not Found" passes, "4040" and "099" do not.
        if (TarnUtil::IsDigit(digits[0]) && TarnUtil::IsDigit(digits[1]) && TarnUtil::IsDigit(digits[2]) &&
            !TarnUtil::IsDigit(digits[3]) && digits[0] != '0')
        {
            code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
        }
    }

    // An interim answer (100 Continue, 103 Early Hints, ...) has no body and is followed by the final
    // answer to the same request. 101 switches to another protocol, which this client never asks for.
    if (code == 101)
    {
        Fail("101 Switching Protocols was not asked for");
        return false;
    }
    if (code >= 100 && code < 200)
    {
        TarnUtil::LogDebug(nullptr, "HTTP Server=(%s:mod%d) interim response %d skipped\nRequest=%s",
                           m_host.c_str(), m_index, code, request->m_url.c_str());
        // The state stays WaitingForHeader and the request stays first in m_sent, so the next
        // header is read as its final answer.
        m_header.RemoveLast(m_header.GetCount());
        return true;
    }

    request->m_resultCode = code;
    if (code == ResultNotHttp)
    {
        TarnUtil::LogDebug(nullptr, "HTTP Server=(%s:mod%d) UnknownError\nRequest=%s\nheader: %s",
                           m_host.c_str(), m_index, request->m_url.c_str(), header);
    }
    else if (code != 200)
    {
        TarnUtil::LogDebug(nullptr, "HTTP Server=(%s:mod%d) ResultCode=%d\nRequest=%s\nheader: %s",
                           m_host.c_str(), m_index, code, request->m_url.c_str(), header);
    }

    // The server keeps the connection only when it does not say otherwise (HTTP/1.0: only when it says so).
    bool http10 = StartsWithNoCase(header, "HTTP/1.0");
    // Remembered until the body is complete; from now on it also stops SendPending from putting
    // more requests on this connection.
    m_closeAfterResponse = HasHeaderElement(header, "Connection:", "close") ||
                           (http10 && !HasHeaderElement(header, "Connection:", "keep-alive"));

    int64_t bodyLength = 0;
    LengthField lengthField = ReadContentLength(header, settings.maxResponseBytes, bodyLength);
    // 204 and 304 answers end at their header whatever it announces.
    if (code == 204 || code == 304)
    {
        if (lengthField != LengthField::Absent)
        {
            // An announced length is honoured with an empty body, while an answer without one
            // reports null.
            request->m_body = new ResponseBody();
        }
        CompleteFirst();
        return true;
    }

    // Transfer-Encoding frames the body, whatever Content-Length says; the body is chunked when chunked is
    // the last coding, else it runs to the close. A response that carries both, or Transfer-Encoding in
    // HTTP/1.0, may be framed differently by a proxy on the way: the connection is not used again.
    TarnUtil::StringFixed<32> lastCoding;
    // The visitor answers false every time so that all lines are read and the last coding remains:
    // "gzip, chunked" leaves "chunked".
    int codingLines = ForEachHeaderElement(header, "Transfer-Encoding:",
                                           [&](const char* text, int textLength)
                                           {
                                               lastCoding.Assign(text, textLength);
                                               return false;
                                           });
    if (codingLines > 0)
    {
        if (lengthField != LengthField::Absent || http10)
        {
            m_closeAfterResponse = true;
        }
        request->m_body = new ResponseBody();
        m_header.RemoveLast(m_header.GetCount());
        // The length test makes this an exact match, since StartsWithNoCase alone would accept
        // longer names.
        if (lastCoding.GetLength() == 7 && StartsWithNoCase(lastCoding.c_str(), "chunked"))
        {
            m_state = WaitingForChunkHeader;
            m_chunkLine.Clear();
        }
        else
        {
            m_state = WaitingForClose;
        }
        return true;
    }

    switch (lengthField)
    {
    case LengthField::Invalid:
        Fail("Content-Length is not a number");
        return false;
    case LengthField::TooLarge:
        Fail("Content-Length above the limit");
        return false;
    case LengthField::Valid:
        request->m_body = new ResponseBody();
        // The cast stays in range because ReadContentLength has already refused lengths above
        // maxResponseBytes.
        request->m_body->Reallocate(static_cast<int>(bodyLength) + 4, true);
        if (bodyLength > 0)
        {
            m_state = WaitingForData;
            m_remaining = bodyLength;
            m_header.RemoveLast(m_header.GetCount());
            return true;
        }
        // A length of 0 is completed here, because WaitingForData would do so only when another
        // byte arrived. The header is cleared by ResetParser inside CompleteFirst.
        CompleteFirst();
        return true;
    case LengthField::Absent:
        break;
    }
    // Any other answer without a length or chunks runs until the server closes the connection; nothing
    // else can be read on it.
    request->m_body = new ResponseBody();
    m_state = WaitingForClose;
    m_header.RemoveLast(m_header.GetCount());
    return true;
}

bool HttpManager::HttpConnection::OnChunkSizeLine()
{
    const Settings& settings = m_manager->GetSettings();
    Request* request = m_sent[0];
    const char* p = m_chunkLine.c_str();
    int64_t size = 0;
    bool digits = false;
    // What earlier chunks have used is taken off, so the limit holds for the whole body and not
    // for each chunk.
    int64_t room = static_cast<int64_t>(settings.maxResponseBytes) - request->m_body->GetCount();
    for (; HexValue(*p) >= 0; ++p)
    {
        digits = true;
        // "1a" gives 1 and then 1 * 16 + 10 = 26. Testing against room after each digit also keeps
        // a long row of digits from overflowing.
        size = size * 16 + HexValue(*p);
        if (size > room)
        {
            Fail("chunked body above the limit");
            return false;
        }
    }
    // After the digits only blanks, then a chunk extension (ignored) or the line end.
    p = SkipBlanks(p);
    // Only the line feed was removed, so a normal line such as "4\r" still ends in a carriage
    // return.
    bool endsWell = *p == ';' || *p == '\0' || (p[0] == '\r' && p[1] == '\0');
    m_chunkLine.Clear();
    // An empty line has no digits and fails here; it must not be read as the size 0, which would
    // end the body.
    if (!digits || !endsWell)
    {
        Fail("chunk size is not a number");
        return false;
    }
    m_remaining = size;
    if (size > 0)
    {
        // Reserves the whole chunk at once, so the pieces it arrives in do not each enlarge the
        // body.
        ReserveBody(request->m_body->GetCount() + size);
        m_state = WaitingForChunkData;
    }
    else
    {
        // A size of 0 marks the last chunk; trailer lines and an empty line still follow.
        m_state = WaitingForChunkEnd;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Manager

HttpManager::HttpManager(const Settings& settings) : m_settings(settings)
{
    if (!m_settings.clock)
    {
        m_settings.clock = TarnUtil::GetTimeMilliseconds;
    }
    TcpLibrary::TcpManager::Params params;
    params.handler = nullptr;
    // Raw framing passes the bytes on as they come, because the slots find the ends of the answers
    // themselves.
    params.framingMode = TcpLibrary::FramingRaw;
    params.maxConnections = 4 * m_settings.connectionsPerHost;
    params.listenPort = -1;
    params.sendBufferSize = m_settings.sendBufferSize;
    params.receiveBufferSize = m_settings.receiveBufferSize;
    params.keepAliveMs = 0;
    params.noDataTimeoutMs = 0;
    params.driver = m_settings.tcpDriver;
    params.maxPacketSize = 0x3200000;
    params.compressionLevel = 5;
    params.delimiter = 13;
    params.clock = m_settings.clock;
    m_tcpManager = new TcpLibrary::TcpManager(params);
    m_lastGiveTime = Now();
    TcpLibrary::TcpDriver* driver = m_tcpManager->GetDriver();
    if (m_settings.useSystemProxy && driver)
    {
        // A proxy set by the owner wins; the system's is asked for only when there is none.
        if (m_settings.proxy.IsEmpty())
        {
            TarnUtil::StringFixed<256> proxy;
            if (driver->GetProxyServer(proxy))
            {
                m_settings.proxy = proxy;
            }
        }
        // The system's exceptions apply to a proxy of the owner's too, as they do for other programs.
        if (m_settings.noProxy.IsEmpty())
        {
            TarnUtil::StringFixed<1024> noProxy;
            if (driver->GetNoProxy(noProxy))
            {
                m_settings.noProxy = noProxy;
            }
        }
    }
}

HttpManager::~HttpManager()
{
    // The slots go first, since their destructors disconnect and release connections that belong
    // to the TCP manager. Only the values are deleted in the loop, so the map's nodes stay valid
    // until RemoveAll.
    for (auto* node = m_slots.GetFirst(); node; node = node->next)
    {
        delete node->value;
    }
    m_tcpManager->DisconnectAll();
    m_tcpManager->Release();
    m_tcpManager = nullptr;
    m_slots.RemoveAll();
}

void HttpManager::EncodeUrl(const char* url, TarnUtil::IString<char>& out)
{
    out.Clear();
    if (!url)
    {
        return;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p)
    {
        // An escape that is already there is kept, so an encoded address is not encoded a second time.
        bool escape =
            *p == '%' && HexValue(static_cast<char>(p[1])) >= 0 && HexValue(static_cast<char>(p[2])) >= 0;
        // A '%' not followed by two hex digits is escaped itself: "100%" becomes "100%25", while
        // "%20" stays as it is. Reading ahead is safe at the end of the string, because the
        // terminator is no hex digit and ends the test.
        if (IsUrlSafe(*p) || escape)
        {
            out.AppendChar(static_cast<char>(*p));
        }
        else
        {
            out.AppendFormat("%%%02x", *p);
        }
    }
}

void HttpManager::SplitUrl(const char* url, bool viaProxy, TarnUtil::IString<char>& host,
                           TarnUtil::IString<char>& path)
{
    host.Clear();
    path.Clear();
    const char* scheme = url ? TarnUtil::FindSubstring(url, "://") : nullptr;
    if (!scheme)
    {
        return;
    }
    const char* hostStart = scheme + 3;
    // The search starts behind the scheme so that its own slashes are not taken for the start of
    // the path.
    const char* slash = std::strchr(hostStart, '/');
    host.Assign(hostStart, slash ? static_cast<int>(slash - hostStart) : TarnUtil::StringLength(hostStart));
    if (viaProxy)
    {
        path.Assign(url);
        if (!slash)
        {
            path.AppendChar('/');
        }
    }
    else
    {
        // An address with nothing after the host asks for "/", since a request line needs a path.
        path.Assign(slash ? slash : "/");
    }
}

HttpManager::HttpConnection* HttpManager::FindSlot(const char* host, int index) const
{
    // Walks all entries with this key, because different hosts can share one.
    for (auto* node = m_slots.Find(SlotKey(host, index)); node; node = m_slots.FindNext(node))
    {
        if (node->value->GetIndex() == index && TarnUtil::StringCompare(node->value->GetHost(), host) == 0)
        {
            return node->value;
        }
    }
    return nullptr;
}

// Slots are created on first use and kept until the manager is destroyed. At least one is looked
// at, so the result is never null.
HttpManager::HttpConnection* HttpManager::ChooseSlot(const char* host, bool fewConnections)
{
    int count = fewConnections ? m_settings.connectionsPerHostFew : m_settings.connectionsPerHost;
    if (count < 1)
    {
        count = 1;
    }
    HttpConnection* best = nullptr;
    int64_t bestCost = 0;
    for (int i = 0; i < count; ++i)
    {
        HttpConnection* slot = FindSlot(host, i);
        if (!slot)
        {
            slot = new HttpConnection(this, host, i);
            m_slots.Add(SlotKey(host, i), slot);
        }
        int64_t cost = slot->GetCost();
        // Strictly less, so the lowest index wins a tie. A connected slot therefore keeps getting
        // requests until its outstanding bytes outweigh the penalty of one that still has to
        // connect.
        if (!best || cost < bestCost)
        {
            best = slot;
            bestCost = cost;
        }
    }
    return best;
}

void HttpManager::Get(const char* url, int requestId, int expectedSize, bool fewConnections)
{
    if (!url)
    {
        return;
    }
    if (StartsWithNoCase(url, "file://"))
    {
        GetFile(url + 7, requestId);
        return;
    }
    TarnUtil::StringFixed<256> encoded;
    EncodeUrl(url, encoded);
    TarnUtil::StringFixed<256> host;
    TarnUtil::StringFixed<256> path;
    // Split as if there were no proxy, because only the host is wanted here, to choose the slot;
    // the request splits the address again when it is sent.
    SplitUrl(encoded.c_str(), false, host, path);
    HttpConnection* slot = ChooseSlot(host.c_str(), fewConnections);
    // Only queues the request, which the slot then owns. Nothing is sent before a later GiveTime.
    slot->AddPending(new GetRequest(slot, encoded.c_str(), requestId, expectedSize));
}

void HttpManager::GetFile(const char* path, int requestId)
{
    TarnUtil::RefArray<unsigned char>* body = new TarnUtil::RefArray<unsigned char>();
    // Only a regular file of bounded size is read: a device or a pipe named by the address would block
    // the caller's thread or never end.
    struct stat info = {};
    bool ok = stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
              info.st_size <= m_settings.maxResponseBytes && TarnUtil::ReadBinaryFile(path, *body);
    if (!ok)
    {
        // A failed read may have left some bytes behind; the handler gets an empty body with 404,
        // not part of a file.
        body->RemoveLast(body->GetCount());
    }
    if (m_handler)
    {
        m_handler->OnGetResult(this, path, requestId, body, ok ? 200 : 404);
    }
    // Gives up this function's own reference, so a handler that wants the body for longer needs
    // one of its own.
    body->Release();
}

void HttpManager::GiveTime()
{
    // The connections are pumped first, so the slots decide on sending, stalls and idle closes
    // with the newest data and disconnects already taken in.
    m_tcpManager->GiveTime(-1);
    int64_t now = Now();
    m_lastGiveTime = now;
    for (auto* node = m_slots.GetFirst(); node; node = node->next)
    {
        node->value->GiveTime(now);
    }
}

} // namespace TinyHttp
