// The uploader's default transport: the Kivra client over one TCP connection, reached through the public
// endpoint, a given host, or discovery on the local network.
#pragma once

#include "uploader/upload/ZelUploaderTransport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct zelKivra;

class ZelBinxmlUploaderTransport : public ZelUploaderTransport
{
public:
    // The client lives in the caller's block (aligned to 8 bytes, at least zelKivraGetMemorySize() bytes).
    ZelBinxmlUploaderTransport(void* memory, size_t size);
    ~ZelBinxmlUploaderTransport() override;

    ZelBinxmlUploaderTransport(const ZelBinxmlUploaderTransport&) = delete;
    ZelBinxmlUploaderTransport& operator=(const ZelBinxmlUploaderTransport&) = delete;

    void SetUI(ZelUploaderUI* ui) override;
    bool Connect(const zelUploaderOptions& options, int timeoutMs) override;
    bool UploadFile(int eventType, const char* path) override;
    bool SendMessage(int eventType, const char* text) override;
    void RequestCallstack() override;
    void Wait(int milliseconds) override;
    void Disconnect() override;

    // A "-h" value that names a host: the name before the last ':' (at most 255 characters) and the port
    // after it when that lies in 1..65534, else 15081.
    static void ParseHost(const char* text, std::string* name, unsigned* port);

private:
    static void OnConnectionState(int state);
    static void OnProgress(uint32_t sent, uint32_t total);
    static bool OnServerMessage(int state, bool fresh, const char* text);

    void* m_memory;
    size_t m_size;
    ZelUploaderUI* m_ui = nullptr;
    std::atomic<zelKivra*> m_client{nullptr};
};
