/*
 * Supplies German user texts that differ between macOS and Linux, and the shell command that puts
 * npm's global programs on the PATH. The text functions depend on the platform argument alone. The
 * PATH advice also depends on the login shell and, for bash, on which profiles exist; one overload
 * gathers these facts from the running system and passes them to the other, which does no lookups
 * itself.
 */
#include "platform/platform_texts.h"

#include "platform/login_shell.h"

#include <QDir>
#include <QFileInfo>

namespace zelvo {
namespace {

// The order is bash's own search order, and npmPathSetup() relies on it.
const QStringList bashLoginProfiles{QStringLiteral(".bash_profile"), QStringLiteral(".bash_login")};

PathSetup appendedTo(const QString& profileFile, const QString& line)
{
    // The single quotes keep $(...) and $PATH unexpanded, so they are evaluated at each log-in;
    // `line` must therefore hold no single quote. The file name stays unquoted so that the shell
    // expands its ~.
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

PathSetup npmPathSetup(HostPlatform platform, const QString& shell, const QStringList& homeFiles)
{
    if (platform == HostPlatform::macOS)
        return posixProfile(QStringLiteral("~/.zprofile"));
    // Only the last path component counts: /usr/bin/zsh and /bin/zsh both give zsh. An empty or
    // unknown shell falls through to ~/.profile.
    const QString name = QFileInfo(shell).fileName();
    if (name == QLatin1String("zsh"))
        return posixProfile(QStringLiteral("~/.zprofile"));
    if (name == QLatin1String("fish"))
        return appendedTo(QStringLiteral("~/.config/fish/config.fish"),
                          QStringLiteral("fish_add_path (npm config get prefix)/bin"));
    if (name == QLatin1String("tcsh") || name == QLatin1String("csh"))
        return appendedTo(QStringLiteral("~/.login"), QStringLiteral("setenv PATH \"`npm config get prefix`/bin:$PATH\""));
    if (name == QLatin1String("bash")) {
        // The order of this list decides, not that of `homeFiles`: with both files present,
        // ~/.bash_profile is chosen.
        for (const QString& profile : bashLoginProfiles) {
            if (homeFiles.contains(profile))
                return posixProfile(QStringLiteral("~/") + profile);
        }
    }
    // sh, dash, ksh and bash without a profile of its own read ~/.profile at log-in.
    return posixProfile(QStringLiteral("~/.profile"));
}

PathSetup npmPathSetup()
{
    QStringList present;
    for (const QString& profile : bashLoginProfiles) {
        if (QFileInfo::exists(QDir::home().filePath(profile)))
            present << profile;
    }
    return npmPathSetup(thisPlatform, loginShell(), present);
}

} // namespace zelvo
