#pragma once

#include <QString>

#include <array>

namespace zelvo {

// The seven AI backends, in the order of the settings window's drop-down.
enum class BackendKind { claudeCli, codexCli, geminiCli, anthropicApi, openAi, gemini, ollama };

inline constexpr std::array<BackendKind, 7> allBackendKinds{
    BackendKind::claudeCli, BackendKind::codexCli, BackendKind::geminiCli, BackendKind::anthropicApi,
    BackendKind::openAi,    BackendKind::gemini,   BackendKind::ollama};

namespace BackendKindLabel {
// The stored identifier ("claude-cli", …).
QString id(BackendKind kind);
// The label the user sees in the drop-down.
QString label(BackendKind kind);
// The first kind whose id equals `id` exactly; claudeCli when none does.
BackendKind fromId(const QString& id);
} // namespace BackendKindLabel

// "BackendKind." followed by the value's name, e.g. "BackendKind.ollama".
QString textForm(BackendKind kind);

} // namespace zelvo
