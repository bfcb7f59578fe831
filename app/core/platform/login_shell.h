#pragma once

#include "core/platform/host_platform.h"

#include <QString>

namespace zelvo {

// The user's login shell: its login session's environment (PATH above all) is the one agents run in.
QString loginShell();

namespace detail {

// The decision behind loginShell(); an empty text stands for "not available".
// macOS: SHELL, else zsh (the system default there). Elsewhere zsh is not a given: SHELL, else the
// account's shell from the password database, else /bin/sh.
QString chooseLoginShell(HostPlatform platform, const QString& envShell, const QString& passwdShell);

} // namespace detail
} // namespace zelvo
