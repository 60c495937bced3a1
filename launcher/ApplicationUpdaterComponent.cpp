#include "launcher/ApplicationUpdaterComponent.h"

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
