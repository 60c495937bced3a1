/*
 * Connects the uploader to a Kivra server and passes files, messages and callstack requests to a
 * client that is built in the caller's memory. Connect() turns the host option into one of three
 * connect functions, creates the client and then polls a flag until the client's thread reports a
 * connection. Callbacks carry no context, so progress and server messages find their transport
 * through one process-wide pointer and go on to its UI. The UI should be set before Connect(),
 * since progress and errors are dropped without one. Disconnect() destroys the client, and both
 * Connect() and the destructor begin with it.
 */
#include "uploader/binxmltransport/ZelBinxmlUploaderTransport.h"

#include "uploader/binxmltransport/kivra_connect.h"
#include "uploader/kivraclient/kivra_client.h"
#include "uploader/platform/Clock.h"
#include "uploader/upload/ZelUploaderUI.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int64_t kConnectedPollMs = 100;
constexpr size_t kHostNameMax = 255;

// The transport that receives the client's callbacks; the callbacks carry no context of their own.
std::atomic<ZelBinxmlUploaderTransport*> g_instance{nullptr};
// Set by the client's socket thread, polled by Connect.
std::atomic<bool> g_connected{false};

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int64_t NowMs()
{
    return zel::Platform::TicksToNanoseconds(zel::Platform::GetTicks()) / 1000000;
}

} // namespace

ZelBinxmlUploaderTransport::ZelBinxmlUploaderTransport(void* memory, size_t size)
    : m_memory(memory), m_size(size)
{
    if (g_instance.load() != nullptr)
        std::fprintf(stderr, "Error:  No more than one zel_kivra transport may exist at a time\n");
    // The newest transport takes over the callbacks even after the message above; the earlier one
    // gets none from here on.
    g_instance = this;
}

ZelBinxmlUploaderTransport::~ZelBinxmlUploaderTransport()
{
    // The client lives in memory the caller may free once this object is gone, so it has to be
    // destroyed first.
    Disconnect();
    ZelBinxmlUploaderTransport* self = this;
    // Clears the pointer only if it still names this object, so a transport that has been replaced
    // does not cut off its successor. A failed exchange writes to its first argument, hence the
    // local copy.
    g_instance.compare_exchange_strong(self, nullptr);
}

void ZelBinxmlUploaderTransport::SetUI(ZelUploaderUI* ui)
{
    m_ui = ui;
}

void ZelBinxmlUploaderTransport::ParseHost(const char* text, std::string* name, unsigned* port)
{
    const std::string host = text != nullptr ? text : "";
    *port = ZEL_KIVRA_PORT;
    // The last colon counts, so "a:b:99" gives "a:b" and 99. With no colon, substr(0, npos) keeps
    // the whole text.
    const size_t colon = host.rfind(':');
    *name = host.substr(0, colon);
    if (colon != std::string::npos)
    {
        const char* digits = host.c_str() + colon + 1;
        char* end = nullptr;
        const unsigned long value = std::strtoul(digits, &end, 10);
        // strtoul alone would accept leading spaces, a sign or trailing text. The first character
        // must be a digit and the parse must reach the end, so "h:", "h:12x" and "h:65535" keep
        // the default port.
        if (*digits >= '0' && *digits <= '9' && *end == '\0' && value >= 1 && value <= 65534)
            *port = static_cast<unsigned>(value);
    }
    if (name->size() > kHostNameMax)
        name->resize(kHostNameMax);
}

