#pragma once

// Dispatches script calls to the native command processors, one per script object, found by object name
// without regard to case. Processors are created on demand through a factory and shared by every view that
// registers their object. Main thread only.

#include "foundation/ObjectFactory.h"
#include "foundation/StringHash.h"
#include "webui/BaseExternalCommandProcessor.h"
#include "webui/ExternalCommandInterface.h"

class ExternalCommandManager : public ExternalCommandCalllbackHandler
{
public:
    static constexpr const char* kLogChannel = "#ExternalCommandProcessor.log";

    ExternalCommandManager();
    ~ExternalCommandManager() override;
    ExternalCommandManager(const ExternalCommandManager&) = delete;
    ExternalCommandManager& operator=(const ExternalCommandManager&) = delete;

    // Tells the listener first (when set), then processes the call.
    void OnCommand(ExternalCommandInterface* source, const char* objectName, const char* methodName,
                   const ScriptArgumentList& args) override;
    void ProcessCommand(ExternalCommandInterface* source, const char* objectName, const char* methodName,
                        const ScriptArgumentList& args);

    // Registers processor class T (default-constructible) under objectName, as given (the key is
    // case-sensitive). False when the name was taken already.
    template <class T> bool RegisterProcessorClass(const char* objectName)
    {
        return m_factory.template Register<T>(TarnUtil::HashString(objectName));
    }

    // Finds or creates the processor of objectName (which must be given as it was registered), creates its
    // script object and methods in view and binds its properties there. Null, with nothing added, when no
    // class is registered under the name.
    BaseExternalCommandProcessor* CreateProcessor(const char* objectName, ExternalCommandInterface& view);
    BaseExternalCommandProcessor* FindProcessor(const char* objectName) const;
    // Deletes every created processor.
    void DestroyProcessors();

    void SetListener(ExternalCommandCalllbackHandler* listener) { m_listener = listener; }
    ExternalCommandCalllbackHandler* GetListener() const { return m_listener; }
    void EnableCommandProcessing(bool enable) { m_processingEnabled = enable; }
    bool IsCommandProcessingEnabled() const { return m_processingEnabled; }

private:
    static constexpr int kBuckets = 8;

    TarnGems::ObjectFactory<BaseExternalCommandProcessor, const char*> m_factory;
    BaseExternalCommandProcessor* m_buckets[kBuckets] = {};
    ExternalCommandCalllbackHandler* m_listener = nullptr;
    bool m_processingEnabled = false;
};
