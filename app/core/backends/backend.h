#pragma once

#include "common/errors.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>

namespace zelvo {

class BridgeSettings;
class RunControl;

// One turn of a chat's history: role "user" (the owner) or "assistant" (a backend's reply).
struct ChatTurn {
    QString role;
    QString text;
    bool operator==(const ChatTurn&) const = default;
};

// A backend failure with a complete German message; its text form is the message alone.
class BackendError : public Error {
public:
    using Error::Error;
};

// Thrown by a run that ended because its RunControl asked it to stop.
class RunStopped : public BackendError {
public:
    RunStopped() : BackendError(QStringLiteral("Abgebrochen")) {}
};

// An AI backend. Holds copies of the settings it was built from and nothing open between calls.
class Backend {
public:
    virtual ~Backend() = default;

    // Completes when the backend is usable now; otherwise throws BackendError telling what to do.
    virtual QCoro::Task<void> verify() = 0;
    // The reply to `prompt` after `history` (oldest first); never empty, trimmed.
    virtual QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) = 0;
    // As run(), followed by `control`, which outlives the run: a backend that works in steps reports
    // them there, one that runs a process ends it when asked to stop and then throws RunStopped. By
    // default the run is not followed.
    virtual QCoro::Task<QString> runFollowed(QString prompt, QList<ChatTurn> history, RunControl& control)
    {
        Q_UNUSED(control);
        return run(std::move(prompt), std::move(history));
    }
};

// The text every backend returns when its service answered nothing.
inline const QString emptyAnswerText = QStringLiteral("(leere Antwort)");

// Builds the backend of `settings.backend` from the settings' current values. Never fails.
std::unique_ptr<Backend> createBackend(const BridgeSettings& settings);

} // namespace zelvo
