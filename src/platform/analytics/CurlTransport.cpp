#include "platform/analytics/CurlTransport.h"

#include "platform/analytics/Checks.h"

#include <curl/curl.h>

#include <mutex>

namespace platform::analytics {

namespace {

// curl_global_init is not thread-safe in every libcurl; it runs once, before
// the first handle, whatever thread gets there first.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

} // namespace

struct CurlTransport::Handle
{
    CURL *curl = nullptr;

    ~Handle()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

CurlTransport::CurlTransport(bool httpsOnly)
    : m_httpsOnly(httpsOnly)
{
}

CurlTransport::~CurlTransport() = default;

HttpTransport::Result CurlTransport::post(const std::string &url, const std::string &body)
{
    Result result;
    if (!m_handle) {
        initialiseCurlOnce();
        auto handle = std::make_unique<Handle>();
        handle->curl = curl_easy_init();
        if (!handle->curl) {
            Checks::print("Couldn't initialize curl handle");
            return result;
        }
        m_handle = std::move(handle);
    }
    CURL *curl = m_handle->curl;
    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The server address comes from the UI; only the web protocols are ours.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, m_httpsOnly ? "https" : "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, m_httpsOnly ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Signals cannot carry timeouts in a multi-threaded process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

    result.attempted = true;
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        result.text = error[0] ? error : curl_easy_strerror(code);
        return result;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.answered = true;
    result.status = status;
    result.text = std::move(answer);
    return result;
}

} // namespace platform::analytics
