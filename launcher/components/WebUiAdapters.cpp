#include "launcher/components/WebUiAdapters.h"

#include "launcher/client/KestrixClient.h"
#include "webui/AppCursors.h"

KestrixEngineAdapter::KestrixEngineAdapter(TarnUtil::MillisecondClock clock)
    : m_engine(nullptr, clock), m_rate(m_engine.GetMessageRateTracker())
{
}

void KestrixEngineAdapter::DrawDiagnosticText(int x, int y, const char* text)
{
    m_engine.DrawDiagnosticTextOnViewport(x, y, "%s", text ? text : "");
}

bool KestrixEngineAdapter::SetDefaultCursor(const char* file)
{
    if (!Gui::LoadDefaultCursor(file))
    {
        return false;
    }
    Gui::SetApplicationCursor(0);
    return true;
}

SplashScreenAdapter::SplashScreenAdapter(KestrixClient* client, TarnUtil::MillisecondClock clock)
    : m_client(client), m_splash(this, clock)
{
}

bool SplashScreenAdapter::Create(const SplashSetup& setup)
{
    return m_splash.Create(setup.width, setup.height, setup.x, setup.y, setup.title.c_str(),
                           setup.iconFile.c_str(), setup.logoFile.c_str());
}

void SplashScreenAdapter::OnSplashScreenClosed()
{
    if (m_client)
    {
        m_client->OnSplashScreenClosed();
    }
}
