#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <deque>

class QTcpSocket;

namespace zelvo::test {

// An HTTP server on 127.0.0.1 that answers each request with exactly the bytes it was given, in the
// pieces it was given, so that every framing and every split is on the wire as the test wrote it.
// A request with no reply queued gets "599 No Reply Queued".
class RawHttpServer : public QObject {
public:
    struct Reply {
        QList<QByteArray> pieces;        // written one by one, `gap` apart
        std::chrono::milliseconds gap{0};
        bool closeAfter = false;         // the connection is closed after the last piece

        static Reply whole(QByteArray bytes) { return Reply{{std::move(bytes)}}; }
        // `bytes` in pieces of `size` bytes each.
        static Reply split(const QByteArray& bytes, qsizetype size, std::chrono::milliseconds gap);
        static Reply closeUnanswered() { return Reply{{}, {}, true}; }
        static Reply silence() { return Reply{}; }
    };

    struct Received {
        QByteArray head; // request line and header lines, without the empty line
        QByteArray body;
        int connection = 0; // 1-based number of the connection it came on
    };

    RawHttpServer();

    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;
    void enqueue(Reply reply) { script_.push_back(std::move(reply)); }
    const QList<Received>& requests() const { return requests_; }
    int connectionCount() const { return connectionCount_; }
    // Connections neither side has closed yet.
    int openConnections() const { return int(numbers_.size()); }
    // Closes every connection the server still has open, as a server does with idle ones.
    void closeAllConnections();

private:
    void accept_();
    void read_(QTcpSocket* socket);
    void play_(QTcpSocket* socket, const Reply& reply);

    QTcpServer server_;
    std::deque<Reply> script_;
    QList<Received> requests_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QHash<QTcpSocket*, int> numbers_;
    int connectionCount_ = 0;
};

} // namespace zelvo::test
