/*
 * Runs the client against a scripted server on the same machine and checks what arrives, in which
 * order and under which counters, as well as the result codes for failing links, files and
 * parameters. The fixture prepares parameters and memory, a test adjusts them and calls `Create`,
 * and `TearDown` ends the client. The connect, state, progress and message callbacks are plain
 * function pointers without a context argument, so they talk to the tests through globals that
 * need resetting between tests. Settings such as the gate, the hold flag or a test clock must be
 * in place before `Create`, because the socket thread starts there.
 */
#include "uploader/kivraclient/kivra_client.h"

#include "uploader/kivraclient/kivra_testclock.h"
#include "uploader/kivraclient/kivra_testserver.h"
#include "uploader/platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kivra_test::Document;
using kivra_test::FastClock;
using kivra_test::Server;

namespace
{

// The plain connector the others build on. It needs a "name:port" text and gives up after one
// second, so a dead address cannot hold the socket thread for long.
bool ConnectLoopback(zelSocketHandle* slot, const char* host)
{
    const char* colon = std::strrchr(host, ':');
    if (colon == nullptr)
        return false;
    const std::string name(host, colon);
    zelSocketAddress address;
    if (zelSocketResolve(name.c_str(), static_cast<uint16_t>(std::atoi(colon + 1)), &address) != 0)
        return false;
    return zelSocketConnectWithTimeout(&address, 1000, slot) == 0;
}

// Connection attempts wait while the gate is closed and fail while `refuse` is set.
struct Gate
{
    // Guards `open`, which is a plain bool. The other fields are atomics, so a test can read or
    // set them while the socket thread is inside a connection attempt.
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;
    std::atomic<bool> refuse{false};
    std::atomic<int> attempts{0};
    std::atomic<bool> waiting{false};

    // The gate is one global for all tests, so `SetUp` must undo a closed gate or a set `refuse`
    // left by an earlier test. It wakes nobody, which is enough because the previous client is
    // already destroyed.
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        refuse = false;
        attempts = 0;
        waiting = false;
    }
    // Releases an attempt blocked in `ConnectGated`. Setting the flag under the lock ensures the
    // waiter cannot check it, miss the change and then sleep through the notification.
    void Open()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
} g_gate;

bool ConnectGated(zelSocketHandle* slot, const char* host)
{
    // Counted before the `refuse` check, so refused attempts count too; the thirty-second test
    // depends on that.
    ++g_gate.attempts;
    if (g_gate.refuse)
        return false;
    {
        std::unique_lock<std::mutex> guard(g_gate.lock);
        g_gate.waiting = true;
        // The wait gives up the lock so that `Open` can take it. The predicate lets an already
        // open gate pass at once and ignores spurious wake-ups.
        g_gate.changed.wait(guard, [] { return g_gate.open; });
    }
    return ConnectLoopback(slot, host);
}

