/*
 * Maps each AI backend to its stored identifier, its label and its value name through one table,
 * and finds a kind again from its identifier by searching that table.
 */
#include "core/settings/backend_kind.h"

namespace zelvo {
namespace {

struct KindTexts {
    const char* id;
    const char* label;
    const char* valueName;
};

const KindTexts& textsOf(BackendKind kind)
{
    // The rows must stand in the order of the enum's values, because the value itself is the
    // index: BackendKind::ollama is 6 and picks the seventh row. A new kind needs its row at the
    // same position, and an entry in allBackendKinds for fromId() to find it.
    static const KindTexts table[] = {
        {"claude-cli", "Claude Code — Abo-Login", "claudeCli"},
        {"codex-cli", "Codex CLI (ChatGPT) — Abo-Login", "codexCli"},
        {"gemini-cli", "Gemini CLI (Google) — Login", "geminiCli"},
        {"anthropic-api", "Anthropic API (Key)", "anthropicApi"},
        {"openai", "OpenAI API (Key)", "openAi"},
        {"gemini", "Google Gemini API (Key)", "gemini"},
        {"ollama", "Ollama (lokal)", "ollama"},
    };
    return table[static_cast<int>(kind)];
}

} // namespace

namespace BackendKindLabel {

QString id(BackendKind kind) { return QString::fromUtf8(textsOf(kind).id); }

QString label(BackendKind kind) { return QString::fromUtf8(textsOf(kind).label); }

BackendKind fromId(const QString& id)
{
    for (BackendKind kind : allBackendKinds)
        if (BackendKindLabel::id(kind) == id)
            return kind;
    return BackendKind::claudeCli;
}

} // namespace BackendKindLabel

QString textForm(BackendKind kind)
{
    return QStringLiteral("BackendKind.") + QString::fromUtf8(textsOf(kind).valueName);
}

} // namespace zelvo
