#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace matrix {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // 0 means no limit of the request's own (a long-poll sets one above its poll time).
    std::chrono::milliseconds timeout{0};

    // Replaces every value under `name` (compared case-insensitively) by `value`.
    void setHeader(const QByteArray& name, const QByteArray& value);
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// The answer of a request; the body is a stream that the caller reads once.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;

    int statusCode = 0;
    QByteArray reasonPhrase;
    HttpHeaders headers;
    std::optional<qint64> contentLength;
    bool isRedirect = false;
    bool persistentConnection = true;
    HttpRequest request;

    // The next piece of the body; absent once the body has ended.
    virtual QCoro::Task<std::optional<QByteArray>> readChunk() = 0;
    QCoro::Task<QByteArray> readAll();
};

// A response whose body was read already; delivers exactly those bytes, once.
class BufferedHttpResponse : public HttpResponse {
public:
    explicit BufferedHttpResponse(QByteArray body) : body_(std::move(body)) {}
    QCoro::Task<std::optional<QByteArray>> readChunk() override;

private:
    QByteArray body_;
    bool delivered_ = false;
};

// The request could not be carried out: no connection, name resolution, TLS, time-out, abort.
class HttpTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one operation through which all of a client's requests pass.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) = 0;
    // Ends every request under way; their callers see an HttpTransportError.
    virtual void abortAll() = 0;
};

} // namespace matrix
