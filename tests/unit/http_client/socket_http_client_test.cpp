#include "matrix/http/socket_http_client.h"

#include "base/cancelled.h"

#include "raw_http_server.h"
#include "run_task.h"
#include "scripted_http_server.h"

#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace std::chrono_literals;
using matrix::HttpRequest;
using matrix::HttpTransportError;
using matrix::SocketHttpClient;
using zelvo::test::RawHttpServer;
using zelvo::test::runTask;

namespace {

struct Outcome {
    int status = 0;
    QByteArray reason;
    matrix::HttpHeaders headers;
    std::optional<qint64> contentLength;
    bool isRedirect = false;
    bool persistentConnection = false;
    QByteArray body;
};

QCoro::Task<Outcome> exchange(matrix::HttpClient* client, HttpRequest request)
{
    std::unique_ptr<matrix::HttpResponse> response = co_await client->send(std::move(request));
    Outcome outcome{response->status, response->reasonPhrase, response->headers, response->contentLength,
                    response->isRedirect, response->persistentConnection, {}};
    outcome.body = co_await response->readAll();
    co_return outcome;
}

HttpRequest get(const QUrl& url, std::optional<std::chrono::milliseconds> silenceLimit = std::nullopt)
{
    return HttpRequest{"GET", url, {}, {}, silenceLimit};
}

// The text of the transport error the exchange ends with; empty when it ends well.
QString failureOf(matrix::HttpClient* client, HttpRequest request)
{
    try {
        runTask(exchange(client, std::move(request)), 20s);
    } catch (const HttpTransportError& error) {
        return QString::fromStdString(error.what());
    }
    return {};
}

const QByteArray okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class SocketHttpClientTest : public ::testing::Test {
protected:
    RawHttpServer server;
    SocketHttpClient client;

    Outcome fetch(HttpRequest request) { return runTask(exchange(&client, std::move(request)), 20s); }
};

TEST_F(SocketHttpClientTest, FramingsAndWhetherTheConnectionIsUsedAgain)
{
    struct Case {
        const char* name;
        QByteArray method;
        RawHttpServer::Reply reply;
        int status;
        QByteArray body;
        bool reused; // the next request goes out on the same connection
    };
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5;ext=\"a b\"\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    const Case cases[] = {
        {"headers in many writes, body in the headers' packet", "GET",
         RawHttpServer::Reply::split("HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two: 2\r\nContent-Length: 5\r\n\r\nhello", 3, 2ms),
         200, "hello", true},
        {"head and body in one packet", "GET", RawHttpServer::Reply::whole(okAnswer), 200, "ok", true},
        {"chunked with extensions and trailers, in one packet", "GET", RawHttpServer::Reply::whole(chunked), 200,
         "hello world", true},
        {"chunked in pieces of 4 bytes", "GET", RawHttpServer::Reply::split(chunked, 4, 1ms), 200, "hello world", true},
        {"no length, HTTP/1.0: read until the close", "GET",
         RawHttpServer::Reply{{"HTTP/1.0 200 OK\r\n\r\nuntil", " the close"}, 5ms, true}, 200, "until the close", false},
        {"no length, HTTP/1.1: read until the close", "GET",
         RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\n\r\nuntil the close"}, 0ms, true}, 200, "until the close", false},
        {"204 without a body", "DELETE", RawHttpServer::Reply::whole("HTTP/1.1 204 No Content\r\n\r\n"), 204, "", true},
        {"HEAD: a length but no body", "HEAD",
         RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"), 200, "", true},
        {"100 Continue before the answer", "POST",
         RawHttpServer::Reply{{"HTTP/1.1 100 Continue\r\n\r\n", okAnswer}, 5ms}, 200, "ok", true},
        {"Connection: close", "GET",
         RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"), 200, "ok",
         false},
        {"HTTP/1.0 keep-alive", "GET",
         RawHttpServer::Reply::whole("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"), 200,
         "ok", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own, so that no connection of an earlier case is in play.
        SocketHttpClient caseClient;
        const int before = server.connectionCount();
        server.enqueue(c.reply);
        const Outcome first = runTask(exchange(&caseClient, HttpRequest{c.method, server.url("/first"), {}, {}, std::nullopt}), 20s);
        EXPECT_EQ(first.status, c.status);
        EXPECT_EQ(first.body, c.body);

        server.enqueue(RawHttpServer::Reply::whole(okAnswer));
        EXPECT_EQ(runTask(exchange(&caseClient, get(server.url("/next"))), 20s).body, "ok");
        EXPECT_EQ(server.connectionCount() - before, c.reused ? 1 : 2);
    }
}

TEST_F(SocketHttpClientTest, ResponseFieldsAreAsOnTheWire)
{
    server.enqueue(RawHttpServer::Reply::whole("HTTP/1.1 302 Found Elsewhere\r\nlocation: /there\r\nX-Dup: a\r\n"
                                               "x-dup: b\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"));
    const Outcome outcome = fetch(get(server.url("/here")));
    EXPECT_EQ(outcome.status, 302);
    EXPECT_EQ(outcome.reason, "Found Elsewhere");
    const matrix::HttpHeaders expected{
        {"location", "/there"}, {"X-Dup", "a"}, {"x-dup", "b"}, {"Connection", "close"}, {"Content-Length", "3"}};
    EXPECT_EQ(outcome.headers, expected);
    EXPECT_EQ(outcome.contentLength, 3);
    EXPECT_TRUE(outcome.isRedirect);
    EXPECT_FALSE(outcome.persistentConnection);
    EXPECT_EQ(outcome.body, "abc");

    server.enqueue(RawHttpServer::Reply::whole("HTTP/1.1 304 Not Modified\r\n\r\n"));
    const Outcome notModified = fetch(get(server.url("/here")));
    EXPECT_FALSE(notModified.isRedirect) << "a 3xx without Location is no redirect";
    EXPECT_TRUE(notModified.persistentConnection);
    EXPECT_EQ(notModified.contentLength, std::nullopt);
}

TEST_F(SocketHttpClientTest, RequestOnTheWire)
{
    struct Case {
        HttpRequest request;
        QByteArray head;
        QByteArray body;
    };
    const QString port = QString::number(server.url().port());
    const Case cases[] = {
        {HttpRequest{"GET", server.url("/_matrix/client/v3/sync?since=s1%2F2&timeout=30000#frag"),
                     {{"Authorization", "Bearer t"}, {"x-lower", "Value  kept "}}, {}, std::nullopt},
         "GET /_matrix/client/v3/sync?since=s1%2F2&timeout=30000 HTTP/1.1\r\nHost: 127.0.0.1:" + port.toLatin1()
             + "\r\nAuthorization: Bearer t\r\nx-lower: Value  kept ",
         ""},
        {HttpRequest{"PUT", server.url("/rooms/!r%3Ax/send/m.room.message/t%201"), {{"Content-Type", "application/json"}},
                     R"({"body":"hi"})", std::nullopt},
         "PUT /rooms/!r%3Ax/send/m.room.message/t%201 HTTP/1.1\r\nHost: 127.0.0.1:" + port.toLatin1()
             + "\r\nContent-Type: application/json\r\nContent-Length: 13",
         R"({"body":"hi"})"},
        {HttpRequest{"POST", server.url("/empty"), {}, {}, std::nullopt},
         "POST /empty HTTP/1.1\r\nHost: 127.0.0.1:" + port.toLatin1() + "\r\nContent-Length: 0", ""},
        {HttpRequest{"GET", QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), {}, {}, std::nullopt},
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port.toLatin1(), ""},
    };
    for (const Case& c : cases) {
        server.enqueue(RawHttpServer::Reply::whole(okAnswer));
        fetch(c.request);
        ASSERT_FALSE(server.requests().isEmpty());
        EXPECT_EQ(server.requests().last().head, c.head);
        EXPECT_EQ(server.requests().last().body, c.body);
    }
}

TEST_F(SocketHttpClientTest, ConcurrentRequestsUseConnectionsOfTheirOwnThenShareThem)
{
    // Whichever request arrives first is held back until the other was answered.
    server.enqueue(RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "slow"}, 300ms});
    server.enqueue(RawHttpServer::Reply::whole(okAnswer));
    auto both = [](matrix::HttpClient* c, QUrl a, QUrl b) -> QCoro::Task<QList<QByteArray>> {
        QCoro::Task<Outcome> first = exchange(c, get(a));
        QCoro::Task<Outcome> second = exchange(c, get(b));
        const Outcome one = co_await std::move(first);
        const Outcome two = co_await std::move(second);
        QList<QByteArray> bodies{one.body, two.body};
        std::sort(bodies.begin(), bodies.end());
        co_return bodies;
    };
    EXPECT_EQ(runTask(both(&client, server.url("/long-poll"), server.url("/send")), 20s),
              QList<QByteArray>({"ok", "slow"}));
    EXPECT_EQ(server.connectionCount(), 2);

