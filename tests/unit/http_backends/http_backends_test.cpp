// What all four HTTP backends must do alike, checked on each of them.
#include "backend_test_fixture.h"
#include "core/platform/platform_texts.h"

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

using HttpBackendsTest = HttpServerTest;

namespace {

const BackendUnderTest& backendNamed(const char* service)
{
    static const std::vector<BackendUnderTest> all = httpBackends();
    for (const BackendUnderTest& backend : all) {
        if (QByteArrayView(backend.service) == QByteArrayView(service))
            return backend;
    }
    throw std::logic_error("no such backend");
}

} // namespace

TEST_F(HttpBackendsTest, VerifyDecidesByStatus)
{
    struct Case {
        const char* service;
        int status;
        QString failure; // empty: verify passes
    };
    const Case cases[] = {
        {"OpenAI", 200, nullptr},
        {"OpenAI", 302, nullptr},
        {"OpenAI", 401, "OpenAI-API-Key ungültig."},
        {"OpenAI", 429, "OpenAI: kein Guthaben / Limit erreicht. Prüfe " + quoted("Billing") + "."},
        {"OpenAI", 400, "OpenAI-API antwortet mit 400."},
        {"OpenAI", 403, "OpenAI-API antwortet mit 403."},
        {"OpenAI", 500, "OpenAI-API antwortet mit 500."},
        {"Gemini", 200, nullptr},
        {"Gemini", 399, nullptr},
        {"Gemini", 400, "Gemini-API-Key ungültig."},
        {"Gemini", 403, "Gemini-API-Key ungültig."},
        {"Gemini", 401, "Gemini-API antwortet mit 401."},
        {"Gemini", 429, "Gemini-API antwortet mit 429."},
        {"Gemini", 503, "Gemini-API antwortet mit 503."},
        {"Anthropic", 204, nullptr},
        {"Anthropic", 301, nullptr},
        {"Anthropic", 401, "Anthropic-API-Key ungültig oder ohne Zugriff."},
        {"Anthropic", 403, "Anthropic-API-Key ungültig oder ohne Zugriff."},
        {"Anthropic", 404, "Anthropic-API antwortet mit 404."},
        {"Anthropic", 429, "Anthropic-API antwortet mit 429."},
        {"Anthropic", 500, "Anthropic-API antwortet mit 500."},
    };
    for (const Case& c : cases) {
        server.enqueue(ScriptedAnswer::json(c.status, "{\"error\":\"x\"}"));
        const auto backend = backendNamed(c.service).make("schluessel", server.baseUrl());
        if (!c.failure.isEmpty())
            EXPECT_EQ(failureOf<BackendError>(backend->verify()), c.failure) << c.service << c.status;
        else
            EXPECT_NO_THROW(runTask(backend->verify())) << c.service << c.status;
    }
}

TEST_F(HttpBackendsTest, VerifyWithoutKeyExplainsWhereToGetOneAndSendsNothing)
{
    const std::pair<const char*, QString> cases[] = {
        {"OpenAI",
         "Kein OpenAI-API-Key. Wichtig: Ein ChatGPT-Plus-Abo gibt KEINEN API-Zugang — das ist ein separates Produkt. "
         "Hol einen Key unter platform.openai.com/api-keys und hinterlege unter "
             + quoted("Billing") + " Guthaben."},
        {"Gemini",
         "Kein Gemini-API-Key. Hol einen GRATIS (Free-Tier) unter aistudio.google.com/apikey — einfach mit "
         "Google-Konto anmelden und "
             + quoted("Create API key") + ". Kein Billing nötig für den Free-Tier."},
        {"Anthropic",
         "Kein Anthropic-API-Key. Hol einen unter console.anthropic.com → API Keys (Achtung: separates "
         "Pay-as-you-go, NICHT dein Max-Abo — für dein Abo nutze stattdessen "
             + quoted("Claude Code (CLI)") + "). Unter " + quoted("Billing") + " Guthaben hinterlegen."},
    };
    for (const auto& [service, message] : cases) {
        const auto backend = backendNamed(service).make("", server.baseUrl());
        EXPECT_EQ(failureOf<BackendError>(backend->verify()), message) << service;
    }
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HttpBackendsTest, RunFailsFrom300OnWithTheWholeBodyAsText)
{
    const QByteArray longBody = QByteArray("Fehler ").repeated(2000) + "Ende";
    struct Case {
        int status;
        QByteArray contentType;
        QByteArray body;
        QString text;
    };
    const Case cases[] = {
        {500, "text/plain", "Nein", "Nein"},
        {302, "text/plain", "Weg", "Weg"},
        {404, "application/json", longBody, QString::fromUtf8(longBody)},
        {503, "text/plain; charset=ISO-8859-1", "Gr\xfc\xdf", "Grüß"},
        {429, "application/json", "{\"error\":\"Grüße\"}", "{\"error\":\"Grüße\"}"},
    };
    for (const BackendUnderTest& under : httpBackends()) {
        const auto backend = under.make("schluessel", server.baseUrl());
        for (const Case& c : cases) {
            server.enqueue(ScriptedAnswer::typed(c.status, c.contentType, c.body));
            EXPECT_EQ(failureOf<BackendError>(backend->run("x", twoTurns())),
                      toQString(under.service) + " " + QString::number(c.status) + ": " + c.text)
                << under.service << c.status;
        }
    }
}

