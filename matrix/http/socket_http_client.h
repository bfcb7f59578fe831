#pragma once

#include "matrix/http/http_types.h"

#include <memory>

namespace matrix {
namespace detail {
class ConnectionPool;
}

// HTTP/1.1 on the caller's thread over QTcpSocket / QSslSocket, with keep-alive connections per
// origin. Redirects are not followed, so callers see every status the server sends. A request that
// went out on a reused connection the server had closed just then (no byte of an answer came) is
// sent once more on a new connection when it may arrive twice (HttpRequest::mayRepeat); nothing else
// is repeated. A body beyond the request's bodyLimit ends the exchange while it arrives.
class SocketHttpClient : public HttpClient {
public:
    SocketHttpClient();
    ~SocketHttpClient() override;

    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) override;
    void abortAll() override;

private:
    std::shared_ptr<detail::ConnectionPool> pool_;
};

} // namespace matrix
