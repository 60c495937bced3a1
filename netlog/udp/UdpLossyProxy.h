#pragma once

// Test and benchmark support: a UDP relay on loopback that stands between a client and a server and
// loses, doubles and holds back the datagrams it passes on, each decision drawn from a seeded generator
// per direction. The client sends to GetPort(); the relay forwards to the server from a socket of its own
// and sends the server's answers back to the address the client last sent from. It counts what each side
// sent, so that two transports run through it can be compared datagram for datagram.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace UdpTest
{

class LossyProxy
{
public:
    // What happens to the datagrams of one direction. Percentages are of datagrams; a held-back datagram
    // waits 1 to reorderDelay ms more than the others, so later ones overtake it.
    struct Path
    {
        double lossPercent = 0;
        double duplicatePercent = 0;
        double reorderPercent = 0;
        int reorderDelay = 0;
        int delay = 0; // every datagram, ms
    };

    struct Settings
    {
        Path toServer;
        Path toClient;
        uint32_t seed = 1;
    };

    // Counts of one direction: what its sender sent, and what the relay did with it.
    struct Counts
    {
        int64_t datagrams = 0;
        int64_t bytes = 0;
        int64_t dropped = 0;
        int64_t duplicated = 0;
        int64_t heldBack = 0;
    };

    // serverPort: the server's UDP port on 127.0.0.1.
    LossyProxy(int serverPort, const Settings& settings)
        : m_settings(settings), m_random{std::mt19937(settings.seed * 2 + 1),
                                         std::mt19937(settings.seed * 2 + 2)}
    {
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(static_cast<uint16_t>(serverPort));
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_front = OpenSocket();
        m_back = OpenSocket();
        m_thread = std::thread([this] { Run(); });
    }

    ~LossyProxy()
    {
        m_stop = true;
        m_thread.join();
        close(m_front);
        close(m_back);
    }

    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;

    // The port clients send to.
    int GetPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(m_front, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    // Direction 0: client to server; 1: server to client.
    Counts GetCounts(int direction) const
    {
        std::lock_guard<std::mutex> lock(m_countsLock);
        return m_counts[direction];
    }

    void ResetCounts()
    {
        std::lock_guard<std::mutex> lock(m_countsLock);
        m_counts[0] = Counts();
        m_counts[1] = Counts();
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Held
    {
        int direction = 0;
        std::vector<uint8_t> bytes;
    };

    static int OpenSocket()
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            throw std::runtime_error("LossyProxy: no socket");
        }
        // Room for the bursts of both transports, so that the relay itself loses nothing.
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            close(fd);
            throw std::runtime_error("LossyProxy: bind failed");
        }
        return fd;
    }

    bool Chance(int direction, double percent)
    {
        if (percent <= 0)
        {
            return false;
        }
        return std::uniform_real_distribution<double>(0, 100)(m_random[direction]) < percent;
    }

    void Forward(int direction, const std::vector<uint8_t>& bytes)
    {
        if (direction == 0)
        {
            sendto(m_back, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_server),
                   sizeof(m_server));
        }
        else if (m_haveClient)
        {
            sendto(m_front, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_client),
                   sizeof(m_client));
        }
    }

    void Take(int direction, const uint8_t* data, size_t length, Clock::time_point now)
    {
        const Path& path = direction == 0 ? m_settings.toServer : m_settings.toClient;
        std::lock_guard<std::mutex> lock(m_countsLock);
        Counts& counts = m_counts[direction];
        ++counts.datagrams;
        counts.bytes += static_cast<int64_t>(length);
        if (Chance(direction, path.lossPercent))
        {
            ++counts.dropped;
            return;
        }
        int copies = 1;
        if (Chance(direction, path.duplicatePercent))
        {
            ++counts.duplicated;
            copies = 2;
        }
        for (int i = 0; i < copies; ++i)
        {
            int delay = path.delay;
            if (path.reorderDelay > 0 && Chance(direction, path.reorderPercent))
            {
                ++counts.heldBack;
                delay +=
                    1 + static_cast<int>(m_random[direction]() % static_cast<uint32_t>(path.reorderDelay));
            }
            std::vector<uint8_t> bytes(data, data + length);
            if (delay == 0)
            {
                Forward(direction, bytes);
            }
            else
            {
                m_held.emplace(now + std::chrono::milliseconds(delay), Held{direction, std::move(bytes)});
            }
        }
    }

    void Drain(int fd, int direction)
    {
        uint8_t buffer[65536];
        for (;;)
        {
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            ssize_t got =
                recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0)
            {
                return;
            }
            if (direction == 0)
            {
                m_client = from;
                m_haveClient = true;
            }
            Take(direction, buffer, static_cast<size_t>(got), Clock::now());
        }
    }

    void Run()
    {
        while (!m_stop.load())
        {
            Clock::time_point now = Clock::now();
            while (!m_held.empty() && m_held.begin()->first <= now)
            {
                Forward(m_held.begin()->second.direction, m_held.begin()->second.bytes);
                m_held.erase(m_held.begin());
            }
            // Wake for the next held datagram, and at least every 5 ms to notice the stop.
            auto wait = std::chrono::microseconds(5000);
            if (!m_held.empty())
            {
                wait = std::min(
                    wait, std::chrono::duration_cast<std::chrono::microseconds>(m_held.begin()->first - now));
            }
            timespec timeout{0, static_cast<long>(std::max<int64_t>(0, wait.count())) * 1000};
            pollfd fds[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if (ppoll(fds, 2, &timeout, nullptr) > 0)
            {
                if (fds[0].revents & POLLIN)
                {
                    Drain(m_front, 0);
                }
                if (fds[1].revents & POLLIN)
                {
                    Drain(m_back, 1);
                }
            }
        }
    }

    Settings m_settings;
    std::mt19937 m_random[2];
    sockaddr_in m_server{};
    sockaddr_in m_client{};
    bool m_haveClient = false;
    int m_front = -1;
    int m_back = -1;
    std::multimap<Clock::time_point, Held> m_held;
    mutable std::mutex m_countsLock;
    Counts m_counts[2];
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace UdpTest
