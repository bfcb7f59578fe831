/*
 * Holds the fixed descriptions of three agent command lines and turns a prompt into each one's
 * arguments. cliInfoFor picks the description for a backend kind; its runArgs then yields an
 * argument list without the program name, and loginCommand yields one line of text for a shell or
 * a message.
 */
#include "backends/cli_info.h"

#include "core/errors.h"

namespace zelvo {

const CliInfo claudeCliInfo{
    QStringLiteral("claude"),
    QStringLiteral("Claude Code"),
    {},
    QStringLiteral("Bei Claude anmelden"),
    QStringLiteral("npm install -g @anthropic-ai/claude-code"),
    true,
};

const CliInfo codexCliInfo{
    QStringLiteral("codex"),
    QStringLiteral("Codex CLI"),
    {QStringLiteral("login")},
    QStringLiteral("Bei ChatGPT anmelden"),
    QStringLiteral("npm install -g @openai/codex"),
    false,
};

const CliInfo geminiCliInfo{
    QStringLiteral("gemini"),
    QStringLiteral("Gemini CLI"),
    {},
    QStringLiteral("Bei Google anmelden"),
    QStringLiteral("npm install -g @google/gemini-cli"),
    false,
};

QStringList CliInfo::runArgs(const QString& prompt, bool continueSession, const QStringList& allowedTools,
                             bool fullAccess) const
{
    // For codex the session, tool and access settings are dropped; only the prompt is passed on.
    if (command == QLatin1String("codex"))
        return {QStringLiteral("exec"), prompt};
    QStringList args{QStringLiteral("-p"), prompt};
    // Other commands, such as gemini, end here with just "-p" and the prompt.
    if (command != QLatin1String("claude"))
        return args;
    if (continueSession && supportsContinue)
        args.append(QStringLiteral("--continue"));
    // Full access wins: a list of allowed tools is then ignored.
    if (fullAccess) {
        args.append({QStringLiteral("--permission-mode"), QStringLiteral("bypassPermissions")});
    } else if (!allowedTools.isEmpty()) {
        // Each tool becomes an argument of its own after the flag, so the list stays last, where
        // it cannot take in another value.
        args.append(QStringLiteral("--allowedTools"));
        args.append(allowedTools);
    }
    return args;
}

QString CliInfo::loginCommand() const
{
    // Gives "codex login", but plain "claude" where loginArgs is empty. Nothing is quoted here.
    return (QStringList{command} + loginArgs).join(QLatin1Char(' '));
}

const CliInfo& cliInfoFor(BackendKind kind)
{
    switch (kind) {
    case BackendKind::claudeCli:
        return claudeCliInfo;
    case BackendKind::codexCli:
        return codexCliInfo;
    case BackendKind::geminiCli:
        return geminiCliInfo;
    default:
        throw InvalidArgumentError(QStringLiteral("Kein CLI-Backend: ") + textForm(kind));
    }
}

} // namespace zelvo
