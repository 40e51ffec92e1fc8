// Feeds each request of a corpus (JSON lines: {"name", "base64"}) to the
// request parser and prints what it made of it, one JSON line each, for the
// differential check against an independent parser.
#include "services/net/HttpRequestParser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>

using net::HttpRequestParser;

// Exit status 2 means a wrong argument count or a corpus that cannot be opened. A request the
// parser rejects is a result to compare, not a failure, so the run still ends with 0.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus.jsonl\n", argv[0]);
        return 2;
    }
    QFile corpus(QString::fromLocal8Bit(argv[1]));
    if (!corpus.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    QTextStream out(stdout);
    while (!corpus.atEnd()) {
        const QByteArray line = corpus.readLine().trimmed();
        if (line.isEmpty())
            continue;
        // A line that is not a JSON object becomes an empty entry: the parser then gets zero bytes
        // and the report carries no name.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const QByteArray bytes = QByteArray::fromBase64(entry.value(QStringLiteral("base64")).toString().toLatin1());
        const HttpRequestParser::Result result = HttpRequestParser::parse(bytes);
        QJsonObject report{{QStringLiteral("name"), entry.value(QStringLiteral("name"))}};
        switch (result.status) {
        case HttpRequestParser::Status::Complete: {
            report.insert(QStringLiteral("status"), QStringLiteral("complete"));
            report.insert(QStringLiteral("method"), result.request.method);
            report.insert(QStringLiteral("target"), result.request.path);
            QJsonObject headers;
            // QJsonObject keeps its keys sorted, so the printed order does not depend on the order
            // of this loop.
            for (auto it = result.request.headers.cbegin(); it != result.request.headers.cend(); ++it)
                headers.insert(it.key(), it.value());
            report.insert(QStringLiteral("headers"), headers);
            // The body may hold bytes that are not valid text, which a JSON string cannot carry;
            // Base64 keeps them exact.
            report.insert(QStringLiteral("body"), QString::fromLatin1(result.request.body.toBase64()));
            // QJsonValue stores this as a double, which is exact for whole numbers up to 2^53.
            report.insert(QStringLiteral("frameSize"), double(result.frameSize));
            report.insert(QStringLiteral("keepAlive"), result.keepAlive);
            break;
        }
        case HttpRequestParser::Status::Incomplete:
            report.insert(QStringLiteral("status"), QStringLiteral("incomplete"));
            break;
        case HttpRequestParser::Status::Error:
            report.insert(QStringLiteral("status"), QStringLiteral("error"));
            report.insert(QStringLiteral("errorStatus"), result.errorStatus);
            break;
        }
        // Compact output has no line breaks, so one report stays on one line.
        out << QJsonDocument(report).toJson(QJsonDocument::Compact) << '\n';
    }
    return 0;
}
