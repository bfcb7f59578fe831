#include "backends/cli_backend.h"

#include "platform/child_process.h"
#include "platform/login_shell.h"
#include "platform/shell_quote.h"

#include <QFileInfo>

#include <algorithm>

namespace zelvo {
namespace {

const QStringList notLoggedInHints{QStringLiteral("login"), QStringLiteral("auth"), QStringLiteral("api key"),
                                   QStringLiteral("sign in"), QStringLiteral("unauthorized")};

ProcessSpec loginShellRun(const QString& commandLine, const QString& workingDir)
{
    return {loginShell(), QStringList{QStringLiteral("-lc"), commandLine}, workingDir};
}

bool mentionsLogin(const ProcessResult& probe)
{
    const QString text = (probe.standardOutput + QLatin1Char('\n') + probe.standardError).toLower();
    return std::any_of(notLoggedInHints.begin(), notLoggedInHints.end(),
                       [&](const QString& hint) { return text.contains(hint); });
}

} // namespace

CliBackend::CliBackend(const CliInfo& info, QString workingDir, bool continueSession, QStringList allowedTools,
                       bool fullAccess, std::chrono::milliseconds timeout, std::chrono::milliseconds probeTimeout)
    : info_(info),
      workingDir_(std::move(workingDir)),
      continueSession_(continueSession),
      allowedTools_(std::move(allowedTools)),
      fullAccess_(fullAccess),
      timeout_(timeout),
      probeTimeout_(probeTimeout)
{
}

QCoro::Task<void> CliBackend::verify()
{
    // Copies: the backend may be dropped while an agent runs.
    const CliInfo info = info_;
    const QString workingDir = workingDir_;
    const auto probeTimeout = probeTimeout_;

    if (workingDir.isEmpty() || !QFileInfo(workingDir).isDir())
        throw BackendError(QStringLiteral("Arbeitsverzeichnis fehlt oder existiert nicht. Trage einen gültigen "
                                          "Ordnerpfad ein (z.B. /Users/du/projekt)."));

    ProcessSpec lookupSpec = loginShellRun(QStringLiteral("command -v ") + detail::shQuote(info.command), QString());
    const std::optional<ProcessResult> lookup = co_await runProcess(std::move(lookupSpec));
    if (lookup->status != 0)
        throw BackendError(info.displayName + QStringLiteral(" ist nicht installiert. Installiere es einmalig im "
                                                             "Terminal: ")
                           + info.installCmd + QStringLiteral("  — danach „") + info.loginLabel
                           + QStringLiteral("\"."));

    ProcessSpec probeSpec =
        loginShellRun(detail::shCommand(info.command, info.runArgs(QStringLiteral("ok"), false)), workingDir);
    const std::optional<ProcessResult> probe = co_await runProcess(std::move(probeSpec), probeTimeout);
    if (!probe)
        throw BackendError(info.displayName + QStringLiteral(" antwortet nicht (Timeout)."));
    if (probe->status == 0)
        co_return;
    if (mentionsLogin(*probe))
        throw BackendError(info.displayName + QStringLiteral(" ist nicht angemeldet. Klick „") + info.loginLabel
                           + QStringLiteral("\" und melde dich an."));
    throw BackendError(info.displayName + QStringLiteral(" Fehler: ") + probe->standardError);
}

QCoro::Task<QString> CliBackend::run(QString prompt, QList<ChatTurn> history)
{
    Q_UNUSED(history);
    const QString command = info_.command;
    const QString commandLine =
        detail::shCommand(command, info_.runArgs(prompt, continueSession_, allowedTools_, fullAccess_));

    ProcessSpec agentSpec = loginShellRun(commandLine, workingDir_);
    const std::optional<ProcessResult> agent = co_await runProcess(std::move(agentSpec), timeout_);
    if (!agent)
        throw BackendError(QStringLiteral("Agent-Timeout."));

    const QString answer = agent->standardOutput.trimmed();
    if (agent->status == 0)
        co_return answer.isEmpty() ? emptyAnswerText : answer;
    const QString detail = answer.isEmpty() ? agent->standardError.trimmed() : answer;
    QString message = command + QStringLiteral(" exit ") + QString::number(agent->status);
    if (!detail.isEmpty())
        message += QStringLiteral(" — ") + detail;
    throw BackendError(message);
}

} // namespace zelvo
