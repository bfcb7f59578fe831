/*
 * Checks OllamaBackend against the scripted server: how it cleans its base URL, which requests
 * verify() and run() send, and how answers and failures are turned into results or German error
 * texts. verify() needs no more than a status below 400, whereas run() reads the answer text out
 * of the JSON. Transport failures from the HTTP layer reappear as the reason inside the backend's
 * own message. Answers are queued before a task runs, because the server hands them out in that
 * order.
 */
#include "backend_test_fixture.h"
#include "core/platform/platform_texts.h"

#include <nlohmann/json.hpp>

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

// Expects the base already cleaned of trailing slashes. The reason goes into the parentheses
// unchanged, so one that ends in a full stop keeps it.
QString unreachable(const QString& base, const QString& reason)
{
    return "Ollama nicht erreichbar unter " + base
        + ". Läuft Ollama? Starte es (App oder " + quoted("ollama serve") + ") und prüfe die URL. (" + reason + ")";
}

} // namespace

using OllamaBackendTest = HttpServerTest;

TEST(OllamaBase, DropsEveryTrailingSlashAndNothingElse)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:11434", "http://localhost:11434"},
        {"http://localhost:11434/", "http://localhost:11434"},
        {"http://localhost:11434//", "http://localhost:11434"},
        {"http://localhost:11434///", "http://localhost:11434"},
        {"http://host/ollama/", "http://host/ollama"},
        {" http://host/ ", " http://host/ "},
        {"///", ""},
    };
    for (const auto& [url, base] : cases)
        EXPECT_EQ(OllamaBackend(url, "m").base(), toQString(base)) << url;
}

TEST(OllamaBackendFields, KeepsItsSettingsAndChecksWithinFiveSecondsByDefault)
{
    const OllamaBackend backend("http://h:1/", "llama3.1");
    // baseUrl() gives back the setting as it was entered, slash included; only base() is cleaned.
    EXPECT_EQ(backend.baseUrl(), "http://h:1/");
    EXPECT_EQ(backend.model(), "llama3.1");
    EXPECT_EQ(backend.verifyTimeLimit(), 5s);
}

TEST_F(OllamaBackendTest, RequestsAppendTheirPathsToTheCleanedBase)
{
    for (const QString suffix : {"/", "///", "/proxy/"}) {
        // What must be left of the suffix after cleaning: nothing for plain slashes, "/proxy" for
        // "/proxy/".
        const QString prefix = suffix == "/proxy/" ? "/proxy" : "";
        OllamaBackend backend(server.baseUrl() + suffix, "llama3.1");
        // verify() takes the first answer and run() the second, as each task is finished before
        // the next begins.
        server.enqueue(ScriptedAnswer::json(200, "{\"models\":[]}"));
        server.enqueue(ScriptedAnswer::json(200, "{\"message\":{\"content\":\"ok\"}}"));
        runTask(backend.verify());
        runTask(backend.run("hi", {}));

        const auto& requests = server.requests();
        // The server keeps its records over all rounds, so the list grows to 2, 4 and 6 requests,
        // and the last two belong to the current suffix.
        ASSERT_EQ(requests.size() % 2, 0);
        EXPECT_EQ(requests[requests.size() - 2].target, prefix + "/api/tags") << suffix.toStdString();
        EXPECT_EQ(requests.last().target, prefix + "/api/chat") << suffix.toStdString();
    }
}

TEST_F(OllamaBackendTest, VerifySendsAPlainGet)
{
    // The list of models is empty, yet verify() passes: the configured model need not appear in
    // it.
    server.enqueue(ScriptedAnswer::json(200, "{\"models\":[]}"));
    runTask(OllamaBackend(server.baseUrl(), "llama3.1").verify());

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "GET /api/tags HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), HeaderLines());
}

TEST_F(OllamaBackendTest, VerifyPassesBelow400AndNamesTheStatusFrom400On)
{
    OllamaBackend backend(server.baseUrl(), "llama3.1");
    // 399 here and 400 in the next loop mark the border. The body has no list of models, which
    // does not matter to verify().
    for (int status : {200, 204, 302, 399}) {
        server.enqueue(ScriptedAnswer::json(status, "{}"));
        EXPECT_NO_THROW(runTask(backend.verify())) << status;
    }
    for (int status : {400, 404, 500}) {
        server.enqueue(ScriptedAnswer::json(status, "{}"));
        EXPECT_EQ(failureOf<BackendError>(backend.verify()),
                  unreachable(server.baseUrl(), "Ollama antwortet mit " + QString::number(status) + "."));
    }
}

