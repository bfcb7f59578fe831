#include "core/backends/cli_login.h"

#include "core/platform/osascript.h"

namespace zelvo {
namespace {

// Terminal types the command into the user's own shell, which may be zsh, bash, fish or tcsh: their
// quoting rules differ (fish reads \' inside single quotes, tcsh expands ! there), so the only text
// that reaches it is a fixed /bin/sh script in single quotes and the folder as \0ooo escapes —
// backslashes and digits, literal in single quotes for all of them — that printf %b decodes again.
// The "/" keeps a trailing line break of the name from being cut off by the command substitution.
const QString loginScript =
    QStringLiteral("d=$(printf %b \"$1/\") && cd -- \"${d%/}\" && shift && exec \"$@\"");

QString octalEscaped(const QString& text)
{
    QString escaped;
    for (const char byte : text.toUtf8())
        escaped += QStringLiteral("\\0%1").arg(uint(uchar(byte)), 3, 8, QLatin1Char('0'));
    return escaped;
}

} // namespace

QCoro::Task<void> launchCliLoginInTerminalApp(CliInfo info, QString workingDir)
{
    // The log-in command is the agent's fixed words, plain in every shell.
    const QString shellCommand = QStringLiteral("/bin/sh -c '") + loginScript + QStringLiteral("' sh '")
                                 + octalEscaped(detail::loginDirectory(workingDir)) + QStringLiteral("' ")
                                 + info.loginCommand();
    const QString script = QStringLiteral("tell application \"Terminal\"\n  activate\n  do script \"")
                           + detail::appleScriptEscaped(shellCommand) + QStringLiteral("\"\nend tell");
    const ProcessResult result = co_await runOsascript(script);
    if (result.status != 0)
        throw detail::loginLaunchFailed(result.standardError, info);
}

} // namespace zelvo
