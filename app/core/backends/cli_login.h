#pragma once

#include "core/backends/backend.h"
#include "core/backends/cli_info.h"

#include <QCoroTask>
#include <QString>

namespace zelvo {

// Opens a terminal window that changes into `workingDir` (else HOME, else /) and starts the agent's
// interactive log-in. Completes once the window has been asked for, not when the log-in is done.
// Throws BackendError when no terminal could be opened, or when the agent is not on the login PATH
// (with agentMissingText's explanation).
QCoro::Task<void> launchCliLogin(const CliInfo& info, QString workingDir);

// The platform's ways of doing it; launchCliLogin picks one.
// Terminal.app through AppleScript.
QCoro::Task<void> launchCliLoginInTerminalApp(CliInfo info, QString workingDir);
// The user's terminal emulator: $TERMINAL, x-terminal-emulator, then common ones.
QCoro::Task<void> launchCliLoginInTerminalEmulator(CliInfo info, QString workingDir);

namespace detail {

// `workingDir`, made absolute, when it names an existing directory, else HOME, else "/".
QString loginDirectory(const QString& workingDir);
// The error that sends the user to a terminal of their own.
BackendError loginLaunchFailed(const QString& reason, const CliInfo& info);

} // namespace detail
} // namespace zelvo
