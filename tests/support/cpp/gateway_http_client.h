#pragma once

#include "matrix/http/socket_http_client.h"

#include <QByteArray>

namespace zelvo::test {

// The test homeserver wants its gateway header on every request.
class GatewayHttpClient : public matrix::HttpClient {
public:
    explicit GatewayHttpClient(QByteArray key) : key_(std::move(key)) {}
    QCoro::Task<std::unique_ptr<matrix::HttpResponse>> send(matrix::HttpRequest request) override
    {
        request.setHeader("X-ZELVO-Auth", key_);
        return inner_.send(std::move(request));
    }
    void abortAll() override { inner_.abortAll(); }

private:
    matrix::SocketHttpClient inner_;
    QByteArray key_;
};

} // namespace zelvo::test
