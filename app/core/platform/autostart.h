#pragma once

#include <QCoroTask>
#include <QString>

namespace zelvo {

// Starting the application when the user logs in, with the platform's own mechanism.
class Autostart {
public:
    // Registers the running application; enabling again leaves one registration.
    static QCoro::Task<void> enable();
    // Removes the registration; a missing one is no error.
    static QCoro::Task<void> disable();

private:
#ifdef Q_OS_MACOS
    static QString appBundlePath_();
#endif
};

// A macOS login item, kept by System Events under the bundle's name.
class LoginItemAutostart {
public:
    static QCoro::Task<void> enable(QString bundlePath);
    // Every failure counts as done: a missing item and a refusal look alike.
    static QCoro::Task<void> disable();
};

// An XDG autostart entry in $XDG_CONFIG_HOME/autostart (by default ~/.config/autostart).
class XdgAutostart {
public:
    static QCoro::Task<void> enable(QString executable);
    static QCoro::Task<void> disable();
    static QString entryPath();
};

namespace detail {

// The application bundle around an executable in its Contents/MacOS directory.
QString bundlePathOf(const QString& executable);
// `program` as the value of a desktop entry's Exec key: quoted where needed, then string-escaped.
QString desktopExecValue(const QString& program);
// `text` as a desktop entry's string value (TryExec, Name …): only the string escapes.
QString desktopStringValue(const QString& text);

} // namespace detail
} // namespace zelvo
