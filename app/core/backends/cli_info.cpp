#include "core/backends/cli_info.h"

#include "common/errors.h"

namespace zelvo {

const CliInfo claudeCliInfo{
    QStringLiteral("claude"),
    QStringLiteral("Claude Code"),
    {},
    QStringLiteral("Bei Claude anmelden"),
    QStringLiteral("npm install -g @anthropic-ai/claude-code"),
    true,
    // Without --verbose the stream holds the result alone, none of the steps.
    {QStringLiteral("--output-format"), QStringLiteral("stream-json"), QStringLiteral("--verbose")},
    AgentStreamFormat::claude,
};

const CliInfo codexCliInfo{
    QStringLiteral("codex"),
    QStringLiteral("Codex CLI"),
    {QStringLiteral("login")},
    QStringLiteral("Bei ChatGPT anmelden"),
    QStringLiteral("npm install -g @openai/codex"),
    false,
    {QStringLiteral("--json")},
    AgentStreamFormat::codex,
};

const CliInfo geminiCliInfo{
    QStringLiteral("gemini"),
    QStringLiteral("Gemini CLI"),
    {},
    QStringLiteral("Bei Google anmelden"),
    QStringLiteral("npm install -g @google/gemini-cli"),
    false,
    {QStringLiteral("--output-format=stream-json")},
    AgentStreamFormat::gemini,
    // Headless runs refuse a folder not trusted before; the user chose this one. Versions that
    // predate the variable ignore it, where a flag would be refused.
    {QStringLiteral("GEMINI_CLI_TRUST_WORKSPACE=true")},
};

QStringList CliInfo::runArgs(const QString& prompt, bool continueSession, const QStringList& allowedTools,
                             bool fullAccess) const
{
    // Codex stops outside a git repository unless told that the folder is meant; after "--" a
    // prompt such as "resume" or "-v" is no subcommand or option.
    if (command == QLatin1String("codex"))
        return {QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"), QStringLiteral("--"), prompt};
    // Glued to its option the prompt is that option's value, even when it begins with "-".
    if (command != QLatin1String("claude"))
        return {QStringLiteral("--prompt=") + prompt};
    QStringList args{QStringLiteral("-p")};
    if (continueSession && supportsContinue)
        args.append(QStringLiteral("--continue"));
    if (fullAccess) {
        args.append({QStringLiteral("--permission-mode"), QStringLiteral("bypassPermissions")});
    } else if (!allowedTools.isEmpty()) {
        args.append(QStringLiteral("--allowedTools"));
        args.append(allowedTools);
    }
    // Last and after "--": --allowedTools takes any number of values, and "--" ends them too.
    args.append({QStringLiteral("--"), prompt});
    return args;
}

QStringList CliInfo::streamedRunArgs(const QString& prompt, bool continueSession, const QStringList& allowedTools,
                                     bool fullAccess) const
{
    QStringList args = runArgs(prompt, continueSession, allowedTools, fullAccess);
    // Right after the mode ("-p", "exec"), ahead of the options that take any number of values; Gemini
    // has no mode word, its prompt is the only argument.
    const qsizetype at = command == QLatin1String("gemini") ? 0 : 1;
    for (qsizetype i = 0; i < streamOptions.size(); ++i)
        args.insert(at + i, streamOptions[i]);
    return args;
}

QString CliInfo::loginCommand() const
{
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
