#pragma once

#include <QByteArray>
#include <QList>
#include <QHostAddress>
#include <QTcpSocket>

// A plain TCP client for server tests: sends bytes exactly as given and
// collects everything that comes back, so the wire format is what is checked.
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        // The kernel completes the handshake without the server's event loop.
        m_socket.waitForConnected(5000);
    }

    QTcpSocket &socket() { return m_socket; }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    QByteArray received() const { return m_received; }
    bool closedByServer() const { return m_closed; }

    // The responses received so far that are complete (framed by Content-Length).
    struct Response
    {
        QByteArray statusLine;
        QList<QByteArray> headers;
        QByteArray body;
        QByteArray header(const QByteArray &name) const
        {
            for (const QByteArray &line : headers) {
                const int colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).toLower() == name.toLower())
                    return line.mid(colon + 1).trimmed();
            }
            return QByteArray();
        }
    };
    QList<Response> responses() const
    {
        QList<Response> result;
        int at = 0;
        for (;;) {
            const int end = m_received.indexOf("\r\n\r\n", at);
            if (end < 0)
                break;
            Response response;
            QList<QByteArray> lines = m_received.mid(at, end - at).split('\n');
            response.statusLine = lines.takeFirst().trimmed();
            for (const QByteArray &line : lines)
                response.headers.append(line.trimmed());
            const int length = response.header("Content-Length").toInt();
            if (m_received.size() < end + 4 + length)
                break;
            response.body = m_received.mid(end + 4, length);
            at = end + 4 + length;
            result.append(response);
        }
        return result;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_closed = false;
};
