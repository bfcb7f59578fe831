#include "core/backends/cli_login.h"

#include "core/backends/cli_trouble.h"
#include "core/platform/login_environment.h"
#include "core/platform/login_shell.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <chrono>
#include <optional>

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

// What the terminal runs, with the folder, the login shell, the agent and its arguments as "$1", "$2",
// "$3" and on: no text of ours or the user's is ever read as shell code, whichever shell the user
// has. A terminal closes with its command, so the user's login shell takes over afterwards, in that
// folder, and keeps the log-in's output (or its error) readable; "-l" alone suits the C shells too.
const QString loginScript =
    QStringLiteral("shell=$2; cd -- \"$1\" && shift 2 && \"$@\"; exec \"$shell\" -l");

// Reading the environment runs the user's profile, which may wait on something.
constexpr std::chrono::seconds loginEnvironmentLimit{30};

} // namespace

QCoro::Task<void> launchCliLoginInTerminalEmulator(CliInfo info, QString workingDir)
{
    const QString terminal = findTerminal();
    if (terminal.isEmpty())
        throw detail::loginLaunchFailed(QStringLiteral("kein Terminalprogramm gefunden"), info);

    // The agent is found, and runs, as in the user's login session; the folder is entered only after
    // the lookup, so nothing in it can stand in for the agent.
    const QString shell = loginShell();
    std::optional<QProcessEnvironment> login;
    try {
        login = co_await loginEnvironment(QString(), loginEnvironmentLimit);
    } catch (const LoginEnvironmentError& failure) {
        throw detail::loginLaunchFailed(failure.message(), info);
    }
    if (!login)
        throw detail::loginLaunchFailed(QStringLiteral("die Login-Shell „%1“ antwortet nicht").arg(shell), info);
    const QString agent = findOnPath(info.command, *login);
    // A terminal would not find it either: the same explanation as the connection test's.
    if (agent.isEmpty())
        throw BackendError(agentMissingText(info, *login, shell));

    QProcess process;
    process.setProgram(terminal);
    process.setArguments(QStringList{runFlagOf(terminal), QStringLiteral("/bin/sh"), QStringLiteral("-c"), loginScript,
                                     QStringLiteral("sh"), detail::loginDirectory(workingDir), shell, agent}
                         + info.loginArgs);
    process.setProcessEnvironment(*login);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached())
        throw detail::loginLaunchFailed(
            QStringLiteral("„%1“ ließ sich nicht starten (%2)").arg(terminal, process.errorString()), info);
}

} // namespace zelvo
