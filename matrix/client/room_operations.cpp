/*
 * Turns each room operation into an API call and records its effect in the known rooms. A
 * coroutine that touches members after a co_await takes a witness first and checks it on resuming,
 * because this object may be gone by then. Changes to m.direct all pass through storeDirect_,
 * which sends the complete object and then keeps it.
 */
#include "matrix/client/room_operations.h"

#include "matrix/client/direct_chats.h"
#include "matrix/client/json_access.h"
#include "matrix/client/known_rooms.h"
#include "matrix/client/session.h"
#include "matrix/client_error.h"
#include "base/cancelled.h"

#include <stdexcept>

namespace matrix::detail {
namespace {

const nlohmann::json encryptionContent = {{"algorithm", "m.megolm.v1.aes-sha2"}};

// Only the room ID goes through segment(); `rest` is appended as it stands, so callers prepare any
// variable part themselves, as setTyping does.
QString roomPath(const QString& roomId, const QString& rest) { return "/rooms/" + segment(roomId) + rest; }

} // namespace

QCoro::Task<void> RoomOperations::storeDirect_(nlohmann::json direct)
{
    // Taken before the request, since lifeline_ is itself reached through this object.
    const base::Lifeline::Witness alive = lifeline_.witness();
    const QString path = "/user/" + segment(session_.userId()) + "/account_data/m.direct";
    // The PUT replaces the whole m.direct content, so `direct` must hold every chat, not just the
    // changed one. If the call throws, the held copy stays as it was.
    co_await session_.api().call("PUT", path, direct);
    if (!alive)
        throw base::Cancelled();
    // Held at once, so look-ups see the change before sync brings it back.
    rooms_.keepDirect(direct);
}

QCoro::Task<void> RoomOperations::addDirectRoom_(QString userId, QString roomId)
{
    std::optional<nlohmann::json> updated = withDirectRoom(rooms_.direct(), userId, roomId);
    // No value means there is nothing to change, and no request is made.
    if (updated)
        co_await storeDirect_(std::move(*updated));
}

QCoro::Task<QString> RoomOperations::createDirectChat(QString userId, bool encrypted)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    nlohmann::json body{{"preset", "trusted_private_chat"},
                        {"is_direct", true},
                        {"invite", nlohmann::json::array({userId.toStdString()})}};
    std::optional<nlohmann::json> encryption;
    if (encrypted) {
        encryption = encryptionContent;
        // As initial state the encryption is part of the room from its creation, with no moment in
        // which it is a plain room.
        body["initial_state"] =
            nlohmann::json::array({{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", encryptionContent}}});
    }
    const nlohmann::json answer = co_await session_.api().call("POST", "/createRoom", body);
    if (!alive)
        throw base::Cancelled();
    const std::optional<QString> roomId = stringAt(answer, "room_id");
    if (!roomId)
        throw ClientError(ClientError::Kind::badCreateRoomAnswer);
    // Kept before m.direct is updated, so the room and its encryption are known even if that
    // second request fails. Afterwards only local variables are used, which is why no further
    // check of the witness follows.
    rooms_.keepCreated(*roomId, encryption);
    co_await addDirectRoom_(userId, *roomId);
    co_return *roomId;
}

QCoro::Task<void> RoomOperations::joinRoom(QString roomId)
{
    const base::Lifeline::Witness alive = lifeline_.witness();
    if (const Room* invited = rooms_.find(roomId)) {
        if (const std::optional<QString> inviter = directInviter(*invited, session_.userId())) {
            // The inviter is read from the room as held before joining. If this update throws, the
            // join is not sent.
            co_await addDirectRoom_(*inviter, roomId);
            // The join below uses session_, so the witness is checked again here.
            if (!alive)
                throw base::Cancelled();
        }
    }
    co_await session_.api().call("POST", roomPath(roomId, "/join"), nlohmann::json::object());
}

QCoro::Task<void> RoomOperations::leaveRoom(QString roomId)
{
    co_await session_.api().call("POST", roomPath(roomId, "/leave"), nlohmann::json::object());
}

QCoro::Task<void> RoomOperations::forgetRoom(QString roomId)
{
    // Gone locally first, so that a refused request still leaves no trace of the room here.
    rooms_.forget(roomId);
    co_await session_.api().call("POST", roomPath(roomId, "/forget"), nlohmann::json::object());
}

QCoro::Task<void> RoomOperations::inviteUser(QString roomId, QString userId)
{
    const nlohmann::json body{{"user_id", userId.toStdString()}};
    co_await session_.api().call("POST", roomPath(roomId, "/invite"), body);
}

QCoro::Task<void> RoomOperations::setRoomName(QString roomId, QString name)
{
    const nlohmann::json body{{"name", name.toStdString()}};
    // The trailing slash stands for the empty state key of m.room.name.
    co_await session_.api().call("PUT", roomPath(roomId, "/state/m.room.name/"), body);
}

QCoro::Task<void> RoomOperations::removeFromDirectChats(QString roomId)
{
    // Unlike addDirectRoom_, this sends a request whether or not the room was listed.
    co_await storeDirect_(withoutDirectRoom(rooms_.direct(), roomId));
}

QCoro::Task<void> RoomOperations::setTyping(QString roomId, bool typing, std::chrono::milliseconds timeout)
{
    nlohmann::json body{{"typing", typing}};
    // The timeout goes out in milliseconds, 30 s as 30000, and only while typing; a stop needs
    // none.
    if (typing)
        body["timeout"] = timeout.count();
    co_await session_.api().call("PUT", roomPath(roomId, "/typing/" + segment(session_.userId())), body);
}

QCoro::Task<QStringList> RoomOperations::joinedAndInvitedMembers(QString roomId)
{
    // A complete list is answered from memory; otherwise the homeserver is asked.
    if (const Room* known = rooms_.find(roomId); known && known->membersComplete)
        co_return known->joinedAndInvitedMembers();

    const base::Lifeline::Witness alive = lifeline_.witness();
    const nlohmann::json answer = co_await session_.api().call("GET", roomPath(roomId, "/members"));
    if (!alive)
        throw base::Cancelled();
    // A temporary room collects the answer, so the caller gets the members even when the room is
    // not kept. Being keyed by type and state key, it holds one event per user, the last one
    // listed.
    Room fetched;
    fetched.id = roomId;
    for (const nlohmann::json& json : arrayAt(answer, "chunk")) {
        try {
            Event event = Event::fromJson(json, roomId);
            // keepMembers relies on this check, as it dereferences the state key of each event it
            // gets.
            if (event.type == QLatin1String("m.room.member") && event.stateKey)
                fetched.state.insert(qMakePair(event.type, *event.stateKey), std::move(event));
        } catch (const std::invalid_argument&) {
        }
    }
    // The room may have been forgotten while the request was under way; then nothing is kept.
    rooms_.keepMembers(roomId, fetched.state.values());
    co_return fetched.joinedAndInvitedMembers();
}

} // namespace matrix::detail