bool ZelBinxmlUploaderTransport::Connect(const zelUploaderOptions& options, int timeoutMs)
{
    Disconnect();
    zelKivraParams params{};
    const char* host = options.host;
    // Only the prefix is compared, so "public-ish" selects the public server as well, and a null
    // host means the same.
    if (host == nullptr || StartsWith(host, "public"))
    {
        params.connect = &zelKivraConnectPublic;
        if (m_ui != nullptr)
            m_ui->Connecting("public kivra server");
    }
    else if (StartsWith(host, "auto"))
    {
        params.connect = &zelKivraConnectAuto;
        if (m_ui != nullptr)
            m_ui->Connecting("autodetected kivra server");
    }
    else
    {
        std::string name;
        unsigned port = 0;
        ParseHost(host, &name, &port);
        params.connect = &zelKivraConnectHost;
        if (m_ui != nullptr)
            m_ui->Connecting(name.c_str());
        std::snprintf(params.host, sizeof params.host, "%s:%u", name.c_str(), port);
    }
    params.sessionId = 0;
    params.productId = 0;
    params.productName = options.applicationName;
    params.productVersion = options.productVersion;
    params.sessionName = options.sessionName;
    params.connectionState = &OnConnectionState;
    params.progress = &OnProgress;
    params.serverMessage = &OnServerMessage;
    params.connectTimeoutSeconds = 0;
    params.hold = false;

    // Must come before the client is created: its thread may report a connection at once, and
    // clearing the flag later would lose that report. It also removes a true left by an earlier
    // connection.
    g_connected = false;
    zelKivra* client = nullptr;
    const int code = zelKivraCreate(m_memory, m_size, &params, &client);
    if (code != 0)
    {
        char text[96];
        std::snprintf(text, sizeof text, "Error: Unable to create zelKivra object. Error code %d\n", code);
        if (m_ui != nullptr)
            m_ui->Error(text);
        return false;
    }
    // Stored only after success. When creation fails, m_client keeps the null that Disconnect()
    // left, and SendMessage() returns false.
    m_client = client;

    const int64_t started = NowMs();
    while (!g_connected.load())
    {
        // Time is checked once per poll, so a limit of 50 ms is noticed only after the first 100
        // ms sleep. The client stays in m_client after a timeout until Disconnect(), the next
        // Connect() or the destructor removes it.
        if (NowMs() - started > timeoutMs)
        {
            if (m_ui != nullptr)
                m_ui->Error("Error: Unable to connect to server.\n");
            return false;
        }
        zel::Platform::SleepMilliseconds(kConnectedPollMs);
    }
    return true;
}

bool ZelBinxmlUploaderTransport::UploadFile(int eventType, const char* path)
{
    const int code = zelKivraSendFile(m_client.load(), static_cast<uint32_t>(eventType), path, nullptr);
    if (code == 0)
        return true;
    if (m_ui != nullptr)
    {
        const std::string text = std::string("Failed to upload ") + (path != nullptr ? path : "") +
                                 " because of kivra error " + zelKivraGetErrorName(code);
        m_ui->Error(text.c_str());
    }
    return false;
}

bool ZelBinxmlUploaderTransport::SendMessage(int eventType, const char* text)
{
    zelKivra* client = m_client.load();
    if (client == nullptr || text == nullptr)
        return false;
    // The text is passed as an argument and not as the format, so percent signs in it arrive
    // unchanged. The null and 0 mean no source file and line.
    return zelKivraSendMessage(client, static_cast<uint32_t>(eventType), nullptr, 0, "%s", text) == 0;
}

void ZelBinxmlUploaderTransport::RequestCallstack()
{
    zelKivra* client = m_client.load();
    if (client != nullptr)
        zelKivraRequestCallstack(client);
}

void ZelBinxmlUploaderTransport::Wait(int milliseconds)
{
    zelKivra* client = m_client.load();
    if (client != nullptr)
        zelKivraFlush(client, milliseconds);
}

void ZelBinxmlUploaderTransport::Disconnect()
{
    zelKivra* client = m_client.load();
    if (client == nullptr)
        return;
    zelKivraDestroy(client);
    // With the pointer cleared, a repeated Disconnect() returns early and does not destroy the
    // same client twice.
    m_client = nullptr;
}

void ZelBinxmlUploaderTransport::OnConnectionState(int state)
{
    // Needs no transport: the flag belongs to the file, and any state but zero counts as
    // connected.
    g_connected = state != 0;
}

void ZelBinxmlUploaderTransport::OnProgress(uint32_t sent, uint32_t total)
{
    ZelBinxmlUploaderTransport* self = g_instance.load();
    if (self != nullptr && self->m_ui != nullptr)
        self->m_ui->Progress(sent, total);
}

bool ZelBinxmlUploaderTransport::OnServerMessage(int state, bool fresh, const char* text)
{
    ZelBinxmlUploaderTransport* self = g_instance.load();
    if (self == nullptr || self->m_ui == nullptr)
        return false;
    // The UI decides whether to ask again. If it does, the next request goes out from inside this
    // callback, so the exchange repeats until the UI returns false.
    const bool again = self->m_ui->CallstackStatus(state, fresh, text);
    zelKivra* client = self->m_client.load();
    if (again && client != nullptr)
        zelKivraRequestCallstack(client);
    return again;
}
