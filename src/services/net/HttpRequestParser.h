#pragma once

#include "services/net/HttpRequest.h"

#include <QByteArray>

namespace net {

// Frames one HTTP/1.1 request at the start of a connection's buffer.
// A pure function over bytes, so every framing rule is tested from tables and
// fuzzed without any socket.
//
// Framing follows RFC 9112: a line ends in CR LF or in a bare LF (section 2.2
// allows the latter), a CR anywhere else is refused, and so are folded
// header lines, blanks before a field's colon, lines without a colon and
// control characters inside the target or a field value. Whatever is refused
// gets an error status and the connection closes, so a request is never read
// one way here and another way by a proxy in front of us.
class HttpRequestParser final
{
public:
    // Sizes in line with common servers (nginx, Apache, Node): anything larger
    // is refused, so a connection's buffer never grows past
    // maxHeaderBytes + maxBodyBytes however much a client sends.
    struct Limits
    {
        qsizetype maxRequestLineBytes = 8 * 1024;      // without its line end; beyond: 414 URI Too Long
        qsizetype maxHeaderBytes = 64 * 1024;          // request line + headers; beyond: 431
        qsizetype maxBodyBytes = 16 * 1024 * 1024;     // announced Content-Length; beyond: 413
    };

    enum class Status {
        Complete,    // request holds a whole request of frameSize bytes
        Incomplete,  // the bytes so far are a valid beginning; wait for more
        Error        // not a request we serve; answer errorStatus and close
    };

    struct Result
    {
        Status status = Status::Incomplete;
        HttpRequest request;
        qsizetype frameSize = 0;      // bytes the request takes up in the buffer (Complete only)
        int errorStatus = 0;          // HTTP status of the error answer (Error only)
        // Known once the header block is complete (Complete, or Incomplete
        // while the body is still arriving).
        bool headerComplete = false;
        qsizetype headerSize = 0;     // bytes up to and including the blank line
        qsizetype contentLength = 0;  // announced body length
        bool keepAlive = false;       // the connection may carry a further request
        bool expectContinue = false;  // "Expect: 100-continue" was sent
    };

    // Where parsing of a growing buffer stands: handed back with the same
    // buffer after more bytes were appended, it lets parse() go on from
    // there, so each byte of a header block is examined once however the
    // block arrives, and a body segment costs no work on the header. Start
    // from a default one; reset it when the buffer no longer begins with
    // the same request.
    struct Progress
    {
        enum class Stage { Leading, RequestLine, Headers, Body };
        Stage stage = Stage::Leading;
        qsizetype lineStart = 0;    // where the line being examined begins
        qsizetype searchFrom = 0;   // [lineStart, searchFrom) holds no line end and no stray CR
        bool http11 = false;
        bool hasContentLength = false;
        QByteArray contentLength;
        QByteArray connection;
        Result result;              // the request line and headers so far
    };

    static Result parse(const QByteArray &bytes, const Limits &limits, Progress *progress);
    static Result parse(const QByteArray &bytes, const Limits &limits)
    {
        Progress progress;
        return parse(bytes, limits, &progress);
    }
    static Result parse(const QByteArray &bytes) { return parse(bytes, Limits()); }

    // The reason phrase of an error status this parser or the server yields.
    static QByteArray reasonPhrase(int status);
};

} // namespace net
