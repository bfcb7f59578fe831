#pragma once

#include "matrix/http/http_types.h"

#include <QString>

#include <memory>

namespace zelvo::detail {

// The one path of the AI account's homeserver traffic: adds the gateway and user-agent headers and
// writes a "ZELVO-HTTP " line for every answer of 300 and above. Successful bodies stream through
// untouched; failure bodies are buffered once so they can be logged and still handed on whole.
class ZelvoHttpClient : public matrix::HttpClient {
public:
    ZelvoHttpClient(std::unique_ptr<matrix::HttpClient> inner, QString gatewayKey);

    QCoro::Task<std::unique_ptr<matrix::HttpResponse>> send(matrix::HttpRequest request) override;
    void abortAll() override;

    static inline const QByteArray userAgent = "ZELVO-AI-Rivuvu";

private:
    std::unique_ptr<matrix::HttpClient> inner_;
    QByteArray gatewayKey_;
};

} // namespace zelvo::detail
