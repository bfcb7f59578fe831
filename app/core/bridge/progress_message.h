#pragma once

#include "core/bridge/bridge_run.h"
#include "core/bridge/progress_pace.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <coroutine>
#include <optional>

namespace zelvo {
class RunControl;
}

namespace zelvo::detail {

// One backend run's progress message in the owner's chat: posted (an m.notice, encrypted like every
// answer) once the run takes longer than the pace's threshold, edited (m.replace) with the time so far
// and the last step, and ended with one edit that tells the outcome. A short run posts nothing. The
// message is owed nothing: a run that is gone leaves it as it was, and no later run touches it.
class ProgressMessage {
public:
    enum class Outcome { finished, failed, stopped };

    // Starts following the run `control` follows; `control` outlives this message, and conclude() is
    // awaited before it goes.
    ProgressMessage(RunHandle run, QString roomId, const RunControl& control, ProgressPace pace, ProgressKind kind);

    // The backend's run is over: nothing is posted or edited for it any more until conclude(). Only the
    // first call counts.
    void end(Outcome outcome);
    // After the answer went out: the message, if it was posted, gets its last edit, the outcome.
    // Completes once nothing more will be sent; ends the run as failed if end() was not called.
    QCoro::Task<void> conclude();
    // The message's event ID once the homeserver took it; empty before and when it never went out.
    const QString& eventId() const { return eventId_; }

private:
    QCoro::Task<void> follow_();
    std::chrono::milliseconds elapsed_() const;
    QString text_() const;
    // Resumes follow_() where it waits: the timer ran out, the run ended or was concluded.
    void wake_();
    // What follow_() waits on until wake_().
    struct Wake {
        ProgressMessage* message;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { message->waiting_ = waiting; }
        void await_resume() const noexcept {}
    };
    // Waits for the timer or the run's end, whichever comes first.
    QCoro::Task<void> waitUntilDue_(std::chrono::milliseconds delay);
    // The event ID, empty when it did not go out or the run is gone.
    QCoro::Task<QString> send_(nlohmann::json content);
    QCoro::Task<void> edit_(QString text);

    RunHandle run_;
    QString roomId_;
    const RunControl& control_;
    ProgressPace pace_;
    ProgressKind kind_;
    QElapsedTimer clock_;
    QTimer timer_;
    std::optional<Outcome> outcome_;
    bool concluded_ = false;
    std::chrono::milliseconds endedAfter_{0};
    QString eventId_;
    QString shown_;
    int edits_ = 0;
    std::coroutine_handle<> waiting_;
    // Last: it starts once everything it uses is in place.
    QCoro::Task<void> following_;
};

} // namespace zelvo::detail
