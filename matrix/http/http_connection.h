#pragma once

#include "base/delete_later.h"
#include "matrix/http/http_types.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

namespace matrix::detail {

// Where a connection goes: requests to the same origin may share one.
struct Origin {
    QString scheme; // "http" or "https"
    QString host;
    quint16 port = 0;

    bool operator==(const Origin&) const = default;
};

// How many bytes a connection holds unread for an answer whose body may have `bodyLimit` bytes: the
// body, its head and room for chunk framing. A server that sends more before they are read is cut off.
qint64 unreadLimit(qint64 bodyLimit);

// One HTTP/1.1 connection over QTcpSocket or QSslSocket. Everything the socket delivers is read at
// once into buffer(); one coroutine at a time awaits nextEvent() and is resumed directly (never
// through a queued call) when bytes arrive, the connection ends or fails, or its request times out.
// Whoever awaits must own the connection (a shared_ptr) for as long as it waits.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    enum class Failure { none, network, timeout, aborted };

    explicit HttpConnection(const Origin& origin); // starts connecting
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    const Origin& origin() const { return origin_; }

    // A request begins: counts its answer's bytes from zero, arms the inactivity limit (0: none) and
    // bounds the bytes it keeps unread by the answer's body limit (see unreadLimit).
    void beginRequest(std::optional<std::chrono::milliseconds> silenceLimit, qint64 bodyLimit);
    // The exchange ended cleanly: the connection waits idle for the next one.
    void endRequest();
    void write(const QByteArray& bytes) { socket_->write(bytes); }

    QByteArray& buffer() { return buffer_; }
    qint64 answerBytes() const { return answerBytes_; }
    bool closedByPeer() const { return closedByPeer_; }
    Failure failure() const { return failure_; }
    // Throws what ended the connection: base::Cancelled after abort(), else its transport error.
    [[noreturn]] void throwFailure() const;
    // Idle, open, and nothing arrived unasked: a new request may go out on it.
    bool isReusable() const;

    // Ends the connection for good and wakes whoever waits; the first failure stays.
    void fail(const HttpTransportError& error);
    // Ends the connection for good on its owner's behalf (abortAll); whoever waits is cancelled.
    void abort();

    class NextEvent {
    public:
        explicit NextEvent(std::weak_ptr<HttpConnection> connection) : connection_(std::move(connection)) {}
        NextEvent(const NextEvent& other) : connection_(other.connection_) {}
        NextEvent& operator=(const NextEvent&) = delete;
        ~NextEvent();

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> waiting);
        void await_resume() const noexcept {}

    private:
        std::weak_ptr<HttpConnection> connection_;
        std::coroutine_handle<> waiting_;
    };
    NextEvent nextEvent() { return NextEvent(weak_from_this()); }

private:
    void end_(Failure failure, std::optional<HttpTransportError> error);
    void onReadable_();
    void onClosed_();
    // Adds answer bytes to the buffer; false when that would hold more than the request allows (the
    // connection has failed then).
    bool keep_(QByteArray bytes);
    void onError_(QAbstractSocket::SocketError error);
    void restartInactivity_();
    // Stops every signal and the socket; the socket itself is deleted on the next loop turn.
    void close_();
    // Resumes the waiting coroutine, if any; the connection may be gone afterwards.
    void wake_();

    Origin origin_;
    base::LaterPtr<QTcpSocket> socket_;
    QTimer* inactivity_; // a child of the socket, so that it goes with it
    QMetaObject::Connection connections_[6];
    QByteArray buffer_;
    qint64 answerBytes_ = 0;
    qint64 bodyLimit_ = 0;
    qint64 unreadLimit_ = 0;
    bool busy_ = false;
    bool closedByPeer_ = false;
    Failure failure_ = Failure::none;
    std::optional<HttpTransportError> error_;
    std::coroutine_handle<> waiting_;
};

} // namespace matrix::detail
