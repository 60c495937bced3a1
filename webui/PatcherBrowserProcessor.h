#pragma once

#include "webui/BaseExternalCommandProcessor.h"

#include <cstdint>
#include <string>
#include <vector>

// Turns the script text that the plug-in's browser patcher reports (object.method(arguments)) into log lines
// and numbered telemetry events, at most one per ten percent of each kind of progress. It is no script
// object of any page; its methods are reached only through ProcessCommand.
class PatcherBrowserProcessor : public BaseExternalCommandProcessor
{
public:
    static constexpr const char* kObjectName = "PatcherBrowserProcessor";
    static constexpr const char* kEventsChannel = "#PatcherEvents.log";
    static constexpr const char* kProgressChannel = "#PatcherProgress.log";

    PatcherBrowserProcessor();

    void BindProperties(ExternalCommandInterface&) override {}

    // Parses text and invokes the named method with its arguments; a method that is not registered is
    // ignored, a text that is not a call is logged as an error.
    void ProcessCommand(const char* text);

    // Splits a call text into its method name (after the last '.' before the '(') and its arguments.
    // Arguments are separated by commas outside quotes; a single- or double-quoted argument may hold
    // commas, parentheses and escaped quotes, and its escapes are resolved; an empty argument keeps its
    // place. White space in each argument is collapsed. False when the text is not such a call.
    static bool ParseCall(const char* text, std::string& method, std::vector<std::string>& args);
    // done of total in whole percent, 0 for a total of 0, never above 100.
    static int Percent(uint64_t done, uint64_t total);
    // Line feeds, carriage returns, tabs and '|' removed, white space collapsed.
    static std::string CleanText(const char* text);

    void WrappedOnInit(const TarnUtil::StringFixed<32>& currentState,
                       const TarnUtil::StringFixed<32>& integrity,
                       const TarnUtil::StringFixed<32>& currentCommand);
    void WrappedOnStateChange(const TarnUtil::StringFixed<32>& oldState,
                              const TarnUtil::StringFixed<32>& newState);
    void OnStatusProgress(const unsigned int& filesParsed, const unsigned int& totalFilesToParse);
    void OnDownloadProgress(const uint64_t& downloaded, const uint64_t& totalToDownload,
                            const uint64_t& totalCompressedBytesInPackage,
                            const TarnUtil::StringFixed<32>& loadState,
                            const TarnUtil::StringFixed<32>& installStatus);
    void OnInstallProgress(const uint64_t& installed, const uint64_t& totalToInstall,
                           const uint64_t& totalUncompressedBytesInPackage,
                           const TarnUtil::StringFixed<32>& loadState,
                           const TarnUtil::StringFixed<32>& installStatus);
    void OnProgress(const uint64_t& displayProgress, const uint64_t& displayTotal,
                    const uint64_t& totalCompressedBytesInPackage,
                    const uint64_t& totalUncompressedBytesInPackage,
                    const TarnUtil::StringFixed<32>& loadState,
                    const TarnUtil::StringFixed<32>& installStatus);
    void OnLog(const TarnUtil::StringFixed<32>& message);
    void OnRunUntilLaunchProgress(const uint64_t& progress, const uint64_t& total,
                                  const unsigned int& phasesRemaining,
                                  const TarnUtil::StringFixed<32>& errorString);
    void OnReady(const TarnUtil::StringFixed<32>& loadState);
    void OnError(const int& errorNumber, const TarnUtil::StringFixed<32>& errorID,
                 const TarnUtil::StringFixed<32>& errorMessage, const TarnUtil::StringFixed<32>& errorInfo);
    void OnLaunch();
    void OnExit(const unsigned int& exitCode, const unsigned int& ranForSeconds);

private:
    enum Gate
    {
        StatusGate,
        DownloadGate,
        InstallGate,
        ProgressGate,
        RunUntilLaunchGate,
        GateCount
    };

    // Whether this percent opens the gate (and moves it past its tens-step).
    bool PassGate(Gate gate, int percent);

    // The next tens-step (0 to 10) to report, per kind of progress; they only grow.
    int m_gates[GateCount] = {};
};
