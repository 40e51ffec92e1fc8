// libFuzzer target for the local HTTP server's request parser.
//   fuzz_httprequestparser -max_total_time=60 -dict=http.dict
#include "services/net/HttpRequestParser.h"

#include <cstddef>
#include <cstdint>

using net::HttpRequestParser;

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void parseWith(const QByteArray &bytes, const HttpRequestParser::Limits &limits)
{
    const HttpRequestParser::Result result = HttpRequestParser::parse(bytes, limits);
    switch (result.status) {
    case HttpRequestParser::Status::Complete:
        check(result.frameSize > 0 && result.frameSize <= bytes.size());
        check(result.frameSize <= limits.maxHeaderBytes + limits.maxBodyBytes);
        check(result.request.body.size() <= limits.maxBodyBytes);
        // A frame parses to the same request on its own: nothing behind it
        // may change where or how it ends.
        {
            const HttpRequestParser::Result alone = HttpRequestParser::parse(bytes.left(int(result.frameSize)), limits);
            check(alone.status == HttpRequestParser::Status::Complete);
            check(alone.frameSize == result.frameSize);
            check(alone.request.body == result.request.body);
            check(alone.request.path == result.request.path);
        }
        break;
    case HttpRequestParser::Status::Incomplete:
        check(bytes.size() <= limits.maxHeaderBytes + limits.maxBodyBytes);
        break;
    case HttpRequestParser::Status::Error:
        check(result.errorStatus >= 400 && result.errorStatus < 600);
        break;
    }
    // Resumed after a first look at the first half, the parser reads the
    // whole exactly as it does from scratch.
    HttpRequestParser::Progress progress;
    const HttpRequestParser::Result half = HttpRequestParser::parse(bytes.left(bytes.size() / 2), limits, &progress);
    if (half.status == HttpRequestParser::Status::Incomplete) {
        const HttpRequestParser::Result resumed = HttpRequestParser::parse(bytes, limits, &progress);
        check(resumed.status == result.status);
        check(resumed.errorStatus == result.errorStatus);
        check(resumed.frameSize == result.frameSize);
        check(resumed.request.headers == result.request.headers);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    parseWith(bytes, HttpRequestParser::Limits());
    HttpRequestParser::Limits small;
    small.maxRequestLineBytes = 40;
    small.maxHeaderBytes = 120;
    small.maxBodyBytes = 64;
    parseWith(bytes, small);
    return 0;
}
