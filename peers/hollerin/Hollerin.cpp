// Stand-in for the separate updater program "Hollerin.exe".
//
// It takes a request from its command line (items key="value" and section:key="value"), holds its ready
// lock while it works and its run lock while it runs, acknowledges the request through the named
// request-received event that the request names, and records what it was asked in the journal file named
// by HOLLERIN_JOURNAL (nothing is recorded without it). It installs nothing and never starts anything that
// the request names: a "RunProcess" action is only recorded. A "WaitForProcess" action waits for that
// process to end for at most HOLLERIN_WAIT_SECONDS seconds (30 by default).
//
// Exit codes: 0 done; 2 no readable request; 3 the run lock is held (the launcher is rewriting the
// updater's files); 4 the ready lock is held (another updater is busy); 5 the request names no valid
// request-received event; 6 the event could not be set.

#include "foundation/SerializeBufferXml.h"
#include "foundation/String.h"
#include "foundation/System.h"
#include "launcher/identity/KernelObjectNames.h"
#include "launcher/updates/ApplicationUpdaterApi.h"
#include "platform/kobj/NamedEvent.h"
#include "platform/kobj/NamedMutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

struct Item
{
    std::string section;
    std::string key;
    std::string value;
};

class Journal
{
public:
    Journal()
    {
        const char* path = std::getenv("HOLLERIN_JOURNAL");
        if (path != nullptr && path[0] != '\0')
        {
            m_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
    }
    ~Journal()
    {
        if (m_fd >= 0)
        {
            close(m_fd);
        }
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One line "what value"; line ends and backslashes inside the value are written as \n, \r and \\ so
    // that a value cannot add lines.
    void Write(const std::string& what, const std::string& value = std::string())
    {
        if (m_fd < 0)
        {
            return;
        }
        std::string line = what;
        if (!value.empty())
        {
            line += ' ';
            for (char c : value)
            {
                if (c == '\n')
                {
                    line += "\\n";
                }
                else if (c == '\r')
                {
                    line += "\\r";
                }
                else if (c == '\\')
                {
                    line += "\\\\";
                }
                else
                {
                    line += c;
                }
            }
        }
        line += '\n';
        const ssize_t written = write(m_fd, line.data(), line.size());
        (void)written;
    }

private:
    int m_fd = -1;
};

std::vector<Item> ParseItems(int argc, char** argv)
{
    std::vector<Item> items;
    for (int i = 1; i < argc; ++i)
    {
        const char* equals = std::strchr(argv[i], '=');
        if (equals == nullptr)
        {
            continue;
        }
        Item item;
        std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
        const std::string::size_type colon = name.find(':');
        if (colon != std::string::npos)
        {
            item.section = name.substr(0, colon);
            item.key = name.substr(colon + 1);
        }
        else
        {
            item.key = name;
        }
        item.value = equals + 1;
        items.push_back(std::move(item));
    }
    return items;
}

bool SameText(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

const Item* FindItem(const std::vector<Item>& items, const char* section, const char* key)
{
    const Item* found = nullptr;
    for (const Item& item : items)
    {
        if (SameText(item.section, section) && SameText(item.key, key))
        {
            found = &item;
        }
    }
    return found;
}

// The path the launcher named this program by: argv[0] when it is an absolute path of this very file,
// else the file the system ran.
std::string OwnPath(const char* argv0)
{
    TarnUtil::StringFixed<512> module;
    TarnUtil::GetModulePath(module);
    struct stat self;
    struct stat named;
    if (argv0 != nullptr && argv0[0] == '/' && stat(module.c_str(), &self) == 0 && stat(argv0, &named) == 0 &&
        self.st_dev == named.st_dev && self.st_ino == named.st_ino)
    {
        TarnUtil::StringFixed<512> full;
        if (TarnUtil::GetFullPath(argv0, full))
        {
            return full.c_str();
        }
    }
    return module.c_str();
}

// The short names the launcher makes: five groups of eight lower-case hexadecimal digits joined by '-'.
bool IsEventShortName(const std::string& name)
{
    if (name.size() != 44)
    {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i)
    {
        const char c = name[i];
        if (i % 9 == 8)
        {
            if (c != '-')
            {
                return false;
            }
        }
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        {
            return false;
        }
    }
    return true;
}

// A stored user identifier: URL-safe Base64 text.
bool IsUserIdentifier(const std::string& text)
{
    if (text.empty() || text.size() > 128)
    {
        return false;
    }
    for (char c : text)
    {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '='))
        {
            return false;
        }
    }
    return true;
}

std::string LockName(const std::string& ownPath, bool readyLock)
{
    TarnUtil::StringFixed<256> name;
    if (readyLock)
    {
        QlUtils::System::MakeProcessObjectName(ApplicationUpdater::kReadyLockTag, ownPath.c_str(), name);
    }
    else
    {
        QlUtils::System::MakeProcessObjectNameForKind(QlUtils::System::ProcessObjectKindRunning,
                                                      ApplicationUpdater::kRunLockTag, ownPath.c_str(), name);
    }
    return std::string("Global\\") + name.c_str();
}

struct Action
{
    std::string name;
    std::string event;
    std::string processId;
    std::string filepath;
    std::string workingDirectory;
    std::string commandline;
    std::string signalEventName;
};

struct Request
{
    std::string requestId;
    std::string requestor;
    std::string source;
    std::string sessionId;
    std::string uf;
    std::string sf;
    std::string guid;
    std::string name;
    std::string environment;
    std::string online;
    std::string digestUrl;
    std::string installFolder;
    std::string currentVersion;
    std::string targetVersion;
    std::vector<Action> actions;
};

std::string Attribute(const UnSerializeBufferXml& reader, const char* name)
{
    const char* value = reader.GetAttribute(name);
    return value ? value : "";
}

bool ReadRequest(const std::string& text, Request& out)
{
    UnSerializeBufferXml reader;
    if (!reader.Parse(text.c_str(), true) || !reader.BeginElement("RequestApplicationUpdate"))
    {
        return false;
    }
    out.requestId = Attribute(reader, "RequestId");
    out.requestor = Attribute(reader, "RequestorAppGuid");
    out.source = Attribute(reader, "UpdateSource");
    out.sessionId = Attribute(reader, "SessionId");
    out.uf = Attribute(reader, "Uf");
    out.sf = Attribute(reader, "Sf");
    if (!reader.BeginElement("Applications") || !reader.BeginElement("Application"))
    {
        return false;
    }
    out.guid = Attribute(reader, "Guid");
    out.name = Attribute(reader, "Name");
    out.environment = Attribute(reader, "Environment");
    out.online = Attribute(reader, "UseOnlineUpdateServer");
    out.digestUrl = Attribute(reader, "DigestUrl");
    out.installFolder = Attribute(reader, "InstallFolder");
    out.currentVersion = Attribute(reader, "CurrentVersion");
    out.targetVersion = Attribute(reader, "TargetVersion");
    if (reader.BeginElement("Actions") && reader.BeginElement("Action"))
    {
        do
        {
            Action action;
            action.name = Attribute(reader, "Name");
            action.event = Attribute(reader, "Event");
            action.processId = Attribute(reader, "ProcessId");
            action.filepath = Attribute(reader, "Filepath");
            action.workingDirectory = Attribute(reader, "WorkingDirectory");
            action.commandline = Attribute(reader, "Commandline");
            action.signalEventName = Attribute(reader, "SignalEventName");
            out.actions.push_back(std::move(action));
        } while (reader.EndElement(true));
    }
    return true;
}

// Waits for the process to end, polling; false when it still runs after the limit.
bool WaitForProcessEnd(pid_t pid, int limitSeconds)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;)
    {
        if (kill(pid, 0) != 0 && errno == ESRCH)
        {
            return true;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= limitSeconds)
        {
            return false;
        }
        usleep(50 * 1000);
    }
}