    for (int i = 0; i < 3; ++i) {
        server.enqueue(RawHttpServer::Reply::whole(okAnswer));
        EXPECT_EQ(fetch(get(server.url("/again"))).body, "ok");
    }
    EXPECT_EQ(server.connectionCount(), 2) << "sequential requests reuse the idle connections";
}

TEST_F(SocketHttpClientTest, IdleConnectionTheServerClosedIsNotReused)
{
    server.enqueue(RawHttpServer::Reply::whole(okAnswer));
    fetch(get(server.url("/one")));
    server.closeAllConnections();
    // The close reaches the client while its connection is idle.
    QTest::qWait(100);
    server.enqueue(RawHttpServer::Reply::whole(okAnswer));
    EXPECT_EQ(fetch(get(server.url("/two"))).body, "ok");
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(SocketHttpClientTest, OnlyAnUnansweredRequestOnAReusedConnectionIsSentAgain)
{
    struct Case {
        const char* name;
        bool reused;
        RawHttpServer::Reply reply;
        bool succeeds;
        int requestsSeen;
    };
    const Case cases[] = {
        {"reused, closed without a byte: sent once more", true, RawHttpServer::Reply::closeUnanswered(), true, 3},
        {"reused, part of the head then closed: not sent again", true,
         RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Le"}, 0ms, true}, false, 2},
        {"reused, part of the body then closed: not sent again", true,
         RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0ms, true}, false, 2},
        {"new connection, closed without a byte: not sent again", false, RawHttpServer::Reply::closeUnanswered(),
         false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer fresh;
        SocketHttpClient ownClient;
        if (c.reused) {
            fresh.enqueue(RawHttpServer::Reply::whole(okAnswer));
            runTask(exchange(&ownClient, get(fresh.url("/warm"))), 20s);
        }
        fresh.enqueue(c.reply);
        fresh.enqueue(RawHttpServer::Reply::whole(okAnswer));
        const QString failure = failureOf(&ownClient, get(fresh.url("/x")));
        EXPECT_EQ(failure.isEmpty(), c.succeeds) << failure.toStdString();
        if (!c.succeeds) {
            EXPECT_TRUE(failure.startsWith("connection error: ")) << failure.toStdString();
        }
        EXPECT_EQ(fresh.requests().size(), c.requestsSeen);
    }
}

TEST_F(SocketHttpClientTest, OnlyRequestsThatMayArriveTwiceAreSentAgain)
{
    struct Case {
        QByteArray method;
        bool markedRepeatable;
        bool sentAgain;
    };
    const Case cases[] = {
        {"GET", false, true},     {"HEAD", false, true},  {"PUT", false, true},   {"DELETE", false, true},
        {"OPTIONS", false, true}, {"POST", false, false}, {"PATCH", false, false}, {"POST", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.toStdString() + (c.markedRepeatable ? " marked repeatable" : ""));
        RawHttpServer fresh;
        SocketHttpClient ownClient;
        fresh.enqueue(RawHttpServer::Reply::whole(okAnswer));
        runTask(exchange(&ownClient, get(fresh.url("/warm"))), 20s);
        // The reused connection closes under the request, before a byte of an answer.
        fresh.enqueue(RawHttpServer::Reply::closeUnanswered());
        fresh.enqueue(RawHttpServer::Reply::whole(okAnswer));
        HttpRequest request{c.method, fresh.url("/x"), {}, "{}", std::nullopt};
        request.repeatable = c.markedRepeatable;
        const QString failure = failureOf(&ownClient, request);
        EXPECT_EQ(failure.isEmpty(), c.sentAgain) << failure.toStdString();
        if (!c.sentAgain) {
            EXPECT_EQ(failure, "connection error: the server closed the connection");
        }
        EXPECT_EQ(fresh.requests().size(), c.sentAgain ? 3 : 2);
    }
}

TEST_F(SocketHttpClientTest, BodiesBeyondTheLimitFailWhileTheyArrive)
{
    constexpr qint64 limit = 1024;
    const QByteArray fits(limit, 'a');
    const QByteArray beyond(limit + 1, 'b');
    QByteArray chunks;
    for (int i = 0; i < 20; ++i)
        chunks += "64\r\n" + QByteArray(100, 'c') + "\r\n";
    struct Case {
        const char* name;
        RawHttpServer::Reply reply;
        bool fails;
    };
    const Case cases[] = {
        {"length at the limit", RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + fits),
         false},
        {"length beyond the limit, body sent",
         RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n" + beyond), true},
        // Nothing of the body comes: the announcement alone ends the exchange, not the time-out.
        {"length of 10 GiB announced, no body", RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nContent-Length: "
                                                                           "10737418240\r\n\r\n"),
         true},
        {"chunked, in many small chunks", RawHttpServer::Reply::split("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                                          + chunks + "0\r\n\r\n",
                                                                      300, 1ms),
         true},
        {"chunked, a chunk announced beyond the limit",
         RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\nabc"), true},
        {"until the close", RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\n\r\n" + beyond}, 0ms, true}, true},
        {"an error status with a large body",
         RawHttpServer::Reply::whole("HTTP/1.1 500 Oops\r\nContent-Length: 1025\r\n\r\n" + beyond), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        HttpRequest request{"GET", server.url("/x?access_token=query-secret"), {{"Authorization", "Bearer header-secret"}},
                            {}, 5s};
        request.bodyLimit = limit;
        const QString failure = failureOf(&client, request);
        EXPECT_EQ(failure, c.fails ? "connection error: the server's answer is larger than 1024 bytes" : "");
    }
    server.enqueue(RawHttpServer::Reply::whole(okAnswer));
    EXPECT_EQ(fetch(get(server.url("/after"))).body, "ok") << "the client still works after a refused answer";
}

TEST_F(SocketHttpClientTest, WithoutALimitOfItsOwnARequestTakesAFewMebibytes)
{
    const qint64 limit = HttpRequest::defaultBodyLimit;
    EXPECT_EQ(limit, 8 * 1024 * 1024);
    const QByteArray head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto chunkedBody = [&](qint64 size) {
        return head + QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'x') + "\r\n0\r\n\r\n";
    };
    server.enqueue(RawHttpServer::Reply::split(chunkedBody(limit), 256 * 1024, 0ms));
    EXPECT_EQ(fetch(get(server.url("/largest"))).body.size(), limit);
    // One chunk each, so the size line already says too much.
    server.enqueue(RawHttpServer::Reply::split(chunkedBody(limit + 1), 256 * 1024, 0ms));
    EXPECT_EQ(failureOf(&client, get(server.url("/too-large"))),
              "connection error: the server's answer is larger than 8 MiB");
}

TEST_F(SocketHttpClientTest, AnAnswerNobodyReadsIsNotHeldBeyondItsLimit)
{
    // The body runs until the close and is far beyond the limit; the caller takes the head and then
    // does not read for a while.
    server.enqueue(RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\n\r\n", QByteArray(512 * 1024, 'z')}, 100ms, false});
    auto holdThenRead = [](matrix::HttpClient* c, QUrl url, RawHttpServer* s) -> QCoro::Task<QPair<bool, QString>> {
        HttpRequest request = get(url, 5s);
        request.bodyLimit = 1024;
        std::unique_ptr<matrix::HttpResponse> response = co_await c->send(std::move(request));
        // Bounded wait for the client to drop the connection by itself.
        for (int i = 0; i < 100 && s->openConnections() > 0; ++i)
            co_await QCoro::sleepFor(50ms);
        const bool droppedUnread = s->openConnections() == 0;
        QString failure;
        try {
            co_await response->readAll();
        } catch (const HttpTransportError& error) {
            failure = QString::fromStdString(error.what());
        }
        co_return qMakePair(droppedUnread, failure);
    };
    const auto [droppedUnread, failure] = runTask(holdThenRead(&client, server.url("/held"), &server), 20s);
    EXPECT_TRUE(droppedUnread);
    EXPECT_EQ(failure, "connection error: the server's answer is larger than 1024 bytes");
}

TEST_F(SocketHttpClientTest, InactivityLimitCountsFromTheLastByte)
{
    server.enqueue(RawHttpServer::Reply::silence());
    EXPECT_EQ(failureOf(&client, get(server.url("/quiet"), 150ms)), "request timed out");

    // Every byte resets the limit: six pieces 100 ms apart take longer than the limit in all.
    server.enqueue(RawHttpServer::Reply::split("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", 8, 100ms));
    EXPECT_EQ(runTask(exchange(&client, get(server.url("/trickle"), 300ms)), 20s).body, "abcdef");

    server.enqueue(RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc"}});
    EXPECT_EQ(failureOf(&client, get(server.url("/stalls-in-body"), 150ms)), "request timed out");
}

TEST_F(SocketHttpClientTest, AbortAllEndsRequestsAwaitingHeadsAndBodies)
{
    // One connection gets no head, the other a head and part of the body, whichever request comes first.
    server.enqueue(RawHttpServer::Reply::silence());
    server.enqueue(RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
    auto both = [](matrix::HttpClient* c, QUrl a, QUrl b) -> QCoro::Task<QList<bool>> {
        auto cancelled = [](matrix::HttpClient* c, QUrl url) -> QCoro::Task<bool> {
            try {
                co_await exchange(c, get(url));
            } catch (const base::Cancelled&) {
                co_return true;
            }
            co_return false;
        };
        QCoro::Task<bool> head = cancelled(c, a);
        QCoro::Task<bool> body = cancelled(c, b);
        QTimer::singleShot(300ms, [c] { c->abortAll(); });
        const bool headCancelled = co_await std::move(head);
        const bool bodyCancelled = co_await std::move(body);
        co_return QList<bool>{headCancelled, bodyCancelled};
    };
    const QList<bool> cancelled = runTask(both(&client, server.url("/head"), server.url("/body")), 20s);
    EXPECT_EQ(cancelled, QList<bool>({true, true}));

    server.enqueue(RawHttpServer::Reply::whole(okAnswer));
    EXPECT_EQ(fetch(get(server.url("/after"))).body, "ok") << "the client still works after an abort";
    EXPECT_EQ(server.connectionCount(), 3) << "aborted connections are not used again";
}

TEST_F(SocketHttpClientTest, ResponseReadAfterAbortFails)
{
    server.enqueue(RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
    auto readAfterAbort = [](matrix::HttpClient* c, QUrl url) -> QCoro::Task<void> {
        HttpRequest request = get(url);
        std::unique_ptr<matrix::HttpResponse> response = co_await c->send(std::move(request));
        c->abortAll();
        co_await response->readAll();
    };
    EXPECT_THROW(runTask(readAfterAbort(&client, server.url("/x")), 20s), base::Cancelled)
        << "the body was read after the abort";
}

TEST(SocketHttpClientLifetime, ClientDestroyedWithRequestsUnderWay)
{
    RawHttpServer server;
    server.enqueue(RawHttpServer::Reply::silence());
    server.enqueue(RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}});
    auto client = std::make_unique<SocketHttpClient>();

    auto awaitingHead = [](matrix::HttpClient* c, QUrl url) -> QCoro::Task<bool> {
        try {
            co_await exchange(c, get(url));
        } catch (const base::Cancelled&) {
            co_return true;
        }
        co_return false;
    };
    // The second caller holds a response whose body is still coming when the client goes.
    auto holdingResponse = [](matrix::HttpClient* c, QUrl url, std::function<void()> dropClient) -> QCoro::Task<bool> {
        HttpRequest request = get(url);
        std::unique_ptr<matrix::HttpResponse> response = co_await c->send(std::move(request));
        dropClient();
        try {
            co_await response->readAll();
        } catch (const base::Cancelled&) {
            co_return true;
        }
        co_return false;
    };
    auto both = [&]() -> QCoro::Task<QList<bool>> {
        QCoro::Task<bool> head = awaitingHead(client.get(), server.url("/head"));
        // The server answers in the order requests arrive: the silent answer is the first one's.
        co_await QCoro::sleepFor(100ms);
        QCoro::Task<bool> body = holdingResponse(client.get(), server.url("/body"), [&] { client.reset(); });
        const bool headCancelled = co_await std::move(head);
        const bool bodyCancelled = co_await std::move(body);
        co_return QList<bool>{headCancelled, bodyCancelled};
    };
    EXPECT_EQ(runTask(both(), 20s), QList<bool>({true, true}));
    EXPECT_FALSE(client);
}

TEST_F(SocketHttpClientTest, BrokenAnswersAreTransportErrors)
{
    struct Case {
        const char* name;
        RawHttpServer::Reply reply;
    };
    const Case cases[] = {
        {"header section over 64 KiB",
         RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70 * 1024, 'x') + "\r\n\r\n")},
        {"header section without end", RawHttpServer::Reply::split("HTTP/1.1 200 OK\r\n" + QByteArray(70 * 1024, 'x'),
                                                                   16 * 1024, 1ms)},
        {"malformed status line", RawHttpServer::Reply::whole("HTTP/1.1 OK 200\r\nContent-Length: 0\r\n\r\n")},
        {"not HTTP at all", RawHttpServer::Reply::whole("SSH-2.0-OpenSSH_9.2\r\n\r\n")},
        {"contradicting lengths", RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
                                                              "Content-Length: 2\r\n\r\nab")},
        {"bad chunk", RawHttpServer::Reply::whole("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n")},
        {"body shorter than its length", RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"}, 0ms, true}},
        {"chunked body cut off", RawHttpServer::Reply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, 0ms,
                                                      true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.reply);
        const QString failure = failureOf(&client, get(server.url("/x")));
        EXPECT_TRUE(failure.startsWith("connection error: ")) << failure.toStdString();
    }
    server.enqueue(RawHttpServer::Reply::whole(okAnswer));
    EXPECT_EQ(fetch(get(server.url("/after"))).body, "ok");
}

TEST(SocketHttpClientFailures, ErrorTextsNameNoSecrets)
{
    SocketHttpClient client;
    const QUrl unreachable(QStringLiteral("http://user:pass-word@127.0.0.1:%1/x?access_token=query-secret")
                               .arg(zelvo::test::closedLoopbackPort()));
    HttpRequest request{"GET", unreachable, {{"Authorization", "Bearer header-secret"}}, {}, std::nullopt};
    const QString failure = failureOf(&client, request);
    EXPECT_TRUE(failure.startsWith("connection error: ")) << failure.toStdString();
    for (const char* secret : {"pass-word", "query-secret", "header-secret", "user"})
        EXPECT_FALSE(failure.contains(secret)) << failure.toStdString();

    HttpRequest injected{"GET", unreachable, {{"X-Evil", "a\r\nHost: elsewhere"}}, {}, std::nullopt};
    const QString refused = failureOf(&client, injected);
    EXPECT_FALSE(refused.isEmpty());
    EXPECT_FALSE(refused.contains("elsewhere"));
}

} // namespace
