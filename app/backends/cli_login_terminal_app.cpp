#include "backends/cli_login.h"

#include "platform/osascript.h"

namespace zelvo {

QCoro::Task<void> launchCliLoginInTerminalApp(CliInfo info, QString workingDir)
{
    // The directory is user input: single-quoted for Terminal's shell, so "$", "`", "\" and "!" stay
    // literal, and that command escaped once more for the AppleScript string literal.
    const QString shellCommand = detail::loginShellCommand(detail::loginDirectory(workingDir), info);
    const QString script = QStringLiteral("tell application \"Terminal\"\n  activate\n  do script \"")
                           + detail::appleScriptEscaped(shellCommand) + QStringLiteral("\"\nend tell");
    const ProcessResult result = co_await runOsascript(script);
    if (result.status != 0)
        throw detail::loginLaunchFailed(result.standardError, info);
}

} // namespace zelvo
