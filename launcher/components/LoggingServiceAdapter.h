#pragma once

#include "launcher/interfaces/ClientComponents.h"
#include "netlog/logging/LoggingApi.h"

#include <memory>
#include <string>

// The launcher's local logging service: a Logging::LoggingApi that writes files only (console and queue
// off), configured from a LoggingServiceSetup.
class LoggingServiceAdapter : public LoggingServiceInterface
{
public:
    static constexpr int kMaxQueueEntries = 65536;

    explicit LoggingServiceAdapter(const LoggingServiceSetup& setup);

    void Log(int level, const char* channel, const char* format, va_list args) override;
    void GiveTime(int budgetMs) override;
    void Flush(int maxMs) override;

    Logging::LoggingApi& GetApi() { return m_api; }

private:
    Logging::LoggingApi m_api;
};

// Deletes the log folder with its contents. When keep names a folder inside it, that folder and its
// contents stay (the folders on the way to it are kept, their other contents deleted). A folder that holds
// the working folder or is the home folder is refused. True when nothing was to be deleted or everything
// was deleted; false when a deletion failed or was refused.
bool DeleteLogDirectory(const std::string& path, const std::string& keep);
