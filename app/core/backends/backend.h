#pragma once

#include "common/errors.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>

namespace zelvo {

class BridgeSettings;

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

// An AI backend. Holds copies of the settings it was built from and nothing open between calls.
class Backend {
public:
    virtual ~Backend() = default;

    // Completes when the backend is usable now; otherwise throws BackendError telling what to do.
    virtual QCoro::Task<void> verify() = 0;
    // The reply to `prompt` after `history` (oldest first); never empty, trimmed.
    virtual QCoro::Task<QString> run(QString prompt, QList<ChatTurn> history) = 0;
};

// The text every backend returns when its service answered nothing.
inline const QString emptyAnswerText = QStringLiteral("(leere Antwort)");

// Builds the backend of `settings.backend` from the settings' current values. Never fails.
std::unique_ptr<Backend> createBackend(const BridgeSettings& settings);

} // namespace zelvo
