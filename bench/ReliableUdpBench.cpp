// Reliable UDP under loss, side by side with ENet. Each run delivers 10,000 reliable ordered messages
// (5-1200 bytes, one in fifty of 3-8 KB, one in twenty starting with a 0 byte) from a client to a server on
// loopback, through one relay that loses, doubles and holds back datagrams by a seeded generator, the same
// for both transports. Each end runs on a thread of its own that services its transport and then sleeps
// for the pump interval (1 ms, or --pump_ms=N). Reported: the time from the first send to the last
// delivery, and the datagrams and bytes both ends sent per message delivered, as the relay counted them.
//
// Ours runs with the launcher's telemetry connection settings (the external-logging client), with the
// client preset of the logging service, and with the library defaults, the same settings at both ends;
// ENet with its defaults. Run bin/reliable_udp_bench from a Release build; --benchmark_filter picks rows,
// --socket_buffer_kb=N gives our rows socket buffers of N KB at both ends.

#include "netlog/clientserver/BaseUdpManager.h"
#include "netlog/externallogging/ExternalLoggingUdpApi.h"
#include "netlog/udp/UdpConnection.h"
#include "netlog/udp/UdpLossyProxy.h"
#include "netlog/udp/UdpManager.h"

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// It must be final before Messages() first runs, because that call fixes the list for the rest of
// the process. The counters in Report divide by this number, so the two have to agree.
int g_messageCount = 10000;
int g_pumpMilliseconds = 1;
// 0 leaves the buffer sizes of each settings preset as they are.
int g_socketBufferBytes = 0; // above 0: both socket buffers of our rows
bool g_trace = false;
// The limit covers one run, connecting included; a run that reaches it is reported as an error and
// gets no time.
constexpr int kRunLimitSeconds = 600;

// One network condition. The loss applies to each direction on its own, so at 20 percent a
// datagram and its answer both get through in about 0.8 * 0.8 = 64 percent of the cases.
struct LossCase
{
    const char* name;
    double lossPercent;
    bool duplicateAndReorder;
};

// The benchmarks registered in main keep references to these elements and run later, so the table
// needs static storage.
const LossCase kCases[] = {
    {"loss0", 0, false},   {"loss0_dup_reorder", 0, true},
    {"loss5", 5, false},   {"loss5_dup_reorder", 5, true},
    {"loss20", 20, false}, {"loss20_dup_reorder", 20, true},
};

// Turns a case into relay settings with the same path both ways, so acknowledgements suffer as
// much as messages do.
UdpTest::LossyProxy::Settings ProxySettings(const LossCase& loss)
{
    UdpTest::LossyProxy::Path path;
    path.lossPercent = loss.lossPercent;
    if (loss.duplicateAndReorder)
    {
        path.duplicatePercent = 5;
        path.reorderPercent = 10;
        path.reorderDelay = 20;
    }
    UdpTest::LossyProxy::Settings settings;
    settings.toServer = path;
    settings.toClient = path;
    // A fixed seed starts the relay's generator from the same state in each run, whichever
    // transport is measured.
    settings.seed = 17;
    return settings;
}

// The one list that the clients send from and Receiver compares against. It is built on the first
// call and only read afterwards, which lets the client and server threads use it together without
// a lock.
const std::vector<Bytes>& Messages()
{
    static std::vector<Bytes> messages = []
    {
        std::mt19937 random(12345);
        std::vector<Bytes> result;
        for (int i = 0; i < g_messageCount; ++i)
        {
            // The remainders give 3000 to 8000 bytes for about one message in fifty and 5 to 1200
            // for the others. No message is empty, so writing message[0] below is valid.
            size_t size = random() % 50 == 0 ? 3000 + random() % 5001 : 5 + random() % 1196;
            Bytes message(size);
            for (uint8_t& byte : message)
            {
                byte = static_cast<uint8_t>(random());
            }
            // Overwrites the random first byte so that a leading 0 appears exactly at every
            // twentieth index. The other values stay within 1 to 255: index 254 gives 255 and
            // index 255 gives 1 again.
            message[0] = i % 20 == 0 ? 0 : static_cast<uint8_t>(1 + i % 255);
            result.push_back(std::move(message));
        }
        return result;
    }();
    return messages;
}

