#pragma once

#include "core/bridge/bridge_run.h"

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <optional>

namespace zelvo::detail {

// The owner's direct chat in one run: invitations (the owner's joined, all others declined), finding
// the chat and putting it in order or creating it, its name, and the chat's reset. All of it through
// the run's client; nothing is done once the run has ended.
class OwnerChat {
public:
    // Thrown as a StateError when there is no run or no owner to reset the chat with.
    static const QString notRunningMessage;

    // `name` is what the chat is called. Without an `owner` every invitation is declined and no chat
    // is kept.
    OwnerChat(RunHandle run, std::optional<QString> owner, QString name);

    QCoro::Task<void> acceptInvites();
    // Until the chat is in place: finds it and puts it in order, or creates it. A failure leaves it to
    // the next call; calls while one is under way do nothing, so two chats are never created.
    QCoro::Task<void> ensure();
    // Leaves and forgets every direct chat with the owner and creates a new one. Throws StateError when
    // there is no owner or the run ends meanwhile, and the failure of the chat's creation.
    QCoro::Task<void> reset();

private:
    // Marks chat work under way for as long as it lives.
    class Work;

    // True once the chat is in place; any failure leaves it to the next pass.
    QCoro::Task<bool> pass_();
    QCoro::Task<void> ensureName_(QString roomId);

    RunHandle run_;
    std::optional<QString> owner_;
    QString name_;
    bool ready_ = false;
    // Passes and resets under way; a pass starts only while none is.
    int work_ = 0;
    QSet<QString> answeringInvites_;
};

} // namespace zelvo::detail
