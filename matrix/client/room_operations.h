#pragma once

#include "base/lifeline.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>

namespace matrix::detail {

class KnownRooms;
class Session;

// The requests a client makes about rooms — creating a direct chat, joining, leaving, forgetting,
// inviting, naming, typing, listing members — and the m.direct account data kept up to date with them.
// What they change is kept in the known rooms at once. One that outlives the client's lifeline throws
// base::Cancelled.
class RoomOperations {
public:
    RoomOperations(Session& session, KnownRooms& rooms, const base::Lifeline& lifeline)
        : session_(session), rooms_(rooms), lifeline_(lifeline)
    {
    }

    // See Client: each does what the method of the same name there says. The arguments are copies, so
    // the caller's need not outlive the request.
    QCoro::Task<QString> createDirectChat(QString userId, bool encrypted);
    QCoro::Task<void> joinRoom(QString roomId);
    QCoro::Task<void> leaveRoom(QString roomId);
    QCoro::Task<void> forgetRoom(QString roomId);
    QCoro::Task<void> inviteUser(QString roomId, QString userId);
    QCoro::Task<void> setRoomName(QString roomId, QString name);
    QCoro::Task<void> removeFromDirectChats(QString roomId);
    QCoro::Task<void> setTyping(QString roomId, bool typing, std::chrono::milliseconds timeout);
    QCoro::Task<QStringList> joinedAndInvitedMembers(QString roomId);

private:
    QCoro::Task<void> storeDirect_(nlohmann::json direct);
    QCoro::Task<void> addDirectRoom_(QString userId, QString roomId);

    Session& session_;
    KnownRooms& rooms_;
    const base::Lifeline& lifeline_;
};

} // namespace matrix::detail
