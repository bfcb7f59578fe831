/*
 * Asks the login shell for its environment and searches a PATH for programs. loginEnvironment()
 * builds a command that prints a marker line and then the variables, runs it as a child process,
 * and cuts the variables out of the captured output. The builder and the parser share the marker
 * text and the NUL-separated format, so they must change together. findOnPath() stands apart: it
 * starts no process and takes the PATH from the environment it is given.
 */
#include "core/platform/login_environment.h"

#include "core/platform/login_shell.h"

#include <QDir>
#include <QFileInfo>

namespace zelvo {
namespace {

const QString marker = QStringLiteral("ZELVO-LOGIN-ENVIRONMENT");

// By its full path: the profile may leave a PATH without it, and macOS has it there too.
const QString printEnvironment = QStringLiteral("/usr/bin/env -0");

bool cShellFamily(const QString& shell)
{
    const QString name = QFileInfo(shell).fileName();
    return name == QLatin1String("tcsh") || name == QLatin1String("csh");
}

} // namespace

namespace detail {

ProcessSpec loginEnvironmentSpec(const QString& shell, const QString& workingDir)
{
    const QString script = QStringLiteral("echo ") + marker + QStringLiteral("; ") + printEnvironment;
    // The newline completes the command; after it the shell meets end of input and exits.
    if (cShellFamily(shell))
        return {shell, {QStringLiteral("-l")}, workingDir, std::nullopt, (script + QLatin1Char('\n')).toUtf8()};
    return {shell, {QStringLiteral("-lc"), script}, workingDir};
}

std::optional<QProcessEnvironment> parseLoginEnvironment(const QString& output)
{
    const QString start = marker + QLatin1Char('\n');
    const qsizetype at = output.indexOf(start);
    if (at < 0)
        return std::nullopt;
    QStringList entries = output.mid(at + start.size()).split(QChar(0));
    // A=1, NUL, B=2, NUL splits into A=1, B=2 and an empty tail. split() yields at least one
    // element, so there is something to remove even when nothing follows the marker.
    entries.removeLast();  // what follows the last NUL is no entry (or output of a logout file)
    QProcessEnvironment environment;
    for (const QString& entry : entries) {
        // The first = divides, so A=b=c gives A the value b=c; entries without = or without a name
        // are skipped.
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals > 0)
            environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    return environment;
}

} // namespace detail

QCoro::Task<std::optional<QProcessEnvironment>> loginEnvironment(QString workingDir,
                                                                 std::optional<std::chrono::milliseconds> limit,
                                                                 ProcessStop* stop)
{
    const QString shell = loginShell();
    ProcessSpec spec = detail::loginEnvironmentSpec(shell, workingDir);
    spec.stop = stop;
    const std::optional<ProcessResult> result = co_await runProcess(std::move(spec), limit);
    if (!result)
        co_return std::nullopt;
    std::optional<QProcessEnvironment> environment = detail::parseLoginEnvironment(result->standardOutput);
    // The exit status alone fails nothing: a shell that ended with an error still counts if the
    // marker came out.
    if (!environment) {
        QString message = QStringLiteral("Die Login-Shell „%1“ lieferte keine Umgebung (exit %2)")
                              .arg(shell, QString::number(result->status));
        if (const QString errors = result->standardError.trimmed(); !errors.isEmpty())
            message += QStringLiteral(" — ") + errors;
        throw LoginEnvironmentError(message);
    }
    co_return environment;
}

QString findOnPath(const QString& program, const QProcessEnvironment& environment)
{
    const auto executable = [](const QString& path) {
        const QFileInfo info(path);
        // isFile() keeps out directories, whose execute permission only means they can be entered.
        return info.isFile() && info.isExecutable();
    };
    if (program.isEmpty())
        return {};
    if (program.contains(QLatin1Char('/')))
        return executable(program) ? program : QString();
    const QStringList dirs = environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'));
    for (const QString& dir : dirs) {
        if (dir.isEmpty() || QDir::isRelativePath(dir))
            continue;
        const QString candidate = QDir(dir).filePath(program);
        if (executable(candidate))
            return candidate;
    }
    return {};
}

} // namespace zelvo
