/*
 * Keeps a list of open exchanges, one row per room and event, which callers add to, read back
 * oldest first and delete from.
 */
#include "matrix/store/store.h"

#include "matrix/store/store_private.h"

namespace matrix {

QList<OpenExchange> Store::openExchanges() const
{
    QList<OpenExchange> exchanges;
    // Exchanges with the same start time are ordered by rowid.
    auto rows = d_->db.cached("SELECT room_id, event_id, started_at FROM open_exchanges WHERE store = ?1 "
                              "ORDER BY started_at, rowid");
    rows.bindAll(d_->name);
    while (rows.step())
        exchanges.append({rows.text(0), rows.text(1), rows.integer(2)});
    return exchanges;
}

void Store::saveOpenExchange(const OpenExchange& exchange)
{
    // Saving a known exchange again only replaces its start time, which can move it in the list.
    d_->db.cached("INSERT INTO open_exchanges (store, room_id, event_id, started_at) "
                  "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (store, room_id, event_id) "
                  "DO UPDATE SET started_at = excluded.started_at")
        .bindAll(d_->name, exchange.roomId, exchange.eventId, exchange.startedAt)
        .run();
}

void Store::deleteOpenExchange(const QString& roomId, const QString& eventId)
{
    d_->db.cached("DELETE FROM open_exchanges WHERE store = ?1 AND room_id = ?2 AND event_id = ?3")
        .bindAll(d_->name, roomId, eventId)
        .run();
}

} // namespace matrix
