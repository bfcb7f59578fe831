/*
 * Keeps users' device keys, tracking flags and cross-signing identities in three tables, each row
 * filed under the store's name. A user enters as outdated through trackUsers, is listed by
 * outdatedUsers, and leaves that list through markUserCurrent. Saving device keys does not touch
 * the flag, so the caller clears it separately. Writes of several rows run in a transaction that
 * rolls back unless its commit is reached.
 */
#include "matrix/store/device_key_store.h"

#include "base/bounded_json.h"
#include "matrix/store/json_text.h"
#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

namespace matrix {
namespace {

QString textOf(const nlohmann::json& json) { return QString::fromStdString(json.dump()); }

// Anything but an object, such as null or an array, becomes an empty object, so both key fields of
// an identity read back as objects.
nlohmann::json objectOf(const QString& text)
{
    nlohmann::json json = base::parseJson(text.toStdString());
    return json.is_object() ? json : nlohmann::json::object();
}

} // namespace

DeviceKeyStore::DeviceKeyStore(Store& store) : db_(store.database()), name_(store.name()) {}

void DeviceKeyStore::saveDeviceKeys(const QString& userId, const QList<StoredDevice>& devices)
{
    // Deletion and inserts take effect together: if an insert fails, as when a device ID listed
    // twice hits the primary key, the old rows come back. An empty list just removes the user's
    // devices.
    sqlite::Transaction transaction(db_);
    db_.cached("DELETE FROM device_keys WHERE store = ?1 AND user_id = ?2")
        .bindAll(name_, userId)
        .run();
    for (const StoredDevice& device : devices)
        db_.cached("INSERT INTO device_keys (store, user_id, device_id, keys) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(name_, userId, device.deviceId, detail::jsonText(device.keys))
            .run();
    transaction.commit();
}

QList<StoredDevice> DeviceKeyStore::deviceKeys(const QStringList& userIds) const
{
    QList<StoredDevice> devices;
    for (const QString& userId : userIds) {
        // Scoped to one pass, so the cached statement is released before the next user needs it. A
        // user listed twice has their devices returned twice.
        auto rows = db_.cached("SELECT device_id, keys FROM device_keys WHERE store = ?1 AND user_id = ?2 "
                               "ORDER BY device_id");
        rows.bindAll(name_, userId);
        while (rows.step())
            devices.append(StoredDevice{userId, rows.text(0), detail::parseJsonText(rows.text(1))});
    }
    return devices;
}

QList<StoredDevice> DeviceKeyStore::allDeviceKeys() const
{
    QList<StoredDevice> devices;
    auto rows = db_.cached("SELECT user_id, device_id, keys FROM device_keys WHERE store = ?1 "
                           "ORDER BY user_id, device_id");
    rows.bindAll(name_);
    while (rows.step())
        devices.append(StoredDevice{rows.text(0), rows.text(1), detail::parseJsonText(rows.text(2))});
    return devices;
}

void DeviceKeyStore::trackUsers(const QStringList& userIds)
{
    // A new user starts outdated and so gets queried; one already tracked keeps their flag, so
    // tracking again forces no new query.
    forEachUser(userIds, "INSERT INTO tracked_users (store, user_id, outdated) VALUES (?1, ?2, 1) "
                         "ON CONFLICT (store, user_id) DO NOTHING");
}

void DeviceKeyStore::markUsersOutdated(const QStringList& userIds)
{
    // An untracked user matches no row and stays untracked.
    forEachUser(userIds, "UPDATE tracked_users SET outdated = 1 WHERE store = ?1 AND user_id = ?2");
}

void DeviceKeyStore::markUserCurrent(const QString& userId)
{
    // A user already current is not written again: an unchanged row would still cost a commit to the disk.
    forEachUser({userId}, "UPDATE tracked_users SET outdated = 0 WHERE store = ?1 AND user_id = ?2 "
                          "AND outdated = 1");
}

void DeviceKeyStore::untrackUsers(const QStringList& userIds)
{
    // Each forEachUser call opens a savepoint nested in this one, and its commit only merges into
    // it. Should the second deletion fail, the first is undone too. The user's identity row stays,
    // pinned and verified master keys included.
    sqlite::Transaction transaction(db_);
    forEachUser(userIds, "DELETE FROM tracked_users WHERE store = ?1 AND user_id = ?2");
    forEachUser(userIds, "DELETE FROM device_keys WHERE store = ?1 AND user_id = ?2");
    transaction.commit();
}

QStringList DeviceKeyStore::outdatedUsers() const
{
    QStringList users;
    auto rows = db_.cached("SELECT user_id FROM tracked_users WHERE store = ?1 AND outdated = 1 "
                           "ORDER BY user_id");
    rows.bindAll(name_);
    while (rows.step())
        users.append(rows.text(0));
    return users;
}

std::optional<StoredIdentity> DeviceKeyStore::identity(const QString& userId) const
{
    auto query = db_.cached("SELECT master, self_signing, pinned_master, changed, verified_master FROM identities "
                            "WHERE store = ?1 AND user_id = ?2");
    query.bindAll(name_, userId);
    if (!query.step())
        return std::nullopt;
    return StoredIdentity{objectOf(query.text(0)), objectOf(query.text(1)), query.text(2), query.integer(3) != 0,
                          query.text(4)};
}

void DeviceKeyStore::saveIdentity(const QString& userId, const StoredIdentity& identity)
{
    // An existing row has all five values overwritten, so pass the whole identity: a pinnedMaster
    // or verifiedMaster left at its default erases the stored one.
    db_.cached("INSERT INTO identities (store, user_id, master, self_signing, pinned_master, changed, verified_master) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (store, user_id) DO UPDATE SET "
               "master = excluded.master, self_signing = excluded.self_signing, "
               "pinned_master = excluded.pinned_master, changed = excluded.changed, "
               "verified_master = excluded.verified_master")
        .bindAll(name_, userId, textOf(identity.master), textOf(identity.selfSigning), identity.pinnedMaster,
                 identity.changed, identity.verifiedMaster)
        .run();
}

void DeviceKeyStore::forEachUser(const QStringList& userIds, const char* sql)
{
    // One commit covers the whole list, and a failure for one user undoes the users before it.
    sqlite::Transaction transaction(db_);
    for (const QString& userId : userIds)
        db_.cached(sql).bindAll(name_, userId).run();
    transaction.commit();
}

} // namespace matrix
