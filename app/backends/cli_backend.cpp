#include "backends/cli_backend.h"

#include "platform/child_process.h"
#include "platform/login_environment.h"
#include "platform/terminal_text.h"
#include "platform/platform_texts.h"

#include <QFileInfo>

#include <algorithm>

namespace zelvo {
namespace {

// The most kept of each of an agent's outputs. Its answer is cut to 30 720 UTF-16 units before it is
// posted, but agents report their progress (commands, tool output) as they work, and a run may last
// five minutes; 8 MB per output is far beyond that and still bounds what a runaway agent costs.
constexpr qint64 agentOutputLimit = 8 * 1024 * 1024;

const QStringList notLoggedInHints{QStringLiteral("login"), QStringLiteral("auth"), QStringLiteral("api key"),
                                   QStringLiteral("sign in"), QStringLiteral("unauthorized")};

// The agent runs in the login shell's environment (its PATH, its variables) but without any shell:
// the prompt is one argument of the program and no shell ever reads it.
QProcessEnvironment agentEnvironment(QProcessEnvironment login, const CliInfo& info)
{
    for (const QString& entry : info.environment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        login.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return login;
}

// The login environment, its failure shown like the agent's own failures.
QCoro::Task<std::optional<QProcessEnvironment>> agentLoginEnvironment(QString workingDir,
                                                                      std::chrono::milliseconds limit)
{
    try {
        co_return co_await loginEnvironment(std::move(workingDir), limit);
    } catch (const LoginEnvironmentError& failure) {
        throw BackendError(failure.message());
    }
}

// The agent under the output limit; a flood of output fails like its other failures, naming `who`.
QCoro::Task<std::optional<ProcessResult>> runAgent(ProcessSpec spec, std::chrono::milliseconds limit, QString who)
{
    spec.outputLimit = agentOutputLimit;
    try {
        co_return co_await runProcess(std::move(spec), limit);
    } catch (const ProcessOutputLimitError& flood) {
        throw BackendError(who + QStringLiteral(" abgebrochen: ") + flood.message() + u'.');
    }
}

ProcessResult plainText(ProcessResult result)
{
    result.standardOutput = stripTerminalEscapes(result.standardOutput);
    result.standardError = stripTerminalEscapes(result.standardError);
    return result;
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
                                          "Ordnerpfad ein (z.B. ")
                           + exampleWorkingDir() + QStringLiteral(")."));

    // The lookup had no time limit while it was a shell's "command -v"; reading the environment
    // runs the user's profile, which may wait, so the probe's limit bounds it.
    const std::optional<QProcessEnvironment> login = co_await agentLoginEnvironment(QString(), probeTimeout);
    if (!login)
        throw BackendError(info.displayName + QStringLiteral(" antwortet nicht (Timeout)."));
    const QString program = findOnPath(info.command, *login);
    if (program.isEmpty())
        throw BackendError(info.displayName + QStringLiteral(" ist nicht installiert. Installiere es einmalig im "
                                                             "Terminal: ")
                           + info.installCmd + QStringLiteral("  — danach ") + quoted(info.loginLabel) + u'.');

    ProcessSpec probeSpec{program, info.runArgs(QStringLiteral("ok"), false), workingDir,
                          agentEnvironment(*login, info)};
    std::optional<ProcessResult> probe = co_await runAgent(std::move(probeSpec), probeTimeout, info.displayName);
    if (!probe)
        throw BackendError(info.displayName + QStringLiteral(" antwortet nicht (Timeout)."));
    if (probe->status == 0)
        co_return;
    probe = plainText(*probe);
    if (mentionsLogin(*probe))
        throw BackendError(info.displayName + QStringLiteral(" ist nicht angemeldet. Klick ") + quoted(info.loginLabel)
                           + QStringLiteral(" und melde dich an."));
    throw BackendError(info.displayName + QStringLiteral(" Fehler: ") + probe->standardError);
}

QCoro::Task<QString> CliBackend::run(QString prompt, QList<ChatTurn> history)
{
    Q_UNUSED(history);
    const CliInfo info = info_;
    const QString command = info.command;
    const QString workingDir = workingDir_;
    const QStringList args = info.runArgs(prompt, continueSession_, allowedTools_, fullAccess_);
    const auto timeout = timeout_;

    // The login shell starts in the working folder, so a folder that is gone fails as before: as a
    // start failure naming the shell. Its time counts against the agent's.
    const auto started = std::chrono::steady_clock::now();
    const std::optional<QProcessEnvironment> login = co_await agentLoginEnvironment(workingDir, timeout);
    if (!login)
        throw BackendError(QStringLiteral("Agent-Timeout."));
    const QString program = findOnPath(command, *login);
    if (program.isEmpty())
        throw BackendError(command + QStringLiteral(" wurde im Suchpfad der Login-Shell nicht gefunden."));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto left = std::max(std::chrono::milliseconds(1), timeout - spent);

    ProcessSpec agentSpec{program, args, workingDir, agentEnvironment(*login, info)};
    std::optional<ProcessResult> agent = co_await runAgent(std::move(agentSpec), left, command);
    if (!agent)
        throw BackendError(QStringLiteral("Agent-Timeout."));
    agent = plainText(*agent);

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
