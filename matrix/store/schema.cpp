#include "matrix/store/schema.h"

#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"
#include "matrix/store/store_error.h"

#include <string>

namespace matrix::detail {
namespace {

constexpr int schemaVersion = 8;

// Every row carries its store name, so several stores can share one file. Values marked "sealed" are
// encrypted with the store key (SecretBox). The end-to-end tables are in place before the code that
// fills them, so adding encryption needs no migration.
const char* const schemaV1 = R"sql(
CREATE TABLE session (
  store TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,        -- "token" sealed
  PRIMARY KEY (store, key));
CREATE TABLE rooms (
  store TEXT NOT NULL, room_id TEXT NOT NULL, membership TEXT NOT NULL,
  members_complete INTEGER NOT NULL DEFAULT 0, last_event TEXT,         -- sealed (from version 3)
  PRIMARY KEY (store, room_id));
CREATE TABLE room_state (
  store TEXT NOT NULL, room_id TEXT NOT NULL, type TEXT NOT NULL, state_key TEXT NOT NULL,
  event TEXT NOT NULL,
  PRIMARY KEY (store, room_id, type, state_key));
CREATE TABLE account_data (
  store TEXT NOT NULL, type TEXT NOT NULL, content TEXT NOT NULL,
  PRIMARY KEY (store, type));
CREATE TABLE tracked_users (
  store TEXT NOT NULL, user_id TEXT NOT NULL, outdated INTEGER NOT NULL,
  PRIMARY KEY (store, user_id));
CREATE TABLE device_keys (
  store TEXT NOT NULL, user_id TEXT NOT NULL, device_id TEXT NOT NULL, keys TEXT NOT NULL,
  PRIMARY KEY (store, user_id, device_id));
CREATE TABLE olm_account (
  store TEXT NOT NULL PRIMARY KEY, pickle BLOB NOT NULL);                -- sealed
CREATE TABLE olm_sessions (
  store TEXT NOT NULL, sender_key TEXT NOT NULL, session_id TEXT NOT NULL,
  pickle BLOB NOT NULL, last_used INTEGER NOT NULL,                       -- sealed
  PRIMARY KEY (store, sender_key, session_id));
CREATE TABLE inbound_group_sessions (
  store TEXT NOT NULL, room_id TEXT NOT NULL, sender_key TEXT NOT NULL, session_id TEXT NOT NULL,
  signing_key TEXT NOT NULL, pickle BLOB NOT NULL,                        -- sealed
  PRIMARY KEY (store, room_id, sender_key, session_id));
CREATE TABLE outbound_group_sessions (
  store TEXT NOT NULL, room_id TEXT NOT NULL, pickle BLOB NOT NULL,       -- sealed
  created_at INTEGER NOT NULL, message_count INTEGER NOT NULL, shared_with TEXT NOT NULL,
  PRIMARY KEY (store, room_id));
CREATE TABLE group_message_indices (
  store TEXT NOT NULL, sender_key TEXT NOT NULL, session_id TEXT NOT NULL, message_index INTEGER NOT NULL,
  event_id TEXT NOT NULL, origin_ts INTEGER NOT NULL,
  PRIMARY KEY (store, sender_key, session_id, message_index));
)sql";

// Who shared each inbound session (rows of version 1 have none: their sender is looked up by key), and
// the cross-signing identity of each tracked user with the master key pinned on first sight.
const char* const schemaV2 = R"sql(
ALTER TABLE inbound_group_sessions ADD COLUMN sender_user TEXT NOT NULL DEFAULT '';
ALTER TABLE inbound_group_sessions ADD COLUMN sender_device TEXT NOT NULL DEFAULT '';
CREATE TABLE identities (
  store TEXT NOT NULL, user_id TEXT NOT NULL, master TEXT NOT NULL, self_signing TEXT NOT NULL,
  pinned_master TEXT NOT NULL, changed INTEGER NOT NULL,
  PRIMARY KEY (store, user_id));
)sql";

// Each room's last event is sealed from version 3 on; what earlier versions kept in the clear (a
// decrypted message, possibly) goes, and only the ordering hint it gave is lost.
const char* const schemaV3 = R"sql(
UPDATE rooms SET last_event = NULL;
)sql";

// Version 4 created a table that belongs to a user of the store, who now attaches it (Store::attach);
// files that have it keep it.

