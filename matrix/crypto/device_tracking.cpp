/*
 * Updates the stored device lists in one round trip: the store and the caller name the users, one
 * keys/query call asks for them all, and the answer is filtered and written in one transaction.
 * Devices are checked first per user, then across users, since a shared curve25519 key shows only
 * when they are seen together.
 */
#include "matrix/crypto/device_tracking.h"

#include "matrix/client/api.h"
#include "matrix/client/json_access.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/identities.h"
#include "matrix/store/device_key_store.h"
#include "matrix/store/store.h"

namespace matrix::crypto {

QCoro::Task<void> refreshDeviceKeys(Api& api, Store& store, QStringList userIds)
{
    DeviceKeyStore deviceKeyStore(store);
    deviceKeyStore.trackUsers(userIds);
    QStringList users = deviceKeyStore.outdatedUsers();
    // A user named by the caller is asked for even when the store holds their list as current.
    for (const QString& userId : userIds)
        if (!users.contains(userId))
            users.append(userId);
    if (users.isEmpty())
        co_return;

    nlohmann::json query = nlohmann::json::object();
    for (const QString& userId : users)
        query[userId.toStdString()] = nlohmann::json::array();
    const nlohmann::json body{{"device_keys", query}, {"timeout", 10000}};
    const nlohmann::json answer = co_await api.call("POST", "/keys/query", body);

    const nlohmann::json& served = detail::objectAt(answer, "device_keys");
    // Opened after the await, so no transaction spans the suspension.
    Store::Transaction transaction(store);
    QMap<QString, QList<StoredDevice>> accepted;
    for (const QString& userId : users) {
        const std::string user = userId.toStdString();
        if (served.contains(user))
            accepted.insert(userId, acceptedDevices(served[user], userId, deviceKeyStore.deviceKeys({userId})));
    }
    // Must come before the first save: allDeviceKeys has to show the devices as they were before
    // this answer.
    refuseSharedCurveKeys(accepted, deviceKeyStore.allDeviceKeys());
    for (auto it = accepted.cbegin(); it != accepted.cend(); ++it) {
        if (devicesChanged(it.value(), deviceKeyStore.deviceKeys({it.key()})))
            deviceKeyStore.saveDeviceKeys(it.key(), it.value());
        updateIdentity(deviceKeyStore, it.key(), answer);
        deviceKeyStore.markUserCurrent(it.key());
    }
    transaction.commit();
}

} // namespace matrix::crypto
