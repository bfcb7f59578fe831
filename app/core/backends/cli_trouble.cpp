#include "core/backends/cli_trouble.h"

#include "common/amount_text.h"
#include "core/platform/platform_texts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace zelvo {
namespace {

// What in an agent's output tells that it has no account to work with.
const QStringList notLoggedInHints{QStringLiteral("login"), QStringLiteral("auth"), QStringLiteral("api key"),
                                   QStringLiteral("sign in"), QStringLiteral("unauthorized")};

// An .npmrc is a few lines; more is not read.
constexpr qint64 npmrcReadLimit = 64 * 1024;

bool mentionsLogin(const ProcessResult& result)
{
    const QString text = (result.standardOutput + QLatin1Char('\n') + result.standardError).toLower();
    return std::any_of(notLoggedInHints.begin(), notLoggedInHints.end(),
                       [&](const QString& hint) { return text.contains(hint); });
}

QString homeOf(const QProcessEnvironment& login)
{
    const QString home = login.value(QStringLiteral("HOME"));
    return home.isEmpty() ? QDir::homePath() : home;
}

// A "~/" at the start stands for the home folder, as npm reads it.
QString expandedHome(const QString& path, const QString& home)
{
    return path.startsWith(QLatin1String("~/")) ? home + path.mid(1) : path;
}

// The "prefix" of the user's .npmrc: where "npm install -g" puts programs once the user chose a
// folder of their own. Values that need npm's own expansion ("${…}") are left to npm.
QString npmrcPrefix(const QString& home)
{
    // A plain file only: opening a FIFO there would wait for a writer on the event loop.
    QFile npmrc(QDir(home).filePath(QStringLiteral(".npmrc")));
    if (!QFileInfo(npmrc.fileName()).isFile() || !npmrc.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(npmrc.read(npmrcReadLimit)).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0 || line.left(equals).trimmed() != QLatin1String("prefix"))
            continue;
        QString value = line.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value.contains(QLatin1String("${")) ? QString() : expandedHome(value, home);
    }
    return {};
}

QString npmPrefix(const QProcessEnvironment& login, const QString& home)
{
    for (const QString& name : {QStringLiteral("NPM_CONFIG_PREFIX"), QStringLiteral("npm_config_prefix")}) {
        if (const QString prefix = login.value(name); !prefix.isEmpty())
            return expandedHome(prefix, home);
    }
    return npmrcPrefix(home);
}

// A folder a PATH line can name: absolute, no ':' (the separator) and nothing that breaks a line.
bool nameablePlace(const QString& dir)
{
    return QDir::isAbsolutePath(dir) && !dir.contains(QLatin1Char(':'))
           && std::none_of(dir.begin(), dir.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString executableIn(const QString& dir, const QString& command)
{
    const QFileInfo candidate(QDir(dir).filePath(command));
    return candidate.isFile() && candidate.isExecutable() ? candidate.filePath() : QString();
}

} // namespace

namespace detail {

QStringList installPlaces(const QProcessEnvironment& login)
{
    const QString home = homeOf(login);
    const QString prefix = npmPrefix(login, home);
    const QStringList candidates{
        // Where our install command, "npm install -g", puts it when the user gave npm a folder.
        prefix.isEmpty() ? QString() : QDir::cleanPath(prefix + QStringLiteral("/bin")),
        // The folder npm's own documentation suggests for global installs without root.
        home + QStringLiteral("/.npm-global/bin"),
        // Claude Code's own installer, pipx and other per-user installs; Debian's ~/.profile adds it
        // only when it existed at log-in, other profiles never.
        home + QStringLiteral("/.local/bin"),
        // Claude Code installed into its own folder ("claude migrate-installer").
        home + QStringLiteral("/.claude/local"),
        // Homebrew on Apple silicon, with its node and npm: on PATH only through "brew shellenv".
        QStringLiteral("/opt/homebrew/bin"),
        // Homebrew on Intel Macs and npm's prefix for node from nodejs.org.
        QStringLiteral("/usr/local/bin"),
    };
    QStringList places;
    for (const QString& dir : candidates) {
        if (!dir.isEmpty() && nameablePlace(dir) && !places.contains(dir))
            places << dir;
    }
    return places;
}

} // namespace detail

QString agentMissingText(const CliInfo& info, const QProcessEnvironment& login, const QString& shell)
{
    for (const QString& dir : detail::installPlaces(login)) {
        const QString program = executableIn(dir, info.command);
        if (program.isEmpty())
            continue;
        const QString home = homeOf(login);
        return info.displayName + QStringLiteral(" ist unter ") + program
               + QStringLiteral(" installiert, aber nicht im Suchpfad der Login-Shell. Füge in ")
               + loginProfileFile(shell, bashLoginProfilesIn(home)) + QStringLiteral(" diese Zeile hinzu: ")
               + pathPrependLine(shell, dir, home);
    }
    return info.displayName + QStringLiteral(" ist nicht installiert. Installiere es einmalig im Terminal: ")
           + info.installCmd + QStringLiteral("  — danach ") + quoted(info.loginLabel) + u'.';
}

QString agentFailedText(const CliInfo& info, const ProcessResult& result)
{
    const QString errors = result.standardError.trimmed();
    const QString own = errors.isEmpty() ? result.standardOutput.trimmed() : errors;
    // A signal is no verdict of the agent's: whatever it printed until then is no reason.
    if (result.status > 0 && mentionsLogin(result)) {
        const QString explanation = info.displayName + QStringLiteral(" ist nicht angemeldet. Klick ")
                                    + quoted(info.loginLabel) + QStringLiteral(" und melde dich an.");
        if (own.isEmpty())
            return explanation;
        return explanation + QStringLiteral(" Meldung von ") + info.command + QStringLiteral(": ") + own;
    }
    const QString lead = result.status < 0
                             ? info.displayName + QStringLiteral(" wurde durch Signal %1 beendet").arg(-result.status)
                             : info.displayName + QStringLiteral(" ist mit Fehler %1 beendet").arg(result.status);
    return own.isEmpty() ? lead + u'.' : lead + QStringLiteral(": ") + own;
}

QString agentStreamBrokenText(const CliInfo& info, const QString& failure)
{
    const QString lead = info.displayName + QStringLiteral(" hat keine lesbare Antwort geliefert.");
    const QString own = failure.trimmed();
    return own.isEmpty() ? lead : lead + QStringLiteral(" Meldung von ") + info.command + QStringLiteral(": ") + own;
}

QString agentTimeoutText(const CliInfo& info, std::chrono::milliseconds limit)
{
    return info.displayName + QStringLiteral(" abgebrochen: Keine Antwort nach ") + durationText(limit) + u'.';
}

} // namespace zelvo
