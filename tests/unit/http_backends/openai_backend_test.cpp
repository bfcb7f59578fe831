/*
 * Checks OpenAiBackend against the scripted server: the bearer key on its requests, the exact body
 * of a chat request, and how run() gets its text from the first choice or reports a failure. The
 * tests that send requests pass the local server as the third constructor argument, so they never
 * reach the public service. An error status becomes a BackendError with the service's body,
 * whereas a 200 with members of the wrong type becomes a GeneralError.
 */
#include "backend_test_fixture.h"

using namespace zelvo;
using namespace zelvo::test;

using OpenAiBackendTest = HttpServerTest;

TEST(OpenAiBackendFields, KeepsItsSettingsAndTalksToOpenAiByDefault)
{
    // Only built and read, never run, because with two arguments its requests would go to the real
    // service.
    const OpenAiBackend backend("sk-1", "gpt-4o");
    EXPECT_EQ(backend.apiKey(), "sk-1");
    EXPECT_EQ(backend.model(), "gpt-4o");
    EXPECT_EQ(backend.apiBase(), "https://api.openai.com");
}

TEST_F(OpenAiBackendTest, VerifyAsksForTheModelsWithTheBearerKey)
{
    server.enqueue(ScriptedAnswer::json(200, "{\"data\":[]}"));
    OpenAiBackend backend("sk-test", "gpt-4o", server.baseUrl());
    runTask(backend.verify());

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "GET /v1/models HTTP/1.1");
    // A GET carries the key and no content-type, as it has no body to describe.
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders), HeaderLines({{"authorization", "Bearer sk-test"}}));
}

TEST_F(OpenAiBackendTest, RunSendsModelAndMessagesOnly)
{
    server.enqueue(ScriptedAnswer::json(200, R"({"choices":[{"message":{"role":"assistant","content":"Moin"}}]})"));
    OpenAiBackend backend("sk-test", "gpt-4o", server.baseUrl());
    EXPECT_EQ(runTask(backend.run("Und jetzt?", twoTurns())), "Moin");

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders),
              HeaderLines({{"content-type", "application/json"}, {"authorization", "Bearer sk-test"}}));
    // The bytes must match exactly, order of members included. Unlike the Ollama request, this one
    // ends after the messages and has no stream member.
    const QByteArray expected = QByteArray("{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"user\",\"content\":\"")
        + twoTurnsUserJson + "\"},{\"role\":\"assistant\",\"content\":\"" + twoTurnsAssistantJson
        + "\"},{\"role\":\"user\",\"content\":\"Und jetzt?\"}]}";
    EXPECT_EQ(seen.body, expected);
}

// Without a key the request still goes out, and the service's refusal comes back whole.
TEST_F(OpenAiBackendTest, RunWithoutKeySendsABareBearer)
{
    server.enqueue(ScriptedAnswer::json(401, "{\"error\":{\"message\":\"You didn't provide an API key.\"}}"));
    OpenAiBackend backend("", "gpt-4o", server.baseUrl());
    // The text is the status followed by the body just as received, with the JSON neither parsed
    // nor shortened.
    EXPECT_EQ(failureOf<BackendError>(backend.run("x", {})),
              "OpenAI 401: {\"error\":{\"message\":\"You didn't provide an API key.\"}}");
    // The space after the scheme stays even though no key follows it.
    EXPECT_EQ(onlyRequest().header("authorization"), "Bearer ");
}

TEST_F(OpenAiBackendTest, RunTakesTheFirstChoiceTrimmedOrFallsBack)
{
    // Later choices are ignored, so "Zweite" never shows. An empty list, a null, a choice without
    // a message and a missing member all count as no answer, as does text that is empty once
    // trimmed.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"choices":[{"message":{"content":"\n Erste \t"}},{"message":{"content":"Zweite"}}]})", "Erste"},
        {R"({"choices":[]})", "(leere Antwort)"},
        {R"({"choices":[{"message":{"content":null}}]})", "(leere Antwort)"},
        {R"({"choices":[{"message":{"content":"   "}}]})", "(leere Antwort)"},
        {R"({"choices":[{"finish_reason":"length"}]})", "(leere Antwort)"},
        {R"({"choices":null})", "(leere Antwort)"},
        {R"({"id":"x"})", "(leere Antwort)"},
    };
    OpenAiBackend backend("sk-test", "gpt-4o", server.baseUrl());
    for (const auto& [body, answer] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(runTask(backend.run("x", {})), toQString(answer)) << body;
    }
}

TEST_F(OpenAiBackendTest, RunRejectsMembersOfTheWrongType)
{
    // Each level is checked on the way down, from the list to its first entry, the message and the
    // content, and the error names the level that failed. An object with the key "0" does not pass
    // for a list.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"choices":{"0":{}}})", "Exception: Unerwartete Antwort des Dienstes: „choices“ ist keine Liste."},
        {R"({"choices":["Hallo"]})", "Exception: Unerwartete Antwort des Dienstes: „choices[0]“ ist kein Objekt."},
        {R"({"choices":[{"message":[]}]})", "Exception: Unerwartete Antwort des Dienstes: „message“ ist kein Objekt."},
        {R"({"choices":[{"message":{"content":[1]}}]})",
         "Exception: Unerwartete Antwort des Dienstes: „content“ ist kein Text."},
    };
    OpenAiBackend backend("sk-test", "gpt-4o", server.baseUrl());
    for (const auto& [body, error] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        // The status is 200 in these cases, so the failure comes from reading the body and has
        // another type than a refusal by the service.
        EXPECT_EQ(failureOf<GeneralError>(backend.run("x", {})), toQString(error)) << body;
    }
}
