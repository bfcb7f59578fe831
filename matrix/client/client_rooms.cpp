/*
 * Carries out room and profile actions as requests to the homeserver and mirrors some of the
 * results locally. What is mirrored goes both into memory and into the store, so look-ups need not
 * wait for sync. Changes to direct chats share one path: direct() reads the m.direct map, a helper
 * from matrix::detail computes a new one, and storeDirect() sends it whole. A failed request
 * throws through to the caller, since nothing here catches it.
 */
#include "matrix/client/client_private.h"
#include "matrix/client/direct_chats.h"
#include "matrix/client/json_access.h"
#include "matrix/store/store.h"

#include <stdexcept>

namespace matrix {
namespace {

const QString directType = QStringLiteral("m.direct");
const nlohmann::json encryptionContent = {{"algorithm", "m.megolm.v1.aes-sha2"}};

// Only the room ID goes through detail::segment; `rest` is appended as it is, so a caller must
// treat variable parts of it itself, as setTyping does with the user ID.
QString roomPath(const QString& roomId, const QString& rest) { return "/rooms/" + detail::segment(roomId) + rest; }

} // namespace

nlohmann::json Client::Private::direct() const
{
    // A missing entry yields a null value here, so both an absent and a malformed m.direct read as
    // an empty map, which callers can extend without checks.
    const nlohmann::json direct = accountData.value(directType);
    return direct.is_object() ? direct : nlohmann::json::object();
}

QCoro::Task<void> Client::Private::storeDirect(nlohmann::json direct)
{
    const QString path = "/user/" + detail::segment(userId) + "/account_data/" + directType;
    // The request comes first: if it throws, memory and store keep the old map and still agree
    // with each other.
    co_await api.call("PUT", path, direct);
    // Held at once, so look-ups see the change before sync brings it back.
    accountData.insert(directType, direct);
    store->saveAccountData(directType, direct);
}

QCoro::Task<void> Client::Private::addDirectRoom(QString user, QString roomId)
{
    // The whole map is computed from what is held now, because the request replaces all of
    // m.direct and not one user's entry. A room already listed gives no value, and then no request
    // is made.
    std::optional<nlohmann::json> updated = detail::withDirectRoom(direct(), user, roomId);
    if (updated)
        co_await storeDirect(std::move(*updated));
}

QCoro::Task<QString> Client::createDirectChat(const QString& userId, bool encrypted)
{
    nlohmann::json body{{"preset", "trusted_private_chat"},
                        {"is_direct", true},
                        {"invite", nlohmann::json::array({userId.toStdString()})}};
    if (encrypted)
        body["initial_state"] =
            nlohmann::json::array({{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", encryptionContent}}});
    const nlohmann::json answer = co_await d_->api.call("POST", "/createRoom", body);
    const std::optional<QString> roomId = detail::stringAt(answer, "room_id");
    // Without a room ID there is nothing to record, so this throws before any local state is
    // touched.
    if (!roomId)
        throw ClientError(ClientError::Kind::badCreateRoomAnswer);
    // The sync loop passes this set to its SyncApplier, so the ID is entered as soon as it is
    // known.
    d_->createdHere.insert(*roomId);
    // Sync may have brought the room before this answer did. Its encryption is known from this request:
    // a homeserver that leaves the setting out of the room's state cannot turn the chat into plain text.
    Room& room = d_->rooms.obtain(*roomId);
    room.membersComplete = true;
    // The encryption setting and the room are written in one transaction, so the store never holds
    // this room saved here without the setting that goes with it.
    Store::Transaction transaction(*d_->store);
    // If sync has already brought an encryption setting, that one stays; the event built here only
    // fills the gap.
    if (encrypted && !room.encryptionAlgorithm()) {
        Event setting;
        setting.roomId = *roomId;
        setting.sender = d_->userId;
        setting.type = QStringLiteral("m.room.encryption");
        setting.stateKey = QString();
        setting.content = encryptionContent;
        d_->store->saveStateEvent(setting);
        room.state.insert(qMakePair(setting.type, QString()), std::move(setting));
    }
    d_->store->saveRoom(room);
    transaction.commit();
    // The transaction is committed before this suspends, so it is not left open while other work,
    // such as the sync loop, runs during the request.
    co_await d_->addDirectRoom(userId, *roomId);
    co_return *roomId;
}

QCoro::Task<void> Client::joinRoom(const QString& roomId)
{
    // This has to happen before the join: directInviter answers only while our membership is still
    // an invitation, and once sync reports us as joined the inviter could no longer be found this
    // way. Other rooms skip the step.
    if (const Room* invited = d_->rooms.find(roomId)) {
        if (const std::optional<QString> inviter = detail::directInviter(*invited, d_->userId))
            co_await d_->addDirectRoom(*inviter, roomId);
    }
    co_await d_->api.call("POST", roomPath(roomId, "/join"), nlohmann::json::object());
}

QCoro::Task<void> Client::leaveRoom(const QString& roomId)
{
    co_await d_->api.call("POST", roomPath(roomId, "/leave"), nlohmann::json::object());
}

QCoro::Task<void> Client::forgetRoom(const QString& roomId)
{
    // Gone locally first, so that a refused request still leaves no trace of the room here.
    d_->store->deleteRoom(roomId);
    d_->rooms.remove(roomId);
    co_await d_->api.call("POST", roomPath(roomId, "/forget"), nlohmann::json::object());
}

QCoro::Task<void> Client::inviteUser(const QString& roomId, const QString& userId)
{
    const nlohmann::json body{{"user_id", userId.toStdString()}};
    co_await d_->api.call("POST", roomPath(roomId, "/invite"), body);
}

QCoro::Task<void> Client::setRoomName(const QString& roomId, const QString& name)
{
    const nlohmann::json body{{"name", name.toStdString()}};
    // The path ends in a slash because a room name is state with an empty state key, which would
    // come after it.
    co_await d_->api.call("PUT", roomPath(roomId, "/state/m.room.name/"), body);
}

QCoro::Task<void> Client::removeFromDirectChats(const QString& roomId)
{
    // The request is sent even when no list holds the room, as withoutDirectRoom returns a full
    // map and does not tell whether anything changed.
    co_await d_->storeDirect(detail::withoutDirectRoom(d_->direct(), roomId));
}

QCoro::Task<void> Client::setTyping(const QString& roomId, bool typing, std::chrono::milliseconds timeout)
{
    nlohmann::json body{{"typing", typing}};
    // A timeout only has meaning while typing; the notice that typing stopped goes out without
    // one.
    if (typing)
        body["timeout"] = timeout.count();
    co_await d_->api.call("PUT", roomPath(roomId, "/typing/" + detail::segment(d_->userId)), body);
}

QCoro::Task<void> Client::setDisplayName(const QString& displayName)
{
    const nlohmann::json body{{"displayname", displayName.toStdString()}};
    co_await d_->api.call("PUT", "/profile/" + detail::segment(d_->userId) + "/displayname", body);
}

QCoro::Task<QStringList> Client::joinedAndInvitedMembers(const QString& roomId)
{
    // Once the member list is complete, the room's own state answers and no request is made.
    if (const Room* known = d_->rooms.find(roomId); known && known->membersComplete)
        co_return known->joinedAndInvitedMembers();

    const nlohmann::json answer = co_await d_->api.call("GET", roomPath(roomId, "/members"));
    // A scratch room collects the answer, so the member rules of Room can be applied to it even
    // when the client does not know the room.
    Room fetched;
    fetched.id = roomId;
    for (const nlohmann::json& json : detail::arrayAt(answer, "chunk")) {
        try {
            Event event = Event::fromJson(json, roomId);
            // The state key names the member, and entries without one are left out; the loop below
            // relies on this when it dereferences stateKey.
            if (event.type == QLatin1String("m.room.member") && event.stateKey)
                fetched.state.insert(qMakePair(event.type, *event.stateKey), std::move(event));
        } catch (const std::invalid_argument&) {
        }
    }
    // The room may have been forgotten while the request was under way; then nothing is kept.
    if (Room* room = d_->rooms.find(roomId)) {
        // Members and the completeness mark are saved together, so after a restart the store
        // cannot claim a complete list whose members were not written.
        Store::Transaction transaction(*d_->store);
        for (const Event& member : fetched.state) {
            room->state.insert(qMakePair(member.type, *member.stateKey), member);
            d_->store->saveStateEvent(member);
        }
        room->membersComplete = true;
        d_->store->saveRoom(*room);
        transaction.commit();
    }
    co_return fetched.joinedAndInvitedMembers();
}

} // namespace matrix
