/*
 * Keeps the list of connections, gives them time and ends them on request or when the manager is
 * destroyed. AddConnection takes over the reference a connection is created with, while the
 * pending list adds one of its own. GiveTime runs the driver first, then the connections as far as
 * the budget allows, and finally drops pending entries that have disconnected. Callbacks may
 * change the list at any point, so loops over it work on a copy whose entries are held.
 */
#include "netlog/tcp/TcpManager.h"

#include "netlog/tcp/TcpDriver.h"
#include "netlog/tcp/TcpPlatformDriver.h"

namespace TcpLibrary
{

namespace
{

int IndexOf(const TarnUtil::Array<TcpConnection*>& list, const TcpConnection* connection)
{
    for (int i = 0; i < list.GetCount(); ++i)
    {
        if (list[i] == connection)
        {
            return i;
        }
    }
    return -1;
}

} // namespace

TcpManager::TcpManager(const Params& params) : m_params(params)
{
    if (!m_params.clock)
    {
        m_params.clock = TarnUtil::GetTimeMilliseconds;
    }
    if (m_params.driver)
    {
        m_driver = m_params.driver;
    }
    else
    {
        m_driver = new TcpPlatformDriver();
        m_ownsDriver = true;
    }
    m_driver->Init(this, m_params.sendBufferSize, m_params.receiveBufferSize, m_params.bindAddress.c_str());
    // A negative port means no listening. After a failed Listen the null driver makes
    // EstablishConnection return null and GiveTime skip the driver.
    if (m_params.listenPort >= 0 && !m_driver->Listen(m_params.listenPort, 0))
    {
        if (m_ownsDriver)
        {
            delete m_driver;
        }
        m_driver = nullptr;
        m_ownsDriver = false;
        m_errorState = ErrorListening;
    }
}

TcpManager::~TcpManager()
{
    // The owner disconnects everything first; whatever is left is ended here so that no connection keeps
    // a pointer to a manager that is gone.
    while (!m_connections.IsEmpty())
    {
        int count = m_connections.GetCount();
        TcpConnection* connection = m_connections[count - 1];
        connection->DisconnectWithReason(TcpConnection::DisconnectReasonManagerDeleted, 0);
        // An unchanged count means the disconnect left the entry in the list; without removing it
        // here the loop would never end.
        if (m_connections.GetCount() == count)
        {
            m_connections.RemoveLast(1);
            connection->Release();
        }
    }
    for (TcpConnection* connection : m_pending)
    {
        connection->Release();
    }
    m_pending.RemoveLast(m_pending.GetCount());
    if (m_driver)
    {
        m_driver->CloseListen();
        m_driver->StopLookupWorker();
    }
    if (m_ownsDriver)
    {
        delete m_driver;
    }
    m_driver = nullptr;
}

int64_t TcpManager::GetTime() const
{
    return m_params.clock();
}

TcpConnection* TcpManager::EstablishConnection(const char* host, int port, int connectTimeoutMs)
{
    if (!m_driver || !host)
    {
        return nullptr;
    }
    TcpConnection* connection = m_driver->ConnectByName(host, port, connectTimeoutMs);
    if (connection)
    {
        connection->AddRef();
    }
    return connection;
}

void TcpManager::AddConnection(TcpConnection* connection)
{
    m_connections.Add(connection);
}

void TcpManager::OnConnectionAccepted(TcpConnection* connection)
{
    AddConnection(connection);
    if (!m_params.handler)
    {
        return;
    }
    // The new connection is already counted: with a maximum of 10, the eleventh is ended.
    if (m_connections.GetCount() > m_params.maxConnections)
    {
        connection->DisconnectWithReason(TcpConnection::DisconnectReasonTooManyConnections, 0);
        return;
    }
    connection->AddRef();
    m_params.handler->OnConnectionOpened(this, connection);
    // The handler accepts a connection by setting m_handler during the callback. The extra
    // reference makes this read valid even if the callback ended the connection.
    if (!connection->m_handler)
    {
        connection->DisconnectWithReason(TcpConnection::DisconnectReasonConnectionRefused, 0);
    }
    connection->Release();
}

void TcpManager::RemoveConnection(TcpConnection* connection, bool release)
{
    int index = IndexOf(m_connections, connection);
    if (index < 0)
    {
        return;
    }
    m_connections.RemoveAt(index);
    // With release false, the list's reference passes to the caller.
    if (release)
    {
        connection->Release();
    }
}

void TcpManager::AddPending(TcpConnection* connection)
{
    connection->AddRef();
    m_pending.Add(connection);
}

void TcpManager::GiveTime(int budgetMs)
{
    // Keeps the manager alive to the end of the pass if a callback drops the last outside
    // reference.
    AddRef();
    int64_t start = GetTime();
    if (m_driver)
    {
        m_driver->GiveTime();
    }
    // A handler may end or release connections from inside a callback: work on a held copy of the list.
    TarnUtil::Array<TcpConnection*> pass(m_connections);
    for (TcpConnection* connection : pass)
    {
        connection->AddRef();
    }
    int index = 0;
    for (; index < pass.GetCount(); ++index)
    {
        // A budget of 0 or less means no limit. The check comes before each connection, so one
        // slow connection can still overrun it.
        if (budgetMs > 0 && TarnUtil::ElapsedMilliseconds(start, GetTime()) > budgetMs)
        {
            break;
        }
        pass[index]->GiveTime();
    }
    for (TcpConnection* connection : pass)
    {
        connection->Release();
    }
    // Backwards, so RemoveAt does not shift entries still to be visited.
    for (int i = m_pending.GetCount(); i-- > 0;)
    {
        TcpConnection* connection = m_pending[i];
        if (connection->GetStatus() == TcpConnection::StatusDisconnected)
        {
            m_pending.RemoveAt(i);
            connection->Release();
        }
    }
    Release();
}

void TcpManager::DisconnectAll()
{
    TarnUtil::Array<TcpConnection*> all(m_connections);
    for (TcpConnection* connection : all)
    {
        connection->AddRef();
    }
    for (TcpConnection* connection : all)
    {
        connection->Disconnect(0);
        connection->Release();
    }
}

} // namespace TcpLibrary
