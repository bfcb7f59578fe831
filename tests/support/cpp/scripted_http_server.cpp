/*
 * A loopback HTTP server that records every complete request and answers it with the next entry of
 * a script. Incoming bytes gather per socket until read_ can cut a whole request from them; it
 * then takes an answer and leaves the sending to answer_. The script is shared by all connections,
 * so answers are handed out in the order in which requests are completed. Everything runs on
 * socket signals and timers, so the test has to keep an event loop running.
 */
#include "scripted_http_server.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace zelvo::test {

// Returns the first match. An empty optional means the header was not sent, unlike a header with
// an empty value.
std::optional<QByteArray> RecordedRequest::header(QByteArrayView name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

HeaderLines RecordedRequest::headersExcept(const QList<QByteArray>& ignored) const
{
    HeaderLines kept;
    for (const auto& line : headers) {
        const bool skip = std::any_of(ignored.begin(), ignored.end(), [&](const QByteArray& name) {
            return line.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (!skip)
            kept << line;
    }
    return kept;
}

ScriptedAnswer ScriptedAnswer::json(int status, QByteArray body)
{
    return typed(status, "application/json", std::move(body));
}

ScriptedAnswer ScriptedAnswer::typed(int status, QByteArray contentType, QByteArray body)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", std::move(contentType)}};
    answer.body = std::move(body);
    return answer;
}

ScriptedAnswer ScriptedAnswer::closeConnection()
{
    ScriptedAnswer answer;
    answer.kind = Kind::close;
    return answer;
}

// Still uses up a place in the script: the request is recorded, and the connection stays open
// without a reply.
ScriptedAnswer ScriptedAnswer::silence()
{
    ScriptedAnswer answer;
    answer.kind = Kind::stayQuiet;
    return answer;
}

ScriptedHttpServer::ScriptedHttpServer()
{
    // Port 0 lets the system choose a free port, so servers running side by side do not collide.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        qFatal("scripted HTTP server cannot listen: %s", qPrintable(server_.errorString()));
    connect(&server_, &QTcpServer::newConnection, this, [this] { accept_(); });
}

QString ScriptedHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ScriptedHttpServer::enqueue(ScriptedAnswer answer)
{
    script_.push_back(std::move(answer));
}

void ScriptedHttpServer::accept_()
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        // The number goes into each request read from this socket, which lets a test tell a reused
        // connection from a new one.
        connectionNumbers_.insert(socket, ++connections_);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            pending_.remove(socket);
            connectionNumbers_.remove(socket);
            // The socket is still emitting its signal here, so it is deleted later from the event
            // loop.
            socket->deleteLater();
        });
    }
}

void ScriptedHttpServer::read_(QTcpSocket* socket)
{
    QByteArray& buffer = pending_[socket];
    buffer += socket->readAll();
    // One read may hold several requests or only part of one. Whole ones are cut off in turn; the
    // rest waits in the buffer for more bytes.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        RecordedRequest request;
        request.requestLine = lines.first().trimmed();
        const QList<QByteArray> words = request.requestLine.split(' ');
        request.method = words.value(0);
        request.target = words.value(1);
        qint64 length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Splitting at the line feed leaves a carriage return on each line but the last, where
            // headEnd already cut it off.
            const QByteArray line = lines[i].chopped(lines[i].endsWith('\r') ? 1 : 0);
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon);
            // Only the blanks after the colon go: trailing ones are part of what the client sent.
            QByteArray value = line.mid(colon + 1);
            while (value.startsWith(' ') || value.startsWith('\t'))
                value.remove(0, 1);
            request.headers << qMakePair(name, value);
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // With the head ending at 50 and a length of 10, 64 bytes are needed. Until then nothing
        // is removed, and the head is parsed afresh on the next read.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        request.connection = connectionNumbers_.value(socket);
        buffer.remove(0, headEnd + 4 + length);
        requests_ << request;

        // A request beyond the script gets this answer at once, so the client is not left waiting.
        ScriptedAnswer answer = ScriptedAnswer::json(599, "no scripted answer");
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        }
        if (answer.kind == ScriptedAnswer::Kind::stayQuiet)
            continue;
        // With the socket as context, the timer is dropped if the socket is deleted before the
        // delay is over.
        QTimer::singleShot(answer.delay, socket, [this, socket, answer] { answer_(socket, answer); });
    }
}

void ScriptedHttpServer::answer_(QTcpSocket* socket, const ScriptedAnswer& answer)
{
    if (answer.kind == ScriptedAnswer::Kind::close) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray wire = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
    for (const auto& [name, value] : answer.headers)
        wire += name + ": " + value + "\r\n";
    // A declared length different from the body's size plays a wrong header: 100 declared for 10
    // bytes leaves the client expecting 90 more.
    wire += "Content-Length: " + QByteArray::number(answer.declaredLength.value_or(answer.body.size())) + "\r\n\r\n";
    socket->write(wire);
    const qsizetype size = answer.body.size();
    for (int i = 0; i < answer.pieces; ++i) {
        // Cutting at size * i / pieces spreads the remainder without losing a byte: 10 bytes in 3
        // pieces start at 0, 3 and 6 and are 3, 3 and 4 long.
        const qsizetype from = size * i / answer.pieces;
        const QByteArray piece = answer.body.mid(from, size * (i + 1) / answer.pieces - from);
        // All timers start now, so each piece waits for its own multiple of the gap and the first
        // goes out without one.
        QTimer::singleShot(answer.pieceGap * i, socket, [socket, piece] { socket->write(piece); });
    }
}

quint16 closedLoopbackPort()
{
    // Destroyed on return, which frees the port again, so connections to it are refused as long as
    // nothing else takes it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace zelvo::test
