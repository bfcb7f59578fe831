#include "core/backends/cli_login.h"
#include "core/platform/platform_texts.h"

#include <QFileInfo>

namespace zelvo {

QCoro::Task<void> launchCliLogin(const CliInfo& info, QString workingDir)
{
#ifdef Q_OS_MACOS
    return launchCliLoginInTerminalApp(info, std::move(workingDir));
#else
    return launchCliLoginInTerminalEmulator(info, std::move(workingDir));
#endif
}

namespace detail {

QString loginDirectory(const QString& workingDir)
{
    // Absolute: the terminal's shell starts in a folder of its own choosing, and CDPATH applies
    // only to relative names.
    if (!workingDir.isEmpty() && QFileInfo(workingDir).isDir())
        return QFileInfo(workingDir).absoluteFilePath();
    return qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral("/");
}

BackendError loginLaunchFailed(const QString& reason, const CliInfo& info)
{
    return BackendError(QStringLiteral("Konnte Terminal für den Login nicht öffnen: ") + reason
                        + QStringLiteral(". Öffne stattdessen manuell ein Terminal und führe ")
                        + quoted(info.loginCommand()) + QStringLiteral(" aus."));
}

} // namespace detail
} // namespace zelvo
