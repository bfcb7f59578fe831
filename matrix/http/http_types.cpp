#include "matrix/http/http_types.h"

namespace matrix {

void HttpRequest::setHeader(const QByteArray& name, const QByteArray& value)
{
    headers.removeIf([&](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append(qMakePair(name, value));
}

bool HttpRequest::mayRepeat() const
{
    return repeatable || method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE"
        || method == "OPTIONS";
}

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

QCoro::Task<QByteArray> HttpResponse::readAll()
{
    QByteArray all;
    while (true) {
        std::optional<QByteArray> chunk = co_await readChunk();
        if (!chunk)
            break;
        all += *chunk;
    }
    co_return all;
}

QCoro::Task<std::optional<QByteArray>> BufferedHttpResponse::readChunk()
{
    if (delivered_)
        co_return std::nullopt;
    delivered_ = true;
    co_return std::move(body_);
}

} // namespace matrix
