// HTTP responses from a server into the client's response reader, over a scripted connection: any bytes
// in any pieces, with the server closing or stalling, never give more results than requests nor bodies
// beyond the limit; and well-formed pipelined responses (by length or chunked with trailers, behind
// interim answers, cut anywhere) give each request its own status and body.

#include "fuzz/FuzzSupport.h"
#include "netlog/http/HttpManager.h"
#include "netlog/http/HttpTestSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <vector>

using namespace TinyHttp;
using HttpTestSupport::Collector;
using HttpTestSupport::FakeDriver;
using HttpTestSupport::Result;
using TcpLibrary::TcpConnection;

namespace
{

// The first byte of an input picks one of two runs against a fresh HttpManager: an even one feeds
// arbitrary pieces, disconnects and clock jumps, an odd one plays valid responses built next to a
// list of what each must give. Both queue their requests first, push bytes through Live and Feed
// into the driver's newest connection, and then check what the Collector gathered. Time is the
// variable below: it moves only in the arbitrary run and is set back to 1000 for each input, so an
// input replays the same way.
int64_t g_now = 1000;
int64_t Clock()
{
    return g_now;
}

// The newest connection that is still open, connected first when it is still connecting.
TcpConnection* Live(FakeDriver& driver, HttpManager& manager)
{
    manager.GiveTime();
    if (driver.sockets.empty())
        return nullptr;
    TcpConnection* c = driver.sockets.back()->connection;
    if (c != nullptr && c->GetStatus() == TcpConnection::StatusConnecting)
    {
        c->OnConnectComplete();
        manager.GiveTime();
    }
    // Read again instead of returning c, because the connect callback and the manager's turn after
    // it may have changed the sockets or cleared the pointer. The result can be null.
    return driver.sockets.back()->connection;
}

// Bytes for a connection that is missing or not connected are dropped, not kept for the next one.
void Feed(TcpConnection* c, const std::string& bytes)
{
    if (c != nullptr && c->GetStatus() == TcpConnection::StatusConnected && !bytes.empty())
        c->OnReceive(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

void Hostile(FuzzedDataProvider& input, FakeDriver& driver, HttpManager& manager, Collector& collector)
{
    const int requests = input.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < requests; ++i)
        manager.Get(i % 2 ? "http://h/a" : "http://h/b?x=1", i + 1, 16, input.ConsumeBool());
    // Once the input is used up, each draw gives its lowest value and would feed nothing, so the
    // run stops there; 64 caps the long inputs.
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step)
    {
        TcpConnection* c = Live(driver, manager);
        switch (input.ConsumeIntegralInRange<int>(0, 4))
        {
        case 0:
        case 1:
        case 2:
            Feed(c, input.ConsumeRandomLengthString(1 << 14));
            break;
        case 3:
            if (c != nullptr)
                c->DisconnectWithReason(TcpConnection::DisconnectReasonOtherSideTerminated, 0);
            break;
        default:
            g_now += input.ConsumeIntegralInRange<int>(0, 8000);
            break;
        }
    }
    manager.GiveTime();
    std::map<int, int> seen;
    for (const Result& r : collector.results)
    {
        // Ids run from 1 to requests, and each may turn up once at most. Fewer results are fine,
        // since a request may still be waiting: with 3 requests, ids 1 and 3 pass, while a 4 or a
        // second 1 fails.
        FUZZ_CHECK(r.id >= 1 && r.id <= requests && ++seen[r.id] == 1);
        FUZZ_CHECK(static_cast<int>(r.body.size()) <= manager.GetSettings().maxResponseBytes);
    }
}

void WellFormed(FuzzedDataProvider& input, FakeDriver& driver, HttpManager& manager, Collector& collector)
{
    struct Expected
    {
        int code;
        std::string body;
        // False just for a 204 or 304 without a Content-Length line; an empty body of another
        // status still counts as a body.
        bool hasBody = true;
    };
    std::vector<Expected> expected;
    std::string stream;
    const int requests = input.ConsumeIntegralInRange<int>(1, 6);
    for (int i = 0; i < requests; ++i)
    {
        manager.Get("http://h/r", i + 1, 16, true);
        int code = input.ConsumeIntegralInRange<int>(200, 599);
        // May hold NULs, line ends or text that looks like a header, so a reader that searched for
        // the body's end would fail.
        std::string body = input.ConsumeRandomLengthString(3000);
        // An HTTP/1.0 answer ends its connection's use: only the last one may be of that version.
        const bool old = i == requests - 1 && input.ConsumeBool();
        std::string response = (old ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(code) + " Reason\r\n";
        if (input.ConsumeBool())
            response += "Server: fuzz\r\n";
        // Interim answers (1xx other than 101) come before the final one and are passed over.
        for (int interim = input.ConsumeIntegralInRange<int>(0, 2); interim > 0; --interim)
        {
            const int codes[] = {100, 102, 103, 199};
            // Goes straight into stream while the final answer is still held in response, which
            // puts the interim ones ahead of it.
            stream += "HTTP/1.1 " + std::to_string(codes[input.ConsumeIntegralInRange<int>(0, 3)]) + " Interim\r\n" +
                      (input.ConsumeBool() ? "Link: </a.css>; rel=preload\r\n" : "") + "\r\n";
        }
        if (code == 204 || code == 304)
        {
            // These answers end at their header whatever it announces; one that names a length has an empty
            // body.
            const bool length = input.ConsumeBool();
            // The length may be above 0 although no body follows: with 500 announced, the next
            // response still starts right after the blank line.
            if (length)
                response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            response += "\r\n";
            stream += response;
            expected.push_back({code, std::string(), length});
            continue;
        }
        if (input.ConsumeBool())
        {
            response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        else
        {
            response += "Transfer-Encoding: chunked\r\n\r\n";
            for (size_t at = 0; at < body.size();)
            {
                // At least 1, so the loop moves on. A body of 1000 with two draws of 700 gives
                // chunks of 700 and 300, sent as 2bc and 12c; an empty body leaves just the
                // closing chunk.
                size_t n = std::min(body.size() - at, input.ConsumeIntegralInRange<size_t>(1, 700));
                char size[16];
                std::snprintf(size, sizeof(size), input.ConsumeBool() ? "%zx" : "%zX", n);
                response += std::string(size) + "\r\n" + body.substr(at, n) + "\r\n";
                at += n;
            }
            response += "0\r\n";
            for (int trailer = input.ConsumeIntegralInRange<int>(0, 2); trailer > 0; --trailer)
                response += "X-Checksum: " + std::to_string(trailer) + "\r\n";
            // This blank line ends the response; without it the next status line would be read as
            // one more trailer.
            response += "\r\n";
        }
        stream += response;
        expected.push_back({code, body, true});
    }
    for (size_t at = 0; at < stream.size();)
    {
        size_t n = std::min(stream.size() - at, input.ConsumeIntegralInRange<size_t>(1, 2000));
        Feed(Live(driver, manager), stream.substr(at, n));
        at += n;
    }
    manager.GiveTime();
    if (collector.results.size() != expected.size())
    {
        std::fprintf(stderr, "%zu responses sent, %zu results:\n%s\n", expected.size(), collector.results.size(),
                     stream.substr(0, 600).c_str());
        for (const Result& r : collector.results)
            std::fprintf(stderr, "  result id %d code %d body %zu\n", r.id, r.code, r.body.size());
    }
    // Has to hold before the loop, which pairs results and expectations by position and so also
    // demands request order.
    FUZZ_CHECK(collector.results.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const Result& r = collector.results[i];
        if (!(r.id == static_cast<int>(i) + 1 && r.code == expected[i].code && r.hasBody == expected[i].hasBody))
            std::fprintf(stderr, "response %zu: id %d code %d (sent %d), body %d\n", i, r.id, r.code, expected[i].code,
                         r.hasBody);
        FUZZ_CHECK(r.id == static_cast<int>(i) + 1 && r.code == expected[i].code && r.hasBody == expected[i].hasBody);
        FUZZ_CHECK(r.body == expected[i].body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzedDataProvider input(data + 1, size - 1);
    g_now = 1000;
    FakeDriver driver;
    Collector collector;
    {
        HttpManager::Settings settings;
        settings.clock = Clock;
        settings.tcpDriver = &driver;
        settings.useSystemProxy = false;
        const bool hostile = data[0] % 2 == 0;
        if (hostile)
        {
            // Tight limits belong to the arbitrary run alone: one below 3000 could make the other
            // run's valid bodies fail.
            settings.maxResponseBytes = input.ConsumeIntegralInRange<int>(1, 1 << 16);
            settings.maxHeaderBytes = input.ConsumeIntegralInRange<int>(64, 1 << 14);
            settings.maxRetries = input.ConsumeIntegralInRange<int>(0, 3);
        }
        // Lives in the inner block so that it is destroyed while the driver and collector it
        // points to still exist.
        HttpManager manager(settings);
        manager.SetHandler(&collector);
        if (hostile)
            Hostile(input, driver, manager, collector);
        else
            WellFormed(input, driver, manager, collector);
        // Results that the manager's teardown might report no longer reach the collector.
        manager.SetHandler(nullptr);
    }
    return 0;
}
