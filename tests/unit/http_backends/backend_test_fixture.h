#pragma once

#include "core/backends/anthropic_api_backend.h"
#include "core/backends/gemini_backend.h"
#include "core/backends/ollama_backend.h"
#include "core/backends/openai_backend.h"
#include "common/errors.h"
#include "core/net/http_exchange.h"
#include "qt_printers.h"
#include "run_task.h"
#include "scripted_http_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace zelvo::test {

// Headers Qt adds to every request by itself; the assertions look at everything else.
inline const QList<QByteArray> qtOwnHeaders{"Host", "Connection", "Accept-Encoding", "Accept-Language",
                                           "User-Agent", "Content-Length"};

// Two turns with what JSON must escape (quote, line break) and what it must pass through as UTF-8.
inline QList<ChatTurn> twoTurns()
{
    return {{"user", QStringLiteral("Grüß dich — sag \"Hallo\"\nbitte")},
            {"assistant", QStringLiteral("Hallo „Welt“ 👋")}};
}

// The same two turns as they appear in a compact JSON body.
inline constexpr const char* twoTurnsUserJson = "Grüß dich — sag \\\"Hallo\\\"\\nbitte";
inline constexpr const char* twoTurnsAssistantJson = "Hallo „Welt“ 👋";

// The text form of the `E` that `task` fails with; a test failure when it succeeds.
template <typename E = std::exception, typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const E& error) {
        return errorText(error);
    }
    ADD_FAILURE() << "the task succeeded";
    return {};
}

inline QString toQString(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// One of the four HTTP backends, made to talk to a test server.
struct BackendUnderTest {
    using Silence = std::chrono::milliseconds;

    const char* service;    // the name its run failures start with
    bool takesKey;
    const char* answerBody; // a successful run's response body, answering "ok"
    std::function<std::unique_ptr<Backend>(const QString& key, const QString& serverBase, Silence)> makeWith;

    std::unique_ptr<Backend> make(const QString& key, const QString& serverBase,
                                  Silence silenceLimit = httpBackendSilenceLimit) const
    {
        return makeWith(key, serverBase, silenceLimit);
    }
};

inline std::vector<BackendUnderTest> httpBackends()
{
    using Silence = BackendUnderTest::Silence;
    return {
        {"Ollama", false, R"({"message":{"content":"ok"}})",
         [](const QString&, const QString& base, Silence silence) {
             return std::make_unique<OllamaBackend>(base, "llama3.1", std::chrono::seconds(5), silence);
         }},
        {"OpenAI", true, R"({"choices":[{"message":{"content":"ok"}}]})",
         [](const QString& key, const QString& base, Silence silence) {
             return std::make_unique<OpenAiBackend>(key, "gpt-4o", base, silence);
         }},
        {"Gemini", true, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})",
         [](const QString& key, const QString& base, Silence silence) {
             return std::make_unique<GeminiBackend>(key, "gemini-2.0-flash", base + "/v1beta", silence);
         }},
        {"Anthropic", true, R"({"content":[{"type":"text","text":"ok"}]})",
         [](const QString& key, const QString& base, Silence silence) {
             return std::make_unique<AnthropicApiBackend>(key, "claude-opus-4-7", base, silence);
         }},
    };
}

class HttpServerTest : public testing::Test {
protected:
    // The one request the server got; fails the test when it got another number.
    RecordedRequest onlyRequest() const
    {
        EXPECT_EQ(server.requests().size(), 1);
        return server.requests().value(0);
    }

    QString refusedBase() const { return QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()); }

    ScriptedHttpServer server;
};

} // namespace zelvo::test
