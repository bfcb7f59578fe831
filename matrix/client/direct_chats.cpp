/*
 * Answers who a direct chat is with and which room to use for a user, and computes changed
 * m.direct maps. The functions keep no state and leave their arguments as they are: the two that
 * change the map return a new one, which the caller must store. Malformed account data is
 * tolerated, as lists are read through stringsAt.
 */
#include "matrix/client/direct_chats.h"

#include "matrix/client/json_access.h"

namespace matrix::detail {

std::optional<QString> directInviter(const Room& room, const QString& ownUserId)
{
    if (room.membership != Membership::invite)
        return std::nullopt;
    const Event* invite = room.memberEvent(ownUserId);
    // Only a JSON true counts; a missing flag, or another value such as the string "true", makes
    // it an ordinary invitation.
    if (!invite || invite->content.value("is_direct", nlohmann::json()) != true)
        return std::nullopt;
    return invite->sender;
}

std::optional<QString> directChatWith(const nlohmann::json& direct, const RoomList& rooms,
                                      const QString& ownUserId, const QString& userId)
{
    const Room* best = nullptr;
    for (const QString& roomId : stringsAt(direct, userId.toUtf8().constData())) {
        const Room* room = rooms.find(roomId);
        if (!room || room->membership != Membership::join)
            continue;
        const auto time = [](const Room* r) { return r->lastEvent ? r->lastEvent->originServerTs : -1; };
        // The strict comparison keeps the earlier room on a tie. With times -1 (no last event),
        // 500 and 500 in list order, the second room replaces the first and the third does not
        // replace the second.
        if (!best || time(room) > time(best))
            best = room;
    }
    if (best)
        return best->id;
    for (const Room* room : rooms.all())
        if (directInviter(*room, ownUserId) == userId)
            return room->id;
    return std::nullopt;
}

std::optional<QString> directChatPartner(const nlohmann::json& direct, const Room* room, const QString& ownUserId)
{
    if (!room)
        return std::nullopt;
    if (std::optional<QString> inviter = directInviter(*room, ownUserId))
        return inviter;
    // The object check guards it.key(), which throws for an iterator over anything but an object.
    // Keys are visited in sorted order, so "first" means the lowest user ID and not the oldest
    // entry.
    for (auto it = direct.begin(); direct.is_object() && it != direct.end(); ++it)
        if (stringsAt(direct, it.key().c_str()).contains(room->id))
            return QString::fromStdString(it.key());
    return std::nullopt;
}

std::optional<nlohmann::json> withDirectRoom(const nlohmann::json& direct, const QString& userId, const QString& roomId)
{
    const std::string user = userId.toStdString();
    if (stringsAt(direct, user.c_str()).contains(roomId))
        return std::nullopt;
    nlohmann::json updated = direct.is_object() ? direct : nlohmann::json::object();
    // Indexing creates a null entry for a new user, so this one test covers both a missing list
    // and a value that is no list.
    if (!updated[user].is_array())
        updated[user] = nlohmann::json::array();
    updated[user].push_back(roomId.toStdString());
    return updated;
}

nlohmann::json withoutDirectRoom(const nlohmann::json& direct, const QString& roomId)
{
    nlohmann::json updated = nlohmann::json::object();
    if (!direct.is_object())
        return updated;
    const std::string room = roomId.toStdString();
    for (auto it = direct.begin(); it != direct.end(); ++it) {
        // Values that are not lists are carried over untouched, since the result replaces the
        // whole map.
        if (!it->is_array()) {
            updated[it.key()] = *it;
            continue;
        }
        nlohmann::json rooms = nlohmann::json::array();
        for (const nlohmann::json& entry : *it)
            if (entry != room)
                rooms.push_back(entry);
        // Removing !x from {"@a": ["!x", "!y"], "@b": ["!x"]} leaves {"@a": ["!y"]}.
        if (!rooms.empty())
            updated[it.key()] = std::move(rooms);
    }
    return updated;
}

} // namespace matrix::detail
