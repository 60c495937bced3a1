#pragma once

#include "webui/BaseExternalCommandProcessor.h"

// The script object "UpdateManager": an empty object that pages may test for.
class ExternalCommandProcessorUpdateManager : public BaseExternalCommandProcessor
{
public:
    static constexpr const char* kObjectName = "UpdateManager";

    ExternalCommandProcessorUpdateManager() : BaseExternalCommandProcessor(kObjectName) {}
    void BindProperties(ExternalCommandInterface&) override {}
};
