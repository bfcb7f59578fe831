#include "core/bridge/zelvo_http_client.h"
#include "common/diagnostics.h"
#include "matrix/http/socket_http_client.h"

#include "run_task.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const QString gatewayKey = QStringLiteral("abcde-12345-fghij-67890-k");

struct Received {
    int status = 0;
    QByteArray reason;
    matrix::HttpHeaders headers;
    std::optional<qint64> contentLength;
    QByteArray body;
};

class ZelvoHttpClientTest : public ::testing::Test {
protected:
    ScriptedHttpServer server;
    detail::ZelvoHttpClient client{std::make_unique<matrix::SocketHttpClient>(), gatewayKey};

    matrix::HttpRequest request(const QByteArray& method, const QString& path, matrix::HttpHeaders headers = {})
    {
        return matrix::HttpRequest{method, QUrl(server.baseUrl() + path), std::move(headers), {}, {}};
    }

    Received send(matrix::HttpRequest r)
    {
        auto exchange = [](detail::ZelvoHttpClient* c, matrix::HttpRequest req) -> QCoro::Task<Received> {
            auto response = co_await c->send(std::move(req));
            Received received{response->status, response->reasonPhrase, response->headers,
                              response->contentLength, {}};
            received.body = co_await response->readAll();
            co_return received;
        };
        return runTask(exchange(&client, std::move(r)), std::chrono::seconds(20));
    }
};

TEST_F(ZelvoHttpClientTest, SuccessPassesUnchangedAndLogsNothing)
{
    server.enqueue(ScriptedAnswer::json(200, R"({"next_batch":"s1"})"));
    DiagnosticCapture log;
    const Received received = send(request("GET", "/_matrix/client/v3/sync?since=s0"));
    EXPECT_EQ(received.status, 200);
    EXPECT_EQ(received.body, R"({"next_batch":"s1"})");
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(ZelvoHttpClientTest, BothHeadersReplaceWhatTheRequestCarries)
{
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    matrix::HttpHeaders headers{qMakePair(QByteArray("user-agent"), QByteArray("nio/0.1")),
                                qMakePair(QByteArray("x-zelvo-auth"), QByteArray("stale")),
                                qMakePair(QByteArray("Authorization"), QByteArray("Bearer secret-token"))};
    send(request("GET", "/_matrix/client/v3/account/whoami", headers));

    ASSERT_EQ(server.requests().size(), 1);
    const RecordedRequest& seen = server.requests().first();
    int gatewayHeaders = 0, agentHeaders = 0;
    for (const auto& [name, value] : seen.headers) {
        gatewayHeaders += name.compare("X-ZELVO-Auth", Qt::CaseInsensitive) == 0;
        agentHeaders += name.compare("User-Agent", Qt::CaseInsensitive) == 0;
    }
    EXPECT_EQ(gatewayHeaders, 1);
    EXPECT_EQ(agentHeaders, 1);
    EXPECT_EQ(seen.header("X-ZELVO-Auth"), gatewayKey.toUtf8());
    EXPECT_EQ(seen.header("User-Agent"), QByteArray("ZELVO-AI-Rivuvu"));
    EXPECT_EQ(seen.header("Authorization"), QByteArray("Bearer secret-token"));
}

TEST_F(ZelvoHttpClientTest, FailureIsLoggedOnceAndHandedOnWhole)
{
    const QByteArray body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown token"})";
    ScriptedAnswer answer = ScriptedAnswer::json(401, body);
    answer.headers.append(qMakePair(QByteArray("X-Extra"), QByteArray("kept")));
    server.enqueue(answer);
    DiagnosticCapture log;
    const QString path = QStringLiteral("/_matrix/client/v3/account/whoami");
    const Received received = send(request("GET", path, {qMakePair(QByteArray("Authorization"),
                                                                   QByteArray("Bearer secret-token"))}));

    EXPECT_EQ(received.status, 401);
    EXPECT_EQ(received.body, body);
    EXPECT_EQ(received.contentLength, body.size());
    bool extraKept = false;
    for (const auto& [name, value] : received.headers)
        extraKept |= name == "X-Extra" && value == "kept";
    EXPECT_TRUE(extraKept);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_EQ(log.lines().first(),
              "ZELVO-HTTP 401 GET " + server.baseUrl() + path + " :: " + QString::fromUtf8(body));
}

TEST_F(ZelvoHttpClientTest, LoggedLinesNeverHoldHeaderValues)
{
    server.enqueue(ScriptedAnswer::json(403, R"({"errcode":"M_FORBIDDEN"})"));
    DiagnosticCapture log;
    send(request("PUT", "/_matrix/client/v3/rooms/!r:x/send/m.room.message/t1",
                 {qMakePair(QByteArray("Authorization"), QByteArray("Bearer secret-token"))}));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_FALSE(log.lines().first().contains(gatewayKey));
    EXPECT_FALSE(log.lines().first().contains("secret-token"));
    EXPECT_TRUE(log.lines().first().startsWith("ZELVO-HTTP 403 PUT "));
}

TEST_F(ZelvoHttpClientTest, StatusesFromThreeHundredUpAreLogged)
{
    struct Case {
        int status;
        bool logged;
    };
    for (const Case c : {Case{200, false}, Case{299, false}, Case{302, true}, Case{404, true}, Case{503, true}}) {
        ScriptedAnswer answer = ScriptedAnswer::typed(c.status, "text/plain", "x");
        if (c.status == 302)
            answer.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
        server.enqueue(answer);
        DiagnosticCapture log;
        const Received received = send(request("GET", "/_matrix/client/versions"));
        EXPECT_EQ(received.status, c.status);
        EXPECT_EQ(log.lines().size(), c.logged ? 1 : 0) << c.status;
    }
}

TEST_F(ZelvoHttpClientTest, LongFailureBodyIsCutInTheLineOnly)
{
    const QByteArray body(1000, 'a');
    server.enqueue(ScriptedAnswer::typed(500, "text/plain", body));
    DiagnosticCapture log;
    const Received received = send(request("GET", "/x"));
    EXPECT_EQ(received.body, body);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().endsWith(" :: " + QString(400, 'a')));
}

