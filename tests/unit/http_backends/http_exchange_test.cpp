/*
 * Runs httpExchange against a scripted local server and pins down what goes out on the wire, what
 * comes back and how an exchange fails. A test first queues answers with server.enqueue, then
 * drives the exchange with runTask or, where it must fail, with failureOf, and only afterwards
 * looks at the requests the server recorded. The order matters: a request that finds the queue
 * empty gets the server's unscripted status instead. Failures are compared by their full text, so
 * a changed message breaks these tests too.
 */
#include "backend_test_fixture.h"

#include <QElapsedTimer>

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

ExchangeRequest get(const QString& url, std::optional<std::chrono::milliseconds> limit = std::nullopt)
{
    return ExchangeRequest{"GET", QUrl(url), {}, std::nullopt, limit};
}

// Builds on get() without its time limit, so only the silence limit or the body limit can end the
// exchange.
ExchangeRequest bounded(const QString& url, std::optional<std::chrono::milliseconds> silence, std::optional<qint64> body)
{
    ExchangeRequest request = get(url);
    request.silenceLimit = silence;
    request.bodyLimit = body;
    return request;
}

} // namespace

using HttpExchangeTest = HttpServerTest;

TEST_F(HttpExchangeTest, SendsHeadersInTheirOrderAndCaseAndTheBodyAsIs)
{
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    // The umlaut and the ß take two bytes each in UTF-8, so the body is 15 bytes long for 13
    // characters; a content-length counted in characters would fail below.
    const QByteArray body = "{\"a\":\"Grüße\"}";
    // The %2B has to stay encoded, since a bare plus in a query can be read as a space. The last
    // header value ends in a space that must survive as well.
    ExchangeRequest request{"POST", QUrl(server.baseUrl() + "/pfad/x?q=a%2Bb"),
                        {{"X-Zuerst", "1"}, {"content-type", "application/json"}, {"authorization", "Bearer "}},
                        body, std::nullopt};
    runTask(httpExchange(request));

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "POST /pfad/x?q=a%2Bb HTTP/1.1");
    const HeaderLines expected{{"X-Zuerst", "1"}, {"content-type", "application/json"}, {"authorization", "Bearer "}};
    // Qt adds headers of its own, which are taken out first so that the rest can be compared as
    // one list, with names, case, values and order.
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), expected);
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.header("content-length"), QByteArray::number(body.size()));
}

TEST_F(HttpExchangeTest, GetWithoutHeadersSendsNoneOfItsOwnBeyondQtDefaults)
{
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    runTask(httpExchange(get(server.baseUrl() + "/api/tags")));

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "GET /api/tags HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), HeaderLines());
    EXPECT_TRUE(seen.body.isEmpty());
}

// Error statuses and redirects are answers here: the caller decides what they mean.
TEST_F(HttpExchangeTest, ReturnsEveryStatusWithItsHeadersAndBody)
{
    // Ten statuses make ten rounds with one request each, which is what the count after the loop
    // relies on. A followed redirect would add an eleventh.
    for (int status : {200, 204, 302, 400, 401, 403, 404, 429, 500, 503}) {
        ScriptedAnswer answer = ScriptedAnswer::typed(status, "text/plain", "Antwort " + QByteArray::number(status));
        answer.headers << qMakePair(QByteArray("X-Trace"), QByteArray("t-") + QByteArray::number(status));
        // Without a Location there would be nothing to follow, and the count at the end would
        // prove nothing about redirects.
        if (status == 302)
            answer.headers << qMakePair(QByteArray("Location"), QByteArray("/woanders"));
        // A 204 carries no body in HTTP, so the script must not send one; the comparison below
        // then expects an empty body.
        if (status == 204)
            answer.body.clear();
        server.enqueue(answer);

        const ExchangeResponse response = runTask(httpExchange(get(server.baseUrl() + "/s")));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, answer.body) << status;
        EXPECT_EQ(response.header("x-trace"), "t-" + QByteArray::number(status));
    }
    // The redirect was not followed.
    EXPECT_EQ(server.requests().size(), 10);
}

TEST_F(HttpExchangeTest, EveryExchangeOpensItsOwnConnection)
{
    for (int i = 0; i < 3; ++i) {
        server.enqueue(ScriptedAnswer::json(200, "{}"));
        runTask(httpExchange(get(server.baseUrl() + "/n")));
    }
    // Connections are counted from 1, so the third request must have come in on connection 3. A
    // reused connection would leave the count below 3.
    EXPECT_EQ(server.connectionCount(), 3);
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requests()[2].connection, 3);
}

