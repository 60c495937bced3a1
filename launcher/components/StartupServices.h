#pragma once

#include "launcher/interfaces/ClientComponents.h"

#include <string>

// The program's start-up services over this user's data folders: the user identifier and the system
// fingerprint, the user attributes file, the working directory and the launcher's application registry
// entry.
class StartupServices : public StartupServicesInterface
{
public:
    // dataFolder replaces the low-integrity user data folder (attributes and registry) when not empty.
    explicit StartupServices(std::string dataFolder = std::string());

    bool LoadOrCreateUserFingerprint(std::string& userId) override;
    std::string ComputeSystemFingerprint() override;
    // The language of the localized messages (LocalizedMessages.h).
    bool SetLocale(const std::string& locale) override;
    std::string Localize(const char* englishText) override;

    bool LoadUserAttributes(const std::string& gameCode, int& launchCount) override;
    bool SaveUserAttributes(const std::string& gameCode, int launchCount) override;
    void SetWorkingDirectory(const std::string& programPath, const std::string& workingDirectory,
                             bool devMode) override;
    bool RegisterApplication(const std::string& programPath, const std::string& environment,
                             const std::string& locale) override;

private:
    std::string m_dataFolder;
};
