#pragma once

#include "webui/BaseExternalCommandProcessor.h"

#include <string>

// The patcher script object of the main page ("external" unless configured otherwise): it passes the page's
// requests to the plug-in's browser patcher object, hands query answers to script callbacks and offers a
// few window operations. Its properties are the launcher's and the plug-in's versions.
class ExternalCommandProcessorPatcher : public BaseExternalCommandProcessor
{
public:
    static constexpr int kAnswerBufferBytes = 4096;

    // The object name is the host's patcher object name, "external" without a host.
    ExternalCommandProcessorPatcher();

    // version and pluginVersion.
    void BindProperties(ExternalCommandInterface& view) override;

    void CreatePlugin(const TarnUtil::StringFixed<32>& gameFolder);
    void DestroyPlugin(const TarnUtil::StringFixed<32>& gameFolder);
    void AddPluginParam(const TarnUtil::StringFixed<32>& gameFolder, const TarnUtil::StringFixed<32>& name,
                        const TarnUtil::StringFixed<32>& value);
    void PerformPluginCommand(const TarnUtil::StringFixed<32>& gameFolder,
                              const TarnUtil::StringFixed<32>& digestURL,
                              const TarnUtil::StringFixed<32>& folderName,
                              const TarnUtil::StringFixed<32>& command);
    void SendJavascriptToPlugin(const TarnUtil::StringFixed<32>& gameFolder,
                                const TarnUtil::StringFixed<32>& command,
                                const TarnUtil::StringFixed<32>& callback);
    void InitComplete();
    void AppMinimize();
    void AppClose();
    void SetDragHeight(const int& height);

    // The script that hands answer to callback: an answer that begins with '{' is passed as an object
    // literal, any other as a double-quoted string with backslashes, quotes, every control character and
    // the two script line separators (U+2028, U+2029) escaped.
    static std::string BuildCallbackScript(const char* callback, const char* answer);
};
