/*
 * Routes script calls to processors and builds a processor the first time its object is asked for.
 * CreateProcessor takes an instance from the factory, links it into a small hash table through its
 * own m_chainNext and announces its names to the view; ProcessCommand later finds it there by name
 * and has it invoke the method. The table owns the processors, so a pointer from CreateProcessor
 * or FindProcessor lasts until DestroyProcessors or the manager's destructor. Processing starts
 * disabled, and calls then reach only the listener until EnableCommandProcessing(true).
 */
#include "webui/ExternalCommandManager.h"

#include "foundation/Log.h"

ExternalCommandManager::ExternalCommandManager() : m_factory(TarnGems::FactoryPoolMode::New) {}

ExternalCommandManager::~ExternalCommandManager()
{
    DestroyProcessors();
}

void ExternalCommandManager::OnCommand(ExternalCommandInterface* source, const char* objectName,
                                       const char* methodName, const ScriptArgumentList& args)
{
    // The listener also sees calls that are dropped below, and it gets the names as passed in,
    // before null becomes "".
    if (m_listener)
    {
        m_listener->OnCommand(source, objectName, methodName, args);
    }
    ProcessCommand(source, objectName, methodName, args);
}

void ExternalCommandManager::ProcessCommand(ExternalCommandInterface* source, const char* objectName,
                                            const char* methodName, const ScriptArgumentList& args)
{
    const char* object = objectName ? objectName : "";
    const char* method = methodName ? methodName : "";
    // Used for the log lines alone; the processor gets the original args.
    TarnUtil::StringFixed<256> argList;
    for (const auto& arg : args)
    {
        argList.Append(arg.GetData());
        argList.Append(", ");
    }
    // Each argument adds a two-character separator, so "a, b, " is cut to "a, b".
    if (argList.GetLength() > 2)
    {
        argList.RemoveLast(2);
    }

    if (!m_processingEnabled)
    {
        TarnUtil::LogInfo(
            kLogChannel,
            "ProcessCommand - Prcessing disabled, ignroing command, objectName=%s, methodName=%s, "
            "argList=%s",
            object, method, argList.GetData());
        return;
    }
    BaseExternalCommandProcessor* processor = FindProcessor(object);
    if (processor == nullptr)
    {
        TarnUtil::LogError(kLogChannel,
                           "ProcessCommand - Failed to find object, objectName=%s, methodName=%s, argList=%s",
                           object, method, argList.GetData());
        return;
    }
    TarnUtil::LogInfo(kLogChannel,
                      "ProcessCommand - Invoking method on object, objectName=%s, methodName=%s, argList=%s",
                      object, method, argList.GetData());
    processor->InvokeMethod(source, method, args);
}

BaseExternalCommandProcessor* ExternalCommandManager::CreateProcessor(const char* objectName,
                                                                      ExternalCommandInterface& view)
{
    const char* name = objectName ? objectName : "";
    BaseExternalCommandProcessor* processor = FindProcessor(name);
    if (processor)
    {
        TarnUtil::LogInfo(
            kLogChannel,
            "CreateProcessor - Processor has already been created, will register, objectName=%s.", name);
    }
    else
    {
        TarnUtil::LogInfo(kLogChannel, "CreateProcessor - Creating command processor, objectName=%s.", name);
        // This key keeps case, unlike the table's hash: "trackingmanager" can find an existing
        // TrackingManager but cannot create one.
        processor = m_factory.Create(TarnUtil::HashString(name));
        if (processor == nullptr)
        {
            TarnUtil::LogError(kLogChannel,
                               "CreateProcessor - No processor class is registered, objectName=%s.", name);
            return nullptr;
        }
        // The bucket comes from the requested name, but FindProcessor compares GetObjectName().
        // The two must match apart from case, or the lookup misses and the next call creates
        // another instance.
        processor->m_hash = TarnUtil::HashStringNoCase(name);
        BaseExternalCommandProcessor*& head =
            m_buckets[static_cast<uint32_t>(processor->m_hash) & (kBuckets - 1)];
        processor->m_chainNext = head;
        head = processor;
    }

    // Runs for a reused processor as well, so that every registering view gets the object, its
    // methods and its properties, in that order.
    view.RegisterViewCommand(name);
    ScriptArgumentList methods;
    processor->GetMethodNames(methods);
    for (const auto& method : methods)
    {
        view.RegisterViewCommand(name, method.GetData());
    }
    processor->BindProperties(view);
    return processor;
}

BaseExternalCommandProcessor* ExternalCommandManager::FindProcessor(const char* objectName) const
{
    const char* name = objectName ? objectName : "";
    const int32_t hash = TarnUtil::HashStringNoCase(name);
    // The mask picks a bucket only because kBuckets is a power of two; a hash of -1 gives bucket
    // 7.
    for (BaseExternalCommandProcessor* processor = m_buckets[static_cast<uint32_t>(hash) & (kBuckets - 1)];
         processor; processor = processor->m_chainNext)
    {
        if (TarnUtil::CompareNoCase(processor->GetObjectName(), name) == 0)
        {
            return processor;
        }
    }
    return nullptr;
}

void ExternalCommandManager::DestroyProcessors()
{
    for (BaseExternalCommandProcessor*& head : m_buckets)
    {
        while (head)
        {
            BaseExternalCommandProcessor* processor = head;
            // The link lives inside the object, so it is read before the delete. All heads end up
            // null, which makes a second call harmless.
            head = processor->m_chainNext;
            delete processor;
        }
    }
}
