/*
 * Sends requests through one QNetworkAccessManager and hands back a response once its status is
 * known, with the body still to come. send() lists the reply in inFlight_, wraps it in a
 * NetworkHttpResponse that owns it from then on, and waits on NextReplyEvent for the status or the
 * end. readChunk() waits the same way for body data. abortAll() marks and aborts the listed
 * replies, which wakes the coroutines waiting on them.
 */
#include "matrix/http/network_http_client.h"

#include "matrix/http/next_reply_event.h"

#include <QNetworkRequest>

namespace matrix {
namespace {

bool hasStatus(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Errors below 100 belong to the network layer, 101–199 to proxies; the rest describe HTTP statuses,
// which are answers, not failures, at this level.
bool isTransportError(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && int(error) < 200;
}

QString transportErrorText(QNetworkReply* reply)
{
    // A transfer timeout and an abort() both end a reply with OperationCanceledError; the property
    // that abortAll() sets tells them apart.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return reply->property("abortedByCaller").toBool()
            ? QStringLiteral("Anfrage abgebrochen")
            : QStringLiteral("Zeitüberschreitung der Anfrage");
    return QStringLiteral("Verbindungsfehler: ") + reply->errorString();
}

class NetworkHttpResponse : public HttpResponse {
public:
    explicit NetworkHttpResponse(QNetworkReply* reply) : reply_(reply) {}
    ~NetworkHttpResponse() override
    {
        // Dropping a response early stops its download. Deletion is deferred because the reply may
        // be emitting a signal further up the stack.
        if (reply_) {
            reply_->abort();
            reply_->deleteLater();
        }
    }

    QCoro::Task<std::optional<QByteArray>> readChunk() override
    {
        while (reply_) {
            // Buffered data goes out before the end is examined, so bytes that came ahead of a
            // failure are still delivered.
            if (reply_->bytesAvailable() > 0)
                co_return reply_->readAll();
            if (reply_->isFinished()) {
                if (isTransportError(reply_->error()))
                    throw HttpTransportError(transportErrorText(reply_).toStdString());
                co_return std::nullopt;
            }
            co_await detail::NextReplyEvent(reply_);
        }
        throw HttpTransportError("Anfrage abgebrochen");
    }

private:
    QPointer<QNetworkReply> reply_;
};

} // namespace

NetworkHttpClient::NetworkHttpClient()
{
    manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

NetworkHttpClient::~NetworkHttpClient() { abortAll(); }

void NetworkHttpClient::abortAll()
{
    // abort() emits finished() at once and so resumes a waiting coroutine inside this loop. That
    // coroutine may send again or destroy the client, hence the loop over a copy whose QPointers
    // turn null with their replies.
    const auto replies = inFlight_;
    inFlight_.clear();
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply && !reply->isFinished()) {
            // Has to precede abort(): the resumed coroutine reads it while abort() is still
            // running.
            reply->setProperty("abortedByCaller", true);
            reply->abort();
        }
    }
}

QCoro::Task<std::unique_ptr<HttpResponse>> NetworkHttpClient::send(HttpRequest request)
{
    QNetworkRequest wire(request.url);
    wire.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (request.timeout.count() > 0)
        wire.setTransferTimeout(int(request.timeout.count()));
    for (const auto& [name, value] : request.headers)
        wire.setRawHeader(name, value);

    QNetworkReply* reply = manager_.sendCustomRequest(wire, request.method, request.body);
    inFlight_.removeIf([](const QPointer<QNetworkReply>& r) { return r.isNull() || r->isFinished(); });
    inFlight_.append(reply);
    // Created before the first wait, so that a throw below aborts and deletes the reply.
    auto response = std::make_unique<NetworkHttpResponse>(reply);

    QPointer<QNetworkReply> guard(reply);
    // The reply can be deleted during a wait, so guard is tested before each use of the raw
    // pointer.
    while (guard && !hasStatus(reply) && !reply->isFinished())
        co_await detail::NextReplyEvent(reply);
    if (!guard || !hasStatus(reply)) {
        const QString text = guard ? transportErrorText(reply) : QStringLiteral("Anfrage abgebrochen");
        throw HttpTransportError(text.toStdString());
    }

    response->statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response->reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    for (const auto& header : reply->rawHeaderPairs())
        response->headers.append(header);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        response->contentLength = length.toLongLong();
    response->isRedirect = response->statusCode >= 300 && response->statusCode < 400
        && reply->hasRawHeader("Location");
    // A missing Connection header reads as empty and therefore counts as persistent.
    response->persistentConnection = reply->rawHeader("Connection").compare("close", Qt::CaseInsensitive) != 0;
    response->request = std::move(request);
    co_return response;
}

} // namespace matrix