TEST(HttpResponseText, DecodesByTheDeclaredCharset)
{
    const QByteArray utf8 = "Grüße „x“";
    struct Case {
        const char* name;
        std::optional<QByteArray> contentType;
        QByteArray body;
        QString expected;
    };
    // A declared charset wins, JSON without one is read as UTF-8, and the rest falls back to
    // Latin-1, where the two bytes of ü become two characters. An unknown charset leads to Latin-1
    // even for JSON. The UTF-16 bytes need an explicit length because one of them is zero, and
    // "a\xff" stands apart from "b" because the hex escape would otherwise swallow the b.
    const Case cases[] = {
        {"declared utf-8", "application/json; charset=utf-8", utf8, "Grüße „x“"},
        {"quoted, upper case", "text/plain; Charset=\"UTF-8\"", utf8, "Grüße „x“"},
        {"json without charset", "application/json", utf8, "Grüße „x“"},
        {"json type in capitals", "Application/JSON", utf8, "Grüße „x“"},
        {"declared latin-1", "text/html; charset=ISO-8859-1", "Gr\xfc\xdf", "Grüß"},
        {"declared utf-16le", "application/json; charset=utf-16le", QByteArray("\xfc\x00", 2), "ü"},
        {"text without charset", "text/plain", utf8, QString::fromLatin1(utf8)},
        {"no content-type", std::nullopt, utf8, QString::fromLatin1(utf8)},
        {"unknown charset", "text/plain; charset=x-zelvo-unbekannt", utf8, QString::fromLatin1(utf8)},
        {"json with unknown charset", "application/json; charset=x-zelvo", utf8, QString::fromLatin1(utf8)},
        {"malformed utf-8", "application/json", "a\xff" "b", QStringLiteral("a\uFFFDb")},
    };
    for (const Case& c : cases) {
        ExchangeResponse response{200, {}, c.body};
        // With no declared type the header list stays empty, so text() has to cope with a missing
        // Content-Type and not just an empty one.
        if (c.contentType)
            response.headers = {{"Content-Type", *c.contentType}};
        EXPECT_EQ(response.text(), c.expected) << c.name;
    }
}

