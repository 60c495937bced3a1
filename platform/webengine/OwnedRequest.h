// A request whose texts the object holds, as an engine hands it to a ResourceInterceptor.
#pragma once

#include "platform/webengine/WebEngine.h"

#include <string>
#include <utility>

namespace WebEngine
{

class OwnedRequest : public ResourceRequest
{
public:
    OwnedRequest(std::string url, std::string method, std::string headers)
        : m_url(std::move(url)), m_method(std::move(method)), m_headers(std::move(headers))
    {
    }
    ~OwnedRequest() override = default;
    const char* getURL() const override { return m_url.c_str(); }
    const char* getMethod() const override { return m_method.c_str(); }
    const char* getExtraHeaders() const override { return m_headers.c_str(); }

private:
    std::string m_url;
    std::string m_method;
    std::string m_headers;
};

} // namespace WebEngine