// Room events that did not decrypt for want of their session, kept sealed until it arrives or the wait
// ends; the session's coordinates stay readable so arriving keys find their events.
const char* const schemaV5 = R"sql(
CREATE TABLE undecrypted_events (
  store TEXT NOT NULL, event_id TEXT NOT NULL, room_id TEXT NOT NULL, sender_key TEXT NOT NULL,
  session_id TEXT NOT NULL, reason TEXT NOT NULL, received_at INTEGER NOT NULL,
  key_requested_at INTEGER NOT NULL, event BLOB NOT NULL,                 -- sealed
  PRIMARY KEY (store, event_id));
)sql";

// Each kept event's sender, so the events waiting for their keys are counted per sender. Rows of
// version 5 have none: they count apart from every sender, and their wait ends within a minute anyway.
const char* const schemaV6 = R"sql(
ALTER TABLE undecrypted_events ADD COLUMN sender TEXT NOT NULL DEFAULT '';
CREATE INDEX undecrypted_events_by_sender ON undecrypted_events (store, sender);
)sql";

// Which Megolm messages were handed on: a message is acted on once, whatever the homeserver serves
// again later. Indices recorded before this version belong to messages of earlier runs, which the
// start-time rule kept from being handed on again; they count as handled.
const char* const schemaV7 = R"sql(
ALTER TABLE group_message_indices ADD COLUMN handled INTEGER NOT NULL DEFAULT 0;
UPDATE group_message_indices SET handled = 1;
)sql";

// The master key of each identity that was verified interactively (SAS), beside the one pinned: while
// they are the same, the identity is verified, not only trusted on first use. Empty for none.
const char* const schemaV8 = R"sql(
ALTER TABLE identities ADD COLUMN verified_master TEXT NOT NULL DEFAULT '';
)sql";

int userVersion(sqlite::Database& db)
{
    sqlite::Statement query(db, "PRAGMA user_version");
    return query.step() ? int(query.integer(0)) : 0;
}

} // namespace

const char* const storeTables[] = {"session", "rooms", "room_state", "account_data", "tracked_users",
                                   "device_keys", "olm_account", "olm_sessions", "inbound_group_sessions",
                                   "outbound_group_sessions", "group_message_indices", "identities",
                                   "undecrypted_events", nullptr};

void ensureSchema(sqlite::Database& db)
{
    sqlite::Transaction transaction(db);
    const int version = userVersion(db);
    if (version > schemaVersion)
        throw StoreError(StoreError::Kind::newerSchema);
    if (version == 0)
        db.exec(schemaV1);
    if (version < 2)
        db.exec(schemaV2);
    if (version < 3)
        db.exec(schemaV3);
    if (version < 5)
        db.exec(schemaV5);
    if (version < 6)
        db.exec(schemaV6);
    if (version < 7)
        db.exec(schemaV7);
    if (version < 8)
        db.exec(schemaV8);
    if (version < schemaVersion)
        db.exec(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
    transaction.commit();
}

// The version of each name's attached tables; kept apart from the store's own schema version, so tables
// attach to a file of any version.
void ensureAttachedSchema(sqlite::Database& db, const AttachedTables& attached)
{
    sqlite::Transaction transaction(db);
    db.exec("CREATE TABLE IF NOT EXISTS attached_versions (name TEXT NOT NULL PRIMARY KEY, version INTEGER NOT NULL)");
    sqlite::Statement query(db, "SELECT version FROM attached_versions WHERE name = ?1");
    query.bindAll(QString::fromUtf8(attached.name));
    const qint64 version = query.step() ? query.integer(0) : 0;
    const auto newest = qint64(attached.migrations.size());
    if (version > newest)
        throw StoreError(StoreError::Kind::newerSchema, QString::fromUtf8(attached.name));
    for (qint64 step = version; step < newest; ++step)
        db.exec(attached.migrations[std::size_t(step)]);
    if (version < newest)
        sqlite::Statement(db, "INSERT INTO attached_versions (name, version) VALUES (?1, ?2) "
                              "ON CONFLICT (name) DO UPDATE SET version = excluded.version")
            .bindAll(QString::fromUtf8(attached.name), newest)
            .run();
    transaction.commit();
}

} // namespace matrix::detail
