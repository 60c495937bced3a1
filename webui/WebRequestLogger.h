#pragma once

// The resource interceptor of a view: logs every request and response of its web view and answers the
// "local://" requests of views that have a local site directory from that directory.

#include "platform/webengine/WebEngine.h"

#include <string>

class KestrixView;

class WebRequestLogger : public WebEngine::ResourceInterceptor
{
public:
    static constexpr const char* kLogChannel = "#WebRequestResponse.log";
    static constexpr const char* kLocalScheme = "local://";
    // Local files are read whole into memory; larger ones are refused.
    static constexpr long long kMaxLocalFileBytes = 256LL * 1024 * 1024;

    WebRequestLogger() = default;
    ~WebRequestLogger() override = default;

    WebEngine::ResourceResponse* onRequest(WebEngine::WebView* caller,
                                           const WebEngine::ResourceRequest* request) override;
    void onResponse(WebEngine::WebView* caller, const char* url, int statusCode,
                    const WebEngine::ResourceResponseInfo& info) override;

    // Answers the text after "local://" (host with a '.', then '/' and a path below the owner's local site
    // directory; a query is dropped) from the file, or null.
    WebEngine::ResourceResponse* CreateLocalResponse(const char* rest) const;

    // The file path for the text after "local://" below siteDirectory ("./" when empty). False for a
    // malformed address and for any path that could leave the directory: "..", '\', an absolute path, or a
    // file that resolves (through links) outside it.
    static bool ResolveLocalPath(const std::string& siteDirectory, const char* rest, std::string& path,
                                 bool& outside);

    void SetOwner(KestrixView* owner) { m_owner = owner; }
    KestrixView* GetOwner() const { return m_owner; }

private:
    KestrixView* m_owner = nullptr;
};

// The mime type of a file by the extension after the last '.' of the path, compared exactly;
// "application/octet-stream" for anything not in the table.
const char* GetMimeType(const char* path);
