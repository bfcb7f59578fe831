/*
 * Builds the one backend that the settings select. The command-line agents share the helper
 * cliBackend(), while the HTTP services are each built from their own key or address and a model
 * that falls back to a default. An absent key is passed on as an empty string, which the Gemini
 * and OpenAI backends turn into a BackendError in verify().
 */
#include "core/backends/anthropic_api_backend.h"
#include "core/backends/backend.h"
#include "core/backends/cli_backend.h"
#include "core/backends/cli_info.h"
#include "core/backends/gemini_backend.h"
#include "core/backends/ollama_backend.h"
#include "core/backends/openai_backend.h"
#include "core/settings/bridge_settings.h"

namespace zelvo {
namespace {

// A model of at least one character, blanks included, is taken as it stands.
QString modelOr(const QString& model, const char* fallback)
{
    return model.isEmpty() ? QString::fromUtf8(fallback) : model;
}

// Without permissions the tool list is empty and full access is false, whatever the settings say.
// That holds for Codex and Gemini, so both settings take effect for Claude alone.
std::unique_ptr<Backend> cliBackend(const BridgeSettings& settings, bool withPermissions)
{
    return std::make_unique<CliBackend>(cliInfoFor(settings.backend), settings.workingDir,
                                        settings.continueSession,
                                        withPermissions ? settings.cliAllowedTools() : QStringList{},
                                        withPermissions && settings.fullAccess);
}

} // namespace

std::unique_ptr<Backend> createBackend(const BridgeSettings& settings)
{
    switch (settings.backend) {
    case BackendKind::claudeCli:
        return cliBackend(settings, true);
    case BackendKind::codexCli:
    case BackendKind::geminiCli:
        return cliBackend(settings, false);
    case BackendKind::anthropicApi:
        return std::make_unique<AnthropicApiBackend>(settings.anthropicKey.value_or(QString()),
                                                     modelOr(settings.model, "claude-opus-4-7"));
    case BackendKind::openAi:
        return std::make_unique<OpenAiBackend>(settings.openAiKey.value_or(QString()),
                                               modelOr(settings.model, "gpt-4o"));
    case BackendKind::gemini:
        return std::make_unique<GeminiBackend>(settings.geminiKey.value_or(QString()),
                                               modelOr(settings.model, "gemini-2.0-flash"));
    case BackendKind::ollama:
        return std::make_unique<OllamaBackend>(settings.ollamaUrl, modelOr(settings.model, "llama3.1"));
    }
    // Each case returns, so only a value without a case gets here, and that is undefined
    // behaviour: a new BackendKind needs its own case above.
    Q_UNREACHABLE();
}

} // namespace zelvo
