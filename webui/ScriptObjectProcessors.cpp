/*
 * Ties each script object name to the class that handles its calls. Registering only makes the
 * classes known; a processor is created later, when one is asked for by name for a view. The
 * caller chooses the patcher's name, the other classes bring their own.
 */
#include "webui/ScriptObjectProcessors.h"

#include "webui/ExternalCommandManager.h"
#include "webui/ExternalCommandProcessorPatcher.h"
#include "webui/ExternalCommandProcessorTrackingManager.h"
#include "webui/ExternalCommandProcessorUpdateManager.h"
#include "webui/ExternalCommandProcessorViewport.h"

void RegisterScriptObjectProcessors(ExternalCommandManager& manager, const char* patcherObjectName)
{
    manager.RegisterProcessorClass<ExternalCommandProcessorPatcher>(patcherObjectName);
    manager.RegisterProcessorClass<ExternalCommandProcessorViewport>(
        ExternalCommandProcessorViewport::kObjectName);
    manager.RegisterProcessorClass<ExternalCommandProcessorTrackingManager>(
        ExternalCommandProcessorTrackingManager::kObjectName);
    manager.RegisterProcessorClass<ExternalCommandProcessorUpdateManager>(
        ExternalCommandProcessorUpdateManager::kObjectName);
}
