/*
 * Starts a CLI's log-in in a terminal window, through Terminal.app on macOS and a terminal
 * emulator elsewhere. The detail helpers supply both launchers with the start directory, the shell
 * line and the error.
 */
#include "backends/cli_login.h"

#include "platform/shell_quote.h"

#include <QFileInfo>

namespace zelvo {

QCoro::Task<void> launchCliLogin(const CliInfo& info, QString workingDir)
{
#ifdef Q_OS_MACOS
    // The launcher takes its own copy of info, so its task does not depend on the caller's
    // reference.
    return launchCliLoginInTerminalApp(info, std::move(workingDir));
#else
    return launchCliLoginInTerminalEmulator(info, std::move(workingDir));
#endif
}

namespace detail {

QString loginDirectory(const QString& workingDir)
{
    if (!workingDir.isEmpty() && QFileInfo(workingDir).isDir())
        return workingDir;
    return qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral("/");
}

QString loginShellCommand(const QString& directory, const CliInfo& info)
{
    // With "&&" the log-in runs only if the directory could be entered.
    return QStringLiteral("cd ") + shQuote(directory) + QStringLiteral(" && ") + info.loginCommand();
}

BackendError loginLaunchFailed(const QString& reason, const CliInfo& info)
{
    return BackendError(QStringLiteral("Konnte Terminal für den Login nicht öffnen: ") + reason
                        + QStringLiteral(". Öffne stattdessen manuell ein Terminal und führe „")
                        + info.loginCommand() + QStringLiteral("\" aus."));
}

} // namespace detail
} // namespace zelvo
