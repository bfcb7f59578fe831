/*
 * Hands out a response body piece by piece and settles what becomes of its connection. readChunk()
 * decodes what is buffered and waits only when that gave nothing; end_() finishes the body, while
 * broken_() fails the connection and throws. connection_ is held until ended_ is set and is null
 * afterwards, so ended_ has to be tested before it is used.
 */
#include "matrix/http/socket_http_response.h"

namespace matrix::detail {

SocketHttpResponse::SocketHttpResponse(std::weak_ptr<ConnectionPool> pool, std::shared_ptr<HttpConnection> connection,
                                       http1::BodyDecoder body, qint64 bodyLimit, bool keepAlive)
    : pool_(std::move(pool)), connection_(std::move(connection)), body_(std::move(body)), bodyLimit_(bodyLimit),
      keepAlive_(keepAlive)
{
    // A body that is complete from the start releases its connection at once, without a
    // readChunk() call.
    if (body_.isDone())
        end_(true);
}

QCoro::Task<std::optional<QByteArray>> SocketHttpResponse::readChunk()
{
    while (!ended_) {
        QByteArray chunk;
        const http1::BodyDecoder::Status status = body_.take(connection_->buffer(), chunk);
        if (status == http1::BodyDecoder::Status::malformed)
            broken_(HttpTransportError(HttpTransportError::Kind::malformedAnswer));
        if (status == http1::BodyDecoder::Status::tooLarge)
            broken_(HttpTransportError(HttpTransportError::Kind::bodyTooLarge, {}, bodyLimit_));
        // The last bytes may come along with this status: they are still returned below, and the
        // next call gives nullopt.
        if (status == http1::BodyDecoder::Status::done)
            end_(true);
        if (!chunk.isEmpty())
            co_return chunk;
        if (ended_)
            break;
        if (connection_->failure() != HttpConnection::Failure::none)
            connection_->throwFailure();
        if (connection_->closedByPeer()) {
            if (!body_.endsAtClose())
                broken_(HttpTransportError(HttpTransportError::Kind::closedEarly));
            end_(false);
            break;
        }
        // The frame's own reference keeps the connection alive for the awaiter, whatever happens
        // to connection_ meanwhile.
        const std::shared_ptr<HttpConnection> connection = connection_;
        co_await connection->nextEvent();
    }
    co_return std::nullopt;
}

void SocketHttpResponse::end_(bool cleanly)
{
    ended_ = true;
    std::shared_ptr<HttpConnection> connection = std::move(connection_);
    if (!cleanly || !keepAlive_)
        return;
    if (const std::shared_ptr<ConnectionPool> pool = pool_.lock())
        pool->giveBack(std::move(connection));
}

void SocketHttpResponse::broken_(const HttpTransportError& error)
{
    connection_->fail(error);
    connection_->throwFailure();
}

} // namespace matrix::detail
