#include "core/net/http_exchange.h"

#include "common/amount_text.h"

#include "base/delete_later.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <memory>

namespace zelvo {
namespace detail {

// Qt turns error statuses into reply errors as well; at this layer they are ordinary answers.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::ProtocolInvalidOperationError
        || error == QNetworkReply::ProxyAuthenticationRequiredError
        || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// Scheme, host and port only: user info, path and query may carry secrets.
QString failureText(const QUrl& url, const QString& reason)
{
    if (url.host().isEmpty())
        return QStringLiteral("HTTP-Anfrage fehlgeschlagen: ") + reason;
    const QString origin = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery
                                        | QUrl::RemoveFragment).toString();
    return QStringLiteral("HTTP-Anfrage an ") + origin + QStringLiteral(" fehlgeschlagen: ") + reason;
}

struct ContentType {
    QByteArray mimeType;
    std::optional<QByteArray> charset;
};

ContentType parseContentType(const QByteArray& value)
{
    const QList<QByteArray> parts = value.split(';');
    ContentType result{parts.value(0).trimmed().toLower(), std::nullopt};
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype eq = parts[i].indexOf('=');
        if (eq < 0 || parts[i].left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray charset = parts[i].mid(eq + 1).trimmed();
        if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
            charset = charset.mid(1, charset.size() - 2);
        result.charset = charset;
    }
    return result;
}

} // namespace detail

QString ExchangeResponse::text() const
{
    const auto type = detail::parseContentType(header("content-type").value_or(QByteArray()));
    if (type.charset) {
        QStringDecoder declared(type.charset->constData());
        if (declared.isValid())
            return declared.decode(body);
    } else if (type.mimeType == "application/json") {
        return QString::fromUtf8(body);
    }
    return QString::fromLatin1(body);
}

QCoro::Task<ExchangeResponse> httpExchange(ExchangeRequest request)
{
    QNetworkRequest wire(request.url);
    // HTTP/1.1 only, and what the server sends is what the caller sees (no redirects followed).
    wire.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        wire.setRawHeader(name, value);

    // A manager of its own means a connection of its own; both go when the exchange ends. The
    // reply and the timers are the manager's children and go with it.
    base::LaterPtr<QNetworkAccessManager> manager(new QNetworkAccessManager);
    QNetworkReply* reply = request.body ? manager->sendCustomRequest(wire, request.method, *request.body)
                                        : manager->sendCustomRequest(wire, request.method);
    // Receives everything connected below, so nothing reaches this frame's locals once it is gone.
    QObject watch;

    // Why the exchange was ended early, if it was. Aborting may resume this coroutine and end it
    // on the spot, so the abort is the last thing any handler here does.
    std::exception_ptr cutShort;
    const auto cut = [&cutShort, reply](std::exception_ptr why) {
        if (cutShort)
            return;
        cutShort = std::move(why);
        reply->abort();
    };

    auto* total = new QTimer(manager.get());
    total->setSingleShot(true);
    QObject::connect(total, &QTimer::timeout, &watch, [&] {
        cut(std::make_exception_ptr(
            NetworkError(QStringLiteral("Zeitüberschreitung nach ") + durationText(*request.timeLimit))));
    });
    if (request.timeLimit)
        total->start(*request.timeLimit);

    auto* silence = new QTimer(manager.get());
    silence->setSingleShot(true);
    QObject::connect(silence, &QTimer::timeout, &watch, [&] {
        cut(std::make_exception_ptr(
            HttpLimitError(QStringLiteral("Keine Daten seit ") + durationText(*request.silenceLimit))));
    });
    const auto heard = [&] {
        if (request.silenceLimit)
            silence->start(*request.silenceLimit);
    };
    heard();
    QObject::connect(reply, &QNetworkReply::uploadProgress, &watch, heard);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &watch, heard);

    // Read as it arrives, so that no more than the limit (and one piece) is ever held.
    QByteArray body;
    const auto take = [&] {
        body += reply->readAll();
        return !request.bodyLimit || body.size() <= *request.bodyLimit;
    };
    const auto overlong = [&] {
        return HttpLimitError(QStringLiteral("Antwort größer als ") + byteCountText(*request.bodyLimit));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &watch, [&] {
        if (cutShort)
            return;
        if (take())
            heard();
        else
            cut(std::make_exception_ptr(overlong()));
    });

    co_await reply;
    total->stop();
    silence->stop();

    if (cutShort)
        std::rethrow_exception(cutShort);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || (reply->error() != QNetworkReply::NoError && !detail::isStatusError(reply->error())))
        throw NetworkError(detail::failureText(request.url, reply->errorString()));

    if (!take())
        throw overlong();
    co_return ExchangeResponse{status.toInt(), reply->rawHeaderPairs(), body};
}

} // namespace zelvo
