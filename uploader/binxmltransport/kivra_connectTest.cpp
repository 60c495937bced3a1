/*
 * Exercises the connection routes over real loopback sockets, and the sender filter as a plain
 * function. For discovery, Responder plays the UDP side on its own thread while a test server
 * lends its port number and, where a connection is expected, takes the TCP side. The fixture owns
 * the connected socket and undoes the process-wide discovery target after each test.
 */
#include "uploader/binxmltransport/kivra_connect.h"

#include "uploader/kivraclient/kivra_testclock.h"
#include "uploader/kivraclient/kivra_testserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Answers discovery requests on 127.0.0.1 at the given UDP port with the given datagrams, in order, once
// per request.
class Responder
{
public:
    Responder(uint16_t port, std::vector<std::string> answers) : m_answers(std::move(answers))
    {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Bound before the thread starts, so a request sent right after construction waits in the
        // socket's queue. Tests check Bound() because the port may be taken.
        m_bound = bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    ~Responder()
    {
        // The thread has to end before the socket is closed, since it may still be receiving on
        // it.
        m_stop = true;
        m_thread.join();
        close(m_socket);
    }
    bool Bound() const { return m_bound; }
    int Requests() const { return m_requests.load(); }

private:
    void Run()
    {
        // A 10 ms receive timeout lets the loop look at m_stop regularly; a timeout gives -1 and
        // falls into the 'continue' below.
        timeval wait{0, 10000};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (!m_stop)
        {
            char buffer[64];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got != 12 || std::string(buffer, 12) != "kivraClient2")
                continue;
            // Counted before the answers go out, so a client that has acted on an answer finds its
            // request already in the count.
            ++m_requests;
            for (const std::string& answer : m_answers)
                sendto(m_socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            // Only the first request is answered; later ones are just counted.
            m_answers.clear();
        }
    }

    int m_socket = -1;
    bool m_bound = false;
    std::vector<std::string> m_answers;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    // Declared last, so the members that Run uses are initialised before the thread exists.
    std::thread m_thread;
};

class KivraConnectTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The target is global and would otherwise carry over into the next test.
        zelKivraSetDiscoveryTarget(0, 0);
        if (m_slot != ZEL_SOCKET_INVALID)
            close(m_slot);
    }
    zelSocketHandle m_slot = ZEL_SOCKET_INVALID;
};

TEST_F(KivraConnectTest, DiscoveryFollowsOnlyTheExactAnswerToTheAddressAndPortItCameFrom)
{
    kivra_test::Server server;
    server.Start();
    // Too long, the wrong text, then the answer; the server listens on the responder's port number.
    Responder responder(server.Port(), {"kivraServer2x", "kivraServerX", "kivraServer2"});
    ASSERT_TRUE(responder.Bound());
    // TCP and UDP port numbers are separate, so responder and server can share one, as discovery
    // requires.
    zelKivraSetDiscoveryTarget(INADDR_LOOPBACK, server.Port());
    ASSERT_TRUE(zelKivraConnectAuto(&m_slot, ""));
    ASSERT_NE(m_slot, ZEL_SOCKET_INVALID);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(m_slot, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(ntohs(peer.sin_port), server.Port());
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    // One request is enough: the wrong answers are discarded on successive passes about 10 ms
    // apart, long before the next broadcast is due at 1000 ms.
    EXPECT_EQ(responder.Requests(), 1);
}

TEST_F(KivraConnectTest, DiscoveryWithoutAnAnswerGivesUpAfterFourSecondsOfBroadcasts)
{
    kivra_test::Server server; // only for a free port number
    Responder responder(server.Port(), {});
    ASSERT_TRUE(responder.Bound());
    zelKivraSetDiscoveryTarget(INADDR_LOOPBACK, server.Port());
    kivra_test::FastClock clock;
    const int64_t started = clock.Milliseconds();
    EXPECT_FALSE(zelKivraConnectAuto(&m_slot, ""));
    const int64_t elapsed = clock.Milliseconds() - started;
    // The give-up check first succeeds above 3999 ms, and the upper bound leaves room for a few 10
    // ms sleeps.
    EXPECT_GE(elapsed, 4000);
    EXPECT_LT(elapsed, 4100);
    // The last datagrams may still be in the responder's queue when discovery returns, so this
    // waits up to about a second of real time for them to be counted.
    for (int i = 0; i < 500 && responder.Requests() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(responder.Requests(), 5); // at 0, 1, 2, 3 and 4 seconds
}

TEST_F(KivraConnectTest, OnlyUnicastSendersOnOurOwnLinkAreFollowed)
{
    const zelKivraInterfaceNet nets[] = {{0xC0A80105, 0xFFFFFF00},
                                         {0x0A000001, 0xFF000000}}; // 192.168.1.5/24, 10.0.0.1/8
    struct Case
    {
        uint32_t sender;
        bool allowed;
    };
    const Case cases[] = {
        {0x0A000005, true},  // 10.0.0.5
        {0xC0A801FE, true},  // 192.168.1.254
        {0x7F000001, true},  // 127.0.0.1
        {0xC0A802FE, false}, // 192.168.2.254: another network
        {0x08080808, false}, // 8.8.8.8
        {0xC0A801FF, false}, // the /24's broadcast address
        {0xC0A80100, false}, // the /24's network address
        {0xE0000001, false}, // multicast
        {0xFFFFFFFF, false}, {0x00000000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zelKivraDiscoverySenderAllowed(c.sender, nets, 2), c.allowed) << std::hex << c.sender;
}

TEST_F(KivraConnectTest, HostTextNamesTheAddressAndPort)
{
    kivra_test::Server server;
    server.Start();
    EXPECT_TRUE(zelKivraConnectHost(&m_slot, server.HostText().c_str()));
    // The server's count may lag behind the client's finished connect, so it is polled for up to
    // about a second.
    for (int i = 0; i < 500 && server.Connections() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server.Connections(), 1);
    // Both calls fail before any socket work, so the slot keeps the first connection for TearDown
    // to close.
    EXPECT_FALSE(zelKivraConnectHost(&m_slot, "127.0.0.1:notaport"));
    EXPECT_FALSE(zelKivraConnectHost(&m_slot, nullptr));
}

} // namespace
