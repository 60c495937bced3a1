#include "launcher/KestrixClient.h"

// The steps of the application states. A step that has no work yet does nothing, so the machine stays in
// the state it reached.

void KestrixClient::StateExecuteStarting() {}
void KestrixClient::StateEnterInstallingAppUpdaterUpdates() {}
void KestrixClient::StateExecuteInstallingAppUpdaterUpdates() {}
void KestrixClient::StateExitInstallingAppUpdaterUpdates() {}
void KestrixClient::StateEnterCheckingForSelfUpdates() {}
void KestrixClient::StateExecuteCheckingForSelfUpdates() {}
void KestrixClient::StateEnterInstallingSelfUpdates() {}
void KestrixClient::StateExecuteInstallingSelfUpdates() {}
void KestrixClient::StateExitInstallingSelfUpdates() {}
void KestrixClient::StateEnterSelfPatch() {}
void KestrixClient::StateExecuteSelfPatch() {}
void KestrixClient::StateEnterUpdatingPatcher() {}
void KestrixClient::StateExecuteUpdatingPatcher() {}
void KestrixClient::StateExitUpdatingPatcher() {}
void KestrixClient::StateExecuteUpdatesCompleted() {}
void KestrixClient::StateEnterInitializingEngine() {}
void KestrixClient::StateExecuteInitializingEngine() {}
void KestrixClient::StateExitInitializingEngine() {}
void KestrixClient::StateEnterLoadingMainScreen() {}
void KestrixClient::StateExecuteLoadingMainScreen() {}
void KestrixClient::StateEnterDisplayingMainScreen() {}
void KestrixClient::StateExecuteDisplayingMainScreen() {}
void KestrixClient::StateEnterDisplayingRecoveryScreen() {}
void KestrixClient::StateExecuteDisplayingRecoveryScreen() {}

// The patcher plug-in's reports. Without a main view the browser patcher's script has nowhere to run and is
// dropped; the answer is always true.
bool KestrixClient::ExecuteJavascript(const char* /*script*/)
{
    return true;
}

void KestrixClient::OnInstallProgress(int /*reserved*/, int /*downloaded*/, int /*totalToDownload*/) {}

void KestrixClient::OnInstallComplete(int /*reserved*/, bool /*success*/, int /*errorCode*/,
                                      int /*totalDownloadSize*/)
{
}
