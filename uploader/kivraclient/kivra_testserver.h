// A loopback stand-in for the crash-collection service's side of the Kivra TCP protocol, for tests: it reads
// the client's BXL2 documents with our reader, records each message's fields, and answers with a session id
// and callstack statuses.
#pragma once

#include "uploader/binxml/binxml_sax.h"
#include "uploader/binxml/binxml_writer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivra_test
{

// One received message: numbers by element name, texts and raw bytes by element name.
struct Document
{
    // The value of a type 2 node; when an element repeats within a message, the last value stays.
    std::map<std::string, uint32_t> numbers;
    std::map<std::string, std::string> texts; // strings without their NUL; raw data as bytes
    uint32_t Number(const std::string& name) const
    {
        // An absent element yields 0xFFFFFFFF, which a message could also carry as a real value,
        // so use Has to tell the two apart.
        auto it = numbers.find(name);
        return it == numbers.end() ? 0xFFFFFFFFu : it->second;
    }
    bool Has(const std::string& name) const { return numbers.count(name) != 0 || texts.count(name) != 0; }
};

// Builds one whole document in memory: this function writes the kivrareply root and `body` adds
// what goes inside it. The body must close each element it opens, or the end call after it closes
// the wrong one.
inline std::vector<unsigned char> BuildReply(const std::function<void(zelBinxmlWriter*)>& body)
{
    struct Sink
    {
        // Output callback of the writer: `user` is the vector given at creation, and returning
        // `count` reports that all bytes were taken.
        static uint32_t Take(void* user, const void* bytes, uint32_t count)
        {
            auto* out = static_cast<std::vector<unsigned char>*>(user);
            out->insert(out->end(), static_cast<const unsigned char*>(bytes),
                        static_cast<const unsigned char*>(bytes) + count);
            return count;
        }
    };
    std::vector<unsigned char> out;
    // The writer lives in this buffer, one per thread, so a test thread and the server's thread
    // can build replies at the same time. A body must not call BuildReply itself, since the inner
    // writer would reuse the outer one's memory.
    alignas(8) static thread_local unsigned char memory[1024];
    const zelBinxmlWriterCallbacks callbacks{&Sink::Take, nullptr, nullptr};
    zelBinxmlWriter* writer = zelBinxmlWriterCreate(memory, sizeof memory, &callbacks, &out);
    zelBinxmlWriterBeginDocument(writer);
    zelBinxmlWriterBeginElementByName(writer, "kivrareply");
    body(writer);
    zelBinxmlWriterEndElement(writer);
    zelBinxmlWriterEndDocument(writer);
    zelBinxmlWriterDestroy(writer, nullptr, nullptr);
    return out;
}

inline std::vector<unsigned char> SessionReply(uint32_t session)
{
    return BuildReply(
        [session](zelBinxmlWriter* w)
        {
            zelBinxmlWriterBeginElementByName(w, "sessionid");
            zelBinxmlWriterTextType2(w, &session, 1);
            zelBinxmlWriterEndElement(w);
        });
}

// Both texts must be non-null and end in NUL, since strlen measures them; the lengths passed on
// leave the NUL out.
inline std::vector<unsigned char> StatusReply(const char* status, const char* message)
{
    return BuildReply(
        [status, message](zelBinxmlWriter* w)
        {
            zelBinxmlWriterBeginElementByName(w, "status");
            zelBinxmlWriterTextString(w, status, static_cast<uint32_t>(std::strlen(status)));
            zelBinxmlWriterEndElement(w);
            zelBinxmlWriterBeginElementByName(w, "message");
            zelBinxmlWriterTextString(w, message, static_cast<uint32_t>(std::strlen(message)));
            zelBinxmlWriterEndElement(w);
        });
}

// One background thread accepts a connection, feeds its bytes to the reader and sends what waits
// in the outbox; the next client is served after the current one ends. The reader's callbacks
// gather a message in m_current, and its end moves it to m_documents, where tests pick it up. Set
// `answer` and `receiveBuffer` before Start, because the thread reads them without a lock; the
// atomic settings may change while it runs.
class Server
{
public:
    // Answers each received message with the bytes this returns (nothing when empty).
    std::function<std::vector<unsigned char>(const Document&)> answer;
    std::atomic<int> readDelayMs{0};       // sleep before each read: a slow server
    std::atomic<long> closeAfterBytes{-1}; // reset the connection after this many bytes
    std::atomic<long> stallAfterBytes{-1}; // stop reading after this many bytes, keeping the connection
    size_t receiveBuffer = 0;              // SO_RCVBUF of accepted sockets when non-zero

    Server()
    {
        // The reader identifies elements by hash, so this table turns hashes back into names. An
        // element missing from it is recorded as "?", so a test for a new element needs its name
        // here.
        static const char* names[] = {
            "kivrastream",    "filename",       "message",   "data",       "hostname",   "productname",
            "productversion", "binaryfilename", "labelname", "labelvalue", "linenumber", "productid",
            "sessionid",      "timestamp",      "eventtype", "counter",    "sessionname"};
        for (const char* name : names)
            m_names[zelBinxmlHashName(name)] = name;
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port stays 0, so the system picks a free one and parallel tests do not collide;
        // getsockname below reads back which one it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Listening starts here and not in Start, so a client that connects earlier waits in the
        // backlog until the thread accepts it.
        listen(m_listener, 4);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    ~Server() { Stop(); }

    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }

    void Stop()
    {
        // The flag comes first, so that the thread leaves its loops, and the listener is closed
        // after the join, so that the thread never polls a closed descriptor. A second call finds
        // nothing to join or close, which lets the destructor follow an explicit Stop.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
        m_listener = -1;
    }

    uint16_t Port() const { return m_port; }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(m_port); }

    std::vector<Document> Documents()
    {
        // Returns a copy, so the caller can go through it while the thread adds more messages.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_documents;
    }
    int Connections() const { return m_connections.load(); }
    bool Valid() const { return m_valid.load(); }

    // Waits (on the real clock, as a bound for a broken test only) until `count` messages arrived.
    bool WaitForDocuments(size_t count, int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_arrived.wait_for(lock, std::chrono::seconds(seconds),
                                  [&] { return m_documents.size() >= count; });
    }

    // Sends bytes on the current connection from the server's thread.
    void Push(std::vector<unsigned char> bytes)
    {
        // Only queues the bytes; Flush sends them on a later turn of the connection loop. With no
        // client connected, they wait for the next one.
        std::lock_guard<std::mutex> lock(m_lock);
        m_outbox.insert(m_outbox.end(), bytes.begin(), bytes.end());
    }

private:
    void Run()
    {
        alignas(8) static thread_local unsigned char memory[0x10000 + 256];
        while (!m_stop)
        {
            pollfd p{m_listener, POLLIN, 0};
            // The short time-out makes the loop look at m_stop about every 10 ms instead of
            // blocking in accept.
            if (poll(&p, 1, 10) <= 0)
                continue;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (receiveBuffer != 0)
            {
                int size = static_cast<int>(receiveBuffer);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
            ++m_connections;
            zelBinxmlSaxCallbacks callbacks{};
            callbacks.beginElement = &Server::OnBegin;
            callbacks.endElement = &Server::OnEnd;
            callbacks.text = &Server::OnText;
            callbacks.endDocument = &Server::OnEndDocument;
            callbacks.startDocument = &Server::OnStart;
            callbacks.error = &Server::OnError;
            // Each connection gets a fresh reader in the same buffer, so a document cut off by one
            // connection is not continued with bytes of the next.
            zelBinxmlSax* sax = zelBinxmlSaxCreate(memory, sizeof memory, &callbacks, this);
            long received = 0;
            while (!m_stop)
            {
                Flush(fd);
                // Loaded once per turn, so the test here and the limit on the read below use the
                // same value.
                const long stall = stallAfterBytes.load();
                if (stall >= 0 && received >= stall)
                {
                    // A stalled connection still passes through Flush each turn, so replies and
                    // pushed bytes go out while nothing is read.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 10) <= 0)
                    continue;
                if (readDelayMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs.load()));
                unsigned char buffer[512];
                size_t want = sizeof buffer;
                // Shortens the read so that it stops exactly at a limit. With closeAfterBytes at
                // 700, full reads take 512 and then 188 bytes; the next turn wants 0 and ends the
                // connection once poll reports the socket readable again.
                for (const long limit : {closeAfterBytes.load(), stall})
                {
                    if (limit >= 0 && static_cast<long>(want) > limit - received)
                        want = static_cast<size_t>(limit - received);
                }
                const ssize_t got = want == 0 ? 0 : recv(fd, buffer, want, 0);
                // Ends the connection on the peer's close, on a receive error and on a used-up
                // byte limit alike.
                if (got <= 0)
                    break;
                received += got;
                if (zelBinxmlSaxParse(sax, buffer, static_cast<size_t>(got)) != 0)
                    m_valid = false;
            }
            zelBinxmlSaxDestroy(sax, nullptr, nullptr);
            if (closeAfterBytes.load() >= 0 && received >= closeAfterBytes.load())
            {
                // A failing server resets the connection at once instead of closing it in order.
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            close(fd);
        }
    }

    void Flush(int fd)
    {
        std::vector<unsigned char> out;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Takes the queue under the lock but sends outside it, so a client that reads slowly
            // does not block Push or Documents.
            out.swap(m_outbox);
        }
        size_t done = 0;
        while (done < out.size())
        {
            const ssize_t sent = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            // A failed send drops the rest of these bytes; Run goes on to its own poll and
            // receive.
            if (sent <= 0)
                return;
            done += static_cast<size_t>(sent);
        }
    }

    static void OnStart(void* user, const zelBinxmlHeader*)
    {
        auto* self = static_cast<Server*>(user);
        // Starting afresh also discards what an unfinished earlier document left behind.
        self->m_current = Document{};
        self->m_depth = 0;
    }
    static void OnBegin(void* user, const zelBinxmlNode* node)
    {
        auto* self = static_cast<Server*>(user);
        ++self->m_depth;
        auto it = self->m_names.find(zelBinxmlNodeGetHash(node));
        self->m_element = it == self->m_names.end() ? "?" : it->second;
    }
    static void OnEnd(void* user, const zelBinxmlNode*) { --static_cast<Server*>(user)->m_depth; }
    static void OnText(void* user, const zelBinxmlNode* node)
    {
        auto* self = static_cast<Server*>(user);
        // The root element has depth 1, so only text directly inside its children is recorded;
        // text in the root itself or deeper down is ignored.
        if (self->m_depth != 2)
            return;
        if (node->type == ZEL_BINXML_TYPE_2)
            self->m_current.numbers[self->m_element] = zelBinxmlNodeGetValue(node, 0);
        else if (node->type == ZEL_BINXML_TYPE_STRING)
            self->m_current.texts[self->m_element] += zelBinxmlNodeGetString(node);
        else
            self->m_current.texts[self->m_element].append(
                static_cast<const char*>(zelBinxmlNodeGetPayload(node)), zelBinxmlNodeGetDataLength(node));
    }
    static void OnEndDocument(void* user, const zelBinxmlNode*)
    {
        auto* self = static_cast<Server*>(user);
        std::vector<unsigned char> reply;
        // Called without the lock, so `answer` may itself use Documents or Push, which take it.
        // The message being answered is not in the list yet.
        if (self->answer)
            reply = self->answer(self->m_current);
        // Message and reply are stored under one lock, so bytes pushed by a test after
        // WaitForDocuments returns come after the reply to that message.
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_documents.push_back(self->m_current);
        self->m_outbox.insert(self->m_outbox.end(), reply.begin(), reply.end());
        self->m_arrived.notify_all();
    }
    static void OnError(void* user, const char*, int) { static_cast<Server*>(user)->m_valid = false; }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    // Once a parse error clears it, it stays false, also for later connections.
    std::atomic<bool> m_valid{true};
    std::map<uint32_t, std::string> m_names;
    // This, m_depth and m_element belong to the server's thread and need no lock.
    Document m_current;
    int m_depth = 0;
    std::string m_element;
    // Guards m_documents and m_outbox, which the tests and the server's thread share.
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Document> m_documents;
    std::vector<unsigned char> m_outbox;
};

} // namespace kivra_test
