/*
 * Gives transport errors their text, decides which requests may be sent twice, and reads response
 * bodies. An error's text is built once, at construction, from its kind, detail and limit. readAll
 * relies on the virtual readChunk, which BufferedHttpResponse answers from memory.
 */
#include "matrix/http/http_types.h"

namespace matrix {
namespace {

// Uses MiB only for whole multiples, so the limit is not rounded: 8388608 gives "8 MiB", while
// 1572864 stays "1572864 bytes".
QString amountText(qint64 bytes)
{
    constexpr qint64 mebibyte = 1024 * 1024;
    return bytes >= mebibyte && bytes % mebibyte == 0 ? QString::number(bytes / mebibyte) + QStringLiteral(" MiB")
                                                      : QString::number(bytes) + QStringLiteral(" bytes");
}

// detail is used only for connection and limit only for bodyTooLarge; the other kinds ignore both.
QString describe(HttpTransportError::Kind kind, const QString& detail, qint64 limit)
{
    using Kind = HttpTransportError::Kind;
    switch (kind) {
    case Kind::connection:
        return QStringLiteral("connection error: ") + detail;
    case Kind::closed:
        return QStringLiteral("connection error: the server closed the connection");
    case Kind::closedEarly:
        return QStringLiteral("connection error: the server closed the connection early");
    case Kind::unexpectedData:
        return QStringLiteral("connection error: unexpected data");
    case Kind::malformedAnswer:
        return QStringLiteral("connection error: invalid answer from the server");
    case Kind::headTooLarge:
        return QStringLiteral("connection error: header section of the answer too long");
    case Kind::bodyTooLarge:
        return QStringLiteral("connection error: the server's answer is larger than ") + amountText(limit);
    case Kind::timeout:
        return QStringLiteral("request timed out");
    case Kind::invalidUrl:
        return QStringLiteral("connection error: not a valid HTTP address");
    case Kind::invalidHeader:
        return QStringLiteral("invalid header field in the request");
    }
    return QStringLiteral("connection error");
}

} // namespace

// The base class is initialised first, so describe reads detail before it is moved into detail_.
HttpTransportError::HttpTransportError(Kind kind, QString detail, qint64 limit)
    : Error(describe(kind, detail, limit).toStdString()), kind_(kind), detail_(std::move(detail)), limit_(limit)
{
}

bool HttpRequest::mayRepeat() const
{
    // The comparison is case-sensitive: "get" may repeat only when repeatable is set.
    return repeatable || method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE"
        || method == "OPTIONS";
}

QCoro::Task<QByteArray> HttpResponse::readAll()
{
    QByteArray all;
    while (true) {
        std::optional<QByteArray> chunk = co_await readChunk();
        // Only an absent chunk ends the loop; an empty one is appended and reading goes on.
        if (!chunk)
            break;
        all += *chunk;
    }
    co_return all;
}

// An empty body still yields one empty chunk before the end is reported.
QCoro::Task<std::optional<QByteArray>> BufferedHttpResponse::readChunk()
{
    if (delivered_)
        co_return std::nullopt;
    delivered_ = true;
    co_return std::move(body_);
}

} // namespace matrix
