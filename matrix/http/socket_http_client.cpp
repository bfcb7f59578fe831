/*
 * Writes HTTP/1.1 requests onto pooled connections and reads the heads of the answers. send()
 * starts exchange(), which checks the URL and headers while building the bytes, takes an idle
 * connection for the origin or opens one, and waits in receiveHead() for the final head. The body
 * stays on the connection, which goes with a decoder into a SocketHttpResponse that reads it on
 * demand. The client and its running exchanges share the pool, so it can outlive the client.
 */
#include "matrix/http/socket_http_client.h"

#include "matrix/http/connection_pool.h"
#include "matrix/http/http1_parser.h"
#include "matrix/http/socket_http_response.h"

#include <algorithm>

namespace matrix {
namespace {

using detail::ConnectionPool;
using detail::HttpConnection;
using detail::Origin;

using Kind = HttpTransportError::Kind;

// Schemes other than http and https are refused. An https URL without a port gives 443, an http
// URL with port 8008 keeps 8008. The fully encoded host is ASCII, so requestBytes() can turn it
// into Latin-1 without loss.
Origin originOf(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    if (defaultPort < 0 || url.host().isEmpty())
        throw HttpTransportError(Kind::invalidUrl);
    return Origin{scheme, url.host(QUrl::FullyEncoded), quint16(url.port(defaultPort))};
}

bool isToken(QByteArrayView name)
{
    // A space or colon would end the name early for the server, so both are refused, as are
    // control characters and an empty name.
    return !name.isEmpty() && std::none_of(name.begin(), name.end(), [](char c) {
        return c <= ' ' || c == ':' || c == 0x7f;
    });
}

bool isFieldValue(QByteArrayView value)
{
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

QByteArray requestBytes(const HttpRequest& request, const Origin& origin)
{
    QByteArray target = request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    // A URL with the query x=1 but no path gives "?x=1", which has to go out as "/?x=1".
    if (!target.startsWith('/'))
        target.prepend('/');

    QByteArray wire;
    wire.reserve(256 + request.body.size());
    wire += request.method + ' ' + target + " HTTP/1.1\r\n";
    if (!request.header("Host")) {
        QByteArray host = origin.host.toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        // The port is added only when the URL names one other than the scheme's default: 8448
        // under https appears, 443 does not.
        if (request.url.port() >= 0 && origin.port != (origin.scheme == QLatin1String("https") ? 443 : 80))
            host += ':' + QByteArray::number(origin.port);
        wire += "Host: " + host + "\r\n";
    }
    for (const auto& [name, value] : request.headers) {
        // A line break in a field would start a request of its own; the text names neither field nor value.
        if (!isToken(name) || !isFieldValue(value))
            throw HttpTransportError(Kind::invalidHeader);
        // The length comes from the body alone; a second, differing Content-Length would leave the
        // end of the request ambiguous.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        wire += name + ": " + value + "\r\n";
    }
    if (!request.body.isEmpty() || request.method == "POST" || request.method == "PUT")
        wire += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    wire += "\r\n";
    wire += request.body;
    return wire;
}

// Waits for the head of the final answer on `connection`, interim (1xx) ones skipped. False when the
// connection ended or failed before a head was whole.
QCoro::Task<bool> receiveHead(std::shared_ptr<HttpConnection> connection, http1::ResponseHead& head)
{
    for (;;) {
        switch (http1::takeResponseHead(connection->buffer(), head)) {
        case http1::HeadStatus::complete:
            if (head.status >= 200)
                co_return true;
            // Starts the outer loop again without waiting, since the final head may already be in
            // the buffer behind the interim one.
            continue;
        case http1::HeadStatus::malformed:
            connection->fail(HttpTransportError(Kind::malformedAnswer));
            co_return false;
        case http1::HeadStatus::tooLarge:
            connection->fail(HttpTransportError(Kind::headTooLarge));
            co_return false;
        case http1::HeadStatus::incomplete:
            break;
        }
        // Checked only after the buffer gave no whole head, so an answer that arrived together
        // with the close still counts.
        if (connection->failure() != HttpConnection::Failure::none || connection->closedByPeer())
            co_return false;
        co_await connection->nextEvent();
    }
}

// Both parameters are taken by value so that they live in the coroutine frame; the pool then
// remains even if the client is destroyed during a wait.
QCoro::Task<std::unique_ptr<HttpResponse>> exchange(std::shared_ptr<ConnectionPool> pool, HttpRequest request)
{
    // Both steps can throw, so they come before a connection is taken.
    const Origin origin = originOf(request.url);
    const QByteArray wire = requestBytes(request, origin);

    std::shared_ptr<HttpConnection> connection = pool->takeIdle(origin);
    bool reused = connection != nullptr;
    if (!reused)
        connection = pool->open(origin);
    http1::ResponseHead head;
    for (;;) {
        connection->beginRequest(request.silenceLimit, request.bodyLimit);
        connection->write(wire);
        if (co_await receiveHead(connection, head))
            break;
        const HttpConnection::Failure failure = connection->failure();
        // Unanswered means not one byte came back and the cause was a network failure or a plain
        // close. Other failures, such as a malformed head, are final.
        const bool unanswered = connection->answerBytes() == 0
            && (failure == HttpConnection::Failure::network || (failure == HttpConnection::Failure::none
                                                                 && connection->closedByPeer()));
        // The server may have carried the request out before it closed: only what may arrive twice goes again.
        if (reused && unanswered && request.mayRepeat()) {
            // Cleared so that a second failure leaves the loop: a request goes out twice at most.
            reused = false;
            connection = pool->open(origin);
            continue;
        }
        if (failure == HttpConnection::Failure::none)
            throw HttpTransportError(Kind::closed);
        connection->throwFailure();
    }

    std::optional<http1::BodyDecoder> body = http1::BodyDecoder::forResponse(request.method, head, request.bodyLimit);
    if (!body || body->announcedTooLarge()) {
        const HttpTransportError error = body ? HttpTransportError(Kind::bodyTooLarge, {}, request.bodyLimit)
                                              : HttpTransportError(Kind::malformedAnswer);
        connection->fail(error);
        throw error;
    }
    // An HTTP/1.1 connection stays open unless the server says close, an HTTP/1.0 one closes
    // unless it says keep-alive.
    const bool serverKeepsOpen = head.minorVersion >= 1 ? !http1::connectionHasToken(head.headers, "close")
                                                        : http1::connectionHasToken(head.headers, "keep-alive");
    const bool keepAlive = serverKeepsOpen && !http1::connectionHasToken(request.headers, "close")
        && !body->endsAtClose();

    auto response = std::make_unique<detail::SocketHttpResponse>(pool, std::move(connection), std::move(*body),
                                                                 request.bodyLimit, keepAlive);
    response->status = head.status;
    response->reasonPhrase = std::move(head.reasonPhrase);
    response->contentLength = http1::declaredLength(head.headers);
    response->isRedirect = head.status >= 300 && head.status < 400
        && std::any_of(head.headers.begin(), head.headers.end(),
                       [](const auto& header) { return header.first.compare("Location", Qt::CaseInsensitive) == 0; });
    response->persistentConnection = !http1::connectionHasToken(head.headers, "close");
    // Moved only now, because the fields above are still worked out from these headers.
    response->headers = std::move(head.headers);
    response->request = std::move(request);
    co_return response;
}

} // namespace

SocketHttpClient::SocketHttpClient() : pool_(std::make_shared<ConnectionPool>()) {}

// Running exchanges may still hold the pool, so letting go of pool_ would not be enough to end it.
SocketHttpClient::~SocketHttpClient() { pool_->close(); }

QCoro::Task<std::unique_ptr<HttpResponse>> SocketHttpClient::send(HttpRequest request)
{
    return exchange(pool_, std::move(request));
}

void SocketHttpClient::abortAll()
{
    // A caller resumed by the abort may drop this client; the pool stays until the loop is done.
    const std::shared_ptr<ConnectionPool> pool = pool_;
    pool->abortAll();
}

} // namespace matrix
