#pragma once

#include "core/platform/child_process.h"

#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <optional>

namespace zelvo {

// The login shell could start but gave no environment (its profile failed before the end, …).
class LoginEnvironmentError : public Error {
public:
    using Error::Error;
};

// The environment the user's login shell (`loginShell()`) sets up, read by starting that shell as a
// login shell in `workingDir` (empty: ours) and letting it print its environment. No text of ours
// besides a fixed command ever reaches the shell: agents are then started without any shell.
// Completes with std::nullopt when `limit` passes first. Throws ProcessStartError when the shell
// cannot be started, LoginEnvironmentError when it printed no environment, ProcessStoppedError when
// `stop` ended the shell.
QCoro::Task<std::optional<QProcessEnvironment>> loginEnvironment(QString workingDir,
                                                                 std::optional<std::chrono::milliseconds> limit,
                                                                 ProcessStop* stop = nullptr);

// Where `program` is found on `environment`'s PATH: a name with a slash stands for itself, empty
// entries and relative ones are skipped (they would depend on the folder the program runs in).
// Empty when it is nowhere or not executable.
QString findOnPath(const QString& program, const QProcessEnvironment& environment);

namespace detail {

// The process that prints the login environment of `shell`. Shells of the C shell family take "-l"
// only as their sole flag, so they read the command from standard input; the others get "-lc".
ProcessSpec loginEnvironmentSpec(const QString& shell, const QString& workingDir);

// The environment in the output of that process: the NUL-separated NAME=value entries after the
// first marker line (anything a profile printed before it is skipped, an unterminated tail is
// dropped). std::nullopt when the marker is missing.
std::optional<QProcessEnvironment> parseLoginEnvironment(const QString& output);

} // namespace detail
} // namespace zelvo
