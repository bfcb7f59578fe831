#include "backend_test_fixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Sends GETs through one shared manager, which reuses its connection when the server keeps it open.
void getTwiceThroughOneManager(const QString& base)
{
    QNetworkAccessManager manager;
    for (const char* path : {"/eins", "/zwei"}) {
        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(base + path))));
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    }
}

} // namespace

using ScriptedHttpServerTest = HttpServerTest;

// The connection count only proves "fresh connection per request" if a reused connection shows up.
TEST_F(ScriptedHttpServerTest, KeepsConnectionsOpenSoReuseIsVisible)
{
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    getTwiceThroughOneManager(server.baseUrl());

    EXPECT_EQ(server.connectionCount(), 1);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].target, "/eins");
    EXPECT_EQ(server.requests()[1].target, "/zwei");
    EXPECT_EQ(server.requests()[1].connection, 1);
}

TEST_F(ScriptedHttpServerTest, AnswersInQueueOrderThenWithTheUnscriptedStatus)
{
    server.enqueue(ScriptedAnswer::typed(201, "text/plain", "erste"));
    ExchangeRequest request{"GET", QUrl(server.baseUrl() + "/x"), {}, std::nullopt, std::nullopt};
    const ExchangeResponse first = runTask(httpExchange(request));
    const ExchangeResponse second = runTask(httpExchange(request));

    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.body, "erste");
    EXPECT_EQ(second.status, 599);
    EXPECT_EQ(server.requests().size(), 2);
}
