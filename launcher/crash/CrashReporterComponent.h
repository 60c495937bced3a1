#pragma once

#include "launcher/crash/CrashReporter.h"
#include "launcher/interfaces/ClientComponents.h"

#include <memory>

// The program's crash-report client: one CrashReporter holder, set up from the [CrashReporter] settings
// that the application hands over. It is its own crash handler; the application has nothing to add at a
// crash.
class CrashReporterComponent : public CrashReporterInterface, public DunroSharedUtil::CrashReporterHandler
{
public:
    bool Initialize(const CrashReporterSetup& setup) override
    {
        m_holder.reset(); // the earlier holder (and its library object) goes first
        m_holder = std::make_unique<DunroSharedUtil::CrashReporter>();
        const bool created =
            m_holder->Initialize(setup.name.c_str(), setup.address.c_str(), setup.version.c_str(),
                                 setup.fullMemoryDump, setup.continueAfterCrash, setup.uploaderPath.c_str());
        m_holder->SetHandler(this);
        return created;
    }

    void OnCrash(DunroSharedUtil::CrashReporter&) override {}

    DunroSharedUtil::CrashReporter* GetHolder() const { return m_holder.get(); }

private:
    std::unique_ptr<DunroSharedUtil::CrashReporter> m_holder;
};
