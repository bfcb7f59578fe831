#include "core/platform/child_process.h"

#include "common/amount_text.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <memory>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

namespace zelvo {
namespace {

constexpr std::chrono::seconds killGrace{5};

// One child process and what it printed. `settled` fires once: ended, failed to start, out of time
// or past the output limit.
class ChildRun : public QObject {
    Q_OBJECT
public:
    enum class Outcome { pending, ended, failedToStart, timedOut, overLimit, stopped };

    explicit ChildRun(const ProcessSpec& spec) : outputLimit_(spec.outputLimit), onOutput_(spec.onStandardOutput)
    {
        process_.setProgram(spec.program);
        process_.setArguments(spec.arguments);
        if (!spec.workingDir.isEmpty())
            process_.setWorkingDirectory(spec.workingDir);
        if (spec.environment)
            process_.setProcessEnvironment(*spec.environment);
        if (spec.standardInput)
            input_ = *spec.standardInput;
        else
            process_.setStandardInputFile(QProcess::nullDevice());
        process_.setChildProcessModifier([] { ::setpgid(0, 0); });
        connect(&process_, &QProcess::readyReadStandardOutput, this, [this] { collect_(); });
        connect(&process_, &QProcess::readyReadStandardError, this, [this] { collect_(); });
        connect(&process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus exitStatus) {
            collect_();
            status_ = exitStatus == QProcess::CrashExit ? -exitCode : exitCode;
            settle_(Outcome::ended);
        });
        connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                settle_(Outcome::failedToStart);
        });
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { settle_(Outcome::timedOut); });
        if (spec.stop)
            connect(spec.stop, &ProcessStop::stopRequested, this, [this] { settle_(Outcome::stopped); });
    }

    void start(std::optional<std::chrono::milliseconds> limit)
    {
        if (limit)
            timer_.start(*limit);
        process_.start();
        // The parent sets the group too: a time-out may strike before the child ran its modifier.
        if (const qint64 pid = process_.processId(); pid > 0)
            ::setpgid(pid_t(pid), pid_t(pid));
        if (input_) {
            // QProcess buffers what does not fit into the pipe and writes it as the child reads.
            process_.write(*input_);
            process_.closeWriteChannel();
        }
    }

    // The program may end while a released child is still being stopped: the group is killed then,
    // and QProcess reaps the child, instead of leaving it running with nobody to send the SIGKILL.
    ~ChildRun() override
    {
        if (process_.state() != QProcess::NotRunning)
            signalGroup_(SIGKILL);
    }

    Outcome outcome() const { return outcome_; }
    QString startFailure() const { return process_.errorString(); }
    ProcessResult result() const
    {
        return {status_, QString::fromUtf8(output_), QString::fromUtf8(errors_)};
    }

    // Takes the place of delete: a child still running is stopped with its group first, and this
    // object stays until the child is reaped, so no zombie and no stray grandchild is left behind.
    void release()
    {
        // The reader belongs to the task that is gone; nothing more reaches it.
        onOutput_ = nullptr;
        if (process_.state() == QProcess::NotRunning) {
            deleteLater();
            return;
        }
        connect(&process_, &QProcess::stateChanged, this, [this](QProcess::ProcessState state) {
            if (state == QProcess::NotRunning)
                deleteLater();
        });
        if (QCoreApplication* application = QCoreApplication::instance(); application && application->thread() == thread())
            setParent(application);
        signalGroup_(SIGTERM);
        QTimer::singleShot(killGrace, this, [this] { signalGroup_(SIGKILL); });
    }

signals:
    void settled();

private:
    void collect_()
    {
        const QByteArray piece = process_.readAllStandardOutput();
        output_ += piece;
        errors_ += process_.readAllStandardError();
        // Not past the limit: what the reader is shown is also what is kept.
        if (onOutput_ && !piece.isEmpty() && !(outputLimit_ && output_.size() > *outputLimit_))
            onOutput_(piece);
        if (outputLimit_ && std::max(output_.size(), errors_.size()) > *outputLimit_)
            settle_(Outcome::overLimit);
    }

    void settle_(Outcome outcome)
    {
        if (outcome_ != Outcome::pending)
            return;
        outcome_ = outcome;
        timer_.stop();
        if (outcome != Outcome::ended) {
            // Whatever a child prints while it is being stopped is read and dropped, never kept.
            process_.closeReadChannel(QProcess::StandardOutput);
            process_.closeReadChannel(QProcess::StandardError);
        }
        emit settled();
    }

    void signalGroup_(int signal)
    {
        const auto pid = pid_t(process_.processId());
        if (pid > 0 && ::kill(-pid, signal) != 0)
            ::kill(pid, signal);
    }

    QProcess process_;
    QTimer timer_;
    QByteArray output_;
    QByteArray errors_;
    const std::optional<qint64> outputLimit_;
    std::function<void(const QByteArray&)> onOutput_;
    std::optional<QByteArray> input_;
    int status_ = 0;
    Outcome outcome_ = Outcome::pending;
};

struct ReleaseChild {
    void operator()(ChildRun* child) const { child->release(); }
};

} // namespace

void ProcessStop::request()
{
    if (std::exchange(requested_, true))
        return;
    Q_EMIT stopRequested();
}

QCoro::Task<std::optional<ProcessResult>> runProcess(ProcessSpec spec, std::optional<std::chrono::milliseconds> limit)
{
    if (spec.stop && spec.stop->requested())
        throw ProcessStoppedError();
    const std::unique_ptr<ChildRun, ReleaseChild> child(new ChildRun(spec));
    child->start(limit);
    if (child->outcome() == ChildRun::Outcome::pending) {
        const auto settled = co_await qCoro(child.get(), &ChildRun::settled);
        Q_UNUSED(settled);
    }
    switch (child->outcome()) {
    case ChildRun::Outcome::failedToStart:
        throw ProcessStartError(
            spec.workingDir.isEmpty()
                ? QStringLiteral("„%1“ konnte nicht gestartet werden: %2").arg(spec.program, child->startFailure())
                : QStringLiteral("„%1“ konnte in „%2“ nicht gestartet werden: %3")
                      .arg(spec.program, spec.workingDir, child->startFailure()));
    case ChildRun::Outcome::timedOut:
        co_return std::nullopt;
    case ChildRun::Outcome::stopped:
        throw ProcessStoppedError();
    case ChildRun::Outcome::overLimit:
        throw ProcessOutputLimitError(QStringLiteral("Ausgabe größer als ") + byteCountText(*spec.outputLimit));
    default:
        co_return child->result();
    }
}

} // namespace zelvo

#include "child_process.moc"
