/*
 * Ties a named event to a short name and a path. Create stores the event only after it has proved
 * valid, so a non-null m_event means a usable event, and IsSet and the destructor rely on that.
 * After a failed Create there is no event and IsSet returns false.
 */
#include "launcher/identity/ProcessSyncEvent.h"

#include "foundation/Log.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/identity/SystemErrorMessage.h"
#include "platform/kobj/NamedEvent.h"

ProcessSyncEvent::ProcessSyncEvent() = default;

// Defined here because the header only declares Kobj::NamedEvent, and unique_ptr needs the
// complete type to delete it.
ProcessSyncEvent::~ProcessSyncEvent()
{
    if (m_event)
    {
        TarnUtil::LogInfo(nullptr, "ProcessSyncEvent %s destroyed.", m_name.c_str());
    }
}

bool ProcessSyncEvent::Create(const char* name, const char* path, bool initiallySet)
{
    if (m_event)
    {
        TarnUtil::LogInfo(nullptr, "ProcessSyncEvent %s destroyed.", m_name.c_str());
        // The old event goes before the new name is stored, so the message above still shows the
        // old name.
        m_event.reset();
    }
    // Stored before anything can fail, so GetName returns the latest name even after a failed
    // call.
    m_name.Assign(name ? name : "");
    TarnUtil::StringFixed<256> objectName;
    TarnUtil::StringFixed<256> fullName;
    if (!QlUtils::System::MakeProcessObjectName(m_name.c_str(), path, objectName))
    {
        TarnUtil::StringFixed<256> error;
        TarnUtil::LogError(nullptr, "ProcessSyncEvent::Create - Failed to create, name=%s, error=%s",
                           m_name.c_str(), QlUtils::System::GetLastSystemErrorMessage(error));
        return false;
    }
    fullName.Format("Global\\%s", objectName.c_str());
    auto event = std::make_unique<Kobj::NamedEvent>(fullName.c_str(), initiallySet);
    if (!event->IsValid())
    {
        TarnUtil::StringFixed<512> error;
        error.Format("[%d] - %s", event->ErrorCode(), event->Error().c_str());
        TarnUtil::LogError(nullptr, "ProcessSyncEvent::Create - Failed to create, name=%s, error=%s",
                           fullName.c_str(), error.c_str());
        return false;
    }
    m_event = std::move(event);
    TarnUtil::LogInfo(nullptr, "ProcessSyncEvent %s created.", m_name.c_str());
    return true;
}

bool ProcessSyncEvent::IsSet() const
{
    return m_event && m_event->IsSet();
}
