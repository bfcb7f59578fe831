#include "raw_http_server.h"

#include <QTcpSocket>
#include <QTimer>

namespace zelvo::test {

RawHttpServer::Reply RawHttpServer::Reply::split(const QByteArray& bytes, qsizetype size, std::chrono::milliseconds gap)
{
    Reply reply;
    for (qsizetype from = 0; from < bytes.size(); from += size)
        reply.pieces << bytes.mid(from, size);
    reply.gap = gap;
    return reply;
}

RawHttpServer::RawHttpServer()
{
    if (!server_.listen(QHostAddress::LocalHost, 0))
        qFatal("raw HTTP server cannot listen: %s", qPrintable(server_.errorString()));
    connect(&server_, &QTcpServer::newConnection, this, [this] { accept_(); });
}

QUrl RawHttpServer::url(const QString& pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(pathAndQuery));
}

void RawHttpServer::closeAllConnections()
{
    for (QTcpSocket* socket : numbers_.keys())
        socket->disconnectFromHost();
}

void RawHttpServer::accept_()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        // Every piece goes out as a segment of its own.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        numbers_.insert(socket, ++connectionCount_);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending_.remove(socket);
            numbers_.remove(socket);
            socket->deleteLater();
        });
    }
}

void RawHttpServer::read_(QTcpSocket* socket)
{
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Received request{buffer.left(headEnd), {}, numbers_.value(socket)};
        qsizetype length = 0;
        for (const QByteArray& line : request.head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);
        requests_ << request;
        Reply reply = Reply::whole("HTTP/1.1 599 No Reply Queued\r\nContent-Length: 0\r\n\r\n");
        if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
        }
        play_(socket, reply);
    }
}

void RawHttpServer::play_(QTcpSocket* socket, const Reply& reply)
{
    for (qsizetype i = 0; i < reply.pieces.size(); ++i) {
        const QByteArray piece = reply.pieces[i];
        QTimer::singleShot(reply.gap * i, socket, [socket, piece] { socket->write(piece); });
    }
    if (reply.closeAfter)
        QTimer::singleShot(reply.gap * reply.pieces.size(), socket, [socket] { socket->disconnectFromHost(); });
}

} // namespace zelvo::test
