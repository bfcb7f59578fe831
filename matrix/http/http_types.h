#pragma once

#include "base/http_headers.h"
#include "matrix/error.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace matrix {

using base::HttpHeaders;

struct HttpRequest {
    // Answers we read are small; a server that sends more than this is refused while the body arrives,
    // so it cannot fill the memory. Whoever expects more (the sync long poll) raises bodyLimit.
    static constexpr qint64 defaultBodyLimit = 8 * 1024 * 1024;

    QByteArray method;
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Ends the exchange when no byte went either way for this long; none when absent (a long-poll
    // sets one above its poll time).
    std::optional<std::chrono::milliseconds> silenceLimit;
    // The most body bytes the answer may have, as decoded; more ends the exchange with an HttpTransportError.
    qint64 bodyLimit = defaultBodyLimit;
    // The caller vouches that the server may receive this request twice without harm (a POST that only reads).
    bool repeatable = false;

    // Whether the request may be sent once more when a reused connection closed before any answer:
    // the server may have acted on it all the same. Idempotent methods may (our PUTs carry
    // transaction IDs), anything else only when marked repeatable.
    bool mayRepeat() const;
    void setHeader(const QByteArray& name, const QByteArray& value) { base::setHeader(headers, name, value); }
    std::optional<QByteArray> header(QByteArrayView name) const { return base::headerValue(headers, name); }
};

// The answer of a request; the body is a stream that the caller reads once.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;

    int status = 0;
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

// The request could not be carried out: no connection, name resolution, TLS, time-out, a broken
// answer, an answer larger than the request's bodyLimit. An aborted request is base::Cancelled instead.
// Nothing of the request or the answer is in it, only the kind, the socket's own text (`connection`)
// and the limit passed (`bodyTooLarge`).
class HttpTransportError : public Error {
public:
    enum class Kind {
        connection,      // the socket failed: name resolution, refused, TLS, …; detail() is its text
        closed,          // the server closed the connection before an answer
        closedEarly,     // the server closed the connection within the body
        unexpectedData,  // bytes arrived on a connection nobody asked anything on
        malformedAnswer, // the head or the body framing is not HTTP/1.1
        headTooLarge,
        bodyTooLarge,    // limit() is the request's bodyLimit
        timeout,         // nothing moved within the request's inactivity limit
        invalidUrl,      // not an http or https address with a host
        invalidHeader,   // a header field of the request would break the request apart
    };

    explicit HttpTransportError(Kind kind, QString detail = {}, qint64 limit = 0);
    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }
    qint64 limit() const { return limit_; }

private:
    Kind kind_;
    QString detail_;
    qint64 limit_;
};

// The one operation through which all of a client's requests pass.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) = 0;
    // Ends every request under way; their callers see base::Cancelled.
    virtual void abortAll() = 0;
};

} // namespace matrix
