#pragma once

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

// Header lines as (name, value) pairs, in wire order and case.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    std::optional<QByteArray> body;
    // Covers the whole exchange, reading the answer included; none when absent.
    std::optional<std::chrono::milliseconds> timeLimit;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // The value of the first header named `name` (compared without case).
    std::optional<QByteArray> header(QByteArrayView name) const;
    // The body decoded by the charset its content-type declares; JSON without one is UTF-8,
    // anything else without one, or with a charset unknown here, is ISO-8859-1.
    QString text() const;
};

// One HTTP/1.1 request on a connection of its own, closed when the exchange is over. Redirects
// are not followed: a 3xx comes back as it is, like every other status. Besides the caller's
// headers Qt sends Host, Content-Length, Connection, Accept-Encoding (and decodes what it asked
// for), Accept-Language and User-Agent. Throws NetworkError when no answer arrives (no
// connection, name resolution, TLS, time limit); its text never holds a header value, the URL's
// user info or its query.
QCoro::Task<HttpResponse> httpExchange(HttpRequest request);

} // namespace zelvo
