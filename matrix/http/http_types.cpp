#include "matrix/http/http_types.h"

namespace matrix {

bool HttpRequest::mayRepeat() const
{
    return repeatable || method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE"
        || method == "OPTIONS";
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
