#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <deque>
#include <optional>

class QTcpSocket;

namespace zelvo::test {

using HeaderLines = QList<QPair<QByteArray, QByteArray>>;

// One request as it arrived on the wire.
struct RecordedRequest {
    QByteArray requestLine; // "GET /api/tags HTTP/1.1"
    QByteArray method;
    QByteArray target;      // path and query, still percent-encoded
    HeaderLines headers;    // received order and case
    QByteArray body;
    int connection = 0;     // 1-based number of the connection it came on

    // The first header named `name`, compared without case.
    std::optional<QByteArray> header(QByteArrayView name) const;
    // The headers without those in `ignored` (names compared without case).
    HeaderLines headersExcept(const QList<QByteArray>& ignored) const;
};

// What the server does with the next request.
struct ScriptedAnswer {
    enum class Kind { respond, close, stayQuiet };
    Kind kind = Kind::respond;
    int status = 200;
    HeaderLines headers;
    QByteArray body;
    std::chrono::milliseconds delay{0};    // before the answer (or the close) goes out
    std::optional<qint64> declaredLength; // Content-Length when it should differ from the body's
    int pieces = 1;                        // the body goes out in this many parts of about equal size,
    std::chrono::milliseconds pieceGap{0}; // this far apart

    static ScriptedAnswer json(int status, QByteArray body);
    static ScriptedAnswer typed(int status, QByteArray contentType, QByteArray body);
    static ScriptedAnswer closeConnection();
    static ScriptedAnswer silence();
};

// An HTTP/1.1 server on 127.0.0.1 that records every request and plays queued answers in order.
// Connections stay open after an answer, so a client that reuses one shows up in connectionCount().
// A request with no answer queued gets 599 with the body "no scripted answer".
class ScriptedHttpServer : public QObject {
public:
    ScriptedHttpServer();

    quint16 port() const { return server_.serverPort(); }
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    void enqueue(ScriptedAnswer answer);
    const QList<RecordedRequest>& requests() const { return requests_; }
    int connectionCount() const { return connections_; }

private:
    void accept_();
    void read_(QTcpSocket* socket);
    void answer_(QTcpSocket* socket, const ScriptedAnswer& answer);

    QTcpServer server_;
    std::deque<ScriptedAnswer> script_;
    QList<RecordedRequest> requests_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QHash<QTcpSocket*, int> connectionNumbers_;
    int connections_ = 0;
};

// A loopback port on which nothing listens (it was free a moment ago).
quint16 closedLoopbackPort();

} // namespace zelvo::test