TEST_F(ZelvoHttpClientTest, CutCountsUtf16UnitsAndMalformedUtf8IsReplaced)
{
    // 399 ASCII letters, then "€" (one unit), then more: the line keeps exactly 400 units.
    QByteArray body(399, 'b');
    body += "\xE2\x82\xAC" "cc";
    server.enqueue(ScriptedAnswer::typed(502, "text/plain", body));
    ScriptedAnswer broken = ScriptedAnswer::typed(502, "text/plain", QByteArray("ok\xFF\xFEok"));
    server.enqueue(broken);

    DiagnosticCapture log;
    send(request("GET", "/a"));
    const Received second = send(request("GET", "/b"));
    ASSERT_EQ(log.lines().size(), 2);
    EXPECT_TRUE(log.lines()[0].endsWith(QString(399, 'b') + QChar(0x20AC)));
    EXPECT_TRUE(log.lines()[1].endsWith(" :: ok" + QString(2, QChar(0xFFFD)) + "ok")) << log.lines()[1].toStdString();
    EXPECT_EQ(second.body, QByteArray("ok\xFF\xFEok"));
}

TEST(ZelvoHttpClientUnreachable, ConnectionFailureReachesCallerWithoutALine)
{
    detail::ZelvoHttpClient client(std::make_unique<matrix::SocketHttpClient>(), gatewayKey);
    DiagnosticCapture log;
    matrix::HttpRequest r{"GET", QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedLoopbackPort())), {}, {}, {}};
    auto exchange = [](detail::ZelvoHttpClient* c, matrix::HttpRequest req) -> QCoro::Task<int> {
        auto response = co_await c->send(std::move(req));
        co_return response->status;
    };
    EXPECT_THROW(runTask(exchange(&client, std::move(r)), std::chrono::seconds(20)), matrix::HttpTransportError);
    EXPECT_TRUE(log.lines().isEmpty());
}

} // namespace
