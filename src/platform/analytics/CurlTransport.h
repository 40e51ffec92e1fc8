#pragma once

#include "platform/analytics/HttpTransport.h"

#include <memory>

namespace platform::analytics {

// Posts batches with libcurl: 3 seconds for the whole request, the client's
// User-Agent, no redirects, certificate and host checks on HTTPS. One handle
// is kept so that consecutive parts reuse the connection; a transport is used
// by one thread at a time (the client's send lock sees to that).
class CurlTransport final : public HttpTransport
{
public:
    // httpsOnly: plain HTTP is refused, whatever address the client is given.
    explicit CurlTransport(bool httpsOnly = false);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport &) = delete;
    CurlTransport &operator=(const CurlTransport &) = delete;

    Result post(const std::string &url, const std::string &body) override;

    static constexpr long kTimeoutMs = 3000;
    static constexpr const char *kUserAgent = "SensorsAnalytics CPP SDK 0.7";

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    bool m_httpsOnly = false;
};

} // namespace platform::analytics
