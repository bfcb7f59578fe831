#include "core/backends/cli_backend.h"

#include "core/backends/agent_stream.h"
#include "core/backends/cli_trouble.h"
#include "core/backends/run_control.h"
#include "core/platform/child_process.h"
#include "core/platform/login_environment.h"
#include "core/platform/login_shell.h"
#include "core/platform/platform_texts.h"
#include "core/platform/terminal_text.h"

#include <QFileInfo>

#include <algorithm>

namespace zelvo {
namespace {

// The most kept of each of an agent's outputs. Its answer is cut to 30 720 UTF-16 units before it is
// posted, but agents report their progress (commands, tool output) as they work, and a run may last
// five minutes; 8 MB per output is far beyond that and still bounds what a runaway agent costs.
constexpr qint64 agentOutputLimit = 8 * 1024 * 1024;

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
QCoro::Task<std::optional<QProcessEnvironment>> agentLoginEnvironment(QString shellDir, std::chrono::milliseconds limit,
                                                                      ProcessStop* stop)
{
    try {
        co_return co_await loginEnvironment(std::move(shellDir), limit, stop);
    } catch (const LoginEnvironmentError& failure) {
        throw BackendError(failure.message());
    }
}

// The agent under the output limit; a flood of output fails like its other failures.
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

// One call of the agent with `args` in `workingDir`, found on the PATH of the login shell started in
// `shellDir`, both within `limit` in all; its output as plain text. The connection test and a chat
// message both come here, so what keeps the agent from ending on its own — missing, out of time, too
// much output — reads the same in both. `stop` ends the login shell or the agent, whichever runs;
// `onOutput` reads the agent's standard output as it comes.
QCoro::Task<ProcessResult> callAgent(CliInfo info, QStringList args, QString workingDir, QString shellDir,
                                     std::chrono::milliseconds limit, ProcessStop* stop = nullptr,
                                     std::function<void(const QByteArray&)> onOutput = {})
{
    const auto started = std::chrono::steady_clock::now();
    const std::optional<QProcessEnvironment> login = co_await agentLoginEnvironment(std::move(shellDir), limit, stop);
    if (!login)
        throw BackendError(agentTimeoutText(info, limit));
    const QString program = findOnPath(info.command, *login);
    if (program.isEmpty())
        throw BackendError(agentMissingText(info, *login, loginShell()));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto left = std::max(std::chrono::milliseconds(1), limit - spent);

    ProcessSpec spec{program, std::move(args), std::move(workingDir), agentEnvironment(*login, info)};
    spec.onStandardOutput = std::move(onOutput);
    spec.stop = stop;
    const std::optional<ProcessResult> result = co_await runAgent(std::move(spec), left, info.displayName);
    if (!result)
        throw BackendError(agentTimeoutText(info, limit));
    co_return plainText(*result);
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

    // Reading the environment runs the user's profile, which may wait, so the probe's limit covers it.
    const ProcessResult probe =
        co_await callAgent(info, info.runArgs(QStringLiteral("ok"), false), workingDir, QString(), probeTimeout);
    if (probe.status != 0)
        throw BackendError(agentFailedText(info, probe));
}

QCoro::Task<QString> CliBackend::run(QString prompt, QList<ChatTurn> history)
{
    Q_UNUSED(history);
    const CliInfo info = info_;
    const QString workingDir = workingDir_;
    QStringList args = info.runArgs(prompt, continueSession_, allowedTools_, fullAccess_);

    // The login shell starts in the working folder, so a folder that is gone fails as before: as a
    // start failure naming the shell. Its time counts against the agent's.
    const ProcessResult agent = co_await callAgent(info, std::move(args), workingDir, workingDir, timeout_);
    if (agent.status != 0)
        throw BackendError(agentFailedText(info, agent));
    const QString answer = agent.standardOutput.trimmed();
    co_return answer.isEmpty() ? emptyAnswerText : answer;
}

QCoro::Task<QString> CliBackend::runFollowed(QString prompt, QList<ChatTurn> history, RunControl& control)
{
    Q_UNUSED(history);
    const CliInfo info = info_;
    const QString workingDir = workingDir_;
    QStringList args = info.streamedRunArgs(prompt, continueSession_, allowedTools_, fullAccess_);

    ProcessStop stop;
    QObject::connect(&control, &RunControl::stopRequested, &stop, &ProcessStop::request);
    if (control.stopAsked())
        stop.request();
    AgentStream stream(info.streamFormat, workingDir, [&control](const QString& step) { control.reportStep(step); });
    ProcessResult agent;
    try {
        agent = co_await callAgent(info, std::move(args), workingDir, workingDir, timeout_, &stop,
                                   [&stream](const QByteArray& piece) { stream.read(piece); });
    } catch (const ProcessStoppedError&) {
        throw RunStopped();
    }
    stream.finish();
    if (agent.status != 0) {
        // Its words are in the stream now, where plain output would have shown them; an output that
        // is no stream at all is shown as it is.
        if (!stream.malformed())
            agent.standardOutput = stripTerminalEscapes(stream.answer().isEmpty() ? stream.failure() : stream.answer());
        throw BackendError(agentFailedText(info, agent));
    }
    if (!stream.complete())
        throw BackendError(agentStreamBrokenText(info, stripTerminalEscapes(stream.failure())));
    const QString answer = stripTerminalEscapes(stream.answer()).trimmed();
    co_return answer.isEmpty() ? emptyAnswerText : answer;
}

} // namespace zelvo
