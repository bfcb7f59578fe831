#pragma once

#include "common/errors.h"

#include "base/http_headers.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace zelvo {

using base::HttpHeaders;

// Named apart from the Matrix library's streamed HttpRequest/HttpResponse: an exchange is read whole,
// on a connection of its own, by the backends and the sign-in.
struct ExchangeRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    std::optional<QByteArray> body;
    // Covers the whole exchange, reading the answer included; none when absent.
    std::optional<std::chrono::milliseconds> timeLimit;
    // Ends the exchange when no byte went either way for this long, however long it runs in all.
    std::optional<std::chrono::milliseconds> silenceLimit = std::nullopt;
    // Ends the exchange as soon as the answer's body (as decoded) grows beyond this many bytes.
    std::optional<qint64> bodyLimit = std::nullopt;
};

struct ExchangeResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // The value of the first header named `name` (compared without case).
    std::optional<QByteArray> header(QByteArrayView name) const { return base::headerValue(headers, name); }
    // The body decoded by the charset its content-type declares; JSON without one is UTF-8,
    // anything else without one, or with a charset unknown here, is ISO-8859-1.
    QString text() const;
};

// The exchange was ended because the server fell silent or sent more than the caller takes.
class HttpLimitError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// One HTTP/1.1 request on a connection of its own, closed when the exchange is over. Redirects
// are not followed: a 3xx comes back as it is, like every other status. Besides the caller's
// headers Qt sends Host, Content-Length, Connection, Accept-Encoding (and decodes what it asked
// for), Accept-Language and User-Agent. Throws NetworkError when no answer arrives (no
// connection, name resolution, TLS, time limit), HttpLimitError past the silence or body limit;
// no error text holds a header value, the URL's user info or its query.
QCoro::Task<ExchangeResponse> httpExchange(ExchangeRequest request);

} // namespace zelvo
