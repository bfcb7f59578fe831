/*
 * Wraps another HTTP client: it sets two headers on a request, passes it on and sorts the answer
 * by status. Below 300 the inner response is returned unread; otherwise its body is read to the
 * end, logged in shortened form and returned in a buffered copy.
 */
#include "core/bridge/zelvo_http_client.h"

#include "core/bridge/timing_log.h"
#include "common/diagnostics.h"

namespace zelvo::detail {
namespace {
constexpr qsizetype loggedBodyUnits = 400;
quint64 timedRequests = 0;
}

ZelvoHttpClient::ZelvoHttpClient(std::unique_ptr<matrix::HttpClient> inner, QString gatewayKey)
    : inner_(std::move(inner)), gatewayKey_(gatewayKey.toUtf8())
{
}

QCoro::Task<std::unique_ptr<matrix::HttpResponse>> ZelvoHttpClient::send(matrix::HttpRequest request)
{
    request.setHeader("X-ZELVO-Auth", gatewayKey_);
    request.setHeader("User-Agent", userAgent);
    // Method and URL are taken now because `request` is moved away before the log line needs them.
    const QByteArray method = request.method;
    // User info could carry credentials; header values never reach the line at all.
    const QString url = request.url.toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded);

    // 0 means untimed; otherwise the number pairs this request's start and end marks when several
    // overlap.
    const quint64 timingId = timingEnabled() ? ++timedRequests : 0;
    if (timingId)
        timingMark("http-start",
                   QString::number(timingId) + u' ' + QString::fromLatin1(method) + u' ' + request.url.path());
    std::unique_ptr<matrix::HttpResponse> response = co_await inner_->send(std::move(request));
    if (timingId)
        timingMark("http-end", QString::number(timingId));
    if (response->status < 300)
        co_return response;

    QByteArray body = co_await response->readAll();
    // fromUtf8 replaces malformed sequences with U+FFFD instead of failing.
    const QString text = QString::fromUtf8(body);
    // URL and body go in through one arg call, so an escape such as %20 is not taken for a
    // placeholder.
    diagnostic(QStringLiteral("ZELVO-HTTP %1 %2 %3 :: %4")
                   .arg(response->status)
                   .arg(QString::fromLatin1(method), url, text.left(loggedBodyUnits)));

    // readAll has consumed the original stream, so the caller gets the same bytes from a new
    // response.
    auto buffered = std::make_unique<matrix::BufferedHttpResponse>(body);
    buffered->status = response->status;
    buffered->reasonPhrase = response->reasonPhrase;
    buffered->headers = response->headers;
    buffered->contentLength = body.size();
    buffered->isRedirect = response->isRedirect;
    buffered->persistentConnection = response->persistentConnection;
    buffered->request = response->request;
    co_return buffered;
}

void ZelvoHttpClient::abortAll() { inner_->abortAll(); }

} // namespace zelvo::detail
