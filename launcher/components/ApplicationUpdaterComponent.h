/*
 * Wraps the updater interface so that the client can drive it through an abstract seam. Calls run
 * from the client into the one wrapped object with their arguments unchanged, and reports run back
 * through whichever handler is installed at the time. The component owns both the wrapped object
 * and the handler it was built with.
 */
#pragma once

#include "launcher/interfaces/ClientComponents.h"
#include "launcher/updates/ApplicationUpdaterApi.h"

#include <memory>

class KestrixClient;

// The updater-program interface behind the client's seam. Its reports go to the handler given at
// construction until ClearHandler (or to the one SetHandler names).
class ApplicationUpdaterComponent : public UpdaterApiInterface
{
public:
    // Takes ownership of reports and installs it at once, so no SetHandler call is needed before
    // the first request.
    explicit ApplicationUpdaterComponent(
        std::unique_ptr<ApplicationUpdater::ApplicationUpdaterApiHandler> reports,
        TarnUtil::MillisecondClock clock = TarnUtil::GetTimeMilliseconds);
    ~ApplicationUpdaterComponent() override;

    bool Initialize(const char* applicationGuid, const char* locale, const char* updaterFolder,
                    bool validate) override
    {
        return m_api.Initialize(applicationGuid, locale, updaterFolder, validate);
    }
    void GiveTime() override { m_api.GiveTime(); }
    // Only detaches the handler: the object given at construction lives on in m_reports until the
    // component is destroyed.
    void ClearHandler() override { m_api.SetHandler(nullptr); }
    // The handler named here is not owned, so the caller must keep it alive until it is replaced
    // or cleared.
    void SetHandler(ApplicationUpdater::ApplicationUpdaterApiHandler* handler) override
    {
        m_api.SetHandler(handler);
    }
    bool IsReady() override { return m_api.IsReady(); }
    bool TryLockRun() override { return m_api.TryLockRun(); }
    void ReleaseRunLock() override { m_api.ReleaseRunLock(); }
    int RequestApplicationUpdate(const char* appName, const char* updateAppGuid, const char* environment,
                                 const char* currentVersion, const char* targetVersion, const char* server,
                                 const char* sessionId, const char* userId, const char* systemFingerprint,
                                 bool restart, const char* restartCommandLine, bool enablePatcherUpdates,
                                 const char* digestUrl, const char* installFolder,
                                 const char* updaterCommandLineBase) override
    {
        return m_api.RequestApplicationUpdate(appName, updateAppGuid, environment, currentVersion,
                                              targetVersion, server, sessionId, userId, systemFingerprint,
                                              restart, restartCommandLine, enablePatcherUpdates, digestUrl,
                                              installFolder, updaterCommandLineBase);
    }
    bool IsRequestPending(int trackingId) const override { return m_api.IsRequestPending(trackingId); }

    // The reference is valid only as long as the component lives.
    ApplicationUpdater::ApplicationUpdaterApi& Api() { return m_api; }

private:
    // Must stay declared above m_api: the destruction order that the destructor relies on follows
    // from it.
    std::unique_ptr<ApplicationUpdater::ApplicationUpdaterApiHandler> m_reports;
    ApplicationUpdater::ApplicationUpdaterApi m_api;
};

// The reports of the updater interface as the client's OnUpdaterRequestSent and OnUpdaterRequestComplete.
std::unique_ptr<ApplicationUpdater::ApplicationUpdaterApiHandler>
MakeClientUpdaterReports(KestrixClient& client);
