#include "net/HttpRequestParser.h"

#include <QList>

#include <algorithm>

namespace net {

namespace {

// Request bytes become text up to the first zero byte.
QString text(const QByteArray &bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), zero < 0 ? bytes.size() : zero);
}

HttpRequestParser::Result failure(int status)
{
    HttpRequestParser::Result result;
    result.status = HttpRequestParser::Status::Error;
    result.errorStatus = status;
    return result;
}

} // namespace

HttpRequestParser::Result HttpRequestParser::parse(const QByteArray &bytes, const Limits &limits)
{
    const qsizetype size = bytes.size();

    // RFC 7230 section 3.5: empty lines before a request line are ignored
    // (some clients send one after a body). They count towards the header
    // limit, so a stream of them cannot grow the buffer either.
    qsizetype start = 0;
    while (start < size) {
        if (bytes.at(start) == '\n')
            start += 1;
        else if (bytes.at(start) == '\r' && start + 1 < size && bytes.at(start + 1) == '\n')
            start += 2;
        else
            break;
    }

    const qsizetype lineEnd = bytes.indexOf('\n', start);
    const qsizetype requestLineBytes = (lineEnd < 0 ? size : lineEnd) - start;
    if (requestLineBytes > limits.maxRequestLineBytes)
        return failure(414);

    const qsizetype headerEnd = bytes.indexOf("\r\n\r\n", start);
    if (headerEnd < 0)
        return size > limits.maxHeaderBytes ? failure(431) : Result();
    const qsizetype bodyStart = headerEnd + 4;
    if (bodyStart > limits.maxHeaderBytes)
        return failure(431);

    const QList<QByteArray> lines = bytes.mid(start, headerEnd - start).split('\n');
    const QList<QByteArray> parts = lines.constFirst().split(' ');
    if (parts.size() < 3)
        return failure(400);

    Result result;
    result.request.method = text(parts.at(0));
    result.request.path = text(parts.at(1));

    QByteArray contentLength;
    bool hasContentLength = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        result.request.headers.insert(text(name), text(value));

        // Field names are case-insensitive (RFC 7230 section 3.2): a body
        // announced as "content-length" must not be read as the next request.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // Differing lengths make the framing ambiguous (section 3.3.2).
            if (hasContentLength && value != contentLength)
                return failure(400);
            hasContentLength = true;
            contentLength = value;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Chunked request bodies are not supported: refuse them rather
            // than read their chunks as further requests.
            return failure(411);
        }
    }

    qsizetype bodyLength = 0;
    if (hasContentLength) {
        // Content-Length is 1*DIGIT; anything else leaves the end of the
        // request unknown (section 3.3.3).
        bool ok = !contentLength.isEmpty()
            && std::all_of(contentLength.cbegin(), contentLength.cend(),
                           [](char c) { return c >= '0' && c <= '9'; });
        if (ok)
            bodyLength = contentLength.toLongLong(&ok, 10);
        if (!ok)
            return failure(400);
        if (bodyLength > limits.maxBodyBytes)
            return failure(413);
        if (size - bodyStart < bodyLength)
            return Result();
    }
    // Without a length a request has no body (section 3.3.3), so bytes behind
    // the header belong to the next, pipelined request.
    result.request.body = bytes.mid(bodyStart, bodyLength);
    result.frameSize = bodyStart + bodyLength;
    result.status = Status::Complete;
    return result;
}

QByteArray HttpRequestParser::reasonPhrase(int status)
{
    switch (status) {
    case 400: return QByteArrayLiteral("Bad Request");
    case 411: return QByteArrayLiteral("Length Required");
    case 413: return QByteArrayLiteral("Payload Too Large");
    case 414: return QByteArrayLiteral("URI Too Long");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    default: return QByteArrayLiteral("Error");
    }
}

} // namespace net
