/*
 * Keeps the login item by sending System Events short AppleScript texts.
 */
#include "common/errors.h"
#include "core/platform/autostart.h"
#include "core/platform/osascript.h"

namespace zelvo {

QCoro::Task<void> LoginItemAutostart::disable()
{
    // The item is found by name here, while enable() passes only a path, so the two fit together
    // only while the bundle bears this name.
    const ProcessResult ignored =
        co_await runOsascript(QStringLiteral("tell application \"System Events\" to delete login item \"ZELVO AI Rivuvu\""));
    Q_UNUSED(ignored);
}

QCoro::Task<void> LoginItemAutostart::enable(QString bundlePath)
{
    // Removing first keeps one item, also when the bundle has moved since it was registered.
    co_await disable();
    // Escaped because a double quote in the path would end the AppleScript literal early.
    const QString script =
        QStringLiteral("tell application \"System Events\" to make login item at end with properties {path:\"")
        + detail::appleScriptEscaped(bundlePath) + QStringLiteral("\", hidden:false}");
    const ProcessResult result = co_await runOsascript(script);
    if (result.status != 0)
        throw GeneralError(QStringLiteral("Autostart aktivieren fehlgeschlagen: ") + result.standardError);
}

} // namespace zelvo
