/*
 * Implements the startup services as a thin layer over the identity, localization and registry
 * functions. It turns their string types and result codes into std::string and bool for the
 * caller. The data folder given at construction is the one piece of shared state: the user
 * attributes and the application registry are both located through it.
 */
#include "launcher/components/StartupServices.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "launcher/client/KestrixClient.h"
#include "launcher/config/LocalizedMessages.h"
#include "launcher/identity/ApplicationRegistry.h"
#include "launcher/identity/StartupSteps.h"
#include "launcher/identity/SystemFingerprint.h"
#include "launcher/identity/UserAttributes.h"
#include "launcher/identity/UserFingerprint.h"

StartupServices::StartupServices(std::string dataFolder) : m_dataFolder(std::move(dataFolder)) {}

bool StartupServices::LoadOrCreateUserFingerprint(std::string& userId)
{
    TarnUtil::IString<char> text;
    QlUtils::System::LoadOrCreateUserFingerprint(text);
    // Success is judged by the resulting id alone: an empty one gives false.
    userId.assign(text.c_str(), static_cast<size_t>(text.GetLength()));
    return !userId.empty();
}

std::string StartupServices::ComputeSystemFingerprint()
{
    TarnUtil::IString<char> document;
    QlUtils::System::ComputeSystemFingerprint(document);
    // An empty document gives an empty string, so callers can tell failure from an encoded
    // fingerprint.
    if (document.IsEmpty())
    {
        return std::string();
    }
    TarnUtil::IString<char> encoded;
    TarnUtil::Base64UrlEncode(document.c_str(), document.GetLength(), encoded);
    return std::string(encoded.c_str(), static_cast<size_t>(encoded.GetLength()));
}

// The :: in the body selects the free function; without it the method would call itself. The
// result is true whatever the locale.
bool StartupServices::SetLocale(const std::string& locale)
{
    ::SetLocale(locale.c_str());
    return true;
}

std::string StartupServices::Localize(const char* englishText)
{
    const char* text = ::Localize(englishText);
    // Building a std::string from a null pointer is undefined, so null becomes an empty text.
    return text ? text : "";
}

bool StartupServices::LoadUserAttributes(const std::string& gameCode, int& launchCount)
{
    TarnUtil::IString<char> path;
    // Without its folder there is no file to read.
    return GetUserAttributesPath(gameCode, path, m_dataFolder) &&
           LoadUserAttributesFile(path.c_str(), launchCount);
}

bool StartupServices::SaveUserAttributes(const std::string& gameCode, int launchCount)
{
    TarnUtil::IString<char> path;
    // Unlike loading, where a missing path just gives false, saving also logs the failure.
    if (!GetUserAttributesPath(gameCode, path, m_dataFolder))
    {
        TarnUtil::LogError(nullptr,
                           "SaveKestrixUserAttributes - failed to save user attributes file, filepath=%s.",
                           path.c_str());
        return false;
    }
    return SaveUserAttributesFile(path.c_str(), launchCount);
}

void StartupServices::SetWorkingDirectory(const std::string& programPath, const std::string& workingDirectory,
                                          bool devMode)
{
    SetLauncherWorkingDirectory(programPath, workingDirectory, devMode);
}

bool StartupServices::RegisterApplication(const std::string& programPath, const std::string& environment,
                                          const std::string& locale)
{
    ApplicationRegistration info;
    info.applicationGuid = KestrixClient::kApplicationGuid;
    info.programPath = programPath;
    info.environment = environment;
    info.name = KestrixClient::kShellName;
    info.version = KestrixClient::kVersion;
    info.buildTime = KestrixClient::kBuildTime;
    info.locale = locale;

    QlUtils::ApplicationRegistry::Environment registryEnvironment;
    // Puts the registry in the same data folder as the user attributes.
    registryEnvironment.folder = m_dataFolder;
    QlUtils::ApplicationRegistry registry(registryEnvironment);
    // Any result other than OpenOk counts as failure, and the caller does not learn which one it
    // was.
    return RegisterLauncherApplication(registry, info) == QlUtils::ApplicationRegistry::OpenOk;
}
