/*
 * Runs host name lookups on a single worker thread: StartAsyncAddress queues a job, starting the
 * worker on first use, Run resolves the name there, and ProcessCompletedLookups collects the
 * finished jobs.
 */
#include "netlog/tcp/TcpDriver.h"

namespace TcpLibrary
{

AsyncAddressResult::AsyncAddressResult(TcpDriver* driver, const char* host, int port)
    : m_driver(driver), m_host(host), m_port(port)
{
}

void AsyncAddressResult::Run()
{
    IpAddress address;
    bool ok = m_driver->ResolveAddress(address, m_host.c_str(), m_port);
    m_address = address;
    m_failed = !ok;
    // Stored last with release order, so a thread that sees IsDone answer true also sees m_address
    // and m_failed.
    m_done.store(true, std::memory_order_release);
}

TcpDriver::~TcpDriver()
{
    StopLookupWorker();
}

void TcpDriver::StopLookupWorker()
{
    if (m_lookupQueue)
    {
        // Cancelled first, so that a worker that is just waking up finds no job to start.
        m_lookupQueue->CancelAll();
        m_lookupQueue->StopThreads();
        delete m_lookupQueue;
        // Null again, so a repeated call, such as the one from ~TcpDriver, does nothing.
        m_lookupQueue = nullptr;
    }
}

AsyncAddressResult* TcpDriver::StartAsyncAddress(const char* host, int port)
{
    if (!m_lookupQueue)
    {
        m_lookupQueue = new TarnUtil::JobQueue();
        m_lookupQueue->StartThreads(1, 0x10000, 2, "TcpDriverAsyncAddress");
    }
    AsyncAddressResult* job = new AsyncAddressResult(this, host, port);
    m_lookupQueue->AddJob(job, 0);
    return job;
}

void TcpDriver::ProcessCompletedLookups()
{
    if (m_lookupQueue)
    {
        m_lookupQueue->ProcessCompleted(-1);
    }
}

} // namespace TcpLibrary
