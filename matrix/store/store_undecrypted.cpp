/*
 * Holds events that could not be decrypted, with the reason and the times of receipt and key
 * request. The event JSON is sealed under its event id; the other columns stay plain so that SQL
 * can filter, count and sort without opening anything.
 */
#include "matrix/store/store_private.h"
#include "matrix/json/bounded_json.h"

namespace matrix {
namespace {

QString eventField(const QString& eventId) { return "undecrypted_event:" + eventId; }

QString textOf(const nlohmann::json& json) { return QString::fromStdString(json.dump()); }

} // namespace

QList<UndecryptedEvent> Store::undecryptedEvents() const
{
    QList<UndecryptedEvent> events;
    auto rows = d_->db.cached("SELECT event_id, room_id, reason, received_at, key_requested_at, event "
                              "FROM undecrypted_events WHERE store = ?1 ORDER BY received_at, rowid");
    rows.bindAll(d_->name);
    while (rows.step()) {
        const QString eventId = rows.text(0);
        // The id comes from the row itself, so JSON copied from another row does not open and the
        // call throws.
        const nlohmann::json json = parseJson(d_->open(eventField(eventId), rows.blob(5)).toStdString());
        events.append({Event::fromJson(json, rows.text(1)), rows.text(2), rows.integer(3), rows.integer(4)});
    }
    return events;
}

int Store::undecryptedEventCount() const
{
    auto query = d_->db.cached("SELECT count(*) FROM undecrypted_events WHERE store = ?1");
    query.bindAll(d_->name);
    // An aggregate without GROUP BY yields one row even for an empty table, so no events gives 0.
    return query.step() ? int(query.integer(0)) : 0;
}

bool Store::hasUndecryptedEvent(const QString& eventId) const
{
    auto query = d_->db.cached("SELECT 1 FROM undecrypted_events WHERE store = ?1 AND event_id = ?2");
    query.bindAll(d_->name, eventId);
    return query.step();
}

void Store::saveUndecryptedEvent(const UndecryptedEvent& undecrypted)
{
    const Event& event = undecrypted.event;
    // Event content comes from outside: a member that is missing or not a string gives a null
    // QString instead of an exception.
    const auto member = [&](const char* name) {
        const auto it = event.content.find(name);
        return it != event.content.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    // A repeated event keeps its first row, so its receipt time and any key request time already
    // marked survive.
    d_->db.cached("INSERT INTO undecrypted_events (store, event_id, room_id, sender_key, session_id, "
                  "reason, received_at, key_requested_at, event) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT DO NOTHING")
        .bindAll(d_->name, event.eventId, event.roomId, member("sender_key"), member("session_id"), undecrypted.reason,
                 undecrypted.receivedAt, undecrypted.keyRequestedAt,
                 d_->seal(eventField(event.eventId), textOf(event.toJson()).toUtf8()))
        .run();
}

void Store::markKeyRequested(const QString& eventId, qint64 at)
{
    // An unknown event id matches no row and changes nothing.
    d_->db.cached("UPDATE undecrypted_events SET key_requested_at = ?3 WHERE store = ?1 AND event_id = ?2")
        .bindAll(d_->name, eventId, at)
        .run();
}

void Store::deleteUndecryptedEvent(const QString& eventId)
{
    d_->db.cached("DELETE FROM undecrypted_events WHERE store = ?1 AND event_id = ?2")
        .bindAll(d_->name, eventId)
        .run();
}

} // namespace matrix
