#include "matrix/store/store.h"

#include "base/bounded_json.h"
#include "matrix/store/schema.h"
#include "matrix/store/store_private.h"

#include <QHash>

#include <string_view>

namespace matrix {
namespace {

const QString tokenKey = QStringLiteral("token");

QString lastEventField(const QString& roomId) { return "last_event:" + roomId; }

QString fromJson(const nlohmann::json& json)
{
    return QString::fromStdString(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json toJson(const QString& text)
{
    return base::parseJson(text.toStdString());
}

} // namespace


Store::Transaction::Transaction(Store& store) : inner_(std::make_unique<sqlite::Transaction>(store.d_->db)) {}
Store::Transaction::~Transaction() = default;
void Store::Transaction::commit() { inner_->commit(); }

Store::Store(const QString& path, const QString& name, const QByteArray& key)
    : d_(std::make_unique<Private>(path, name, key))
{
}

Store::~Store() = default;

QByteArray Store::generateKey() { return SecretBox::generateKey(); }

const QString& Store::name() const { return d_->name; }

std::optional<Store::Session> Store::session() const
{
    const std::optional<QByteArray> token = d_->sessionValue(tokenKey);
    const std::optional<QByteArray> userId = d_->sessionValue(QStringLiteral("user_id"));
    if (!token || !userId)
        return std::nullopt;
    Session session;
    session.accessToken = QString::fromUtf8(d_->box.open(*token, d_->associated(tokenKey)));
    session.userId = QString::fromUtf8(*userId);
    session.homeserver = QUrl(QString::fromUtf8(d_->sessionValue(QStringLiteral("homeserver")).value_or("")));
    session.deviceId = QString::fromUtf8(d_->sessionValue(QStringLiteral("device_id")).value_or(""));
    session.nextBatch = QString::fromUtf8(d_->sessionValue(QStringLiteral("next_batch")).value_or(""));
    return session;
}

void Store::saveSession(const Session& session)
{
    sqlite::Transaction transaction(d_->db);
    d_->setSessionValue(QStringLiteral("homeserver"), session.homeserver.toString().toUtf8());
    d_->setSessionValue(tokenKey, d_->box.seal(session.accessToken.toUtf8(), d_->associated(tokenKey)));
    d_->setSessionValue(QStringLiteral("user_id"), session.userId.toUtf8());
    d_->setSessionValue(QStringLiteral("device_id"), session.deviceId.toUtf8());
    d_->setSessionValue(QStringLiteral("next_batch"), session.nextBatch.toUtf8());
    transaction.commit();
}

void Store::saveNextBatch(const QString& nextBatch)
{
    d_->setSessionValue(QStringLiteral("next_batch"), nextBatch.toUtf8());
}

void Store::clear()
{
    const auto empty = [this](const char* table) {
        const std::string sql = std::string("DELETE FROM ") + table + " WHERE store = ?1";
        sqlite::Statement(d_->db, sql.c_str()).bindAll(d_->name).run();
    };
    sqlite::Transaction transaction(d_->db);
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
    d_->attached.push_back(attached);
}

sqlite::Database& Store::database() const { return d_->db; }

std::vector<Room> Store::rooms() const
{
    std::vector<Room> rooms;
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
            const nlohmann::json last =
                sealed.isEmpty() ? nlohmann::json() : toJson(QString::fromUtf8(d_->open(lastEventField(room.id), sealed)));
            if (last.is_object())
                room.lastEvent = Event::fromJson(last, room.id);
        } catch (const std::invalid_argument&) {
            // An unreadable last event only costs the ordering hint.
        }
        index.insert(room.id, rooms.size());
        rooms.push_back(std::move(room));
    }
    auto stateRows = d_->db.cached("SELECT room_id, event FROM room_state WHERE store = ?1");
    stateRows.bindAll(d_->name);
    while (stateRows.step()) {
        const auto at = index.constFind(stateRows.text(0));
        if (at == index.constEnd())
            continue;
        Room& room = rooms[*at];
        try {
            Event event = Event::fromStrippedJson(toJson(stateRows.text(1)), room.id);
            room.state.insert(qMakePair(event.type, *event.stateKey), std::move(event));
        } catch (const std::invalid_argument&) {
            // Written by this library, so this means a damaged row: leave it out rather than fail the load.
        }
    }
    return rooms;
}

void Store::saveRoom(const Room& room)
{
    auto save = d_->db.cached("INSERT INTO rooms (store, room_id, membership, members_complete, last_event) "
                              "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (store, room_id) DO UPDATE SET "
                              "membership = excluded.membership, members_complete = excluded.members_complete, "
                              "last_event = excluded.last_event");
    // Sealed: the last event may be a decrypted message.
    save.bindAll(d_->name, room.id, membershipName(room.membership), room.membersComplete,
                 room.lastEvent ? d_->seal(lastEventField(room.id), fromJson(room.lastEvent->toJson()).toUtf8())
                                : QByteArray());
    save.run();
}

void Store::saveStateEvent(const Event& event)
{
    d_->db.cached("INSERT INTO room_state (store, room_id, type, state_key, event) "
                  "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (store, room_id, type, state_key) "
                  "DO UPDATE SET event = excluded.event")
        .bindAll(d_->name, event.roomId, event.type, event.stateKey.value_or(QString()), fromJson(event.toJson()))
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
        data.insert(rows.text(0), toJson(rows.text(1)));
    return data;
}

void Store::saveAccountData(const QString& type, const nlohmann::json& content)
{
    d_->db.cached("INSERT INTO account_data (store, type, content) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (store, type) DO UPDATE SET content = excluded.content")
        .bindAll(d_->name, type, fromJson(content))
        .run();
}

void Store::saveDeviceKeys(const QString& userId, const QList<StoredDevice>& devices)
{
    sqlite::Transaction transaction(d_->db);
    d_->db.cached("DELETE FROM device_keys WHERE store = ?1 AND user_id = ?2")
        .bindAll(d_->name, userId)
        .run();
    for (const StoredDevice& device : devices)
        d_->db.cached("INSERT INTO device_keys (store, user_id, device_id, keys) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(d_->name, userId, device.deviceId, fromJson(device.keys))
            .run();
    transaction.commit();
}

QList<StoredDevice> Store::deviceKeys(const QStringList& userIds) const
{
    QList<StoredDevice> devices;
    for (const QString& userId : userIds) {
        auto rows = d_->db.cached("SELECT device_id, keys FROM device_keys WHERE store = ?1 AND user_id = ?2 "
                                  "ORDER BY device_id");
        rows.bindAll(d_->name, userId);
        while (rows.step())
            devices.append(StoredDevice{userId, rows.text(0), toJson(rows.text(1))});
    }
    return devices;
}

QList<StoredDevice> Store::allDeviceKeys() const
{
    QList<StoredDevice> devices;
    auto rows = d_->db.cached("SELECT user_id, device_id, keys FROM device_keys WHERE store = ?1 "
                              "ORDER BY user_id, device_id");
    rows.bindAll(d_->name);
    while (rows.step())
        devices.append(StoredDevice{rows.text(0), rows.text(1), toJson(rows.text(2))});
    return devices;
}

void Store::trackUsers(const QStringList& userIds)
{
    d_->forEachUser(userIds, "INSERT INTO tracked_users (store, user_id, outdated) VALUES (?1, ?2, 1) "
                             "ON CONFLICT (store, user_id) DO NOTHING");
}

void Store::markUsersOutdated(const QStringList& userIds)
{
    d_->forEachUser(userIds, "UPDATE tracked_users SET outdated = 1 WHERE store = ?1 AND user_id = ?2");
}

void Store::markUserCurrent(const QString& userId)
{
    // A user already current is not written again: an unchanged row would still cost a commit to the disk.
    d_->forEachUser({userId}, "UPDATE tracked_users SET outdated = 0 WHERE store = ?1 AND user_id = ?2 "
                              "AND outdated = 1");
}

void Store::untrackUsers(const QStringList& userIds)
{
    sqlite::Transaction transaction(d_->db);
    d_->forEachUser(userIds, "DELETE FROM tracked_users WHERE store = ?1 AND user_id = ?2");
    d_->forEachUser(userIds, "DELETE FROM device_keys WHERE store = ?1 AND user_id = ?2");
    transaction.commit();
}

QStringList Store::outdatedUsers() const
{
    QStringList users;
    auto rows = d_->db.cached("SELECT user_id FROM tracked_users WHERE store = ?1 AND outdated = 1 "
                              "ORDER BY user_id");
    rows.bindAll(d_->name);
    while (rows.step())
        users.append(rows.text(0));
    return users;
}

} // namespace matrix
