#include "services/net/HttpRequestParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace net {

namespace {

// Request bytes become text up to the first zero byte (none is accepted in
// the target or a field value, so this only guards the conversion).
QString text(const char *begin, const char *end)
{
    const char *zero = std::find(begin, end, '\0');
    return QString::fromUtf8(begin, int(zero - begin));
}

HttpRequestParser::Result failure(int status)
{
    HttpRequestParser::Result result;
    result.status = HttpRequestParser::Status::Error;
    result.errorStatus = status;
    return result;
}

// tchar of RFC 9110 section 5.6.2: the characters of a method or field name.
bool isTokenChar(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const char *begin, const char *end)
{
    return begin < end && std::all_of(begin, end, [](char c) { return isTokenChar(uchar(c)); });
}

// A field value holds visible characters, blanks, tabs and obs-text; any
// other control character (NUL, CR, LF among them) is refused (RFC 9110
// section 5.5).
bool isFieldValue(const char *begin, const char *end)
{
    return std::all_of(begin, end, [](char c) {
        const uchar u = uchar(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// The request target is one run of visible ASCII characters (RFC 9112
// section 3.2; a client percent-encodes anything else).
bool isTarget(const char *begin, const char *end)
{
    return begin < end && std::all_of(begin, end, [](char c) {
        const uchar u = uchar(c);
        return u > 0x20 && u < 0x7f;
    });
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether [begin, end) is name, ASCII case-insensitively (header names are
// compared without building a byte array for each of them).
bool isNamed(const char *begin, const char *end, const char *name)
{
    const size_t length = strlen(name);
    return size_t(end - begin) == length && qstrnicmp(begin, name, uint(length)) == 0;
}

// Whether a comma-separated list (Connection) holds token, case-insensitively.
bool listHas(const QByteArray &list, const char *token)
{
    if (list.isEmpty())
        return false;
    for (const QByteArray &item : list.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

HttpRequestParser::Result HttpRequestParser::parse(const QByteArray &bytes, const Limits &limits,
                                                   Progress *progress)
{
    using Stage = Progress::Stage;
    Progress &p = *progress;
    const qsizetype size = bytes.size();
    const char *data = bytes.constData();

    if (p.stage == Stage::Leading) {
        // RFC 9112 section 2.2: empty lines before a request line are
        // ignored (some clients send one after a body). They count towards
        // the header limit, so a stream of them cannot grow the buffer either.
        qsizetype start = p.lineStart;
        while (start < size) {
            if (data[start] == '\n')
                start += 1;
            else if (data[start] == '\r' && start + 1 < size && data[start + 1] == '\n')
                start += 2;
            else
                break;
        }
        if (start > limits.maxHeaderBytes)
            return failure(431);
        p.lineStart = p.searchFrom = start;
        // Nothing but empty lines yet, or a CR that may start one.
        if (start == size || (data[start] == '\r' && start + 1 == size))
            return Result();
        // A request line starts with a method: a blank or control character
        // there can never become a request, so it is refused at once.
        if (uchar(data[start]) < 0x21)
            return failure(400);
        p.stage = Stage::RequestLine;
    }

    // The next line from p.lineStart: [begin, end) without its line end;
    // next is where the following line starts. A CR may only come right
    // before the LF. The search goes on where the last one stopped.
    struct Line
    {
        qsizetype begin;
        qsizetype end;
        qsizetype next;
    };
    auto nextLine = [&](Line *line) -> int {
        const qsizetype from = p.lineStart;
        const char *found = static_cast<const char *>(memchr(data + p.searchFrom, '\n', size_t(size - p.searchFrom)));
        if (!found)
            return 0;
        const qsizetype lf = found - data;
        qsizetype end = lf;
        if (end > from && data[end - 1] == '\r')
            --end;
        if (end > p.searchFrom && memchr(data + p.searchFrom, '\r', size_t(end - p.searchFrom)))
            return -1;
        *line = Line{from, end, lf + 1};
        return 1;
    };

    if (p.stage == Stage::RequestLine) {
        Line requestLine{};
        const int found = nextLine(&requestLine);
        if (found < 0)
            return failure(400);
        if (found == 0) {
            // The line so far, without a CR that may be the start of its CR LF.
            qsizetype pending = size - p.lineStart;
            if (pending > 0 && data[size - 1] == '\r')
                --pending;
            if (pending > limits.maxRequestLineBytes)
                return failure(414);
            const qsizetype checked = p.lineStart + pending;
            if (checked > p.searchFrom && memchr(data + p.searchFrom, '\r', size_t(checked - p.searchFrom)))
                return failure(400);
            p.searchFrom = std::max(p.searchFrom, checked);
            return size > limits.maxHeaderBytes ? failure(431) : Result();
        }
        if (requestLine.end - requestLine.begin > limits.maxRequestLineBytes)
            return failure(414);

        // request-line = method SP request-target SP HTTP-version, single blanks.
        const char *lineBegin = data + requestLine.begin;
        const char *lineEnd = data + requestLine.end;
        const char *firstSpace = std::find(lineBegin, lineEnd, ' ');
        if (firstSpace == lineEnd)
            return failure(400);
        const char *secondSpace = std::find(firstSpace + 1, lineEnd, ' ');
        if (secondSpace == lineEnd || std::find(secondSpace + 1, lineEnd, ' ') != lineEnd)
            return failure(400);
        if (!isToken(lineBegin, firstSpace) || !isTarget(firstSpace + 1, secondSpace))
            return failure(400);
        const char *version = secondSpace + 1;
        const bool versionForm = lineEnd - version == 8 && memcmp(version, "HTTP/", 5) == 0 && version[6] == '.'
            && std::isdigit(uchar(version[5])) && std::isdigit(uchar(version[7]));
        if (!versionForm)
            return failure(400);
        p.http11 = memcmp(version, "HTTP/1.1", 8) == 0;
        if (!p.http11 && memcmp(version, "HTTP/1.0", 8) != 0)
            return failure(505);

        p.result.request.method = text(lineBegin, firstSpace);
        p.result.request.path = text(firstSpace + 1, secondSpace);
        p.lineStart = p.searchFrom = requestLine.next;
        p.stage = Stage::Headers;
    }

    if (p.stage == Stage::Headers) {
        for (;;) {
            Line line{};
            const int state = nextLine(&line);
            if (state < 0)
                return failure(400);
            if (state == 0) {
                if (size > limits.maxHeaderBytes)
                    return failure(431);
                // A folded line is refused as soon as it starts (below).
                if (p.lineStart < size && isBlank(data[p.lineStart]))
                    return failure(400);
                // All but a last CR, which may start the line end.
                const qsizetype checked = std::max(p.lineStart, size - 1);
                if (checked > p.searchFrom && memchr(data + p.searchFrom, '\r', size_t(checked - p.searchFrom)))
                    return failure(400);
                p.searchFrom = std::max(p.searchFrom, checked);
                return Result();
            }
            if (line.next > limits.maxHeaderBytes)
                return failure(431);
            p.lineStart = p.searchFrom = line.next;
            if (line.end == line.begin)
                break;
            const char *begin = data + line.begin;
            const char *end = data + line.end;
            // obs-fold (RFC 9112 section 5.2): a line that continues the one
            // before. Refused, as a proxy may read it differently.
            if (isBlank(*begin))
                return failure(400);
            const char *colon = std::find(begin, end, ':');
            // No colon, an empty name, or blanks between name and colon
            // (section 5.1): refused.
            if (colon == end || !isToken(begin, colon))
                return failure(400);
            const char *valueBegin = colon + 1;
            const char *valueEnd = end;
            while (valueBegin < valueEnd && isBlank(*valueBegin))
                ++valueBegin;
            while (valueEnd > valueBegin && isBlank(valueEnd[-1]))
                --valueEnd;
            if (!isFieldValue(valueBegin, valueEnd))
                return failure(400);
            const auto value = [&] { return QByteArray(valueBegin, int(valueEnd - valueBegin)); };
            p.result.request.headers.insert(text(begin, colon), text(valueBegin, valueEnd));

            // Field names are case-insensitive (RFC 9110 section 5.1): a body
            // announced as "content-length" must not be read as the next request.
            if (isNamed(begin, colon, "Content-Length")) {
                // Differing lengths make the framing ambiguous (RFC 9112 section 6.3).
                if (p.hasContentLength && value() != p.contentLength)
                    return failure(400);
                p.hasContentLength = true;
                p.contentLength = value();
            } else if (isNamed(begin, colon, "Transfer-Encoding")) {
                // Chunked request bodies are not supported: refuse them rather
                // than read their chunks as further requests.
                return failure(411);
            } else if (isNamed(begin, colon, "Connection")) {
                p.connection += (p.connection.isEmpty() ? "" : ",") + value();
            } else if (isNamed(begin, colon, "Expect")) {
                p.result.expectContinue = isNamed(valueBegin, valueEnd, "100-continue");
            }
        }

        qsizetype bodyLength = 0;
        if (p.hasContentLength) {
            // Content-Length is 1*DIGIT; anything else leaves the end of the
            // request unknown (RFC 9112 section 6.3).
            bool ok = !p.contentLength.isEmpty()
                && std::all_of(p.contentLength.cbegin(), p.contentLength.cend(),
                               [](char c) { return c >= '0' && c <= '9'; });
            if (ok)
                bodyLength = p.contentLength.toLongLong(&ok, 10);
            if (!ok)
                return failure(400);
            if (bodyLength > limits.maxBodyBytes)
                return failure(413);
        }

        // Persistence (RFC 9112 section 9.3): HTTP/1.1 stays open unless "close"
        // is sent; HTTP/1.0 closes unless "keep-alive" is sent.
        p.result.keepAlive = p.http11 ? !listHas(p.connection, "close") : listHas(p.connection, "keep-alive");
        p.result.headerComplete = true;
        p.result.headerSize = p.lineStart;
        p.result.contentLength = bodyLength;
        p.stage = Stage::Body;
    }

    Result result = p.result;
    const qsizetype bodyStart = result.headerSize;
    const qsizetype bodyLength = result.contentLength;
    if (size - bodyStart < bodyLength)
        return result;
    // Without a length a request has no body (section 6.3), so bytes behind
    // the header belong to the next, pipelined request.
    if (bodyLength > 0)
        result.request.body = bytes.mid(int(bodyStart), int(bodyLength));
    result.frameSize = bodyStart + bodyLength;
    result.status = Status::Complete;
    return result;
}

QByteArray HttpRequestParser::reasonPhrase(int status)
{
    switch (status) {
    case 400: return QByteArrayLiteral("Bad Request");
    case 403: return QByteArrayLiteral("Forbidden");
    case 408: return QByteArrayLiteral("Request Timeout");
    case 411: return QByteArrayLiteral("Length Required");
    case 413: return QByteArrayLiteral("Payload Too Large");
    case 414: return QByteArrayLiteral("URI Too Long");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    case 503: return QByteArrayLiteral("Service Unavailable");
    case 505: return QByteArrayLiteral("HTTP Version Not Supported");
    default: return QByteArrayLiteral("Error");
    }
}

} // namespace net
