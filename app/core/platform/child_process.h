#pragma once

#include "common/errors.h"

#include <QByteArray>
#include <QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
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

// A child process was ended because its ProcessStop asked for it.
class ProcessStoppedError : public Error {
public:
    ProcessStoppedError() : Error(QStringLiteral("Prozess abgebrochen")) {}
};

// Asks a running process to end from outside, its whole group as on a time-out. Asked before the
// process started, it keeps it from starting. Only the first request counts.
class ProcessStop : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void request();
    bool requested() const { return requested_; }

Q_SIGNALS:
    void stopRequested();

private:
    bool requested_ = false;
};

struct ProcessSpec {
    QString program;     // looked up on this process's PATH when it holds no slash
    QStringList arguments;
    QString workingDir;  // empty: the program's own
    std::optional<QProcessEnvironment> environment = std::nullopt;  // none: this process's
    std::optional<QByteArray> standardInput = std::nullopt;          // none: at end of file at once
    std::optional<qint64> outputLimit = std::nullopt;                // bytes per output; none: no limit
    // Each piece of standard output as it arrives, before the process has ended; it is kept as well.
    std::function<void(const QByteArray&)> onStandardOutput = {};
    ProcessStop* stop = nullptr;  // outlives the run; none: only the time limit ends it early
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
// A stop through `spec.stop` ends it the same way.
// Throws ProcessStartError when the process cannot be started, ProcessOutputLimitError when it
// printed more than `spec.outputLimit` on one output, ProcessStoppedError when `spec.stop` ended it.
QCoro::Task<std::optional<ProcessResult>> runProcess(ProcessSpec spec,
                                                     std::optional<std::chrono::milliseconds> limit = std::nullopt);

} // namespace zelvo