// Checks the messages as they arrive: each must be the next one, whole.
class Receiver
{
public:
    // Uses the number of messages taken so far as the index of the one expected now. The index and
    // length tests come before memcmp, so a surplus or short message is marked wrong without
    // reading past either buffer. A wrong message still counts, which lets the run finish and be
    // reported as damaged rather than as a time limit.
    void Take(const uint8_t* data, size_t length)
    {
        const std::vector<Bytes>& messages = Messages();
        int index = m_count.load();
        if (index >= static_cast<int>(messages.size()) ||
            messages[static_cast<size_t>(index)].size() != length ||
            std::memcmp(messages[static_cast<size_t>(index)].data(), data, length) != 0)
        {
            m_wrong = true;
        }
        // fetch_add returns the old count, so with 10,000 messages the call that finds 9,999 ends
        // the run. Testing for equality keeps a surplus message from moving the end time.
        if (m_count.fetch_add(1) + 1 == static_cast<int>(messages.size()))
        {
            // The time is a plain field, so it must be written before m_done is set: a thread that
            // sees Done() return true may then read End().
            m_end = Clock::now();
            m_done = true;
        }
    }
    bool Done() const { return m_done.load(); }
    bool Wrong() const { return m_wrong.load(); }
    int Count() const { return m_count.load(); }
    Clock::time_point End() const { return m_end; }

private:
    std::atomic<int> m_count{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_wrong{false};
    Clock::time_point m_end;
};

// An empty error means success. On an error the time and the relay counts stay at zero; resends is
// filled by RunOurs alone, so it stays 0 for ENet.
struct RunResult
{
    double seconds = 0;
    std::string error;
    UdpTest::LossyProxy::Counts toServer;
    UdpTest::LossyProxy::Counts toClient;
    int64_t resends = 0;
};

// What the client's step reports: the connection came up and the messages were handed over (at start),
// or the connection ended.
struct RunState
{
    std::atomic<bool> started{false};
    std::atomic<bool> failed{false};
    // Not atomic: the client thread writes it before it sets started, and RunEnds reads it after
    // joining that thread.
    Clock::time_point start;
};

// Runs the two ends until the receiver has everything, an end fails or the limit passes.
template <typename ClientStep, typename ServerStep>
RunResult RunEnds(UdpTest::LossyProxy& proxy, Receiver& receiver, RunState& state, ClientStep clientStep,
                  ServerStep serverStep)
{
    std::atomic<bool> stop{false};
    // Each step is copied into its thread's loop, but the steps passed in capture by reference, so
    // they work on the caller's objects. Those objects must live until both joins below are done.
    auto pump = [&](auto step)
    {
        while (!stop.load())
        {
            // The stop flag is looked at only between steps, so a step must return by itself; one
            // that blocked would hold up the join.
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(g_pumpMilliseconds));
        }
    };
    std::thread server([&] { pump(serverStep); });
    std::thread client([&] { pump(clientStep); });
    Clock::time_point limit = Clock::now() + std::chrono::seconds(kRunLimitSeconds);
    while (!receiver.Done() && !state.failed.load() && Clock::now() < limit)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both threads are joined before any result is read. After this the caller is again the only
    // user of the transports and may read their statistics and destroy them.
    stop = true;
    client.join();
    server.join();

    RunResult result;
    // Complete delivery is tested before failure, so a connection that ends after the last message
    // does not spoil the run.
    if (!receiver.Done())
    {
        result.error = state.failed.load() ? "connection failed" : "time limit";
        result.error += " after " + std::to_string(receiver.Count()) + " messages";
        // Replaces the text built above, since a count of messages says nothing when none was
        // sent.
        if (!state.started.load())
        {
            result.error = "never connected";
        }
        return result;
    }
    if (receiver.Wrong())
    {
        result.error = "messages out of order or damaged";
        return result;
    }
    // The start comes from the client thread and the end from the server thread. Both read the
    // same steady clock, so the difference is valid.
    result.seconds = std::chrono::duration<double>(receiver.End() - state.start).count();
    // Index 0 is the direction to the server and 1 the direction to the client.
    result.toServer = proxy.GetCounts(0);
    result.toClient = proxy.GetCounts(1);
    return result;
}

