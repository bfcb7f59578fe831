/*
 * Keeps events that could not be decrypted as rows of one table, each tied to the name of its
 * store. Saving turns the event into JSON, seals it and writes it beside plain columns that SQL
 * can filter, count and sort by. Reading opens and parses the sealed JSON again and drops the rows
 * where that fails. The other methods touch only the plain columns, so they work even on a row
 * whose event can no longer be opened.
 */
#include "matrix/store/undecrypted_event_store.h"

#include "base/bounded_json.h"
#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"
#include "matrix/store/store_log.h"

#include <stdexcept>

namespace matrix {
namespace {

// The field name given to both seal and open. The two calls have to agree on it, for rows already
// on disk too.
QString eventField(const QString& eventId) { return "undecrypted_event:" + eventId; }

QString textOf(const nlohmann::json& json) { return QString::fromStdString(json.dump()); }

} // namespace

// Holds references and copies nothing, so the store has to outlive this object.
UndecryptedEventStore::UndecryptedEventStore(Store& store)
    : store_(store), db_(store.database()), name_(store.name())
{
}

QList<UndecryptedEvent> UndecryptedEventStore::undecryptedEvents()
{
    QList<UndecryptedEvent> events;
    // IDs are collected here and deleted after the loop, so the table does not change while the
    // SELECT is still walking it.
    QStringList unreadable;
    // Events received in the same millisecond are ordered by rowid, which keeps the order stable
    // between calls.
    auto rows = db_.cached("SELECT event_id, room_id, reason, received_at, key_requested_at, event "
                           "FROM undecrypted_events WHERE store = ?1 ORDER BY received_at, rowid");
    rows.bindAll(name_);
    while (rows.step()) {
        const QString eventId = rows.text(0);
        try {
            const nlohmann::json json = base::parseJson(store_.open(eventField(eventId), rows.blob(5)).toStdString());
            events.append({Event::fromJson(json, rows.text(1)), rows.text(2), rows.integer(3), rows.integer(4)});
        } catch (const StoreKeyError&) {
            unreadable.append(eventId);
        } catch (const std::invalid_argument&) {
            unreadable.append(eventId);
        }
    }
    // One such row would otherwise fail every later look at the kept events, and with it every sync.
    for (const QString& eventId : std::as_const(unreadable)) {
        qCWarning(storeLog).noquote() << "Unreadable waiting event deleted:" << loggedEventId(eventId);
        deleteUndecryptedEvent(eventId);
    }
    return events;
}

int UndecryptedEventStore::undecryptedEventCount() const
{
    auto query = db_.cached("SELECT count(*) FROM undecrypted_events WHERE store = ?1");
    query.bindAll(name_);
    return query.step() ? int(query.integer(0)) : 0;
}

int UndecryptedEventStore::undecryptedEventCountFrom(const QString& sender) const
{
    auto query = db_.cached("SELECT count(*) FROM undecrypted_events WHERE store = ?1 AND sender = ?2");
    query.bindAll(name_, sender);
    return query.step() ? int(query.integer(0)) : 0;
}

bool UndecryptedEventStore::hasUndecryptedEvent(const QString& eventId) const
{
    auto query = db_.cached("SELECT 1 FROM undecrypted_events WHERE store = ?1 AND event_id = ?2");
    query.bindAll(name_, eventId);
    return query.step();
}

void UndecryptedEventStore::saveUndecryptedEvent(const UndecryptedEvent& undecrypted)
{
    const Event& event = undecrypted.event;
    // Gives a null string when the member is missing or not a string, so a malformed event is
    // still kept: a numeric session_id, for example, does not throw.
    const auto member = [&](const char* name) {
        const auto it = event.content.find(name);
        return it != event.content.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    // On a repeated event the conflict clause also preserves key_requested_at, so a second
    // delivery does not make a requested key look unrequested.
    db_.cached("INSERT INTO undecrypted_events (store, event_id, room_id, sender_key, session_id, "
               "reason, received_at, key_requested_at, event, sender) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT DO NOTHING")
        .bindAll(name_, event.eventId, event.roomId, member("sender_key"), member("session_id"), undecrypted.reason,
                 undecrypted.receivedAt, undecrypted.keyRequestedAt,
                 store_.seal(eventField(event.eventId), textOf(event.toJson()).toUtf8()), event.sender)
        .run();
}

void UndecryptedEventStore::markKeyRequested(const QString& eventId, qint64 at)
{
    // Changes the plain column alone; the sealed event stays as it is. An event that is not kept
    // matches no row, and nothing happens.
    db_.cached("UPDATE undecrypted_events SET key_requested_at = ?3 WHERE store = ?1 AND event_id = ?2")
        .bindAll(name_, eventId, at)
        .run();
}

void UndecryptedEventStore::deleteUndecryptedEvent(const QString& eventId)
{
    db_.cached("DELETE FROM undecrypted_events WHERE store = ?1 AND event_id = ?2")
        .bindAll(name_, eventId)
        .run();
}

} // namespace matrix
