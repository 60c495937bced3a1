/*
 * Turns a host with an optional port into dotted IPv4 text on a background thread and hands it
 * over on the owner's thread. No lock guards the texts and m_success: Resolve resets them before
 * Start, Run has them while the thread runs, and GiveTime reads them only once IsFinished holds.
 * The next lookup can start only after that hand-over.
 */
#include "netlog/tcp/DnsRequest.h"

#include "foundation/Log.h"
#include "netlog/tcp/NameResolver.h"

#include <cstring>

namespace QlUtils
{

DnsRequest::DnsRequest() : TarnUtil::Thread(0, TarnUtil::ThreadPriorityBelowNormal, "DnsRequest") {}

bool DnsRequest::Resolve(const char* text)
{
    if ((m_started && !IsFinished()) || !m_delivered)
    {
        return false;
    }
    m_input.Assign(text);
    m_result.Clear();
    m_success = false;
    m_delivered = false;
    m_started = true;
    Start();
    return true;
}

void DnsRequest::GiveTime()
{
    if (m_delivered || !m_started || !IsFinished())
    {
        return;
    }
    // Marked before the call, so the handler may start the next lookup from inside it; that
    // Resolve overwrites the texts just passed in.
    m_delivered = true;
    if (m_handler)
    {
        m_handler->OnResolveName(this, m_success, m_input.c_str(), m_result.c_str());
    }
}

void DnsRequest::Run()
{
    TarnUtil::StringFixed<256> host(m_input);
    const char* portText = nullptr;
    int colon = -1;
    // Finds the last colon but does not look at index 0: "a:b:77" splits into "a:b" and "77",
    // while ":4000" stays whole as the host.
    for (int i = host.GetLength(); i-- > 1;)
    {
        if (host.c_str()[i] == ':')
        {
            colon = i;
            break;
        }
    }
    TarnUtil::StringFixed<256> port;
    if (colon > 0)
    {
        port.Assign(host.c_str() + colon + 1);
        host.Erase(colon, -1);
        portText = port.c_str();
    }

    uint32_t address = 0;
    if (TcpLibrary::ParseDottedAddress(host.c_str(), address))
    {
        if (portText)
        {
            m_result.Format("%s:%s", host.c_str(), portText);
        }
        else
        {
            m_result.Assign(host);
        }
        m_success = true;
        return;
    }

    TarnUtil::Array<uint32_t> addresses;
    int error = 0;
    TcpLibrary::ResolveStatus status = TcpLibrary::GetNameResolver().Resolve(host.c_str(), addresses, error);
    if (status == TcpLibrary::ResolveStatus::Ok && !addresses.IsEmpty())
    {
        unsigned char b[4];
        // The address is in network byte order, so its bytes in memory are the octets from left to
        // right on any machine.
        std::memcpy(b, &addresses[0], 4);
        if (portText)
        {
            m_result.Format("%u.%u.%u.%u:%s", b[0], b[1], b[2], b[3], portText);
        }
        else
        {
            m_result.Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        }
        m_success = true;
        return;
    }
    switch (status)
    {
    case TcpLibrary::ResolveStatus::HostNotFound:
        TarnUtil::LogError(nullptr, "DNS: Failed to resolve host %s", host.c_str());
        break;
    case TcpLibrary::ResolveStatus::NoData:
    // Ok gets here only with an empty address list.
    case TcpLibrary::ResolveStatus::Ok:
        TarnUtil::LogError(nullptr, "DNS: No record found %s", host.c_str());
        break;
    default:
        TarnUtil::LogError(nullptr, "DNS: Failed %s (%d)", host.c_str(), error);
        break;
    }
}

} // namespace QlUtils
