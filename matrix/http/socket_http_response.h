#pragma once

#include "matrix/http/connection_pool.h"
#include "matrix/http/http1_parser.h"
#include "matrix/http/http_types.h"

#include <memory>

namespace matrix::detail {

// A response whose body is read from its connection as the caller asks for it. Once the body has
// ended the connection goes back to the pool (when both sides allow it); a response dropped
// before that closes its connection. It holds the pool only weakly: the client may be gone.
class SocketHttpResponse : public HttpResponse {
public:
    SocketHttpResponse(std::weak_ptr<ConnectionPool> pool, std::shared_ptr<HttpConnection> connection,
                       http1::BodyDecoder body, qint64 bodyLimit, bool keepAlive);

    QCoro::Task<std::optional<QByteArray>> readChunk() override;

private:
    void end_(bool cleanly);
    // Ends the connection with `error` and throws what ended it (an earlier failure stays the one).
    [[noreturn]] void broken_(const HttpTransportError& error);

    std::weak_ptr<ConnectionPool> pool_;
    std::shared_ptr<HttpConnection> connection_;
    http1::BodyDecoder body_;
    qint64 bodyLimit_;
    bool keepAlive_;
    bool ended_ = false;
};

} // namespace matrix::detail