// --- ours ---

class OurServer : public UdpLibrary::UdpManagerHandler, public UdpLibrary::UdpConnectionHandler
{
public:
    explicit OurServer(Receiver& receiver) : m_receiver(receiver) {}
    ~OurServer() override
    {
        // Gives back the references taken in OnConnectRequest. RunOurs declares this handler
        // before the managers and releases the server manager first, so these references are the
        // last thing it lets go of.
        for (UdpLibrary::UdpConnection* connection : m_accepted)
        {
            connection->Release();
        }
    }
    void OnConnectRequest(UdpLibrary::UdpConnection* connection) override
    {
        connection->SetHandler(this);
        connection->AddRef();
        m_accepted.push_back(connection);
    }
    void OnRoutePacket(UdpLibrary::UdpConnection*, const uint8_t* data, int length) override
    {
        m_receiver.Take(data, static_cast<size_t>(length));
    }

private:
    Receiver& m_receiver;
    std::vector<UdpLibrary::UdpConnection*> m_accepted;
};

// The callbacks only set flags. The client step reads them after Pass returns, so the whole batch
// is sent from the step and not from inside a callback.
class OurClient : public UdpLibrary::UdpConnectionHandler
{
public:
    void OnRoutePacket(UdpLibrary::UdpConnection*, const uint8_t*, int) override {}
    void OnConnectComplete(UdpLibrary::UdpConnection*) override { connected = true; }
    void OnTerminated(UdpLibrary::UdpConnection*) override { terminated = true; }
    std::atomic<bool> connected{false};
    std::atomic<bool> terminated{false};
};

// One round of service for either end. Where the settings turn event queuing on, the queued events
// need the second call to reach the handlers; without it neither the connect flag nor the messages
// would arrive.
void Pass(UdpLibrary::UdpManager* manager)
{
    manager->GiveTime(500, true);
    if (manager->GetEventQueuing())
    {
        manager->DeliverEvents(500);
    }
}

