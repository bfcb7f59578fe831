#include "common/errors.h"
#include "core/platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace zelvo {
namespace {

GeneralError enableFailed(const QString& reason)
{
    return GeneralError(QStringLiteral("Autostart aktivieren fehlgeschlagen: ") + reason);
}

} // namespace

QString XdgAutostart::entryPath()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || QDir::isRelativePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/autostart/zelvo-ai-rivuvu.desktop");
}

QCoro::Task<void> XdgAutostart::enable(QString executable)
{
    const QString path = entryPath();
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder))
        throw enableFailed(QStringLiteral("Ordner „%1“ konnte nicht angelegt werden").arg(folder));

    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=ZELVO AI Rivuvu\nExec=")
                          + detail::desktopExecValue(executable)
                          // Once the program is gone (a removed package), the session skips the entry.
                          + QStringLiteral("\nTryExec=") + detail::desktopStringValue(executable)
                          + QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Written aside and renamed into place: a failed write leaves no half entry behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
        throw enableFailed(QStringLiteral("Datei „%1“ konnte nicht geschrieben werden (%2)").arg(path, file.errorString()));
    co_return;
}

QCoro::Task<void> XdgAutostart::disable()
{
    // Like a login item that is not there, a missing entry means done.
    QFile::remove(entryPath());
    co_return;
}

namespace detail {

QString desktopExecValue(const QString& program)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString argument = program;
    if (std::any_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); })) {
        QString quoted;
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        argument = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    argument.replace(QLatin1Char('%'), QLatin1String("%%"));
    // The Exec value is a string value as well, whose own escapes apply on top of the quoting.
    return desktopStringValue(argument);
}

QString desktopStringValue(const QString& text)
{
    QString value = text;
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    value.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    value.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return value;
}

} // namespace detail
} // namespace zelvo
