/*
 * Holds rooms and account data in memory and answers look-ups from there, without reading the
 * store. load() fills both from the store, and a SyncApplier then changes the same containers for
 * each response. Changes made by this client are written to memory and store in the same call,
 * except the echo of a sent event, which stays in memory.
 */
#include "matrix/client/known_rooms.h"

#include "matrix/client/direct_chats.h"
#include "matrix/client/session.h"
#include "matrix/client/sync_applier.h"
#include "matrix/store/store.h"

namespace matrix::detail {
namespace {

const QString directType = QStringLiteral("m.direct");

} // namespace

void KnownRooms::load()
{
    // obtain() only adds, so without clearing, rooms the store no longer has would stay. Room
    // pointers handed out earlier end here.
    rooms_.clear();
    for (Room& room : session_.store().rooms()) {
        // The ID is read before the move below empties the loaded room.
        Room& kept = rooms_.obtain(room.id);
        kept = std::move(room);
    }
    accountData_ = session_.store().accountData();
}

QList<Event> KnownRooms::apply(const nlohmann::json& response, bool positioned)
{
    SyncApplier applier(
        {rooms_, accountData_, session_.store(), session_.crypto(), session_.userId(), createdHere_, positioned});
    return applier.apply(response);
}

void KnownRooms::keepCreated(const QString& roomId, const std::optional<nlohmann::json>& encryption)
{
    // Remembered beyond this call, because apply() hands the set on and a later join section marks
    // the room complete again.
    createdHere_.insert(roomId);
    // Sync may have brought the room before the answer to its creation did. Its encryption is known from
    // the request: a homeserver that leaves the setting out of the room's state cannot turn the chat
    // into plain text.
    Room& room = rooms_.obtain(roomId);
    room.membersComplete = true;
    Store& store = session_.store();
    // The encryption setting and the room are committed together.
    Store::Transaction transaction(store);
    // A setting that sync has already brought is left as it is.
    if (encryption && !room.encryptionAlgorithm()) {
        Event setting;
        setting.roomId = roomId;
        setting.sender = session_.userId();
        setting.type = QStringLiteral("m.room.encryption");
        // An empty key still makes this a state event; an absent one would not.
        setting.stateKey = QString();
        setting.content = *encryption;
        store.saveStateEvent(setting);
        room.state.insert(qMakePair(setting.type, QString()), std::move(setting));
    }
    store.saveRoom(room);
    transaction.commit();
}

void KnownRooms::keepMembers(const QString& roomId, const QList<Event>& members)
{
    Room* room = rooms_.find(roomId);
    if (!room)
        return;
    Store& store = session_.store();
    Store::Transaction transaction(store);
    for (const Event& member : members) {
        // Each event must have a state key, since it is dereferenced unchecked.
        room->state.insert(qMakePair(member.type, *member.stateKey), member);
        store.saveStateEvent(member);
    }
    room->membersComplete = true;
    store.saveRoom(*room);
    transaction.commit();
}

void KnownRooms::keepEcho(Event echo)
{
    if (Room* room = rooms_.find(echo.roomId))
        room->lastEvent = std::move(echo);
}

void KnownRooms::forget(const QString& roomId)
{
    session_.store().deleteRoom(roomId);
    rooms_.remove(roomId);
}

nlohmann::json KnownRooms::direct() const
{
    // Without an entry, value() gives a null JSON, which the next line turns into an empty object.
    const nlohmann::json direct = accountData_.value(directType);
    return direct.is_object() ? direct : nlohmann::json::object();
}

void KnownRooms::keepDirect(const nlohmann::json& direct)
{
    accountData_.insert(directType, direct);
    session_.store().saveAccountData(directType, direct);
}

std::optional<QString> KnownRooms::directChatWith(const QString& userId) const
{
    // The qualifier is needed: the member of the same name hides the free function.
    return detail::directChatWith(direct(), rooms_, session_.userId(), userId);
}

std::optional<QString> KnownRooms::directChatPartner(const QString& roomId) const
{
    return detail::directChatPartner(direct(), rooms_.find(roomId), session_.userId());
}

} // namespace matrix::detail
