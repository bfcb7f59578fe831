/*
 * Keeps the open sessions and retries their logouts one after another, emitting changed when a
 * session is added and when a retry starts and ends.
 */
#include "gui/ui/open_sessions.h"

namespace zelvo {

OpenSessions::OpenSessions(LogOut logOut, QObject* parent) : QObject(parent), logOut_(std::move(logOut)) {}

void OpenSessions::add(const OpenSession& session)
{
    sessions_.append(session);
    Q_EMIT changed();
}

// Each session is matched by its token, so one a sign-in added meanwhile is neither lost nor doubled.
QCoro::Task<qsizetype> OpenSessions::logOutAgain()
{
    // This object may be destroyed while a logout is awaited; no member may be touched after the
    // await until the witness is checked.
    const base::Lifeline::Witness alive = lifeline_.witness();
    if (ending_ || sessions_.isEmpty())
        co_return 0;
    ending_ = true;
    Q_EMIT changed();
    // The loop runs over a copy because add can change sessions_ during an await; a session added
    // then waits for the next retry.
    const QList<OpenSession> sessions = sessions_;
    const LogOut logOut = logOut_;
    for (const OpenSession& session : sessions) {
        const std::optional<OpenSession> stillOpen = co_await logOut(session);
        if (!alive)
            co_return 0;
        for (qsizetype i = 0; i < sessions_.size(); ++i) {
            if (sessions_[i].accessToken != session.accessToken)
                continue;
            // The returned session replaces the old entry, so the next retry works with the latest
            // one.
            if (stillOpen)
                sessions_[i] = *stillOpen;
            else
                sessions_.removeAt(i);
            break;
        }
    }
    ending_ = false;
    Q_EMIT changed();
    co_return sessions.size();
}

} // namespace zelvo
