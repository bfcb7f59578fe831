// The rules the Matrix API sets per endpoint, seen on the wire of our own HTTP client: which requests go
// out a second time when a reused connection closes under them, and how large an answer may be.
#include "matrix/client/api.h"
#include "matrix/http/socket_http_client.h"

#include "raw_http_server.h"
#include "run_task.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using zelvo::test::RawHttpServer;
using zelvo::test::runTask;

namespace {

const QByteArray jsonAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// The outcome of one call: the error text, empty when it succeeded.
QString callFailure(matrix::Api& api, const QByteArray& method, const QString& path)
{
    auto call = [](matrix::Api* a, QByteArray m, QString p) -> QCoro::Task<QString> {
        nlohmann::json body;
        if (m != "GET")
            body = nlohmann::json::object();
        try {
            co_await a->call(m, p, body);
        } catch (const std::exception& error) {
            co_return QString::fromStdString(error.what());
        }
        co_return QString();
    };
    return runTask(call(&api, method, path), 20s);
}

// The API of one session against a loopback server.
struct Session {
    Session()
    {
        api.setHomeserver(server.url());
        api.setAccessToken("secret-token");
    }

    RawHttpServer server;
    matrix::SocketHttpClient http;
    matrix::Api api{http};
};

TEST(MatrixApiRules, OnlyRequestsThatMayArriveTwiceGoOutAgainOnAFreshConnection)
{
    struct Case {
        QByteArray method;
        QString path;
        bool sentAgain;
    };
    const Case cases[] = {
        // A second room, a second one-time key spent per device, a second invitation: never.
        {"POST", "/createRoom", false},
        {"POST", "/keys/claim", false},
        {"POST", "/keys/upload", false},
        {"POST", "/rooms/!r:x/invite", false},
        // Reads only, or carries a transaction ID.
        {"POST", "/keys/query", true},
        {"GET", "/sync", true},
        {"PUT", "/rooms/!r:x/send/m.room.message/txn1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + ' ' + c.path).toStdString());
        Session session;
        // A call leaves its connection idle; the server then closes it under the next request.
        session.server.enqueue(RawHttpServer::Reply::whole(jsonAnswer));
        ASSERT_EQ(callFailure(session.api, "GET", "/account/whoami"), "");
        session.server.enqueue(RawHttpServer::Reply::closeUnanswered());
        session.server.enqueue(RawHttpServer::Reply::whole(jsonAnswer));

        const QString failure = callFailure(session.api, c.method, c.path);
        EXPECT_EQ(failure, c.sentAgain ? "" : "connection error: the server closed the connection");
        EXPECT_EQ(session.server.requests().size(), c.sentAgain ? 3 : 2);
        EXPECT_TRUE(session.server.requests().last().head.startsWith(c.method + " /_matrix/client/v3"));
    }
}

TEST(MatrixApiRules, OnlySyncMayAnswerWithMoreThanAFewMebibytes)
{
    Session session;
    // A valid JSON answer of 9 MiB: within the sync limit, beyond everyone else's.
    const QByteArray big = R"({"next_batch":"s1","pad":")" + QByteArray(9 * 1024 * 1024, 'x') + R"("})";
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(big.size()) + "\r\n\r\n" + big;
    struct Case {
        QByteArray method;
        QString path;
        QString failure;
    };
    const Case cases[] = {
        {"GET", "/sync", ""},
        {"POST", "/keys/query", "connection error: the server's answer is larger than 8 MiB"},
        {"GET", "/rooms/!r:x/members", "connection error: the server's answer is larger than 8 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + ' ' + c.path).toStdString());
        session.server.enqueue(RawHttpServer::Reply::split(answer, 1024 * 1024, 0ms));
        EXPECT_EQ(callFailure(session.api, c.method, c.path), c.failure);
    }

    const QByteArray tooBigForSync = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(64ll * 1024 * 1024 + 1)
        + "\r\n\r\n";
    session.server.enqueue(RawHttpServer::Reply::whole(tooBigForSync));
    EXPECT_EQ(callFailure(session.api, "GET", "/sync"), "connection error: the server's answer is larger than 64 MiB");
}

} // namespace
