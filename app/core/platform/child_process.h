#pragma once

#include "common/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace zelvo {

// A child process could not be started at all (missing program, unusable working directory, …).
class ProcessStartError : public Error {
public:
    using Error::Error;
};

// A child printed more on one of its outputs than ProcessSpec::outputLimit allows; it was stopped.
class ProcessOutputLimitError : public Error {
public:
    using Error::Error;
};

struct ProcessSpec {
    QString program;     // looked up on this process's PATH when it holds no slash
    QStringList arguments;
    QString workingDir;  // empty: the program's own
    std::optional<QProcessEnvironment> environment = std::nullopt;  // none: this process's
    std::optional<QByteArray> standardInput = std::nullopt;          // none: at end of file at once
    std::optional<qint64> outputLimit = std::nullopt;                // bytes per output; none: no limit
};

struct ProcessResult {
    int status = 0;          // the exit code, or the negative signal number when a signal ended it
    QString standardOutput;  // decoded as UTF-8; invalid bytes become U+FFFD
    QString standardError;
};

// Runs `spec` in a process group of its own, standard input at end of file (after `standardInput`,
// when given), reading both outputs as they arrive, without blocking the event loop. Completes when
// the process has ended, or with std::nullopt once `limit` has passed. A process left behind by a
// time-out, by an output beyond `spec.outputLimit` or by abandoning the task is sent SIGTERM as a
// whole group (a login shell may have forked the real program), SIGKILL if it is still there after
// a grace period, and is reaped in the background; nothing more of its output is kept.
// Throws ProcessStartError when the process cannot be started, ProcessOutputLimitError when it
// printed more than `spec.outputLimit` on one output.
QCoro::Task<std::optional<ProcessResult>> runProcess(ProcessSpec spec,
                                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

} // namespace zelvo