int WaitLimitSeconds()
{
    const char* text = std::getenv("HOLLERIN_WAIT_SECONDS");
    if (text == nullptr || text[0] == '\0')
    {
        return 30;
    }
    const long value = std::strtol(text, nullptr, 10);
    return value < 0 ? 0 : value > 3600 ? 3600 : static_cast<int>(value);
}

} // namespace

int main(int argc, char** argv)
{
    Journal journal;
    const std::string ownPath = OwnPath(argc > 0 ? argv[0] : nullptr);
    journal.Write("started", ownPath);

    const std::vector<Item> items = ParseItems(argc, argv);
    for (const Item& item : items)
    {
        if (!SameText(item.key, "Request"))
        {
            journal.Write("item", (item.section.empty() ? item.key : item.section + ":" + item.key) + "=" +
                                      item.value);
        }
    }

    // Busy from here on: a second updater waits its turn.
    Kobj::NamedMutex readyLock(LockName(ownPath, true));
    if (!readyLock.TryLock())
    {
        journal.Write("ready lock busy");
        return 4;
    }
    Kobj::NamedMutex runLock(LockName(ownPath, false));
    if (!runLock.TryLock())
    {
        journal.Write("run lock busy");
        return 3;
    }

    const Item* requestItem = FindItem(items, "", "Request");
    Request request;
    std::string text = requestItem ? requestItem->value : std::string();
    TarnUtil::StringFixed<1024> xml;
    xml.Assign(text.c_str(), static_cast<int>(text.size()));
    xml.ReplaceAll("&quot;", "\"");
    if (requestItem == nullptr || !ReadRequest(xml.c_str(), request))
    {
        journal.Write("request unreadable");
        return 2;
    }
    journal.Write("request", "RequestId=" + request.requestId + " RequestorAppGuid=" + request.requestor +
                                 " UpdateSource=" + request.source + " SessionId=" + request.sessionId +
                                 " Uf=" + request.uf + " Sf=" + request.sf);
    journal.Write("application",
                  "Guid=" + request.guid + " Name=" + request.name + " Environment=" + request.environment +
                      " UseOnlineUpdateServer=" + request.online + " DigestUrl=" + request.digestUrl +
                      " InstallFolder=" + request.installFolder + " CurrentVersion=" +
                      request.currentVersion + " TargetVersion=" + request.targetVersion);
    for (const Action& action : request.actions)
    {
        std::string detail = action.name + " Event=" + action.event;
        if (action.name == "WaitForProcess")
        {
            detail += " ProcessId=" + action.processId;
        }
        else if (action.name == "RunProcess")
        {
            detail += " Filepath=" + action.filepath + " WorkingDirectory=" + action.workingDirectory +
                      " Commandline=" + action.commandline;
        }
        else if (action.name == "SignalEvent")
        {
            detail += " SignalEventName=" + action.signalEventName;
        }
        journal.Write("action", detail);
    }

    // The event name and the user identifier come from the request: only names of the form the launcher
    // makes are accepted, so a request cannot make this program set any other object.
    const Action* signal = nullptr;
    for (const Action& action : request.actions)
    {
        if (action.name == "SignalEvent" && action.event == "PreInstall")
        {
            signal = &action;
            break;
        }
    }
    if (signal == nullptr || !IsEventShortName(signal->signalEventName) || !IsUserIdentifier(request.uf))
    {
        journal.Write("refused request-received event");
        return 5;
    }
    const std::string uf = request.uf;
    QlUtils::System::SetUserIdentifierSource([uf]() { return uf; });
    TarnUtil::StringFixed<256> eventName;
    QlUtils::System::MakeProcessObjectName(signal->signalEventName.c_str(), ownPath.c_str(), eventName);
    {
        Kobj::NamedEvent event(std::string("Global\\") + eventName.c_str(), false);
        if (!event.IsValid() || !event.Set())
        {
            journal.Write("event not set", event.Error());
            return 6;
        }
    }
    journal.Write("acknowledged", signal->signalEventName);

    for (const Action& action : request.actions)
    {
        if (action.name == "WaitForProcess" && action.event == "PreInstall")
        {
            const unsigned long long pid = std::strtoull(action.processId.c_str(), nullptr, 10);
            if (pid <= 1 || pid > 0x7FFFFFFF)
            {
                journal.Write("wait refused", action.processId);
            }
            else if (WaitForProcessEnd(static_cast<pid_t>(pid), WaitLimitSeconds()))
            {
                journal.Write("process ended", action.processId);
            }
            else
            {
                journal.Write("process still running", action.processId);
            }
        }
    }
    for (const Action& action : request.actions)
    {
        if (action.name == "RunProcess")
        {
            journal.Write("not started", action.filepath);
        }
    }
    journal.Write("done");
    return 0;
}
