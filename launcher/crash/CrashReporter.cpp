/*
 * Connects the application to the crash-report library for the time between set-up and teardown.
 * CrashReporter::Initialize publishes a new wrapper in g_wrapper and then lets it fill the
 * parameters and create the library object. At a crash the library calls the static CrashCallback,
 * which finds the wrapper through g_wrapper; the wrapper tells the handler first and then writes
 * the user files. Teardown goes the other way: the shared pointer is cleared before the wrapper
 * and its library object are destroyed.
 */
#include "launcher/crash/CrashReporter.h"

#include "foundation/Allocation.h"
#include "foundation/File.h"
#include "foundation/SerializeBufferXml.h"
#include "foundation/System.h"

#include <atomic>
#include <cstring>
#include <new>

namespace DunroSharedUtil
{
namespace
{

constexpr int kReserveMegabytes = 32;

// The wrapper that the library's callback reaches.
std::atomic<InternalCrashReporterWrapper*> g_wrapper{nullptr};

// Opens (creating when missing) and writes text with every LF as CR LF; a file that cannot be opened is
// skipped.
void WriteUserFile(const char* path, const char* text)
{
    File file;
    if (file.Open(path, FileModeOpenOrCreate, FileShareRead))
    {
        file.WriteText(text, nullptr, true);
        file.Close();
    }
}

} // namespace

InternalCrashReporterWrapper::InternalCrashReporterWrapper()
{
    // Parameters that Init does not set stay zero or null. The cast marks the raw write over the
    // structure as intended.
    std::memset(static_cast<void*>(&m_params), 0, sizeof(m_params));
}

InternalCrashReporterWrapper::~InternalCrashReporterWrapper()
{
    // m_report is set as soon as the memory is allocated, so this also runs after a create that
    // failed. The string members that the parameters point to are released only after this body,
    // so they still exist while the library object is destroyed.
    if (m_report != nullptr)
    {
        zelCrashReportDestroy(static_cast<zelCrashReport*>(m_report));
        // Destroy has removed the signal handlers and the process-wide pointer, so nothing can reach
        // the memory any more.
        TarnUtil::Free(m_report, alignof(std::max_align_t));
        m_report = nullptr;
    }
}

bool InternalCrashReporterWrapper::Init(CrashReporter* holder, const char* applicationName,
                                        const char* serverAddress, const char* version, bool fullMemoryDump,
                                        bool continueAfterCrash, const char* uploaderPath)
{
    // Only the holder is kept, and its handler is looked up at the crash. SetHandler may therefore
    // be called after Init.
    m_holder = holder;
    m_applicationName.Assign(applicationName != nullptr ? applicationName : "");
    m_serverAddress.Assign(serverAddress != nullptr ? serverAddress : "");
    TarnUtil::GetModulePath(m_programPath);
    TarnUtil::GetCommandLineArguments(m_commandLine);
    // The whole command line is passed as a single argument, hence argc 2. Both entries point into
    // member strings, which must not change while the library may read them.
    m_argv[0] = m_programPath.c_str();
    m_argv[1] = m_commandLine.c_str();

    m_params.argv = m_argv;
    m_params.argc = 2;
    m_params.applicationName = m_applicationName.c_str();
    m_params.productVersion = version != nullptr ? version : "";
    // An empty path is passed as null, so an empty setting and a missing one look the same to the
    // library. The path and the version remain the caller's pointers and must be valid until the
    // create call returns.
    m_params.uploaderPath = uploaderPath != nullptr && uploaderPath[0] != '\0' ? uploaderPath : nullptr;
    m_params.connectType = kZelConnectHost;
    m_params.host = m_serverAddress.c_str();
    m_params.sessionName = "";
    m_params.requestCallstack = 1;
    m_params.userCallback = CrashCallback;
    m_params.noExceptionFilter = 0;
    m_params.minidumpType = 0;
    m_params.reserveMegabytes = kReserveMegabytes;
    m_params.promptMode = 0;
    m_params.noUI = 1;
    m_params.noStartupLaunch = 0;
    m_params.fullMemoryDump = fullMemoryDump ? 1 : 0;
    m_params.continueAfterCrash = continueAfterCrash ? 1 : 0;
    m_params.transport = 0;

    if (m_report == nullptr)
    {
        // The library states the size of its object, and this class owns the memory. The alignment
        // must match the one given to Free in the destructor.
        m_report =
            TarnUtil::Allocate(static_cast<int>(zelCrashReportGetObjectSize()), alignof(std::max_align_t));
    }
    // Without memory the create call is not reached. After a failed create the memory is kept for
    // the destructor or another Init.
    return m_report != nullptr && zelCrashReportCreate(m_report, &m_params) == kZelCrashReportOk;
}

void InternalCrashReporterWrapper::CrashCallback(const char* userPath)
{
    // The callback receives no object, only a path, so the wrapper has to come from the shared
    // pointer. After teardown it is null and the call does nothing.
    if (InternalCrashReporterWrapper* wrapper = g_wrapper.load())
    {
        wrapper->WriteUserLogs(userPath);
    }
}

void InternalCrashReporterWrapper::WriteUserLogs(const char* userPath)
{
    if (m_holder != nullptr && m_holder->GetHandler() != nullptr)
    {
        // The handler runs before the log and the list are looked at, so what it adds to them
        // through the reporter's wrapper still reaches the files. It is also told when there is no
        // path to write to.
        m_holder->GetHandler()->OnCrash(*m_holder);
    }
    if (userPath == nullptr)
    {
        return;
    }
    if (m_crashLog.GetLength() > 0)
    {
        TarnUtil::StringFixed<264> path(userPath);
        path.Append(".crash.log");
        WriteUserFile(path.c_str(), m_crashLog.c_str());
    }
    if (!m_logs.IsEmpty())
    {
        SerializeBufferXml writer(false);
        SerializeLogs(writer, "logs", m_logs, "log");
        TarnUtil::IString<char> document;
        writer.Print(document, true);
        // <folder>/.user -> <folder>/crashuserlog.xml
        const char* cut = nullptr;
        // The last ".user" counts, because a folder higher up may contain the same text. For
        // "/x.session/.user" the cut is at index 11, which keeps "/x.session/" with its slash.
        // Without a match the whole path becomes the prefix.
        for (const char* at = std::strstr(userPath, ".user"); at != nullptr;
             at = std::strstr(at + 1, ".user"))
        {
            cut = at;
        }
        TarnUtil::StringFixed<264> path;
        path.Assign(userPath, cut != nullptr ? static_cast<int>(cut - userPath)
                                             : static_cast<int>(std::strlen(userPath)));
        path.Append("crashuserlog.xml");
        WriteUserFile(path.c_str(), document.c_str());
    }
}

void InternalCrashReporterWrapper::SerializeLogs(SerializeBufferXml& writer, const char* elementName,
                                                 const TarnUtil::List<LogEntry>& list, const char* entryName)
{
    // The list marker comes before the entries, so an empty list still yields an element that is
    // marked as a list. The writer's mode decides only whether the values become attributes or
    // child elements; the nesting is the same.
    writer.BeginElement(elementName);
    if (writer.IsAttributesMode())
    {
        writer.AddIntAttribute("IsList", 1);
    }
    else
    {
        writer.AddIntElement("IsList", 1);
    }
    for (const LogEntry& entry : list)
    {
        writer.BeginElement(entryName);
        if (writer.IsAttributesMode())
        {
            writer.AddStringAttribute("name", entry.name);
            writer.AddStringAttribute("value", entry.value);
        }
        else
        {
            writer.AddStringElement("name", entry.name);
            writer.AddStringElement("value", entry.value);
        }
        writer.EndElement();
    }
    writer.EndElement();
}

CrashReporter::~CrashReporter()
{
    Teardown();
}

void CrashReporter::Teardown()
{
    if (m_wrapper == nullptr)
    {
        return;
    }
    // The exchange needs its own copy, because on failure it overwrites it with the value found;
    // m_wrapper must still name the object to delete. It fails when another holder has published
    // its wrapper since, and that one then stays in place.
    InternalCrashReporterWrapper* expected = m_wrapper;
    g_wrapper.compare_exchange_strong(expected, nullptr);
    delete m_wrapper;
    m_wrapper = nullptr;
}

bool CrashReporter::Initialize(const char* applicationName, const char* serverAddress, const char* version,
                               bool fullMemoryDump, bool continueAfterCrash, const char* uploaderPath)
{
    Teardown(); // a holder keeps one wrapper at a time
    m_wrapper = new InternalCrashReporterWrapper();
    // Published before Init, since a crash can reach the callback as soon as the library object
    // exists. If Init fails, the wrapper stays published and owned until the next Teardown.
    g_wrapper.store(m_wrapper);
    return m_wrapper->Init(this, applicationName, serverAddress, version, fullMemoryDump, continueAfterCrash,
                           uploaderPath);
}

} // namespace DunroSharedUtil
