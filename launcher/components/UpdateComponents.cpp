/*
 * Adapts the HTTP manager and the patcher updater to the interfaces through which the launcher
 * drives them. HTTP answers travel from the manager through the component to the client until the
 * client is detached. The updater is built at its first Start, and calls made before then are
 * either remembered or have no effect.
 */
#include "launcher/components/UpdateComponents.h"

#include "launcher/client/KestrixClient.h"

TinyHttp::HttpManager::Settings MakeHttpSettings(const HttpManagerSetup& setup)
{
    TinyHttp::HttpManager::Settings settings;
    settings.receiveBufferSize = setup.tcpReceiveBufferBytes;
    settings.sendBufferSize = setup.tcpSendBufferBytes;
    settings.maxRequestsInFlight = setup.requestsInFlightPerConnection;
    settings.maxRequestsPerConnection = setup.requestsPerConnection;
    settings.idleTimeoutMs = setup.idleTimeoutMs;
    settings.stallTimeoutMs = setup.stallTimeoutMs;
    settings.connectionsPerHost = setup.connectionsPerHost;
    // Fixed at one connection whatever the setup says; the remaining fields set here come from the
    // setup.
    settings.connectionsPerHostFew = 1;
    settings.unconnectedPenalty = setup.unconnectedConnectionPenalty;
    settings.userAgent = setup.userAgent.c_str();
    return settings;
}

HttpManagerComponent::HttpManagerComponent(KestrixClient& client,
                                           const TinyHttp::HttpManager::Settings& settings)
    : m_client(&client), m_manager(settings)
{
    m_manager.SetHandler(this);
}

HttpManagerComponent::~HttpManagerComponent()
{
    // Detached before the members are destroyed, so that the manager's teardown cannot call back
    // into a component that is already going.
    m_manager.SetHandler(nullptr);
}

void HttpManagerComponent::Get(const char* url, int requestId, int expectedSize)
{
    m_manager.Get(url, requestId, expectedSize, false);
}

void HttpManagerComponent::OnGetResult(TinyHttp::HttpManager* /*manager*/, const char* url, int requestId,
                                       TarnUtil::RefArray<unsigned char>* body, int resultCode)
{
    // After ClearHandler an answer is dropped here. An answer without a body reaches the client as
    // a null pointer with a size of 0.
    if (m_client)
    {
        m_client->OnGetResult(url, requestId, body ? body->GetData() : nullptr, body ? body->GetCount() : 0,
                              resultCode);
    }
}

PatcherUpdaterComponent::PatcherUpdaterComponent(KestrixClient& client,
                                                 std::unique_ptr<ProgressDialogInterface> dialog)
    : m_client(client), m_dialog(std::move(dialog))
{
}

void PatcherUpdaterComponent::GiveTime()
{
    if (m_updater)
    {
        m_updater->GiveTime();
    }
}

void PatcherUpdaterComponent::SetHandler(QlUtils::PatcherDllUpdaterHandler* handler)
{
    // Kept even when there is no updater yet, so that a handler set before the first Start is
    // applied once the updater is made.
    m_handler = handler;
    if (m_updater)
    {
        m_updater->SetHandler(handler);
    }
}

// The first call builds the updater and later calls reuse it, so HTTP settings changed after the
// first start do not reach it.
void PatcherUpdaterComponent::Start(const char* displayText, const char* pluginPath, const char* versionUrl,
                                    const char* downloadUrl)
{
    if (!m_updater)
    {
        // Made at its first start, once the launcher's HTTP settings are known.
        QlUtils::PatcherDllUpdater::Setup setup;
        HttpManagerSetup http = m_client.GetHttpSetup();
        // A default-constructed Settings supplies the library's own limit, which replaces the
        // launcher's before the conversion.
        http.requestsPerConnection = TinyHttp::HttpManager::Settings().maxRequestsPerConnection;
        setup.httpSettings = MakeHttpSettings(http);
        // This gives the dialog away and leaves m_dialog empty, which is why it belongs in the
        // branch that runs once.
        setup.progressDialog = std::move(m_dialog);
        KestrixClient* client = &m_client;
        setup.localize = [client](const char* text) { return client->Localize(text); };
        m_updater = std::make_unique<QlUtils::PatcherDllUpdater>(std::move(setup));
        // Set before Start so that reports made during the start already reach the handler.
        m_updater->SetHandler(m_handler);
    }
    m_updater->Start(displayText, pluginPath, versionUrl, downloadUrl);
}

// The updater object itself is kept, so a later Start goes to the same one.
void PatcherUpdaterComponent::Release()
{
    if (m_updater)
    {
        m_updater->Release();
    }
}
