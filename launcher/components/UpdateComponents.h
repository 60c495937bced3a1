#pragma once

#include "launcher/interfaces/ClientComponents.h"
#include "launcher/updates/PatcherDllUpdater.h"
#include "netlog/http/HttpManager.h"

#include <memory>

class KestrixClient;

// The HTTP client settings for a launcher setup.
TinyHttp::HttpManager::Settings MakeHttpSettings(const HttpManagerSetup& setup);

// The launcher's HTTP client: its answers go to the client until ClearHandler.
class HttpManagerComponent : public HttpManagerInterface, public TinyHttp::HttpManagerHandler
{
public:
    HttpManagerComponent(KestrixClient& client, const TinyHttp::HttpManager::Settings& settings);
    ~HttpManagerComponent() override;

    void GiveTime() override { m_manager.GiveTime(); }
    void ClearHandler() override { m_client = nullptr; }
    void Get(const char* url, int requestId, int expectedSize) override;

    void OnGetResult(TinyHttp::HttpManager* manager, const char* url, int requestId,
                     TarnUtil::RefArray<unsigned char>* body, int resultCode) override;

private:
    KestrixClient* m_client;
    TinyHttp::HttpManager m_manager;
};

// The patcher updater behind its seam; it takes the launcher's HTTP settings (with the default number of
// requests per connection), the client's language and a progress window of its own.
class PatcherUpdaterComponent : public PatcherUpdaterInterface
{
public:
    PatcherUpdaterComponent(KestrixClient& client, std::unique_ptr<ProgressDialogInterface> dialog);

    bool IsRunning() const override { return m_updater && m_updater->IsRunning(); }
    void GiveTime() override;
    void SetHandler(QlUtils::PatcherDllUpdaterHandler* handler) override;
    void Start(const char* displayText, const char* pluginPath, const char* versionUrl,
               const char* downloadUrl) override;
    void Release() override;

private:
    KestrixClient& m_client;
    std::unique_ptr<ProgressDialogInterface> m_dialog;
    QlUtils::PatcherDllUpdaterHandler* m_handler = nullptr;
    std::unique_ptr<QlUtils::PatcherDllUpdater> m_updater;
};
