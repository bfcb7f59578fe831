/*
 * Reads and writes session values, rooms with their state, and account data over the one
 * connection held in d_. Each query is limited to the store name, so stores sharing a file do not
 * see each other's rows here, and saves are upserts, so repeating one leaves a single row. The
 * access token and each room's last event are sealed on the way in and opened on the way out,
 * while state events and account data stay plain JSON text. Work that spans several statements
 * runs in a savepoint.
 */
#include "matrix/store/store.h"

#include "matrix/store/json_text.h"
#include "matrix/store/schema.h"
#include "matrix/store/store_private.h"

#include <QHash>

#include <string_view>

namespace matrix {
namespace {

// Both the row key and the field the token is sealed under: with another text, tokens already
// saved would neither be found nor open.
const QString tokenKey = QStringLiteral("token");

QString lastEventField(const QString& roomId) { return "last_event:" + roomId; }

} // namespace


// The savepoint refers to the store's connection, so this object must be gone before the Store is.
Store::Transaction::Transaction(Store& store) : inner_(std::make_unique<sqlite::Transaction>(store.d_->db)) {}
// Defaulted here because the header only forward-declares sqlite::Transaction, and unique_ptr
// needs the complete type to delete it.
Store::Transaction::~Transaction() = default;
void Store::Transaction::commit() { inner_->commit(); }

Store::Store(const QString& path, const QString& name, const QByteArray& key)
    : d_(std::make_unique<Private>(path, name, key))
{
}

Store::~Store() = default;

QByteArray Store::generateKey() { return SecretBox::generateKey(); }

const QString& Store::name() const { return d_->name; }


// The store name and the field are joined with a NUL between them. Without it, name "ab" with
// field "c" and name "a" with field "bc" would both bind to "abc".
QByteArray Store::seal(const QString& field, const QByteArray& plain) const { return d_->seal(field, plain); }

QByteArray Store::open(const QString& field, const QByteArray& sealed) const { return d_->open(field, sealed); }

// Returns the bytes as stored, so a caller that sealed them has to open them itself. No value
// means there is no such row, which is not the same as an empty value.
std::optional<QByteArray> Store::sessionValue(const QString& key) const
{
    auto query = d_->db.cached("SELECT value FROM session WHERE store = ?1 AND key = ?2");
    query.bindAll(d_->name, key);
    if (!query.step())
        return std::nullopt;
    return query.blob(0);
}

void Store::setSessionValue(const QString& key, const QByteArray& value)
{
    d_->db.cached("INSERT INTO session (store, key, value) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (store, key) DO UPDATE SET value = excluded.value")
        .bindAll(d_->name, key, value)
        .run();
}

std::optional<Store::Session> Store::session() const
{
    const std::optional<QByteArray> token = sessionValue(tokenKey);
    const std::optional<QByteArray> userId = sessionValue(QStringLiteral("user_id"));
    // Without both of these there is no session; the other three values fall back to empty text.
    if (!token || !userId)
        return std::nullopt;
    Session session;
    session.accessToken = QString::fromUtf8(d_->box.open(*token, d_->associated(tokenKey)));
    session.userId = QString::fromUtf8(*userId);
    session.homeserver = QUrl(QString::fromUtf8(sessionValue(QStringLiteral("homeserver")).value_or("")));
    session.deviceId = QString::fromUtf8(sessionValue(QStringLiteral("device_id")).value_or(""));
    session.nextBatch = QString::fromUtf8(sessionValue(QStringLiteral("next_batch")).value_or(""));
    return session;
}

void Store::saveSession(const Session& session)
{
    // Five rows change together, so a failure part way cannot leave a new homeserver beside an old
    // token.
    sqlite::Transaction transaction(d_->db);
    setSessionValue(QStringLiteral("homeserver"), session.homeserver.toString().toUtf8());
    setSessionValue(tokenKey, d_->box.seal(session.accessToken.toUtf8(), d_->associated(tokenKey)));
    setSessionValue(QStringLiteral("user_id"), session.userId.toUtf8());
    setSessionValue(QStringLiteral("device_id"), session.deviceId.toUtf8());
    setSessionValue(QStringLiteral("next_batch"), session.nextBatch.toUtf8());
    transaction.commit();
}

void Store::saveNextBatch(const QString& nextBatch)
{
    setSessionValue(QStringLiteral("next_batch"), nextBatch.toUtf8());
}

void Store::clear()
{
    // A table name cannot be a bound parameter, so the SQL is built for each table and bypasses
    // the statement cache.
    const auto empty = [this](const char* table) {
        const std::string sql = std::string("DELETE FROM ") + table + " WHERE store = ?1";
        sqlite::Statement(d_->db, sql.c_str()).bindAll(d_->name).run();
    };
    sqlite::Transaction transaction(d_->db);
    // The table list ends with a null pointer.
    for (const char* const* table = detail::storeTables; *table; ++table)
        empty(*table);
    for (const AttachedTables& attached : d_->attached)
        for (const char* table : attached.tables)
            empty(table);
    transaction.commit();
}

void Store::attach(const AttachedTables& attached)
{
    for (const AttachedTables& known : d_->attached)
        if (std::string_view(known.name) == attached.name)
            return;
    detail::ensureAttachedSchema(d_->db, attached);
    // Remembered only once the schema is in place, so clear() does not name tables whose creation
    // failed. The copy keeps bare char pointers, so the texts must live as long as the Store.
    d_->attached.push_back(attached);
}

sqlite::Database& Store::database() const { return d_->db; }

std::vector<Room> Store::rooms() const
{
    std::vector<Room> rooms;
    // Holds positions rather than pointers, because the vector may move its rooms as it grows.
    QHash<QString, size_t> index;
    auto roomRows = d_->db.cached("SELECT room_id, membership, members_complete, last_event FROM rooms "
                                  "WHERE store = ?1 ORDER BY rowid");
    roomRows.bindAll(d_->name);
    while (roomRows.step()) {
        Room room;
        room.id = roomRows.text(0);
        room.membership = membershipFromName(roomRows.text(1)).value_or(Membership::leave);
        room.membersComplete = roomRows.integer(2) != 0;
        const QByteArray sealed = roomRows.blob(3);
        try {
            // A room saved without a last event has an empty blob; it becomes JSON null here,
            // which the object test below skips.
            const nlohmann::json last = sealed.isEmpty()
                ? nlohmann::json()
                : detail::parseJsonText(QString::fromUtf8(d_->open(lastEventField(room.id), sealed)));
            if (last.is_object())
                room.lastEvent = Event::fromJson(last, room.id);
        } catch (const std::invalid_argument&) {
            // An unreadable last event only costs the ordering hint.
        }
        // The size is the position this room is about to take, 0 for the first one. This has to
        // come before the move, which may empty the id.
        index.insert(room.id, rooms.size());
        rooms.push_back(std::move(room));
    }
    auto stateRows = d_->db.cached("SELECT room_id, event FROM room_state WHERE store = ?1");
    stateRows.bindAll(d_->name);
    while (stateRows.step()) {
        // State can be saved for a room that has no row in rooms; such state is skipped.
        const auto at = index.constFind(stateRows.text(0));
        if (at == index.constEnd())
            continue;
        Room& room = rooms[*at];
        try {
            Event event = Event::fromStrippedJson(detail::parseJsonText(stateRows.text(1)), room.id);
            room.state.insert(qMakePair(event.type, *event.stateKey), std::move(event));
        } catch (const std::invalid_argument&) {
            // Written by this library, so this means a damaged row: leave it out rather than fail the load.
        }
    }
    return rooms;
}

void Store::saveRoom(const Room& room)
{
    // Updating on conflict keeps the rowid that rooms() sorts by; INSERT OR REPLACE would give the
    // room a new one and change its place.
    auto save = d_->db.cached("INSERT INTO rooms (store, room_id, membership, members_complete, last_event) "
                              "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (store, room_id) DO UPDATE SET "
                              "membership = excluded.membership, members_complete = excluded.members_complete, "
                              "last_event = excluded.last_event");
    // Sealed: the last event may be a decrypted message.
    save.bindAll(d_->name, room.id, membershipName(room.membership), room.membersComplete,
                 room.lastEvent
                     ? d_->seal(lastEventField(room.id), detail::jsonText(room.lastEvent->toJson()).toUtf8())
                     : QByteArray());
    save.run();
}

// Keeps one event per room, type and state key. A later call replaces the earlier event without
// comparing timestamps, so events must be saved in the order they apply.
void Store::saveStateEvent(const Event& event)
{
    d_->db.cached("INSERT INTO room_state (store, room_id, type, state_key, event) "
                  "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (store, room_id, type, state_key) "
                  "DO UPDATE SET event = excluded.event")
        .bindAll(d_->name, event.roomId, event.type, event.stateKey.value_or(QString()),
                 detail::jsonText(event.toJson()))
        .run();
}

void Store::clearRoomState(const QString& roomId)
{
    d_->db.cached("DELETE FROM room_state WHERE store = ?1 AND room_id = ?2")
        .bindAll(d_->name, roomId)
        .run();
}

void Store::deleteRoom(const QString& roomId)
{
    // Without this, a failure between the two deletes would keep the room but lose its state.
    sqlite::Transaction transaction(d_->db);
    clearRoomState(roomId);
    d_->db.cached("DELETE FROM rooms WHERE store = ?1 AND room_id = ?2").bindAll(d_->name, roomId).run();
    transaction.commit();
}

QMap<QString, nlohmann::json> Store::accountData() const
{
    QMap<QString, nlohmann::json> data;
    auto rows = d_->db.cached("SELECT type, content FROM account_data WHERE store = ?1");
    rows.bindAll(d_->name);
    while (rows.step())
        data.insert(rows.text(0), detail::parseJsonText(rows.text(1)));
    return data;
}

void Store::saveAccountData(const QString& type, const nlohmann::json& content)
{
    d_->db.cached("INSERT INTO account_data (store, type, content) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (store, type) DO UPDATE SET content = excluded.content")
        .bindAll(d_->name, type, detail::jsonText(content))
        .run();
}

} // namespace matrix