// Takes the settings by value, because it changes them for this run while the registered benchmark
// keeps its own copy.
RunResult RunOurs(UdpLibrary::UdpParams params, const LossCase& loss)
{
    Receiver receiver;
    OurServer serverHandler(receiver);
    params.SetBindAddress("127.0.0.1");
    if (g_socketBufferBytes > 0)
    {
        params.incomingBufferSize = g_socketBufferBytes;
        params.outgoingBufferSize = g_socketBufferBytes;
    }
    // Port 0 lets the system pick a free port; the relay learns the server's from GetLocalPort
    // below.
    params.port = 0;
    params.portRange = 0;
    params.socketCloseDelay = 0;
    // The presets were read from objects that no longer exist, so no driver of theirs is kept, and
    // the handler is set anew for each end.
    params.driver = nullptr;
    // Copied after the shared changes, so the two ends differ only in their handler.
    UdpLibrary::UdpParams serverParams = params;
    serverParams.handler = &serverHandler;
    params.handler = nullptr;
    UdpLibrary::UdpManager* server = new UdpLibrary::UdpManager(serverParams);
    UdpLibrary::UdpManager* client = new UdpLibrary::UdpManager(params);
    RunResult result;
    {
        // Needs the server's port, so it comes after the manager. The client is given the relay's
        // address and never the server's own.
        UdpTest::LossyProxy proxy(server->GetLocalPort(), ProxySettings(loss));
        OurClient clientHandler;
        std::string address = "127.0.0.1:" + std::to_string(proxy.GetPort());
        UdpLibrary::UdpConnection* connection = client->EstablishConnection(address.c_str(), 0, 30000);
        connection->SetHandler(&clientHandler);
        RunState state;
        result = RunEnds(
            proxy, receiver, state,
            [&]
            {
                Pass(client);
                // started makes this happen once, although connected stays true in all later
                // steps.
                if (clientHandler.connected && !state.started)
                {
                    // Taken before the loop, so the time for queuing the whole batch counts too.
                    state.start = Clock::now();
                    for (const Bytes& message : Messages())
                    {
                        connection->Send(4, message.data(), static_cast<int>(message.size()));
                    }
                    state.started = true;
                }
                if (clientHandler.terminated)
                {
                    state.failed = true;
                }
                // Static, so it carries over from run to run; the runs follow one another, and
                // only the client thread touches it. It holds the trace to one line per 100 ms.
                static Clock::time_point lastTrace;
                if (g_trace && state.started && Clock::now() - lastTrace > std::chrono::milliseconds(100))
                {
                    lastTrace = Clock::now();
                    UdpLibrary::UdpConnection::ChannelStatus status;
                    connection->GetChannelStatus(4, &status);
                    std::fprintf(stderr,
                                 "%6.2f s: delivered %5d window %7d threshold %7d ping %5d pending %8d "
                                 "hole %6d timeout %6d oldest(age %d sends %d)\n",
                                 std::chrono::duration<double>(lastTrace - state.start).count(),
                                 receiver.Count(), status.congestionWindowSize, status.slowStartThreshold,
                                 status.ackAveragePing, status.totalPendingBytes, status.holeResends,
                                 status.timeoutResends, status.oldestUnacknowledgedAge,
                                 status.oldestUnacknowledgedSendCount);
                }
            },
            [&] { Pass(server); });
        // Read after RunEnds has joined both threads and before the manager is released. Only the
        // client's figures are taken, as it is the end that sends the messages.
        UdpLibrary::UdpManagerStatistics stats;
        client->GetStats(&stats);
        result.resends = stats.holeResends + stats.timeoutResends;
        // clientHandler is a local of this block, so the connection lets go of it before the
        // releases. The connection is released ahead of its manager, and the relay goes last, at
        // the end of the block.
        connection->SetHandler(nullptr);
        connection->Release();
        client->Release();
        server->Release();
    }
    return result;
}

// Creates the logging client only to read the settings it would use. The result is a copy that
// outlives the object.
UdpLibrary::UdpParams TelemetryParams()
{
    ExternalLogging::ExternalLoggingUdpApi api(nullptr, true, 0, nullptr);
    return api.GetUdpManager().GetParams();
}

UdpLibrary::UdpParams ClientPresetParams()
{
    ClientServerCore::BaseUdpManager manager("LOGAPI_100", true, false, true, nullptr);
    return manager.GetParams();
}

// --- ENet ---

