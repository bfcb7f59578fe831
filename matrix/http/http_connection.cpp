/*
 * Carries HTTP exchanges over one TCP or TLS socket by turning Qt's signals into wake-ups for a
 * single waiting coroutine. The handlers store bytes, a failure or the peer's close in members,
 * then wake_ resumes the coroutine, which can look there to learn what happened. beginRequest must
 * come before the answer's bytes, since data on a connection that is not busy fails it. Resuming
 * may destroy the object, so the handlers touch no member after wake_ or after a failure that
 * calls it.
 */
#include "matrix/http/http_connection.h"

#include "base/cancelled.h"
#include "matrix/http/http1_parser.h"

#include <QSslSocket>

#include <limits>

namespace matrix::detail {

// For a body limit of 8 MiB this gives 8388608 + 1048576 + 65536 = 9502720. The test subtracts
// slack from the maximum because adding first could overflow; a huge limit ends at the largest
// qint64.
qint64 unreadLimit(qint64 bodyLimit)
{
    const qint64 slack = bodyLimit / 8 + http1::maxHeadSize;
    return bodyLimit > std::numeric_limits<qint64>::max() - slack ? std::numeric_limits<qint64>::max()
                                                                   : bodyLimit + slack;
}

HttpConnection::HttpConnection(const Origin& origin) : origin_(origin)
{
    const bool encrypted = origin.scheme == QLatin1String("https");
    socket_.reset(encrypted ? new QSslSocket : new QTcpSocket);
    inactivity_ = new QTimer(socket_.get());
    inactivity_->setSingleShot(true);

    QTcpSocket* socket = socket_.get();
    // The handles are kept so that close_ can cut them: the lambdas hold a plain this, and the
    // socket may outlive the connection by a loop turn. They are set up before connecting starts,
    // so no early signal is missed.
    connections_[0] = QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { onReadable_(); });
    connections_[1] = QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { onClosed_(); });
    connections_[2] = QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                                       [this](QAbstractSocket::SocketError error) { onError_(error); });
    // Bytes going out count as activity too, as they do for a transfer timeout of Qt's.
    connections_[3] = QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this] { restartInactivity_(); });
    // Head and body leave in one write; waiting for an acknowledgement before the next request's
    // bytes would only add latency.
    connections_[4] = QObject::connect(socket, &QTcpSocket::connected, socket,
                                       [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connections_[5] = QObject::connect(inactivity_, &QTimer::timeout, socket, [this] {
        fail(HttpTransportError(HttpTransportError::Kind::timeout));
    });

    if (encrypted)
        static_cast<QSslSocket*>(socket)->connectToHostEncrypted(origin.host, origin.port);
    else
        socket->connectToHost(origin.host, origin.port);
}

HttpConnection::~HttpConnection() { close_(); }

void HttpConnection::beginRequest(std::optional<std::chrono::milliseconds> silenceLimit, qint64 bodyLimit)
{
    busy_ = true;
    answerBytes_ = 0;
    bodyLimit_ = bodyLimit;
    unreadLimit_ = unreadLimit(bodyLimit);
    // Without a limit the timer stays stopped, and restartInactivity_ leaves it so, as it restarts
    // only an active one.
    if (silenceLimit)
        inactivity_->start(*silenceLimit);
    else
        inactivity_->stop();
}

void HttpConnection::endRequest()
{
    busy_ = false;
    inactivity_->stop();
}

bool HttpConnection::isReusable() const
{
    // Bytes left in buffer_ rule out reuse, as they would be read as the start of the next answer.
    return !busy_ && failure_ == Failure::none && !closedByPeer_ && buffer_.isEmpty()
        && socket_->state() == QAbstractSocket::ConnectedState;
}

void HttpConnection::fail(const HttpTransportError& error)
{
    end_(error.kind() == HttpTransportError::Kind::timeout ? Failure::timeout : Failure::network, error);
}

void HttpConnection::abort() { end_(Failure::aborted, std::nullopt); }

// Call only after a failure: error_ is filled by fail() but empty after a first abort() and while
// nothing has failed.
void HttpConnection::throwFailure() const
{
    if (failure_ == Failure::aborted)
        throw base::Cancelled();
    throw *error_;
}

void HttpConnection::end_(Failure failure, std::optional<HttpTransportError> error)
{
    if (failure_ == Failure::none) {
        failure_ = failure;
        error_ = std::move(error);
    }
    // Closing comes before waking, because the resumed coroutine may drop the last owner.
    close_();
    wake_();
}

void HttpConnection::onReadable_()
{
    QByteArray bytes = socket_->readAll();
    if (!busy_) {
        // Nothing was asked: whatever this is, the connection can no longer be trusted.
        fail(HttpTransportError(HttpTransportError::Kind::unexpectedData));
        return;
    }
    if (!keep_(std::move(bytes)))
        return;
    // Must precede wake_, after which this object may be gone.
    restartInactivity_();
    wake_();
}

bool HttpConnection::keep_(QByteArray bytes)
{
    // Counts the whole answer, even bytes already consumed, whereas the limit below looks only at
    // what is still unread.
    answerBytes_ += bytes.size();
    // Nobody reads as fast as the server sends: rather than holding an answer that would be refused
    // anyway, the connection ends here.
    if (buffer_.size() + bytes.size() > unreadLimit_) {
        fail(HttpTransportError(HttpTransportError::Kind::bodyTooLarge, {}, bodyLimit_));
        return false;
    }
    buffer_ += std::move(bytes);
    return true;
}

void HttpConnection::onClosed_()
{
    closedByPeer_ = true;
    inactivity_->stop();
    // Bytes still in the socket are collected before waking, so the answer's last part is not
    // lost. If keep_ refuses them, it has already failed the connection and woken the waiter.
    if (busy_ && socket_->bytesAvailable() > 0 && !keep_(socket_->readAll()))
        return;
    wake_();
}

void HttpConnection::onError_(QAbstractSocket::SocketError error)
{
    // The peer's orderly close is an end, not a failure: an answer may be delimited by it.
    if (error == QAbstractSocket::RemoteHostClosedError)
        onClosed_();
    else
        fail(HttpTransportError(HttpTransportError::Kind::connection, socket_->errorString()));
}

void HttpConnection::restartInactivity_()
{
    // start() without an argument reuses the interval that beginRequest set.
    if (inactivity_->isActive())
        inactivity_->start();
}

void HttpConnection::close_()
{
    // Signals are cut before abort(), which may emit disconnected itself and would then run
    // onClosed_ in the middle of closing.
    for (QMetaObject::Connection& connection : connections_)
        QObject::disconnect(connection);
    inactivity_->stop();
    socket_->abort();
}

void HttpConnection::wake_()
{
    // The handle is cleared before resuming, since the coroutine may await again at once and store
    // a new one, which clearing afterwards would wipe.
    if (std::coroutine_handle<> waiting = std::exchange(waiting_, nullptr))
        waiting.resume();
}

// Comparing the handles keeps this from wiping another coroutine's wait; after a normal wake the
// connection's handle has been cleared already.
HttpConnection::NextEvent::~NextEvent()
{
    if (!waiting_)
        return;
    // A frame destroyed while it waited must not be resumed later.
    if (const std::shared_ptr<HttpConnection> connection = connection_.lock();
        connection && connection->waiting_ == waiting_)
        connection->waiting_ = nullptr;
}

// Returning false lets the caller go on at once when the connection is gone. Earlier events are
// not remembered here, so a caller checks buffer(), failure() and closedByPeer() before awaiting.
bool HttpConnection::NextEvent::await_suspend(std::coroutine_handle<> waiting)
{
    const std::shared_ptr<HttpConnection> connection = connection_.lock();
    if (!connection)
        return false;
    waiting_ = waiting;
    connection->waiting_ = waiting;
    return true;
}

} // namespace matrix::detail
