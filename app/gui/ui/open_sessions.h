#pragma once

#include "core/provisioning/provisioning.h"

#include "base/lifeline.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace zelvo {

// Sessions of sign-ins whose logout failed, kept until a retry logs them out; their tokens live here
// only, never stored. Both pages show them, so the window holds the one list.
class OpenSessions : public QObject {
    Q_OBJECT
public:
    // Tries the logout of a session again: absent once it worked.
    using LogOut = std::function<QCoro::Task<std::optional<OpenSession>>(OpenSession session)>;

    explicit OpenSessions(LogOut logOut, QObject* parent = nullptr);

    const QList<OpenSession>& sessions() const { return sessions_; }
    bool isEmpty() const { return sessions_.isEmpty(); }
    // While the logouts of a retry are under way.
    bool ending() const { return ending_; }

    void add(const OpenSession& session);
    // Tries the logout of every session once more and returns how many it tried: none while a retry
    // is under way already or when there is nothing to end.
    QCoro::Task<qsizetype> logOutAgain();

Q_SIGNALS:
    void changed();

private:
    LogOut logOut_;
    QList<OpenSession> sessions_;
    bool ending_ = false;
    base::Lifeline lifeline_;
};

} // namespace zelvo
