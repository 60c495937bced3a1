#pragma once

// The HTTPS transport: the Kivra service's REST interface over HTTPS (libcurl). One request opens a Kivra
// session and returns its number; each message and each file is then one POST into that session. The
// server's certificate is always verified.

#include "uploader/upload/ZelUploaderTransport.h"

#include <cstdint>
#include <string>

typedef void CURL;

// The server a "-h" value names.
struct zelUploaderHttpsServer
{
    bool isPublic = false;
    std::string host;
    int port = 443;
};

// Parses a "-h" value (null, "public..." or host[:port]). On failure returns false with the interface's
// error text.
bool zelUploaderParseHttpsServer(const char* value, zelUploaderHttpsServer* server, std::string* error);
// Every byte except letters, digits and $-_.+!*'()~" becomes '%' and two lower-case hexadecimal digits.
std::string zelUploaderPercentEncode(const char* text);
// The session number of a reply "sessionid=<decimal>"; 0 when the reply holds none, or one that is not a
// positive 32-bit number.
int32_t zelUploaderParseSessionReply(const std::string& body);

class WinINetUploaderTransport : public ZelUploaderTransport
{
public:
    WinINetUploaderTransport();
    ~WinINetUploaderTransport() override;

    WinINetUploaderTransport(const WinINetUploaderTransport&) = delete;
    WinINetUploaderTransport& operator=(const WinINetUploaderTransport&) = delete;

    void SetUI(ZelUploaderUI* ui) override { m_ui = ui; }
    bool Connect(const zelUploaderOptions& options, int timeoutMs) override;
    bool UploadFile(int eventType, const char* path) override;
    bool SendMessage(int eventType, const char* text) override;
    void RequestCallstack() override {}
    void Wait(int) override {}
    void Disconnect() override;

    int32_t SessionNumber() const { return m_sessionNumber; }
    // The trust anchors (a PEM file) in place of the system's; empty restores them. Without one, the
    // environment's SSL_CERT_FILE is used when set.
    void SetCaFile(const std::string& path) { m_caFile = path; }

private:
    struct Response;

    bool OpenSession(const zelUploaderOptions& options);
    // Sets the options every request shares; false (with the error shown) when that fails.
    bool PrepareRequest(const std::string& path, struct curl_slist* headers, Response* response);
    // Status 2xx: true. Otherwise shows the error.
    bool CheckStatus(int status);
    int QueryStatus();
    void ShowError(const char* text);
    void ShowError(const char* operation, int curlCode);

    ZelUploaderUI* m_ui = nullptr;
    CURL* m_session = nullptr;
    std::string m_baseUrl; // "https://host:port"
    int m_timeoutMs = 0;
    int32_t m_sessionNumber = 0;
    std::string m_caFile;
};
