#pragma once

#include "core/bridge/bridge_run.h"
#include "core/bridge/progress_pace.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <optional>

namespace zelvo {
class RunControl;
}

namespace zelvo::detail {

// One backend run's progress message in the owner's chat: posted (an m.notice, encrypted like every
// answer) once the run takes longer than the pace's threshold, edited (m.replace) with the time so far
// and the last step, and ended with one edit that tells the outcome. A short run posts nothing. The
// message is owed nothing: a run that is gone leaves it as it was, and no later run touches it.
class ProgressMessage : public QObject {
    Q_OBJECT
public:
    enum class Outcome { finished, failed, stopped };

    // `control` follows the same run and outlives this message.
    ProgressMessage(RunHandle run, QString roomId, const RunControl& control, ProgressPace pace, ProgressKind kind);

    // Follows the run until end() and sends what is due; completes once nothing more will be sent.
    // This message must outlive it.
    QCoro::Task<void> follow();
    // The run is over: the message, if posted, gets its last edit. Only the first call counts.
    void end(Outcome outcome);
    // The message's event ID once the homeserver took it; empty before and when it never went out.
    const QString& eventId() const { return eventId_; }

Q_SIGNALS:
    // Time for the next step of follow(): the timer ran out or the run ended.
    void due();

private:
    std::chrono::milliseconds elapsed_() const;
    QString text_() const;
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
    std::chrono::milliseconds endedAfter_{0};
    QString eventId_;
    QString shown_;
    int edits_ = 0;
};

} // namespace zelvo::detail
