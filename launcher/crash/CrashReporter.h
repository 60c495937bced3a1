#pragma once

// The application's hold on the crash-report library: CrashReporter creates one wrapper, which fills the
// library's parameters with the launcher's fixed choices, creates the library object and, at a crash,
// tells the application and writes the application's crash log text and log entries into the session
// folder.

#include "crashreport/CrashReport.h"
#include "foundation/List.h"
#include "foundation/String.h"

class SerializeBufferXml;

namespace DunroSharedUtil
{

class CrashReporter;

// Told of a crash on the crashing thread (or the library's helper thread), before the user files are
// written. Every other thread may be stopped in any state: take no locks.
class CrashReporterHandler
{
public:
    virtual ~CrashReporterHandler() = default;
    virtual void OnCrash(CrashReporter& reporter) = 0;
};

class InternalCrashReporterWrapper
{
public:
    struct LogEntry
    {
        TarnUtil::StringFixed<32> name;
        TarnUtil::StringFixed<32> value;
    };

    InternalCrashReporterWrapper();
    // Destroys the library object, then releases the texts and the list.
    virtual ~InternalCrashReporterWrapper();

    InternalCrashReporterWrapper(const InternalCrashReporterWrapper&) = delete;
    InternalCrashReporterWrapper& operator=(const InternalCrashReporterWrapper&) = delete;

    // True when the library object was created. Scans earlier crash folders and may wait for an uploader.
    bool Init(CrashReporter* holder, const char* applicationName, const char* serverAddress,
              const char* version, bool fullMemoryDump, bool continueAfterCrash, const char* uploaderPath);

    // The library's user callback: hands the user path to the current wrapper.
    static void CrashCallback(const char* userPath);
    // userPath is <folder>/.user.
    void WriteUserLogs(const char* userPath);
    static void SerializeLogs(SerializeBufferXml& writer, const char* elementName,
                              const TarnUtil::List<LogEntry>& list, const char* entryName);

    TarnUtil::List<LogEntry>& GetLogs() { return m_logs; }
    TarnUtil::StringFixed<32768>& GetCrashLog() { return m_crashLog; }

private:
    TarnUtil::List<LogEntry> m_logs;
    TarnUtil::StringFixed<32768> m_crashLog;
    CrashReporter* m_holder = nullptr;
    zelCrashReportParams m_params;
    TarnUtil::StringFixed<64> m_applicationName;
    TarnUtil::StringFixed<64> m_serverAddress;
    TarnUtil::IString<char> m_programPath;
    TarnUtil::IString<char> m_commandLine;
    const char* m_argv[2] = {};
    void* m_report = nullptr; // the library object's memory
};

class CrashReporter
{
public:
    CrashReporter() = default;
    // Clears the process-wide wrapper and deletes the wrapper (and so the library object).
    ~CrashReporter();

    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    bool Initialize(const char* applicationName, const char* serverAddress, const char* version,
                    bool fullMemoryDump, bool continueAfterCrash, const char* uploaderPath);

    void SetHandler(CrashReporterHandler* handler) { m_handler = handler; }
    CrashReporterHandler* GetHandler() const { return m_handler; }
    InternalCrashReporterWrapper* GetWrapper() const { return m_wrapper; }

private:
    void Teardown();

    InternalCrashReporterWrapper* m_wrapper = nullptr;
    CrashReporterHandler* m_handler = nullptr;
};

} // namespace DunroSharedUtil
