/*
 * Connects the updater interface to the application object: the component installs its handler in
 * the interface when it is built and takes it out before either is destroyed, while a small
 * handler class turns the interface's reports into calls on the client.
 */
#include "launcher/components/ApplicationUpdaterComponent.h"

#include "launcher/client/KestrixClient.h"

namespace
{

// Holds the client by reference, so the client must outlive the reports.
class ClientUpdaterReports : public ApplicationUpdater::ApplicationUpdaterApiHandler
{
public:
    explicit ClientUpdaterReports(KestrixClient& client) : m_client(client) {}
    void OnRequestSent(int trackingId) override { m_client.OnUpdaterRequestSent(trackingId); }
    // The three text arguments are dropped; the client gets the tracking id and the result.
    void OnRequestComplete(int trackingId, int result, const char*, const char*, const char*) override
    {
        m_client.OnUpdaterRequestComplete(trackingId, result);
    }

private:
    KestrixClient& m_client;
};

} // namespace

ApplicationUpdaterComponent::ApplicationUpdaterComponent(
    std::unique_ptr<ApplicationUpdater::ApplicationUpdaterApiHandler> reports,
    TarnUtil::MillisecondClock clock)
    : m_reports(std::move(reports)), m_api(clock)
{
    m_api.SetHandler(m_reports.get());
}

// The interface goes first (members are destroyed in reverse order), so it never reports to a handler
// that is gone.
ApplicationUpdaterComponent::~ApplicationUpdaterComponent()
{
    m_api.SetHandler(nullptr);
}

std::unique_ptr<ApplicationUpdater::ApplicationUpdaterApiHandler>
MakeClientUpdaterReports(KestrixClient& client)
{
    return std::make_unique<ClientUpdaterReports>(client);
}