TEST_F(OllamaBackendTest, VerifyTranslatesTransportFailures)
{
    // Nothing listens at this base, so connecting fails at once. The two slashes added below must
    // show up neither in the message nor in its reason.
    const QString refused = refusedBase();
    EXPECT_EQ(failureOf<BackendError>(OllamaBackend(refused + "//", "m").verify()),
              unreachable(refused, "HTTP-Anfrage an " + refused + " fehlgeschlagen: Connection refused"));

    server.enqueue(ScriptedAnswer::silence());
    // The third argument replaces the default of five seconds, which keeps the test short.
    EXPECT_EQ(failureOf<BackendError>(OllamaBackend(server.baseUrl(), "m", 300ms).verify()),
              unreachable(server.baseUrl(), "Zeitüberschreitung nach 300 Millisekunden"));

    // The slash is cleaned off even though the text is no usable URL, and the reason from the HTTP
    // layer then names no address.
    EXPECT_EQ(failureOf<BackendError>(OllamaBackend("kein url/", "m").verify()),
              unreachable("kein url", "HTTP-Anfrage fehlgeschlagen: Protocol \"\" is unknown"));
}

TEST_F(OllamaBackendTest, RunSendsHistoryThenPromptWithStreamOff)
{
    server.enqueue(ScriptedAnswer::json(200, "{\"message\":{\"role\":\"assistant\",\"content\":\"Servus\"}}"));
    EXPECT_EQ(runTask(OllamaBackend(server.baseUrl() + "/", "llama3.1").run("Und jetzt?", twoTurns())), "Servus");

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "POST /api/chat HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), HeaderLines({{"content-type", "application/json"}}));
    // Compared byte for byte, so the order of the members counts as well: model, messages, stream.
    // The two turns are inserted in the form they take inside a JSON string, and the prompt
    // follows as the last user message.
    const QByteArray expected = QByteArray("{\"model\":\"llama3.1\",\"messages\":[{\"role\":\"user\",\"content\":\"")
        + twoTurnsUserJson + "\"},{\"role\":\"assistant\",\"content\":\"" + twoTurnsAssistantJson
        + "\"},{\"role\":\"user\",\"content\":\"Und jetzt?\"}],\"stream\":false}";
    EXPECT_EQ(seen.body, expected);
}

TEST_F(OllamaBackendTest, RunSendsEveryTurnOfShortAndFullHistories)
{
    QList<ChatTurn> twenty;
    // Even numbers are the user's turns and odd ones the assistant's, so the history ends with the
    // assistant's turn 19, just before the new prompt.
    for (int i = 0; i < 20; ++i)
        twenty << ChatTurn{i % 2 ? "assistant" : "user", QString::number(i)};
    for (const QList<ChatTurn>& history : {QList<ChatTurn>(), twenty}) {
        server.enqueue(ScriptedAnswer::json(200, "{\"message\":{\"content\":\"ok\"}}"));
        runTask(OllamaBackend(server.baseUrl(), "m").run("neu", history));

        const auto messages = nlohmann::json::parse(server.requests().last().body.toStdString())["messages"];
        // One more than the history because of the prompt: 1 message for the empty history, 21 for
        // the long one. The check has to stop the test, since the loop below indexes by the
        // history's size.
        ASSERT_EQ(messages.size(), history.size() + 1);
        for (qsizetype i = 0; i < history.size(); ++i) {
            EXPECT_EQ(messages[i]["role"], history[i].role.toStdString());
            EXPECT_EQ(messages[i]["content"], history[i].text.toStdString());
        }
        EXPECT_EQ(messages.back(), nlohmann::json({{"role", "user"}, {"content", "neu"}}));
    }
}

TEST_F(OllamaBackendTest, RunTrimsTheAnswerAndFallsBackWhenThereIsNone)
{
    // Text is trimmed at both ends. The fallback covers each way of having none: only white space,
    // a null, no content and no message at all.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"message\":{\"content\":\"  Hallo Welt\\n \"}}", "Hallo Welt"},
        {"{\"message\":{\"content\":\"  \\n \"}}", "(leere Antwort)"},
        {"{\"message\":{\"content\":null}}", "(leere Antwort)"},
        {"{\"message\":{}}", "(leere Antwort)"},
        {"{\"done\":true}", "(leere Antwort)"},
    };
    OllamaBackend backend(server.baseUrl(), "m");
    for (const auto& [body, answer] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(runTask(backend.run("x", {})), toQString(answer)) << body;
    }
}

TEST_F(OllamaBackendTest, RunRejectsMembersOfTheWrongType)
{
    // A missing or null member leads to the fallback above, but one of the wrong type is an error
    // that names the member.
    const std::pair<const char*, const char*> cases[] = {
        {"{\"message\":\"Hallo\"}", "Exception: Unerwartete Antwort des Dienstes: „message“ ist kein Objekt."},
        {"{\"message\":{\"content\":42}}", "Exception: Unerwartete Antwort des Dienstes: „content“ ist kein Text."},
    };
    OllamaBackend backend(server.baseUrl(), "m");
    for (const auto& [body, error] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(failureOf<GeneralError>(backend.run("x", {})), toQString(error)) << body;
    }
}
