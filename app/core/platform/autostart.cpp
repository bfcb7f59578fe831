/*
 * Forwards both requests to the mechanism picked at compile time, handing back its task unchanged,
 * and works out the bundle path macOS needs.
 */
#include "core/platform/autostart.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace zelvo {

QCoro::Task<void> Autostart::enable()
{
#ifdef Q_OS_MACOS
    return LoginItemAutostart::enable(appBundlePath_());
#else
    return XdgAutostart::enable(QCoreApplication::applicationFilePath());
#endif
}

QCoro::Task<void> Autostart::disable()
{
#ifdef Q_OS_MACOS
    return LoginItemAutostart::disable();
#else
    return XdgAutostart::disable();
#endif
}

#ifdef Q_OS_MACOS
QString Autostart::appBundlePath_()
{
    return detail::bundlePathOf(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}
#endif

namespace detail {

QString bundlePathOf(const QString& executable)
{
    QString path = executable;
    // Each step drops the last path component: /Applications/A.app/Contents/MacOS/A becomes
    // /Applications/A.app after three.
    for (int level = 0; level < 3; ++level)
        path = QFileInfo(path).path();
    return path;
}

} // namespace detail
} // namespace zelvo
