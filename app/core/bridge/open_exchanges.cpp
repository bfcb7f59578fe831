/*
 * Stores the exchanges that are still open as rows of a SQLite table in the Matrix store's own
 * database file. The constructor attaches the table first, because the other methods query it
 * without checking that it is there. Each query is bound to the store's name, so stores sharing
 * one file do not see each other's rows.
 */
#include "core/bridge/open_exchanges.h"

#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

namespace zelvo::detail {
namespace {

// Version 1 is the table as the Matrix store made it up to its schema version 7: a file of those
// versions keeps the table and its rows.
const matrix::AttachedTables tables{"zelvo_bridge",
                                    {R"sql(
CREATE TABLE IF NOT EXISTS open_exchanges (
  store TEXT NOT NULL, room_id TEXT NOT NULL, event_id TEXT NOT NULL, started_at INTEGER NOT NULL,
  PRIMARY KEY (store, room_id, event_id));
)sql"},
                                    {"open_exchanges"}};

} // namespace

OpenExchanges::OpenExchanges(matrix::Store& store) : store_(store) { attachTo(store); }

void OpenExchanges::attachTo(matrix::Store& store) { store.attach(tables); }

QList<OpenExchange> OpenExchanges::all() const
{
    QList<OpenExchange> exchanges;
    // Exchanges begun in the same millisecond have equal started_at values; rowid then puts the
    // one inserted first ahead.
    auto rows = store_.database().cached("SELECT room_id, event_id, started_at FROM open_exchanges WHERE store = ?1 "
                                         "ORDER BY started_at, rowid");
    rows.bindAll(store_.name());
    while (rows.step())
        exchanges.append({rows.text(0), rows.text(1), rows.integer(2)});
    return exchanges;
}

void OpenExchanges::save(const OpenExchange& exchange)
{
    // Saving a message again keeps its single row and only moves started_at, so it then sorts by
    // the newer time.
    store_.database()
        .cached("INSERT INTO open_exchanges (store, room_id, event_id, started_at) "
                "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (store, room_id, event_id) "
                "DO UPDATE SET started_at = excluded.started_at")
        .bindAll(store_.name(), exchange.roomId, exchange.eventId, exchange.startedAt)
        .run();
}

void OpenExchanges::remove(const QString& roomId, const QString& eventId)
{
    // A message without a row matches nothing, which is no error.
    store_.database()
        .cached("DELETE FROM open_exchanges WHERE store = ?1 AND room_id = ?2 AND event_id = ?3")
        .bindAll(store_.name(), roomId, eventId)
        .run();
}

} // namespace zelvo::detail