TEST_F(HttpBackendsTest, RunRejectsABodyThatIsNoJsonObject)
{
    const std::pair<QByteArray, QByteArray> bodies[] = {
        {"text/plain", "Hallo"}, {"application/json", "[1,2]"}, {"application/json", "\"Text\""},
        {"application/json", "null"}, {"application/json", ""}, {"application/json", "{\"abgebrochen\":"},
    };
    for (const BackendUnderTest& under : httpBackends()) {
        const auto backend = under.make("schluessel", server.baseUrl());
        for (const auto& [type, body] : bodies) {
            server.enqueue(ScriptedAnswer::typed(200, type, body));
            EXPECT_EQ(failureOf<GeneralError>(backend->run("x", {})),
                      "Exception: Die Antwort des Dienstes ist kein JSON-Objekt.")
                << under.service << " " << body.toStdString();
        }
    }
}

TEST_F(HttpBackendsTest, EveryRequestOpensAConnectionOfItsOwn)
{
    for (const BackendUnderTest& under : httpBackends()) {
        const int before = server.connectionCount();
        const auto backend = under.make("schluessel", server.baseUrl());
        server.enqueue(ScriptedAnswer::json(200, "{}"));
        server.enqueue(ScriptedAnswer::json(200, under.answerBody));
        server.enqueue(ScriptedAnswer::json(200, under.answerBody));
        runTask(backend->verify());
        EXPECT_EQ(runTask(backend->run("a", {})), "ok");
        EXPECT_EQ(runTask(backend->run("b", {})), "ok");
        EXPECT_EQ(server.connectionCount() - before, 3) << under.service;
    }
}

TEST_F(HttpBackendsTest, UnreachableServiceFailsUntranslatedForKeyedBackends)
{
    const QString refused = refusedBase();
    const QString expected = "HTTP-Anfrage an " + refused + " fehlgeschlagen: Connection refused";
    for (const BackendUnderTest& under : httpBackends()) {
        if (!under.takesKey)
            continue;
        const auto backend = under.make("schluessel", refused);
        EXPECT_EQ(failureOf<NetworkError>(backend->verify()), expected) << under.service;
        EXPECT_EQ(failureOf<NetworkError>(backend->run("x", {})), expected) << under.service;
    }
}

// Keys go into headers and (Gemini) the URL's query; no failure may carry them on to the user.
TEST_F(HttpBackendsTest, NoErrorTextHoldsTheKey)
{
    const QString key = QStringLiteral("sk-GEHEIM+/&=42");
    const QByteArray encodedKey = QUrl::toPercentEncoding(key);
    const auto failureTexts = [](QCoro::Task<QString> task) {
        try {
            runTask(std::move(task));
        } catch (const std::exception& error) {
            return errorText(error) + QString::fromUtf8(error.what());
        }
        ADD_FAILURE() << "the task succeeded";
        return QString();
    };
    const auto verified = [](Backend& backend) -> QCoro::Task<QString> {
        co_await backend.verify();
        co_return QString();
    };

    for (const BackendUnderTest& under : httpBackends()) {
        if (!under.takesKey)
            continue;
        const auto unreachable = under.make(key, refusedBase());
        const auto reachable = under.make(key, server.baseUrl());
        QStringList texts;
        texts << failureTexts(verified(*unreachable)) << failureTexts(unreachable->run("x", {}));
        server.enqueue(ScriptedAnswer::json(500, "{}"));
        texts << failureTexts(verified(*reachable));
        server.enqueue(ScriptedAnswer::json(500, "{}"));
        texts << failureTexts(reachable->run("x", {}));
        server.enqueue(ScriptedAnswer::typed(200, "text/html", "<html>"));
        texts << failureTexts(reachable->run("x", {}));
        server.enqueue(ScriptedAnswer::json(200, "{\"choices\":1,\"candidates\":1,\"content\":1}"));
        texts << failureTexts(reachable->run("x", {}));

        for (const QString& text : texts) {
            EXPECT_FALSE(text.isEmpty()) << under.service;
            EXPECT_FALSE(text.contains("GEHEIM")) << under.service << " " << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromLatin1(encodedKey))) << under.service;
        }
    }
}

// A service that falls silent or answers without end holds no chat for ever, whichever call it is.
TEST_F(HttpBackendsTest, SilenceOrAnOverlongAnswerEndsTheRequest)
{
    ScriptedAnswer stalled = ScriptedAnswer::json(200, "{\"teil\":");
    stalled.declaredLength = 100;
    const ScriptedAnswer overlong =
        ScriptedAnswer::json(200, "{\"x\":\"" + QByteArray(httpBackendBodyLimit, 'x') + "\"}");
    const std::pair<ScriptedAnswer, const char*> answers[] = {
        {ScriptedAnswer::silence(), "Keine Daten seit 300 Millisekunden"},
        {stalled, "Keine Daten seit 300 Millisekunden"},
        {overlong, "Antwort größer als 4 MB"},
    };
    for (const BackendUnderTest& under : httpBackends()) {
        const auto backend = under.make("schluessel", server.baseUrl(), 300ms);
        for (const auto& [answer, reason] : answers) {
            SCOPED_TRACE(std::string(under.service) + ": " + reason);
            const QString failure = toQString(under.service) + " abgebrochen: " + toQString(reason) + ".";
            server.enqueue(answer);
            EXPECT_EQ(failureOf<BackendError>(backend->run("x", {})), failure);
            server.enqueue(answer);
            const QString verifyFailure = failureOf<BackendError>(backend->verify());
            if (under.takesKey)
                EXPECT_EQ(verifyFailure, failure);
            else // Ollama's check names its own address around every failure
                EXPECT_TRUE(verifyFailure.startsWith("Ollama nicht erreichbar unter " + server.baseUrl())
                            && verifyFailure.endsWith("(" + failure + ")"))
                    << verifyFailure.toStdString();
        }
    }
}
