/*
 * Connects the launcher's abstract component interfaces to the concrete classes behind them. Each
 * creating override returns a unique_ptr to its interface, made on the spot or obtained from a
 * free function, so the caller owns the result and depends on no concrete type. The factory has no
 * fields, so no override here relies on another having run first. Two overrides create nothing:
 * they forward a request to delete a log folder or to set the library search folder, and answer
 * with a bool.
 */
#pragma once

#include "launcher/client/ClientStateMachine.h"
#include "launcher/components/ApplicationUpdaterComponent.h"
#include "launcher/components/FoundationAdapters.h"
#include "launcher/components/LoggingServiceAdapter.h"
#include "launcher/components/StartupServices.h"
#include "launcher/components/TelemetryComponent.h"
#include "launcher/components/UpdateComponents.h"
#include "launcher/components/WebComponents.h"
#include "launcher/components/WebUiAdapters.h"
#include "launcher/config/KestrixConfig.h"
#include "launcher/crash/CrashReporterComponent.h"
#include "launcher/interfaces/ClientComponents.h"
#include "launcher/plugin/PatcherDllObjectFactory.h"

#include <memory>

// The program's own component factory: it creates each component that the program is built with. A
// component it does not name is absent (the base answers none).
class KestrixComponentFactory : public ClientComponentFactory
{
public:
    std::unique_ptr<ConfigInterface> CreateConfig() override { return std::make_unique<KestrixConfig>(); }
    // The client parameter stays unnamed because it is not passed on; no data folder is given
    // either, so the default applies.
    std::unique_ptr<StartupServicesInterface> CreateStartupServices(KestrixClient&) override
    {
        return std::make_unique<StartupServices>();
    }
    std::unique_ptr<LoggingServiceInterface> CreateLoggingService(const LoggingServiceSetup& setup) override
    {
        return std::make_unique<LoggingServiceAdapter>(setup);
    }
    bool DeleteLogDirectory(const std::string& path, const std::string& keep) override
    {
        // The leading :: is required. Without it the name finds this member first, and the method
        // would call itself until the stack runs out.
        return ::DeleteLogDirectory(path, keep);
    }
    std::unique_ptr<TelemetryInterface> CreateTelemetry(KestrixClient& client) override
    {
        return CreateTelemetryComponent(client);
    }
    std::unique_ptr<ProfilerInterface> CreateProfiler() override
    {
        return std::make_unique<ProfilerAdapter>();
    }
    std::unique_ptr<SystemResourceTrackerInterface> CreateSystemResourceTracker(int periodMs) override
    {
        return std::make_unique<SystemResourceTrackerAdapter>(periodMs);
    }
    std::unique_ptr<InfiniteLoopMonitorInterface>
    CreateInfiniteLoopMonitor(int timeoutMs, const std::string& triggerFile, int pollMs) override
    {
        // Both numbers are plain ints in milliseconds, so swapping them would still compile; keep
        // the order timeout, trigger file, poll interval.
        return std::make_unique<InfiniteLoopMonitorAdapter>(timeoutMs, triggerFile, pollMs);
    }
    std::unique_ptr<CrashReporterInterface> CreateCrashReporter(KestrixClient&) override
    {
        return std::make_unique<CrashReporterComponent>();
    }
    std::unique_ptr<KestrixEngineInterface> CreateEngine() override
    {
        return std::make_unique<KestrixEngineAdapter>();
    }
    std::unique_ptr<SplashScreenInterface> CreateSplashScreen(KestrixClient& client,
                                                              const SplashSetup& setup) override
    {
        auto splash = std::make_unique<SplashScreenAdapter>(&client);
        // The adapter is handed out only after Create succeeds. On failure the caller gets null
        // and the local pointer destroys the half-made splash, so callers must check the result.
        return splash->Create(setup) ? std::move(splash) : nullptr;
    }
    std::unique_ptr<ProgressDialogInterface> CreateProgressDialog() override
    {
        return std::make_unique<ProgressDialogAdapter>();
    }
    std::unique_ptr<StateMachineInterface> CreateStateMachine(KestrixClient& client) override
    {
        return std::make_unique<ClientStateMachine>(client);
    }
    bool SetLibrarySearchFolder(const std::string& folder) override
    {
        return SetWebEngineSearchFolder(folder);
    }
    std::unique_ptr<WebEngineLibraryInterface> LoadWebEngine(const std::string& path,
                                                             std::string& error) override
    {
        // The error string is passed through by reference, which lets the loader put its message
        // straight into the caller's variable.
        return LoadWebEngineLibrary(path, error);
    }
    std::unique_ptr<KestrixViewInterface> CreateView(KestrixClient& client, const ViewSetup& setup,
                                                     WebCoreInterface& core,
                                                     KestrixEngineInterface& window) override
    {
        // The core and the window go in by reference, so their ownership stays with the caller.
        return CreateKestrixView(client, setup, core, window);
    }
    std::unique_ptr<CommandManagerInterface> CreateCommandManager() override
    {
        // The registration function is passed without being called here; running it is left to the
        // manager.
        return std::make_unique<CommandManagerComponent>(RegisterLauncherProcessors);
    }
    std::unique_ptr<HttpManagerInterface> CreateHttpManager(KestrixClient& client,
                                                            const HttpManagerSetup& setup) override
    {
        return std::make_unique<HttpManagerComponent>(client, MakeHttpSettings(setup));
    }
    std::unique_ptr<PatcherUpdaterInterface> CreatePatcherUpdater(KestrixClient& client) override
    {
        // The updater receives a progress dialog of its own, separate from any that
        // CreateProgressDialog returns, and takes over its ownership.
        return std::make_unique<PatcherUpdaterComponent>(client, std::make_unique<ProgressDialogAdapter>());
    }
    std::unique_ptr<UpdaterApiInterface> CreateUpdaterApi(KestrixClient& client) override
    {
        // This component is given a set of reports built from the client, not the client itself.
        return std::make_unique<ApplicationUpdaterComponent>(MakeClientUpdaterReports(client));
    }
    std::unique_ptr<PatcherLibraryInterface> CreatePatcherLibrary() override
    {
        return std::make_unique<PatcherDllObjectFactory>();
    }
    std::unique_ptr<GameReadyEventInterface> CreateGameReadyEvent() override
    {
        return CreateGameReadyEventComponent();
    }
    std::unique_ptr<PatcherBrowserProcessorInterface> CreatePatcherBrowserProcessor(KestrixClient&) override
    {
        return std::make_unique<PatcherBrowserProcessorComponent>();
    }
};
