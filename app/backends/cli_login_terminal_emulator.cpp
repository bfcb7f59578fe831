#include "backends/cli_login.h"

#include "platform/login_shell.h"
#include "platform/shell_quote.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace zelvo {
namespace {

struct TerminalProgram {
    QLatin1String name;
    QLatin1String runFlag;  // the option after which the command and its arguments follow
};

const TerminalProgram knownTerminals[] = {
    {QLatin1String("x-terminal-emulator"), QLatin1String("-e")},
    {QLatin1String("gnome-terminal"), QLatin1String("--")},
    {QLatin1String("konsole"), QLatin1String("-e")},
    {QLatin1String("xfce4-terminal"), QLatin1String("-x")},
    {QLatin1String("xterm"), QLatin1String("-e")},
};

QLatin1String runFlagOf(const QString& program)
{
    const QString name = QFileInfo(program).fileName();
    for (const TerminalProgram& terminal : knownTerminals) {
        if (name == terminal.name)
            return terminal.runFlag;
    }
    return QLatin1String("-e");
}

// The first terminal that is installed: the user's choice in TERMINAL first.
QString findTerminal()
{
    QStringList candidates;
    if (const QString chosen = qEnvironmentVariable("TERMINAL"); !chosen.isEmpty())
        candidates.append(chosen);
    for (const TerminalProgram& terminal : knownTerminals)
        candidates.append(terminal.name);
    for (const QString& candidate : candidates) {
        if (const QString path = QStandardPaths::findExecutable(candidate); !path.isEmpty())
            return path;
    }
    return {};
}

} // namespace

QCoro::Task<void> launchCliLoginInTerminalEmulator(CliInfo info, QString workingDir)
{
    const QString terminal = findTerminal();
    if (terminal.isEmpty())
        throw detail::loginLaunchFailed(QStringLiteral("kein Terminalprogramm gefunden"), info);

    // A terminal closes with its command; the interactive shell afterwards keeps the log-in's
    // output (or its error) readable, as a Terminal.app window would.
    const QString shell = loginShell();
    const QString command = detail::loginShellCommand(detail::loginDirectory(workingDir), info)
                            + QStringLiteral("; exec ") + detail::shQuote(shell) + QStringLiteral(" -l");
    QProcess process;
    process.setProgram(terminal);
    process.setArguments({runFlagOf(terminal), shell, QStringLiteral("-lc"), command});
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached())
        throw detail::loginLaunchFailed(
            QStringLiteral("„%1“ ließ sich nicht starten (%2)").arg(terminal, process.errorString()), info);
    co_return;
}

} // namespace zelvo