RunResult RunEnet(const LossCase& loss)
{
    Receiver receiver;
    ENetAddress serverAddress{};
    enet_address_set_host_ip(&serverAddress, "127.0.0.1");
    serverAddress.port = 0;
    // Up to four peers, one channel and no bandwidth limit either way. With port 0 the system
    // chooses, and the host's address then holds the real port for the relay.
    ENetHost* server = enet_host_create(&serverAddress, 4, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    RunResult result;
    if (server == nullptr || client == nullptr)
    {
        result.error = "no ENet host";
        return result;
    }
    {
        UdpTest::LossyProxy proxy(server->address.port, ProxySettings(loss));
        ENetAddress proxyAddress{};
        enet_address_set_host_ip(&proxyAddress, "127.0.0.1");
        proxyAddress.port = static_cast<enet_uint16>(proxy.GetPort());
        ENetPeer* peer = enet_host_connect(client, &proxyAddress, 1, 0);
        RunState state;
        result = RunEnds(
            proxy, receiver, state,
            [&]
            {
                ENetEvent event;
                // A timeout of 0 makes the call return at once, so the loop takes whatever events
                // are ready and leaves the waiting to the pump's sleep.
                while (enet_host_service(client, &event, 0) > 0)
                {
                    if (event.type == ENET_EVENT_TYPE_CONNECT && !state.started)
                    {
                        state.start = Clock::now();
                        for (const Bytes& message : Messages())
                        {
                            // ENet copies the bytes here because the flags do not ask it to use
                            // the caller's buffer, so the shared message list stays untouched.
                            ENetPacket* packet =
                                enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
                            enet_peer_send(peer, 0, packet);
                        }
                        state.started = true;
                    }
                    else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                    {
                        state.failed = true;
                    }
                    else if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    {
                        enet_packet_destroy(event.packet);
                    }
                }
            },
            [&]
            {
                ENetEvent event;
                while (enet_host_service(server, &event, 0) > 0)
                {
                    if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    {
                        // The packet belongs to the receiver of the event, so it is checked first
                        // and destroyed right after.
                        receiver.Take(event.packet->data, event.packet->dataLength);
                        enet_packet_destroy(event.packet);
                    }
                }
            });
    }
    enet_host_destroy(client);
    enet_host_destroy(server);
    return result;
}

// Setup and teardown inside run() do not count: the row shows only the time handed to
// SetIterationTime.
void Report(benchmark::State& state, const std::function<RunResult()>& run)
{
    for (auto _ : state)
    {
        RunResult result = run();
        if (!result.error.empty())
        {
            state.SkipWithError(result.error.c_str());
            return;
        }
        state.SetIterationTime(result.seconds);
        double messages = g_messageCount;
        // Adds both directions. With 10,000 messages, 12,000 datagrams to the server and 3,000
        // back give 1.5 per message.
        state.counters["dgrams/msg"] =
            static_cast<double>(result.toServer.datagrams + result.toClient.datagrams) / messages;
        state.counters["bytes/msg"] =
            static_cast<double>(result.toServer.bytes + result.toClient.bytes) / messages;
        // The server sends no messages of its own, so what flows to the client is the transport's
        // own traffic, mainly acknowledgements.
        state.counters["acks_dgrams/msg"] = static_cast<double>(result.toClient.datagrams) / messages;
        if (result.resends > 0)
        {
            state.counters["resends/msg"] = static_cast<double>(result.resends) / messages;
        }
    }
}

// One iteration, because a run is already a whole batch of messages. The function is captured by
// value since it is called long after Register has returned.
void Register(const std::string& name, std::function<RunResult()> run)
{
    benchmark::RegisterBenchmark(name.c_str(), [run](benchmark::State& state) { Report(state, run); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    // Collects the program name and the options not handled here, which go on to the benchmark
    // library.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--pump_ms=", 10) == 0)
        {
            g_pumpMilliseconds = std::max(0, std::atoi(argv[i] + 10));
        }
        else if (std::strncmp(argv[i], "--socket_buffer_kb=", 19) == 0)
        {
            // 256 becomes 262144 bytes. A negative number or text that is no number becomes 0,
            // which leaves the presets' sizes alone.
            g_socketBufferBytes = std::max(0, std::atoi(argv[i] + 19)) * 1024;
        }
        else if (std::strcmp(argv[i], "--trace") == 0)
        {
            g_trace = true;
        }
        else if (std::strncmp(argv[i], "--messages=", 11) == 0)
        {
            // At least one message, because a run is only marked done when a message arrives.
            g_messageCount = std::max(1, std::atoi(argv[i] + 11));
        }
        else
        {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    if (enet_initialize() != 0)
    {
        std::fprintf(stderr, "reliable_udp_bench: ENet did not initialise\n");
        return 1;
    }
    // Builds the list once the options are known and before any run, so that no measured time
    // includes it.
    Messages();
    UdpLibrary::UdpParams telemetry = TelemetryParams();
    UdpLibrary::UdpParams clientPreset = ClientPresetParams();
    for (const LossCase& loss : kCases)
    {
        Register(std::string("ReliableUdp/") + loss.name + "/enet", [&loss] { return RunEnet(loss); });
        Register(std::string("ReliableUdp/") + loss.name + "/ours_telemetry",
                 [&loss, telemetry] { return RunOurs(telemetry, loss); });
        Register(std::string("ReliableUdp/") + loss.name + "/ours_client_preset",
                 [&loss, clientPreset] { return RunOurs(clientPreset, loss); });
        Register(std::string("ReliableUdp/") + loss.name + "/ours_defaults",
                 [&loss] { return RunOurs(UdpLibrary::UdpParams(), loss); });
    }
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    enet_deinitialize();
    return 0;
}