// A connection whose send buffer is small and fixed, so that what the client can hand to the kernel ahead of
// the server does not depend on the machine's TCP buffer settings.
bool ConnectWithSmallSendBuffer(zelSocketHandle* slot, const char* host)
{
    if (!ConnectLoopback(slot, host))
        return false;
    // An explicit size also turns off the kernel's automatic growth of the send buffer. Linux
    // doubles the value for its own bookkeeping, so about 32 KiB is in effect, still tiny next to
    // a 16 MiB file.
    int size = 16384;
    return setsockopt(*slot, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

// -1 means no state was reported yet, which keeps "never called" apart from the reported values 0
// and 1.
std::atomic<int> g_connectionState{-1};
std::atomic<int> g_progressCalls{0};
std::atomic<uint32_t> g_progressSent{0};
std::atomic<uint32_t> g_progressTotal{0};

void OnConnectionState(int state)
{
    g_connectionState = state;
}

void OnProgress(uint32_t sent, uint32_t total)
{
    // The three values are stored separately, so they form a consistent set only once the send
    // that reports them has returned.
    ++g_progressCalls;
    g_progressSent = sent;
    g_progressTotal = total;
}

class KivraClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_gate.Reset();
        g_connectionState = -1;
        g_progressCalls = 0;
        g_progressSent = 0;
        g_progressTotal = 0;
        // Words of 8 bytes give the alignment the client demands. Dividing and adding one always
        // leaves 1 to 8 spare bytes: a need of 4100 gives 513 words, or 4104 bytes. The
        // misalignment check relies on the spare byte to stay inside the block.
        m_memory.assign(zelKivraGetMemorySize() / 8 + 1, 0);
        // Clears everything a previous change could have set: session id 0 asks for a new session,
        // time-out 0 means 30 seconds, and `hold` is off.
        m_params = zelKivraParams{};
        m_params.productName = "TestApp";
        m_params.productVersion = "1.2.3";
        m_params.sessionName = "session-1";
        m_params.connect = &ConnectGated;
        m_params.connectionState = &OnConnectionState;
        m_params.progress = &OnProgress;
    }

    // The gate has to open first: a socket thread still blocked in the connect callback could not
    // finish while the client is being destroyed. A test that destroys the client itself must set
    // `m_client` to null, or it would be destroyed twice.
    void TearDown() override
    {
        g_gate.Open();
        if (m_client != nullptr)
            zelKivraDestroy(m_client);
    }

    int Create(const std::string& host)
    {
        // A host text longer than the array is cut to 255 characters and still terminated.
        std::snprintf(m_params.host, sizeof m_params.host, "%s", host.c_str());
        return zelKivraCreate(m_memory.data(), m_memory.size() * 8, &m_params, &m_client);
    }

    std::string TempFile(const std::string& contents)
    {
        // `mkstemp` replaces the six X characters in place, so this must be a writable array, and
        // `path` holds the final name afterwards.
        char path[] = "/tmp/kivra_clientXXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        close(fd);
        m_files.push_back(path);
        return path;
    }

    // Runs after `TearDown`, so the files are removed only when no client is left that could read
    // them.
    ~KivraClientTest() override
    {
        for (const std::string& path : m_files)
            unlink(path.c_str());
    }

    // Holds the client itself, so it must not be resized or reassigned between `Create` and
    // `zelKivraDestroy`.
    std::vector<uint64_t> m_memory;
    zelKivraParams m_params{};
    zelKivra* m_client = nullptr;
    std::vector<std::string> m_files;
};

