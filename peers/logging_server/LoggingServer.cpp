// A logging server for tests and the demo: it listens on loopback for "ExternalLoggingUdp_1" connections,
// writes "port=<n>" once it is bound, then one line per record it receives ("row:<table>",
// "row:client_event#<id>" or "log:<channel>:<message>"), until it is sent SIGINT or SIGTERM.
//
// Usage: logging_server [--port <n>]

#include "netlog/externallogging/LoopbackLoggingServer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
        {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (!end || *end || value < 0 || value > 65535)
            {
                std::fprintf(stderr, "logging_server: bad port %s\n", argv[i]);
                return 2;
            }
            port = static_cast<int>(value);
        }
        else
        {
            std::fprintf(stderr, "usage: logging_server [--port <n>]\n");
            return 2;
        }
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    ExternalLogging::LoopbackLoggingServer server(port);
    if (server.GetPort() <= 0)
    {
        std::fprintf(stderr, "logging_server: could not bind a port on 127.0.0.1\n");
        return 1;
    }
    std::printf("port=%d\n", server.GetPort());
    std::fflush(stdout);

    size_t printed = 0;
    while (!g_stop)
    {
        const std::vector<std::string> records = server.GetRecords();
        for (; printed < records.size(); ++printed)
        {
            std::printf("%s\n", records[printed].c_str());
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
