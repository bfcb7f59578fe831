/*
 * Drives the socket HTTP client against a real TLS server on the loopback address, once without
 * and once with trust in the server's certificate. Each test starts the server, hands its URL to a
 * coroutine that sends one GET and reads the body, and runs that coroutine to its end with
 * runTask. The server counts accepted connections and complete requests, and the tests read these
 * counters to learn how far the client got.
 */
#include "matrix/http/socket_http_client.h"

#include "run_task.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A certificate for 127.0.0.1 that no system trusts: made for these tests, valid until 2126.
const QString fixtureDir = QStringLiteral(ZELVO_SOURCE_DIR "/tests/unit/http_client/");

QByteArray fixture(const char* name)
{
    QFile file(fixtureDir + QLatin1String(name));
    // qFatal ends the whole run, so no test goes on with an empty certificate or key.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing TLS fixture %s", name);
    return file.readAll();
}

// Answers every request with "ok" over TLS with the fixture's certificate.
class TlsServer : public QTcpServer {
public:
    TlsServer()
    {
        // Port 0 lets the system pick a free port, which url() reads back.
        if (!listen(QHostAddress::LocalHost, 0))
            qFatal("TLS server cannot listen");
    }
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/x?q=1").arg(serverPort())); }
    int connections = 0;
    int requests = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(QSslCertificate(fixture("loopback_cert.pem")));
        socket->setPrivateKey(QSslKey(fixture("loopback_key.pem"), QSsl::Ec));
        // A request may arrive in several reads, so its bytes are gathered here across signals
        // until the blank line that ends a header.
        auto* pending = new QByteArray;
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, pending] {
            *pending += socket->readAll();
            while (pending->contains("\r\n\r\n")) {
                pending->remove(0, pending->indexOf("\r\n\r\n") + 4);
                ++requests;
                // The stated length ends the answer without closing the connection, which the next
                // request can then use.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
        });
        connect(socket, &QObject::destroyed, [pending] { delete pending; });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }
};

QCoro::Task<QByteArray> bodyOf(matrix::HttpClient* client, QUrl url)
{
    // Named, not a temporary inside the co_await: GCC 12 destroys such a temporary's copy twice when
    // the awaited task throws.
    matrix::HttpRequest request{"GET", url, {}, {}, 10s};
    std::unique_ptr<matrix::HttpResponse> response = co_await client->send(std::move(request));
    co_return co_await response->readAll();
}

TEST(SocketHttpClientTls, UntrustedCertificateIsRefused)
{
    TlsServer server;
    matrix::SocketHttpClient client;
    try {
        zelvo::test::runTask(bodyOf(&client, server.url()), 20s);
        ADD_FAILURE() << "an answer came through a certificate nobody trusts";
    } catch (const matrix::HttpTransportError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith("connection error: ")) << error.what();
    }
    // Zero shows that the client broke off before a request reached the server in readable form.
    EXPECT_EQ(server.requests, 0);
}

TEST(SocketHttpClientTls, TrustedCertificateCarriesRequestsOnOneConnection)
{
    // Trusted the way an application trusts an authority of its own: in the default configuration.
    struct TrustFixture {
        QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        TrustFixture()
        {
            QSslConfiguration trusting = original;
            trusting.addCaCertificate(QSslCertificate(fixture("loopback_cert.pem")));
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        // Restores the process-wide default, so that tests run later do not trust the certificate.
        // Server and client, declared after it, are destroyed first.
        ~TrustFixture() { QSslConfiguration::setDefaultConfiguration(original); }
    } trust;

    TlsServer server;
    matrix::SocketHttpClient client;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(zelvo::test::runTask(bodyOf(&client, server.url()), 20s), "ok");
    EXPECT_EQ(server.requests, 2);
    EXPECT_EQ(server.connections, 1);
}

} // namespace
