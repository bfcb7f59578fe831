#include "backend_test_fixture.h"

using namespace zelvo;
using namespace zelvo::test;

using GeminiBackendTest = HttpServerTest;

TEST(GeminiBackendFields, KeepsItsSettingsAndTalksToGoogleByDefault)
{
    const GeminiBackend backend("AIza-1", "gemini-2.0-flash");
    EXPECT_EQ(backend.apiKey(), "AIza-1");
    EXPECT_EQ(backend.model(), "gemini-2.0-flash");
    EXPECT_EQ(backend.apiBase(), "https://generativelanguage.googleapis.com/v1beta");
}

TEST_F(GeminiBackendTest, VerifyPassesTheKeyInTheQueryOnly)
{
    server.enqueue(ScriptedAnswer::json(200, "{\"models\":[]}"));
    GeminiBackend backend("AIza-test", "gemini-2.0-flash", server.baseUrl() + "/v1beta");
    runTask(backend.verify());

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "GET /v1beta/models?key=AIza-test HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), HeaderLines());
}

TEST_F(GeminiBackendTest, RunSendsContentsWithAssistantTurnsAsModel)
{
    server.enqueue(ScriptedAnswer::json(200, R"({"candidates":[{"content":{"parts":[{"text":"Grüezi"}]}}]})"));
    GeminiBackend backend("AIza-test", "gemini-2.0-flash", server.baseUrl() + "/v1beta");
    EXPECT_EQ(runTask(backend.run("Und jetzt?", twoTurns())), "Grüezi");

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "POST /v1beta/models/gemini-2.0-flash:generateContent?key=AIza-test HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), HeaderLines({{"content-type", "application/json"}}));
    const QByteArray expected = QByteArray("{\"contents\":[{\"role\":\"user\",\"parts\":[{\"text\":\"")
        + twoTurnsUserJson + "\"}]},{\"role\":\"model\",\"parts\":[{\"text\":\"" + twoTurnsAssistantJson
        + "\"}]},{\"role\":\"user\",\"parts\":[{\"text\":\"Und jetzt?\"}]}]}";
    EXPECT_EQ(seen.body, expected);
}

TEST_F(GeminiBackendTest, KeyIsPercentEncodedAndModelGoesIntoThePathAsItIs)
{
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    server.enqueue(ScriptedAnswer::json(200, "{}"));
    GeminiBackend backend("a+b/c&d=e", "tunedModels/mein-modell", server.baseUrl() + "/v1beta");
    runTask(backend.verify());
    runTask(backend.run("x", {}));

    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].target, "/v1beta/models?key=a%2Bb%2Fc%26d%3De");
    EXPECT_EQ(server.requests()[1].target,
              "/v1beta/models/tunedModels/mein-modell:generateContent?key=a%2Bb%2Fc%26d%3De");
}

TEST_F(GeminiBackendTest, RunTakesTheFirstPartOfTheFirstCandidateOrFallsBack)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"candidates":[{"content":{"parts":[{"text":" Eins "},{"text":"Zwei"}]}},)"
         R"({"content":{"parts":[{"text":"Drei"}]}}]})",
         "Eins"},
        {R"({"promptFeedback":{}})", "(leere Antwort)"},
        {R"({"candidates":[]})", "(leere Antwort)"},
        {R"({"candidates":[{"finishReason":"SAFETY"}]})", "(leere Antwort)"},
        {R"({"candidates":[{"content":{"parts":[]}}]})", "(leere Antwort)"},
        {R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", "(leere Antwort)"},
        {R"({"candidates":[{"content":{"parts":[{"text":" \n "}]}}]})", "(leere Antwort)"},
    };
    GeminiBackend backend("AIza-test", "gemini-2.0-flash", server.baseUrl() + "/v1beta");
    for (const auto& [body, answer] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(runTask(backend.run("x", {})), toQString(answer)) << body;
    }
}

TEST_F(GeminiBackendTest, RunRejectsMembersOfTheWrongType)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"candidates":"keine"})", "Exception: Unerwartete Antwort des Dienstes: „candidates“ ist keine Liste."},
        {R"({"candidates":[1]})", "Exception: Unerwartete Antwort des Dienstes: „candidates[0]“ ist kein Objekt."},
        {R"({"candidates":[{"content":{"parts":{}}}]})",
         "Exception: Unerwartete Antwort des Dienstes: „parts“ ist keine Liste."},
        {R"({"candidates":[{"content":{"parts":["Hallo"]}}]})",
         "Exception: Unerwartete Antwort des Dienstes: „parts[0]“ ist kein Objekt."},
    };
    GeminiBackend backend("AIza-test", "gemini-2.0-flash", server.baseUrl() + "/v1beta");
    for (const auto& [body, error] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(failureOf<GeneralError>(backend.run("x", {})), toQString(error)) << body;
    }
}
