/*
 * The vector owns the rooms and keeps their order, while the hash finds them by ID through plain
 * pointers, so both must change together.
 */
#include "matrix/client/room_list.h"

#include <algorithm>

namespace matrix::detail {

Room* RoomList::find(const QString& roomId) { return byId_.value(roomId); }

const Room* RoomList::find(const QString& roomId) const { return byId_.value(roomId); }

Room& RoomList::obtain(const QString& roomId)
{
    if (Room* room = find(roomId))
        return *room;
    // Allocated separately, so a growing vector moves only the owning pointers and those in byId_
    // stay valid.
    auto room = std::make_unique<Room>();
    room->id = roomId;
    byId_.insert(roomId, room.get());
    rooms_.push_back(std::move(room));
    return *rooms_.back();
}

void RoomList::remove(const QString& roomId)
{
    // An unknown ID ends here, without a scan of the vector.
    if (!byId_.remove(roomId))
        return;
    std::erase_if(rooms_, [&](const std::unique_ptr<Room>& room) { return room->id == roomId; });
}

void RoomList::clear()
{
    byId_.clear();
    rooms_.clear();
}

QList<const Room*> RoomList::all() const
{
    QList<const Room*> all;
    all.reserve(qsizetype(rooms_.size()));
    for (const auto& room : rooms_)
        all.append(room.get());
    return all;
}

} // namespace matrix::detail
