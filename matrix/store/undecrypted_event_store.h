#pragma once

#include "matrix/event.h"

#include <QList>
#include <QString>

namespace matrix {

class Store;
namespace sqlite {
class Database;
}

// A room event that did not decrypt for want of its session, kept until the session arrives.
struct UndecryptedEvent {
    Event event;            // as received, still encrypted
    QString reason;         // why it did not decrypt, for the log
    qint64 receivedAt = 0;  // milliseconds since the epoch, by this device's clock
    qint64 keyRequestedAt = 0; // when its session was asked for; 0 while not yet
};

// The room events waiting for their room key, kept in the store's file. The event is sealed with the
// store key; its session's IDs and its sender are not, so arriving keys find their events and the
// events are counted per sender.
class UndecryptedEventStore {
public:
    explicit UndecryptedEventStore(Store& store);

    // Oldest first. A row that does not open or read as an event is deleted (one warning line with its
    // event ID).
    QList<UndecryptedEvent> undecryptedEvents();
    int undecryptedEventCount() const;
    int undecryptedEventCountFrom(const QString& sender) const;
    bool hasUndecryptedEvent(const QString& eventId) const;
    // Keeps the first record of an event; a second one of the same event changes nothing.
    void saveUndecryptedEvent(const UndecryptedEvent& undecrypted);
    void markKeyRequested(const QString& eventId, qint64 at);
    void deleteUndecryptedEvent(const QString& eventId);

private:
    Store& store_;
    sqlite::Database& db_;
    const QString& name_;
};

} // namespace matrix
