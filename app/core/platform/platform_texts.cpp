/*
 * Builds the texts that depend on the platform or the login shell: quotation marks, examples,
 * explanations and the lines that extend PATH. A shell path is first reduced to a syntax family,
 * which then decides the profile file, the quoting and the form of the PATH line. npmPathSetup()
 * joins a profile file with a command that appends to it, while pathPrependLine() gives just the
 * line for a known directory. Apart from bashLoginProfilesIn() and the npmPathSetup() without
 * arguments, the functions work on their arguments alone, without asking the system.
 */
#include "core/platform/platform_texts.h"

#include "core/platform/login_shell.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace zelvo {
namespace {

// In the order bash tries them: it reads just the first login profile it finds, so
// loginProfileFile() must search in the same order.
const QStringList bashLoginProfiles{QStringLiteral(".bash_profile"), QStringLiteral(".bash_login")};

// The shells whose syntax differs where a PATH line is concerned.
enum class ShellFamily { posix, fish, cShell };

ShellFamily familyOf(const QString& shell)
{
    const QString name = QFileInfo(shell).fileName();
    if (name == QLatin1String("fish"))
        return ShellFamily::fish;
    if (name == QLatin1String("tcsh") || name == QLatin1String("csh"))
        return ShellFamily::cShell;
    // Unknown shells land here too, so they get the export syntax.
    return ShellFamily::posix;
}

// Whether `text` reads the same between double quotes of that family. `!` counts as special: an
// interactive bash, zsh or tcsh expands history there, and the user may type the line to try it.
bool plainInDoubleQuotes(const QString& text, ShellFamily family)
{
    // Within double quotes fish gives neither a backtick nor "!" a meaning, so its list is
    // shorter.
    const QString specials = family == ShellFamily::fish ? QStringLiteral("$\"\\") : QStringLiteral("$`\"\\!");
    return std::none_of(text.begin(), text.end(), [&](QChar c) { return specials.contains(c); });
}

// `text` as one literal word of that family: in single quotes, with what ends them (and, for the
// C shells, "!") written outside.
QString singleQuoted(QString text, ShellFamily family)
{
    // Backslashes go first; the other way round, the backslash just put before a quote would be
    // doubled as well.
    if (family == ShellFamily::fish)
        text.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    else
        text.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    // Comes after the quote replacement, which would otherwise rewrite the quotes added here. a!b
    // ends up as 'a'\!'b'.
    if (family == ShellFamily::cShell)
        text.replace(QLatin1Char('!'), QStringLiteral("'\\!'"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

PathSetup appendedTo(const QString& profileFile, const QString& line)
{
    // The single quotes keep $PATH and the npm call unexpanded until the profile is read, so
    // `line` must not contain a single quote itself. The file name stays unquoted, or the shell
    // would not expand its ~.
    return {profileFile, QStringLiteral("echo '") + line + QStringLiteral("' >> ") + profileFile};
}

PathSetup posixProfile(const QString& profileFile)
{
    return appendedTo(profileFile, QStringLiteral("export PATH=\"$(npm config get prefix)/bin:$PATH\""));
}

} // namespace

QString quoted(const QString& text, HostPlatform platform)
{
    return QStringLiteral("„") + text + (platform == HostPlatform::macOS ? QStringLiteral("\"") : QStringLiteral("“"));
}

QString exampleWorkingDir(HostPlatform platform)
{
    return platform == HostPlatform::macOS ? QStringLiteral("/Users/du/projekt") : QStringLiteral("/home/du/projekt");
}

QString autostartExplanation(HostPlatform platform)
{
    if (platform == HostPlatform::macOS)
        return QStringLiteral("Registriert die Brücke als macOS-Anmeldeobjekt und verbindet beim Start automatisch. "
                              "Ideal für einen Server-Mac (zusätzlich automatische Anmeldung in den "
                              "Systemeinstellungen aktivieren).");
    return QStringLiteral("Registriert die Brücke für den Autostart beim Anmelden (XDG-Autostart-Eintrag) und "
                          "verbindet beim Start automatisch. Ideal für einen Server-Rechner (zusätzlich automatische "
                          "Anmeldung in den Einstellungen des Desktops aktivieren).");
}

QString loginProfileFile(const QString& shell, const QStringList& homeFiles)
{
    switch (familyOf(shell)) {
    case ShellFamily::fish:
        return QStringLiteral("~/.config/fish/config.fish");
    case ShellFamily::cShell:
        return QStringLiteral("~/.login");
    case ShellFamily::posix:
        break;
    }
    const QString name = QFileInfo(shell).fileName();
    if (name == QLatin1String("zsh"))
        return QStringLiteral("~/.zprofile");
    if (name == QLatin1String("bash")) {
        for (const QString& profile : bashLoginProfiles) {
            if (homeFiles.contains(profile))
                return QStringLiteral("~/") + profile;
        }
    }
    // Also for a bash without either profile of its own: creating .bash_profile would stop bash
    // from reading an existing .profile.
    return QStringLiteral("~/.profile");
}

QStringList bashLoginProfilesIn(const QString& home)
{
    QStringList present;
    for (const QString& profile : bashLoginProfiles) {
        if (QFileInfo::exists(QDir(home).filePath(profile)))
            present << profile;
    }
    return present;
}

QString pathPrependLine(const QString& shell, const QString& dir, const QString& home)
{
    const ShellFamily family = familyOf(shell);
    const QString homeDir = QDir::cleanPath(home);
    // An empty home would make every absolute directory count as inside it. The added slash keeps
    // /home/dustin from matching the home /home/du; cleanPath() has removed a trailing slash
    // before, so there is exactly one.
    const bool inHome = !home.isEmpty() && homeDir != QLatin1String("/")
                        && (dir == homeDir || dir.startsWith(homeDir + QLatin1Char('/')));
    // Braces: a C shell would read ":…" right after a variable's name as a modifier.
    const QString homeVariable = family == ShellFamily::cShell ? QStringLiteral("${HOME}") : QStringLiteral("$HOME");
    const QString head = inHome ? homeVariable : QString();
    // With the home /home/du, /home/du/bin leaves /bin, and the home directory itself leaves an
    // empty rest.
    const QString rest = inHome ? dir.mid(homeDir.size()) : dir;
    const bool plain = plainInDoubleQuotes(rest, family);
    // Otherwise the home variable stays in double quotes and the rest goes into single quotes.
    const QString quotedHead = inHome ? QLatin1Char('"') + head + QLatin1Char('"') : QString();

    if (family == ShellFamily::fish) {
        const QString word = plain ? QLatin1Char('"') + head + rest + QLatin1Char('"')
                                   : quotedHead + singleQuoted(rest, family);
        return QStringLiteral("fish_add_path ") + word;
    }
    const QString assignment =
        family == ShellFamily::cShell ? QStringLiteral("setenv PATH ") : QStringLiteral("export PATH=");
    // For /home/du/bin in that home: export PATH="$HOME/bin:$PATH".
    if (plain)
        return assignment + QLatin1Char('"') + head + rest + QStringLiteral(":$PATH\"");
    // For /home/du/a$b the $ must stay literal: export PATH="$HOME"'/a$b':"$PATH". The adjoining
    // quoted parts form one word.
    return assignment + quotedHead + singleQuoted(rest, family) + QStringLiteral(":\"$PATH\"");
}

PathSetup npmPathSetup(HostPlatform platform, const QString& shell, const QStringList& homeFiles)
{
    // The shell and the home files play no part on macOS; the zsh profile is named in any case.
    if (platform == HostPlatform::macOS)
        return posixProfile(QStringLiteral("~/.zprofile"));
    const QString profile = loginProfileFile(shell, homeFiles);
    switch (familyOf(shell)) {
    case ShellFamily::fish:
        return appendedTo(profile, QStringLiteral("fish_add_path (npm config get prefix)/bin"));
    case ShellFamily::cShell:
        // The C shells have no $(...), so the npm call stands in backticks.
        return appendedTo(profile, QStringLiteral("setenv PATH \"`npm config get prefix`/bin:$PATH\""));
    case ShellFamily::posix:
        break;
    }
    return posixProfile(profile);
}

PathSetup npmPathSetup()
{
    return npmPathSetup(thisPlatform, loginShell(), bashLoginProfilesIn(QDir::homePath()));
}

} // namespace zelvo
