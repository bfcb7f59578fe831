/*
 * Checks how createBackend turns a BridgeSettings object into a concrete backend. Each test edits
 * the fixture's settings, sets the backend kind and calls build<T>(), which asserts the dynamic
 * class and hands back a typed owner whose getters are then compared. The settings stay in place
 * between builds within one test, so values meant for one kind are present while another kind is
 * built, and a mix-up would show.
 */
#include "core/backends/anthropic_api_backend.h"
#include "core/backends/cli_backend.h"
#include "core/backends/gemini_backend.h"
#include "core/backends/ollama_backend.h"
#include "core/backends/openai_backend.h"
#include "core/settings/bridge_settings.h"

#include "memory_secure_store.h"
#include "run_task.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

class CreateBackendTest : public ::testing::Test {
protected:
    test::MemorySecureStore store;
    // Built from store, which therefore has to be declared first: members are initialised in
    // declaration order.
    BridgeSettings settings{store, QStringLiteral("https://hs.example")};

    // Builds from the current settings and narrows the result to T. A wrong class is recorded with
    // EXPECT, because ASSERT returns void and cannot be used in a function with a result; callers
    // must therefore ASSERT on the returned pointer before using it.
    template <typename T>
    std::unique_ptr<T> build()
    {
        std::unique_ptr<Backend> backend = createBackend(settings);
        auto* typed = dynamic_cast<T*>(backend.get());
        EXPECT_NE(typed, nullptr) << "wrong backend class for " << textForm(settings.backend).toStdString();
        if (!typed)
            return nullptr;
        // Ownership moves only after the cast succeeded. On the early return above, backend still
        // owns the object and frees it.
        backend.release();
        return std::unique_ptr<T>(typed);
    }
};

TEST_F(CreateBackendTest, HttpKindsTakeTheirKeyAndDefaultModel)
{
    settings.anthropicKey = QStringLiteral("ant-key");
    settings.openAiKey = QStringLiteral("oai-key");
    settings.geminiKey = QStringLiteral("gem-key");

    // All three keys are already set, so a backend that picked another kind's key would fail here.
    // The model is left unset, which makes each kind fall back to its own default.
    settings.backend = BackendKind::anthropicApi;
    auto anthropic = build<AnthropicApiBackend>();
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->apiKey(), "ant-key");
    EXPECT_EQ(anthropic->model(), "claude-opus-4-7");

    settings.backend = BackendKind::openAi;
    auto openAi = build<OpenAiBackend>();
    ASSERT_TRUE(openAi);
    EXPECT_EQ(openAi->apiKey(), "oai-key");
    EXPECT_EQ(openAi->model(), "gpt-4o");

    settings.backend = BackendKind::gemini;
    auto gemini = build<GeminiBackend>();
    ASSERT_TRUE(gemini);
    EXPECT_EQ(gemini->apiKey(), "gem-key");
    EXPECT_EQ(gemini->model(), "gemini-2.0-flash");

    settings.backend = BackendKind::ollama;
    // The doubled slash at the end has to come back unchanged from baseUrl().
    settings.ollamaUrl = QStringLiteral("http://127.0.0.1:9/base//");
    auto ollama = build<OllamaBackend>();
    ASSERT_TRUE(ollama);
    EXPECT_EQ(ollama->baseUrl(), "http://127.0.0.1:9/base//");
    EXPECT_EQ(ollama->model(), "llama3.1");
}

TEST_F(CreateBackendTest, AnyNonEmptyModelIsTakenAsItStands)
{
    settings.backend = BackendKind::openAi;
    // A single space counts as a model name: only the empty string selects the default, and
    // nothing is trimmed.
    for (const char* model : {" ", "gpt-4.1-mini", " spaced "}) {
        settings.model = QString::fromUtf8(model);
        auto backend = build<OpenAiBackend>();
        ASSERT_TRUE(backend);
        EXPECT_EQ(backend->model(), QString::fromUtf8(model));
    }
}

TEST_F(CreateBackendTest, MissingKeyBecomesEmptyAndVerifyNamesIt)
{
    settings.backend = BackendKind::gemini;
    // Building succeeds without a key; the lack of one is reported only when verify() runs.
    auto backend = build<GeminiBackend>();
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->apiKey(), "");
    try {
        test::runTask(backend->verify());
        FAIL() << "verify with no key succeeded";
    } catch (const BackendError& error) {
        EXPECT_TRUE(error.message().startsWith("Kein Gemini-API-Key")) << error.message().toStdString();
    }
}

TEST_F(CreateBackendTest, OnlyClaudeCodeGetsThePermissions)
{
    settings.workingDir = QStringLiteral("/tmp/projekt");
    settings.continueSession = false;
    settings.permWeb = settings.permDocker = settings.permSmartHome = settings.permFiles = true;

    settings.backend = BackendKind::claudeCli;
    auto claude = build<CliBackend>();
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->info().command, "claude");
    // QStringList equality includes the order, so reordering the granted tools breaks this check
    // too.
    EXPECT_EQ(claude->allowedTools(),
              (QStringList{"WebSearch", "WebFetch", "Bash(docker *)", "Bash(curl *)", "Edit", "Write"}));
    EXPECT_FALSE(claude->fullAccess());
    EXPECT_EQ(claude->workingDir(), "/tmp/projekt");
    EXPECT_FALSE(claude->continueSession());
    EXPECT_EQ(claude->timeout(), std::chrono::seconds(300));

    // The four permissions are still on here, so the empty tool lists and the false flag below
    // come from the backend kind, not from the settings.
    settings.fullAccess = true;
    for (BackendKind kind : {BackendKind::codexCli, BackendKind::geminiCli}) {
        settings.backend = kind;
        auto agent = build<CliBackend>();
        ASSERT_TRUE(agent);
        EXPECT_TRUE(agent->allowedTools().isEmpty());
        EXPECT_FALSE(agent->fullAccess());
        EXPECT_EQ(agent->timeout(), std::chrono::seconds(300));
    }
    // Same settings, only the kind changes back: full access now arrives.
    settings.backend = BackendKind::claudeCli;
    auto fullClaude = build<CliBackend>();
    ASSERT_TRUE(fullClaude);
    EXPECT_TRUE(fullClaude->fullAccess());
}

TEST_F(CreateBackendTest, BackendKeepsTheValuesItWasBuiltWith)
{
    settings.backend = BackendKind::ollama;
    settings.model = QStringLiteral("mistral");
    auto backend = build<OllamaBackend>();
    ASSERT_TRUE(backend);
    // Edits made after the build must not reach the backend. The URL was still unset at build
    // time, so the default one is expected.
    settings.model = QStringLiteral("qwen");
    settings.ollamaUrl = QStringLiteral("http://elsewhere:1");
    EXPECT_EQ(backend->model(), "mistral");
    EXPECT_EQ(backend->baseUrl(), BridgeSettings::defaultOllamaUrl);
}

} // namespace
