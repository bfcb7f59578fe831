#pragma once

#include "matrix/room.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace matrix::detail {

// The rooms a client knows, in the order they became known; addresses stay stable while a room is kept.
class RoomList {
public:
    Room* find(const QString& roomId);
    const Room* find(const QString& roomId) const;
    // The room with that ID, added at the end when new.
    Room& obtain(const QString& roomId);
    void remove(const QString& roomId);
    void clear();
    QList<const Room*> all() const;

private:
    std::vector<std::unique_ptr<Room>> rooms_;
    QHash<QString, Room*> byId_;
};

} // namespace matrix::detail
