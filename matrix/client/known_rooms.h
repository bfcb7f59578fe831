#pragma once

#include "matrix/client/room_list.h"
#include "matrix/event.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace matrix::detail {

class Session;

// What the client knows of its rooms and its account data, kept in step with the store: loaded with
// the session, folded in from each sync response, and changed at once by what this client does itself
// (a room it created, a member list it fetched, its own sends, m.direct), so look-ups need not wait for
// sync to bring it back.
class KnownRooms {
public:
    explicit KnownRooms(Session& session) : session_(session) {}

    // Replaces what is held with what the store keeps.
    void load();
    // Folds one sync response in and stores it (see SyncApplier); returns its timeline events.
    // `positioned`: whether an earlier response gave a sync position.
    QList<Event> apply(const nlohmann::json& response, bool positioned);

    Room* find(const QString& roomId) { return rooms_.find(roomId); }
    const Room* find(const QString& roomId) const { return rooms_.find(roomId); }
    QList<const Room*> all() const { return rooms_.all(); }

    // A room this client created, with `encryption` the m.room.encryption content it asked for (none:
    // a plain room): its member list is complete from the start.
    void keepCreated(const QString& roomId, const std::optional<nlohmann::json>& encryption);
    // The member events fetched for a room make its member list complete; nothing is kept for a room
    // forgotten meanwhile.
    void keepMembers(const QString& roomId, const QList<Event>& members);
    // A sent event is its room's last event until sync brings the homeserver's copy.
    void keepEcho(Event echo);
    // Gone from the store and from what is held.
    void forget(const QString& roomId);

    // The m.direct account data: user ID → list of room IDs; an empty object when there is none.
    nlohmann::json direct() const;
    void keepDirect(const nlohmann::json& direct);
    std::optional<QString> directChatWith(const QString& userId) const;
    std::optional<QString> directChatPartner(const QString& roomId) const;

private:
    Session& session_;
    RoomList rooms_;
    QMap<QString, nlohmann::json> accountData_;
    // Rooms this client created: their member lists are complete from the start.
    QSet<QString> createdHere_;
};

} // namespace matrix::detail