TEST_F(HttpExchangeTest, TransportFailuresAreNetworkErrorsWithoutUserInfoOrQuery)
{
    const quint16 refused = closedLoopbackPort();
    // Both closings serve the second case, as the refused one never reaches this server. With a
    // single closing, the retry would get the unscripted status and the exchange would succeed.
    server.enqueue(ScriptedAnswer::closeConnection());
    server.enqueue(ScriptedAnswer::closeConnection()); // Qt retries an idempotent request once
    struct Case {
        const char* name;
        QString url;
        QString expected;
    };
    // The message keeps scheme, host and port and drops user info, path and query, so that
    // credentials do not end up in error texts. A URL without a usable host leaves out the address
    // altogether.
    const Case cases[] = {
        {"refused", QStringLiteral("http://nutzer:pw@127.0.0.1:%1/p?key=geheim").arg(refused),
         QStringLiteral("HTTP-Anfrage an http://127.0.0.1:%1 fehlgeschlagen: Connection refused").arg(refused)},
        {"closed without answer", server.baseUrl() + "/p?key=geheim",
         QStringLiteral("HTTP-Anfrage an %1 fehlgeschlagen: Connection closed").arg(server.baseUrl())},
        {"no usable url", "kein url/p?key=geheim", "HTTP-Anfrage fehlgeschlagen: Protocol \"\" is unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf<NetworkError>(httpExchange(get(c.url))), c.expected) << c.name;
}

TEST_F(HttpExchangeTest, TimeLimitAbortsASilentServerAndAStalledBody)
{
    ScriptedAnswer stalled = ScriptedAnswer::json(200, "{\"teil\":");
    // Eight bytes are sent of the 100 declared, so the client keeps waiting for the other 92 until
    // the limit ends the exchange.
    stalled.declaredLength = 100;
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::chrono::milliseconds limit;
        const char* expected;
    };
    // Whole seconds are named in seconds, with a singular for one, and 300 ms stays in
    // milliseconds.
    const Case cases[] = {
        {"silent", ScriptedAnswer::silence(), 300ms, "Zeitüberschreitung nach 300 Millisekunden"},
        {"stalled body", stalled, 300ms, "Zeitüberschreitung nach 300 Millisekunden"},
        {"one second", ScriptedAnswer::silence(), 1s, "Zeitüberschreitung nach 1 Sekunde"},
        {"two seconds", ScriptedAnswer::silence(), 2s, "Zeitüberschreitung nach 2 Sekunden"},
    };
    for (const Case& c : cases) {
        server.enqueue(c.answer);
        EXPECT_EQ(failureOf<NetworkError>(httpExchange(get(server.baseUrl() + "/t", c.limit))), toQString(c.expected))
            << c.name;
    }
}

TEST_F(HttpExchangeTest, AnswerWithinTheTimeLimitArrivesWhole)
{
    ScriptedAnswer late = ScriptedAnswer::json(200, "{\"spät\":true}");
    // The gap between a 50 ms delay and a 10 s limit is wide enough that a slow machine does not
    // fail the test.
    late.delay = 50ms;
    server.enqueue(late);
    const ExchangeResponse response = runTask(httpExchange(get(server.baseUrl() + "/t", 10s)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.text(), "{\"spät\":true}");
}

TEST_F(HttpExchangeTest, SilenceOrAnOverlongBodyEndsTheExchange)
{
    ScriptedAnswer stalled = ScriptedAnswer::json(200, "{\"teil\":");
    stalled.declaredLength = 100;
    // A few bytes on the wire that decode to more than the limit.
    ScriptedAnswer inflating = ScriptedAnswer::json(200, qCompress(QByteArray(1001, 'x')).mid(4));
    // qCompress puts a four-byte length before its zlib stream. With that cut off by mid(4), the
    // rest is what HTTP calls deflate.
    inflating.headers << qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate"));
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::optional<std::chrono::milliseconds> silence;
        std::optional<qint64> body;
        const char* expected;
    };
    // Each case leaves one limit to strike: the stalled body has 8 bytes against 1000, and the
    // overlong one arrives long before 10 s of silence. A limit of 2097152 bytes is reported as 2
    // MB, one of 1000 in bytes.
    const Case cases[] = {
        {"silent server", ScriptedAnswer::silence(), 300ms, std::nullopt, "Keine Daten seit 300 Millisekunden"},
        {"stalled body", stalled, 1s, 1000, "Keine Daten seit 1 Sekunde"},
        {"one byte too many", ScriptedAnswer::json(200, QByteArray(1001, 'x')), 10s, 1000,
         "Antwort größer als 1000 Bytes"},
        {"counted as decoded", inflating, std::nullopt, 1000, "Antwort größer als 1000 Bytes"},
        {"in mebibytes", ScriptedAnswer::json(200, QByteArray(2 * 1024 * 1024 + 1, 'x')), std::nullopt,
         2 * 1024 * 1024, "Antwort größer als 2 MB"},
    };
    for (const Case& c : cases) {
        server.enqueue(c.answer);
        // These limits fail with HttpLimitError, while the overall time limit above is expected as
        // a NetworkError.
        EXPECT_EQ(failureOf<HttpLimitError>(httpExchange(bounded(server.baseUrl() + "/b", c.silence, c.body))),
                  toQString(c.expected))
            << c.name;
    }
}

// Silence is time since the last byte: an answer that keeps coming may take longer than the limit.
TEST_F(HttpExchangeTest, AnswerThatKeepsComingOrFitsTheLimitsArrivesWhole)
{
    ScriptedAnswer trickling = ScriptedAnswer::json(200, QByteArray("{\"langsam\":\"") + QByteArray(80, 'x') + "\"}");
    // Eight pieces have seven gaps of 200 ms between them, 1.4 s in all. That exceeds the silence
    // limit of 1 s, while each gap stays well below it.
    trickling.pieces = 8;
    trickling.pieceGap = 200ms;
    const std::chrono::milliseconds silence = 1s;
    server.enqueue(trickling);
    QElapsedTimer clock;
    clock.start();
    const ExchangeResponse slow = runTask(httpExchange(bounded(server.baseUrl() + "/b", silence, 1000)));
    EXPECT_EQ(slow.body, trickling.body);
    // Checks the test itself: had the answer come faster than the silence limit, its arrival would
    // not show that the limit restarts with new data.
    EXPECT_GE(clock.elapsed(), silence.count()) << "the answer did not outlast the silence limit";

    // Exactly 1000 bytes still pass; the test above shows that 1001 do not.
    server.enqueue(ScriptedAnswer::json(200, QByteArray(1000, 'x')));
    EXPECT_EQ(runTask(httpExchange(bounded(server.baseUrl() + "/b", silence, 1000))).body, QByteArray(1000, 'x'));
}
