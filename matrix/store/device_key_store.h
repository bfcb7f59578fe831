#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace matrix {

class Store;
namespace sqlite {
class Database;
}

// One device's published keys as the homeserver served them (keys/query).
struct StoredDevice {
    QString userId;
    QString deviceId;
    nlohmann::json keys;
};

// A user's cross-signing keys as keys/query served them last, and the master key trusted for the user:
// the first one seen, until the user of this store accepts a new one or verifies one.
struct StoredIdentity {
    nlohmann::json master = nlohmann::json::object();
    nlohmann::json selfSigning = nlohmann::json::object();
    QString pinnedMaster;
    bool changed = false; // the served master key is no longer the pinned one
    QString verifiedMaster; // the master key last verified interactively; empty when none was
};

// What keys/query told of users, kept in the store's file: their devices' keys, their cross-signing
// identities, and whose device lists are kept current. The device directory's state, needed to trust
// a device whether or not this client encrypts; all of it public, so nothing is sealed.
class DeviceKeyStore {
public:
    explicit DeviceKeyStore(Store& store);

    // Replaces the devices stored for the user.
    void saveDeviceKeys(const QString& userId, const QList<StoredDevice>& devices);
    QList<StoredDevice> deviceKeys(const QStringList& userIds) const;
    // Every user's devices, by user and device ID.
    QList<StoredDevice> allDeviceKeys() const;
    // Tracked users' device lists are kept current; outdated ones are queried at the next chance.
    void trackUsers(const QStringList& userIds);
    void markUsersOutdated(const QStringList& userIds);
    void markUserCurrent(const QString& userId);
    void untrackUsers(const QStringList& userIds);
    QStringList outdatedUsers() const;

    std::optional<StoredIdentity> identity(const QString& userId) const;
    void saveIdentity(const QString& userId, const StoredIdentity& identity);

private:
    // Runs one statement per user ID, inside one transaction.
    void forEachUser(const QStringList& userIds, const char* sql);

    sqlite::Database& db_;
    const QString& name_;
};

} // namespace matrix
