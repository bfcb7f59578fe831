#pragma once

#include "matrix/client/room_list.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace matrix::detail {

// The rules over the m.direct account data (user ID → list of room IDs) and the rooms a client knows.

// Joined rooms m.direct lists for `userId`: the one with the latest last event (none counts as earliest,
// ties go to the one listed first); else the first invitation from `userId` marked is_direct; else none.
std::optional<QString> directChatWith(const nlohmann::json& direct, const RoomList& rooms,
                                      const QString& ownUserId, const QString& userId);
// The inviter of a direct invitation; else the first user whose m.direct entry lists the room; else none.
std::optional<QString> directChatPartner(const nlohmann::json& direct, const Room* room, const QString& ownUserId);
// The inviter, when the room is an invitation whose member event for us has is_direct true.
std::optional<QString> directInviter(const Room& room, const QString& ownUserId);

// m.direct with `roomId` appended to the user's list; absent when it is listed already.
std::optional<nlohmann::json> withDirectRoom(const nlohmann::json& direct, const QString& userId, const QString& roomId);
// m.direct without `roomId` in any list; users whose list becomes empty are dropped.
nlohmann::json withoutDirectRoom(const nlohmann::json& direct, const QString& roomId);

} // namespace matrix::detail