// Builds contents in which lost, repeated or shifted blocks show up. The product alone repeats
// every 256 bytes; the added `i / 251` breaks that: byte 0 is 0, but byte 256 is 0 + 1 = 1. Zero
// bytes occur as well, so the data would not survive being treated as a C string.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// Each case breaks one rule of otherwise valid parameters, with names one character over the limit
// of 255 and a version above the limit of 32. The client pointer must stay null, since a caller
// may use it to decide whether to destroy.
TEST_F(KivraClientTest, CreationRefusesBadParameters)
{
    const std::string longName(256, 'n');
    const std::string version40(40, 'v');
    struct Case
    {
        const char* what;
        std::function<void(zelKivraParams&)> change;
        int expected;
    };
    const std::vector<Case> cases = {
        {"no connect function", [](zelKivraParams& p) { p.connect = nullptr; }, ZEL_KIVRA_INVALID_PARAMETER},
        {"no product name", [](zelKivraParams& p) { p.productName = nullptr; }, ZEL_KIVRA_INVALID_PARAMETER},
        {"product name of 256", [&](zelKivraParams& p) { p.productName = longName.c_str(); },
         ZEL_KIVRA_INVALID_PARAMETER},
        {"version of 40", [&](zelKivraParams& p) { p.productVersion = version40.c_str(); },
         ZEL_KIVRA_INVALID_PARAMETER},
        {"session name of 256", [&](zelKivraParams& p) { p.sessionName = longName.c_str(); },
         ZEL_KIVRA_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        // A fresh copy per case keeps one broken field from causing the refusal expected of the
        // next.
        zelKivraParams params = m_params;
        c.change(params);
        zelKivra* client = nullptr;
        EXPECT_EQ(zelKivraCreate(m_memory.data(), m_memory.size() * 8, &params, &client), c.expected)
            << c.what;
        EXPECT_EQ(client, nullptr) << c.what;
    }
    zelKivra* client = nullptr;
    // One byte below the minimum, at a valid address, so only the size can be the reason.
    EXPECT_EQ(zelKivraCreate(m_memory.data(), zelKivraGetMemorySize() - 1, &m_params, &client),
              ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE);
    // Here the size suffices and only the address, one byte past an 8-byte boundary, is wrong.
    EXPECT_EQ(zelKivraCreate(reinterpret_cast<unsigned char*>(m_memory.data()) + 1, zelKivraGetMemorySize(),
                             &m_params, &client),
              ZEL_KIVRA_INVALID_PARAMETER);
    // 5 is the highest defined code, so 6 checks the fallback just beyond the table.
    EXPECT_STREQ(zelKivraGetErrorName(5), "FILE_TOO_LARGE");
    EXPECT_STREQ(zelKivraGetErrorName(6), "UNKNOWN");
}

TEST_F(KivraClientTest, SendsInitMessagesAndAFileInOrderAndFlushesOnceTheSessionIsKnown)
{
    Server server;
    // Only Init, event type 0, gets a reply. Without it the session would stay unnamed and the
    // flush below could not succeed.
    server.answer = [](const Document& d)
    { return d.Number("eventtype") == 0 ? kivra_test::SessionReply(77) : std::vector<unsigned char>{}; };
    server.Start();
    const std::string contents = Pattern(100000);
    const std::string path = TempFile(contents);

    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    // The percent sign is in an argument, not in the format, so it must arrive unchanged.
    EXPECT_EQ(zelKivraSendMessage(m_client, 1, nullptr, 0, "%s", "100% sure"), ZEL_KIVRA_OK);
    EXPECT_EQ(zelKivraSendMessage(m_client, 5, "main.cpp", 42, "error %d", 7), ZEL_KIVRA_OK);
    EXPECT_EQ(zelKivraSendFile(m_client, 8, path.c_str(), nullptr), ZEL_KIVRA_OK);
    EXPECT_TRUE(zelKivraFlush(m_client, 20000));
    // With a time of 0 this cannot wait for the id; the successful flush already implies that it
    // is known.
    EXPECT_EQ(zelKivraWaitForSession(m_client, 0), 77u);
    EXPECT_EQ(g_connectionState, 1);

    // A drained ring only means the bytes left the client, so the server still needs time to parse
    // them.
    ASSERT_TRUE(server.WaitForDocuments(4));
    const std::vector<Document> docs = server.Documents();
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_TRUE(server.Valid());
    // Queued and directly sent messages share one counter, which starts at 0 with Init.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(docs[i].Number("counter"), i);
    EXPECT_EQ(docs[0].Number("eventtype"), 0u);
    EXPECT_EQ(docs[0].texts.at("productname"), "TestApp");
    EXPECT_EQ(docs[0].texts.at("productversion"), "1.2.3");
    EXPECT_EQ(docs[0].texts.at("sessionname"), "session-1");
    EXPECT_EQ(docs[1].texts.at("message"), "100% sure");
    EXPECT_FALSE(docs[1].Has("filename"));
    EXPECT_EQ(docs[2].Number("eventtype"), 5u);
    EXPECT_EQ(docs[2].texts.at("filename"), "main.cpp");
    EXPECT_EQ(docs[2].Number("linenumber"), 42u);
    EXPECT_EQ(docs[2].texts.at("message"), "error 7");
    EXPECT_EQ(docs[3].Number("eventtype"), 8u);
    // No name was given, so the part of the path after the last slash is used.
    EXPECT_EQ(docs[3].texts.at("binaryfilename"), path.substr(path.rfind('/') + 1));
    EXPECT_TRUE(docs[3].texts.at("data") == contents);
    // The last report covers the whole document.
    EXPECT_GE(g_progressCalls, 1);
    EXPECT_EQ(g_progressSent, g_progressTotal);
    // The total counts the whole document, so it exceeds the 100000 bytes of file data.
    EXPECT_GT(g_progressTotal, 100000u);

    zelKivraDestroy(m_client);
    m_client = nullptr;
    EXPECT_EQ(g_connectionState, 0);
}

TEST_F(KivraClientTest,
       MessagesPostedBeforeTheConnectionGoOutInPostingOrderAndAFullRingRefusesUnimportantOnes)
{
    Server server;
    server.Start();
    {
        // Closed before `Create`, because the socket thread could otherwise connect and drain the
        // ring while it is being filled.
        std::lock_guard<std::mutex> guard(g_gate.lock);
        g_gate.open = false;
    }
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    const std::string text(1000, 'x');
    int accepted = 0;
    int result = ZEL_KIVRA_OK;
    // Each text has 1001 characters, within the 1023 limit. Four of them would take 4004 of the
    // 4096 bytes and leave 92 for Init and the framing of all messages, so the fourth is refused.
    while ((result = zelKivraSendMessage(m_client, 1, nullptr, 0, "%d%s", accepted, text.c_str())) ==
           ZEL_KIVRA_OK)
    {
        ++accepted;
        ASSERT_LE(zelKivraGetRingUsed(m_client), ZEL_KIVRA_RING_SIZE);
    }
    EXPECT_EQ(result, ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE);
    EXPECT_EQ(accepted, 3); // Init and three texts of about 1 KiB fill 4096 bytes
    // An important event does not fit either: it waits to be sent directly once connected.
    std::atomic<int> crashResult{-1};
    // This send blocks until the link is up, and the gate is opened by the test thread, so it
    // needs a thread of its own.
    std::thread crash(
        [&] { crashResult = zelKivraSendMessage(m_client, 8, nullptr, 0, "crash%s", text.c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still the initial value: the send has not returned while the gate is closed.
    EXPECT_EQ(crashResult, -1);
    g_gate.Open();
    crash.join();
    EXPECT_EQ(crashResult, ZEL_KIVRA_OK);

    ASSERT_TRUE(server.WaitForDocuments(5));
    const std::vector<Document> docs = server.Documents();
    EXPECT_EQ(docs[0].Number("eventtype"), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(docs[1 + i].texts.at("message"), std::to_string(i) + text);
    EXPECT_EQ(docs[4].texts.at("message"), "crash" + text);
    // The refused message kept its counter: the server sees the gap.
    EXPECT_EQ(docs[3].Number("counter"), 3u);
    // Init took 0, the accepted texts 1 to 3 and the refused one 4, which leaves 5 for the crash
    // message.
    EXPECT_EQ(docs[4].Number("counter"), 5u);
}

// Pushes 150 texts of 605 characters, about 90 KB, through a ring of 4096 bytes, so it wraps many
// times while the server reads slowly. The number and the changing letter in each text reveal
// mixed or misplaced pieces.
TEST_F(KivraClientTest, ASlowServerReceivesEveryMessageIntactThroughTheRing)
{
    Server server;
    server.readDelayMs = 2;
    server.receiveBuffer = 4096;
    server.Start();
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    constexpr int kCount = 150;
    for (int i = 0; i < kCount; ++i)
    {
        // A full ring is expected here, so the same text is retried. Each refused try uses up a
        // counter, which is why the check below asks for rising counters and not for consecutive
        // ones.
        while (zelKivraSendMessage(m_client, 1, nullptr, 0, "%04d:%s", i,
                                   std::string(600, 'a' + i % 26).c_str()) ==
               ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_LE(zelKivraGetRingUsed(m_client), ZEL_KIVRA_RING_SIZE);
    }
    ASSERT_TRUE(server.WaitForDocuments(kCount + 1, 60));
    const std::vector<Document> docs = server.Documents();
    EXPECT_TRUE(server.Valid());
    uint32_t lastCounter = 0;
    for (int i = 0; i < kCount; ++i)
    {
        const Document& d = docs[1 + i];
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%04d:", i);
        EXPECT_EQ(d.texts.at("message"), prefix + std::string(600, 'a' + i % 26));
        EXPECT_GT(d.Number("counter"), lastCounter);
        lastCounter = d.Number("counter");
    }
}

TEST_F(KivraClientTest, AServerThatFailsMidFileEndsTheSendAndLaterSendsReportNotConnected)
{
    Server server;
    server.closeAfterBytes = 30000; // then a reset
    server.receiveBuffer = 4096;
    server.Start();
    // Far larger than what the socket buffers of both ends can hold (the client's send buffer is capped), so
    // the client cannot have handed the whole file to the kernel before the reset: the send must see it.
    m_params.connect = &ConnectWithSmallSendBuffer;
    const std::string path = TempFile(Pattern(16 << 20));
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    EXPECT_EQ(zelKivraSendFile(m_client, 10, path.c_str(), "dump.dmp"), ZEL_KIVRA_NOT_CONNECTED);
    EXPECT_TRUE(zelKivraIsLinkDown(m_client));
    // With the link already down, a second file fails the same way instead of waiting for a new
    // connection.
    EXPECT_EQ(zelKivraSendFile(m_client, 10, path.c_str(), "dump.dmp"), ZEL_KIVRA_NOT_CONNECTED);
    EXPECT_FALSE(zelKivraFlush(m_client, 100));
    // The state callback may come later than the failed send's return, so it gets up to about 10
    // seconds.
    for (int i = 0; i < 2000 && g_connectionState != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_connectionState, 0);
}

TEST_F(KivraClientTest, AServiceThatStopsReadingEndsTheSendAfterTheStallLimit)
{
    // Installed before `Create` so that the client's deadlines run on it from the start; the
    // minute of stalling then passes in far less real time.
    FastClock clock;
    Server server;
    server.stallAfterBytes = 30000; // then the connection stays open and nothing more is read
    server.receiveBuffer = 4096;
    server.Start();
    m_params.connect = &ConnectWithSmallSendBuffer;
    const std::string path = TempFile(Pattern(16 << 20));
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    const int64_t started = clock.Milliseconds();
    EXPECT_EQ(zelKivraSendFile(m_client, 8, path.c_str(), "dump.dmp"), ZEL_KIVRA_NOT_CONNECTED);
    const int64_t elapsed = clock.Milliseconds() - started;
    EXPECT_GE(elapsed, 60000);
    EXPECT_LT(elapsed, 90000); // one stall limit, not one per piece of the file
    EXPECT_TRUE(zelKivraIsLinkDown(m_client));
    // A small message waits in no send either.
    EXPECT_EQ(zelKivraSendMessage(m_client, 1, nullptr, 0, "later"), ZEL_KIVRA_OK);
    EXPECT_FALSE(zelKivraFlush(m_client, 100));
}

TEST_F(KivraClientTest, AHeldClientConnectsOnlyOnceTheFirstMessageIsPosted)
{
    Server server;
    server.Start();
    m_params.hold = true;
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    // Leaves time for a wrong early attempt to show. Init is already queued at this point and must
    // not trigger the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_gate.attempts, 0);
    EXPECT_EQ(zelKivraSendMessage(m_client, 1, nullptr, 0, "first"), ZEL_KIVRA_OK);
    ASSERT_TRUE(server.WaitForDocuments(2));
    EXPECT_EQ(g_gate.attempts, 1);
    EXPECT_EQ(server.Documents()[1].texts.at("message"), "first");
}

TEST_F(KivraClientTest, FileErrorsAreReportedBeforeAnythingIsSent)
{
    Server server;
    server.Start();
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    EXPECT_EQ(zelKivraSendFile(m_client, 8, "/nonexistent/kivra/file.dmp", nullptr), ZEL_KIVRA_FILE_ERROR);
    EXPECT_EQ(zelKivraSendFile(m_client, 8, nullptr, nullptr), ZEL_KIVRA_INVALID_PARAMETER);
    const std::string huge = TempFile("");
    // Extends the file to 2^32 bytes without writing data. That is one more than a 32-bit size can
    // express, so the size must be checked before it is narrowed.
    ASSERT_EQ(truncate(huge.c_str(), 0x100000000ll), 0);
    EXPECT_EQ(zelKivraSendFile(m_client, 8, huge.c_str(), nullptr), ZEL_KIVRA_FILE_TOO_LARGE);
    ASSERT_TRUE(server.WaitForDocuments(1));
    // Gives a stray document from one of the failed sends time to arrive before the count is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.Documents().size(), 1u); // only Init
}

TEST_F(KivraClientTest, ConnectAttemptsEndAfterThirtySecondsOnTheClock)
{
    FastClock clock;
    // The gate refuses before looking at the host text, so the address given to `Create` is never
    // dialled.
    g_gate.refuse = true;
    const int64_t started = clock.Milliseconds();
    ASSERT_EQ(Create("127.0.0.1:1"), ZEL_KIVRA_OK);
    // This loop sleeps in real time, at least 20 seconds in total before giving up, while the
    // client's own waits move only the test clock.
    for (int i = 0; i < 20000 && !zelKivraIsLinkDown(m_client); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(zelKivraIsLinkDown(m_client));
    EXPECT_GE(clock.Milliseconds() - started, 30000);
    // Attempts that fail at once are spaced about one second apart, so 30 seconds allow 30 to 32
    // of them.
    EXPECT_GE(g_gate.attempts, 30);
    EXPECT_LE(g_gate.attempts, 32);
    EXPECT_EQ(zelKivraSendStream(m_client, 10, "abc", 3, "x.bin"), ZEL_KIVRA_NOT_CONNECTED);
    EXPECT_EQ(g_connectionState, 0);
}

TEST_F(KivraClientTest, AFlushWithoutAServerReturnsAfterItsTimeOut)
{
    FastClock clock;
    g_gate.refuse = true;
    // Without a limit the client keeps trying, so the flush can end only through its own time-out
    // and the link is not marked down.
    m_params.connectTimeoutSeconds = -1;
    ASSERT_EQ(Create("127.0.0.1:1"), ZEL_KIVRA_OK);
    const int64_t started = clock.Milliseconds();
    EXPECT_FALSE(zelKivraFlush(m_client, 5000));
    const int64_t elapsed = clock.Milliseconds() - started;
    EXPECT_GE(elapsed, 5000);
    // The upper bound is loose because the socket thread's waits between attempts advance the same
    // clock as the flush.
    EXPECT_LT(elapsed, 15000);
    EXPECT_FALSE(zelKivraIsLinkDown(m_client));
    EXPECT_GT(zelKivraGetRingUsed(m_client), 0u); // Init still waits
}

std::atomic<zelKivra*> g_callbackClient{nullptr};
std::mutex g_callbackLock;
std::vector<std::string> g_callbackSeen;

// Runs on the socket thread and records each call as one string: state 1, fresh, text "again"
// becomes "1Fagain". The lock is released before the nested request, so nothing is held while
// calling back into the client.
bool OnServerMessage(int state, bool fresh, const char* text)
{
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        g_callbackSeen.push_back(std::to_string(state) + (fresh ? "F" : "-") + (text ? text : "(null)"));
    }
    // Asking again from the socket thread must not wait for that thread.
    if (text != nullptr && std::strcmp(text, "again") == 0)
    {
        EXPECT_EQ(zelKivraRequestCallstack(g_callbackClient.load()), ZEL_KIVRA_OK);
    }
    return false;
}

TEST_F(KivraClientTest, RepliesReachTheCallbackAndMalformedRepliesAreIgnored)
{
    Server server;
    server.answer = [](const Document& d) -> std::vector<unsigned char>
    {
        if (d.Number("eventtype") == 0)
            return kivra_test::SessionReply(9);
        // Only the first request, counter 2 after Init and "hello", is answered. Answering the one
        // posted by the callback, counter 3, would make the callback ask again without end.
        if (d.Number("eventtype") == 33 && d.Number("counter") == 2)
            return kivra_test::StatusReply("Queued", "again");
        return {};
    };
    server.Start();
    g_callbackSeen.clear();
    m_params.serverMessage = &OnServerMessage;
    ASSERT_EQ(Create(server.HostText()), ZEL_KIVRA_OK);
    // Must be set before the request is posted, since its reply makes the callback use this
    // pointer.
    g_callbackClient = m_client;
    EXPECT_EQ(zelKivraSendMessage(m_client, 1, nullptr, 0, "hello"), ZEL_KIVRA_OK);
    EXPECT_EQ(zelKivraRequestCallstack(m_client), ZEL_KIVRA_OK);
    ASSERT_TRUE(server.WaitForDocuments(4));
    const std::vector<Document> docs = server.Documents();
    EXPECT_EQ(docs[3].Number("eventtype"), 33u);
    EXPECT_EQ(docs[3].Number("counter"), 3u);
    EXPECT_FALSE(docs[3].Has("message"));
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        // The fourth document was posted by the callback after it recorded its entry, so no extra
        // wait is needed. A single entry also shows that the session reply did not reach the
        // callback.
        ASSERT_EQ(g_callbackSeen.size(), 1u);
        EXPECT_EQ(g_callbackSeen[0], "1Fagain");
    }
    EXPECT_EQ(zelKivraWaitForSession(m_client, 1000), 9u);

    // Bytes that break the format stop the reader; a later well-formed session id is not taken.
    server.Push({'B', 'X', 'L', '3', 0, 1, 0, 0});
    server.Push(kivra_test::SessionReply(1234));
    // Sending must go on although the reader has stopped: a bad reply does not take the link down.
    EXPECT_EQ(zelKivraSendMessage(m_client, 1, nullptr, 0, "after"), ZEL_KIVRA_OK);
    ASSERT_TRUE(server.WaitForDocuments(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(zelKivraWaitForSession(m_client, 0), 9u);
    EXPECT_FALSE(zelKivraIsLinkDown(m_client));
    g_callbackClient = nullptr;
}

} // namespace
