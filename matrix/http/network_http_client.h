#pragma once

#include "matrix/http/http_types.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>

namespace matrix {

// The platform HTTP client: one QNetworkAccessManager, responses streamed as they arrive.
// Redirects are not followed, so callers see every status the server sends.
class NetworkHttpClient : public HttpClient {
public:
    NetworkHttpClient();
    ~NetworkHttpClient() override;

    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) override;
    void abortAll() override;

private:
    QNetworkAccessManager manager_;
    QList<QPointer<QNetworkReply>> inFlight_;
};

} // namespace matrix
