#pragma once

#include "core/backends/cli_info.h"
#include "core/platform/platform_texts.h"
#include "core/settings/backend_kind.h"

#include <QString>

namespace zelvo {

// What an agent needs before the bridge can use it, and how to get there: with `path` for the
// user's login shell, and the platform's quotes.
QString cliHint(const CliInfo& info, HostPlatform platform, const PathSetup& path);
QString cliHint(const CliInfo& info);
// Why Codex CLI and Gemini CLI show no permission switches.
QString cliNoActionsHint(const CliInfo& info);
// Where the key of an API kind comes from and what it costs.
QString apiKeyHint(BackendKind kind);
// The model an API kind uses when the model field is left empty.
QString defaultModel(BackendKind kind);
QString ollamaHint();
// The green line after the agent's log-in was handed to a terminal.
QString cliLoginStartedText(const CliInfo& info);

} // namespace zelvo
