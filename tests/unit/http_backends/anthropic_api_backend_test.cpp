#include "backend_test_fixture.h"

using namespace zelvo;
using namespace zelvo::test;

using AnthropicApiBackendTest = HttpServerTest;

TEST(AnthropicApiBackendFields, KeepsItsSettingsAndTalksToAnthropicByDefault)
{
    const AnthropicApiBackend backend("sk-ant-1", "claude-opus-4-7");
    EXPECT_EQ(backend.apiKey(), "sk-ant-1");
    EXPECT_EQ(backend.model(), "claude-opus-4-7");
    EXPECT_EQ(backend.apiBase(), "https://api.anthropic.com");
}

TEST_F(AnthropicApiBackendTest, VerifySendsKeyAndVersion)
{
    server.enqueue(ScriptedAnswer::json(200, "{\"data\":[]}"));
    AnthropicApiBackend backend("sk-ant-test", "claude-opus-4-7", server.baseUrl());
    runTask(backend.verify());

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "GET /v1/models HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders),
              HeaderLines({{"x-api-key", "sk-ant-test"}, {"anthropic-version", "2023-06-01"}}));
}

TEST_F(AnthropicApiBackendTest, RunSendsModelMaxTokensAndMessages)
{
    server.enqueue(ScriptedAnswer::json(200, R"({"content":[{"type":"text","text":"Hallöchen"}]})"));
    AnthropicApiBackend backend("sk-ant-test", "claude-opus-4-7", server.baseUrl());
    EXPECT_EQ(runTask(backend.run("Und jetzt?", twoTurns())), "Hallöchen");

    const RecordedRequest seen = onlyRequest();
    EXPECT_EQ(seen.requestLine, "POST /v1/messages HTTP/1.1");
    EXPECT_EQ(seen.headersExcept(qtOwnHeaders),
              HeaderLines({{"content-type", "application/json"},
                           {"x-api-key", "sk-ant-test"},
                           {"anthropic-version", "2023-06-01"}}));
    const QByteArray expected =
        QByteArray("{\"model\":\"claude-opus-4-7\",\"max_tokens\":4096,\"messages\":[{\"role\":\"user\",\"content\":\"")
        + twoTurnsUserJson + "\"},{\"role\":\"assistant\",\"content\":\"" + twoTurnsAssistantJson
        + "\"},{\"role\":\"user\",\"content\":\"Und jetzt?\"}]}";
    EXPECT_EQ(seen.body, expected);
}

TEST_F(AnthropicApiBackendTest, RunJoinsTheTextBlocksAndSkipsEverythingElse)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"content":[{"type":"text","text":"Erst"},{"type":"tool_use","text":"nie"},{"type":"text","text":"dann"}]})",
         "Erst\ndann"},
        {R"({"content":["text",7,null,[],{"text":"ohne Typ"},{"type":"text","text":" nur das "}]})", "nur das"},
        {R"({"content":[{"type":"text"},{"type":"text","text":"zwei"}]})", "zwei"},
        {R"({"content":[{"type":"text","text":"  "},{"type":"text","text":"\n"}]})", "(leere Antwort)"},
        {R"({"content":[]})", "(leere Antwort)"},
        {R"({"content":null})", "(leere Antwort)"},
        {R"({"stop_reason":"max_tokens"})", "(leere Antwort)"},
    };
    AnthropicApiBackend backend("sk-ant-test", "claude-opus-4-7", server.baseUrl());
    for (const auto& [body, answer] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(runTask(backend.run("x", {})), toQString(answer)) << body;
    }
}

TEST_F(AnthropicApiBackendTest, RunRejectsMembersOfTheWrongType)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"({"content":"Hallo"})", "Exception: Unerwartete Antwort des Dienstes: „content“ ist keine Liste."},
        {R"({"content":[{"type":"text","text":5}]})", "Exception: Unerwartete Antwort des Dienstes: „text“ ist kein Text."},
    };
    AnthropicApiBackend backend("sk-ant-test", "claude-opus-4-7", server.baseUrl());
    for (const auto& [body, error] : cases) {
        server.enqueue(ScriptedAnswer::json(200, body));
        EXPECT_EQ(failureOf<GeneralError>(backend.run("x", {})), toQString(error)) << body;
    }
}

TEST_F(AnthropicApiBackendTest, RunWithoutKeySendsAnEmptyKeyHeader)
{
    server.enqueue(ScriptedAnswer::json(401, R"({"type":"error"})"));
    AnthropicApiBackend backend("", "claude-opus-4-7", server.baseUrl());
    EXPECT_EQ(failureOf<BackendError>(backend.run("x", {})), R"(Anthropic 401: {"type":"error"})");
    EXPECT_EQ(onlyRequest().header("x-api-key"), "");
}
