/*
 * Picks the login shell from SHELL, the password database and fixed fallbacks; the choice itself
 * works only on the values passed in.
 */
#include "core/platform/login_shell.h"

#include <QtGlobal>

#include <pwd.h>
#include <unistd.h>

namespace zelvo {

namespace detail {

QString chooseLoginShell(HostPlatform platform, const QString& envShell, const QString& passwdShell)
{
    if (!envShell.isEmpty())
        return envShell;
    if (platform == HostPlatform::macOS)
        return QStringLiteral("/bin/zsh");
    if (!passwdShell.isEmpty())
        return passwdShell;
    return QStringLiteral("/bin/sh");
}

} // namespace detail

#ifndef Q_OS_MACOS
namespace {

QString passwdShell()
{
    // Null for an account without an entry; otherwise it points into static storage, so the text
    // is copied out at once.
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_shell ? QString::fromLocal8Bit(entry->pw_shell) : QString();
}

} // namespace
#endif

QString loginShell()
{
#ifdef Q_OS_MACOS
    // On macOS the choice returns before it looks at the password shell.
    return detail::chooseLoginShell(HostPlatform::macOS, qEnvironmentVariable("SHELL"), {});
#else
    return detail::chooseLoginShell(HostPlatform::other, qEnvironmentVariable("SHELL"), passwdShell());
#endif
}

} // namespace zelvo
