#pragma once

#include "foundation/String.h"
#include "foundation/Thread.h"

namespace QlUtils
{

class DnsRequest;

// Receives the outcome of each lookup on the owner's thread, from inside DnsRequest::GiveTime.
class DnsRequestHandler
{
public:
    // result: a dotted IPv4 address, followed by ":" and the input's port text when it had one; empty on
    // failure.
    virtual void OnResolveName(DnsRequest* request, bool success, const char* input, const char* result) = 0;
    virtual ~DnsRequestHandler() = default;
};

// Resolves one "host[:port]" text at a time on a thread of its own ("DnsRequest", started afresh for every
// lookup) through the TCP library's name resolver, and hands the result back in GiveTime. The owner
// releases its reference when done; a running lookup keeps the object alive until it ends.
class DnsRequest : public TarnUtil::Thread
{
public:
    DnsRequest();

    // Starts a lookup of text. False (nothing changes) while a lookup runs or a result waits for GiveTime.
    bool Resolve(const char* text);

    // On the owner's thread: once the lookup has ended, hands its result to the handler (exactly one call
    // per Resolve).
    void GiveTime();

    // Set by the owner; not owned.
    DnsRequestHandler* m_handler = nullptr;

protected:
    void Run() override;

private:
    TarnUtil::StringFixed<256> m_input;
    TarnUtil::StringFixed<64> m_result;
    bool m_success = false;
    bool m_delivered = true;
    bool m_started = false;
};

} // namespace QlUtils
