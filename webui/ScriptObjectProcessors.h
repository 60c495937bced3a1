#pragma once

class ExternalCommandManager;

// Registers the processor classes of the pages' script objects in the manager, in this order: the patcher
// object under patcherObjectName, "LauncherViewport", "TrackingManager" and "UpdateManager".
void RegisterScriptObjectProcessors(ExternalCommandManager& manager, const char* patcherObjectName);
