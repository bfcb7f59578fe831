#include "matrix/client/client_private.h"
#include "matrix/client/json_access.h"
#include "matrix/store/store.h"

namespace matrix {
namespace {

// The devices the answer lists for `userId` whose keys name that user and device; others are not
// trusted to describe the device they are filed under.
QList<StoredDevice> devicesOf(const nlohmann::json& devices, const QString& userId)
{
    QList<StoredDevice> result;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        const QString deviceId = QString::fromStdString(it.key());
        if (detail::stringAt(*it, "user_id") == userId && detail::stringAt(*it, "device_id") == deviceId)
            result.append(StoredDevice{userId, deviceId, *it});
    }
    return result;
}

} // namespace

QCoro::Task<void> Client::updateUserDeviceKeys(const QStringList& userIds)
{
    d_->store->trackUsers(userIds);
    QStringList users = d_->store->outdatedUsers();
    for (const QString& userId : userIds)
        if (!users.contains(userId))
            users.append(userId);
    if (users.isEmpty())
        co_return;

    nlohmann::json query = nlohmann::json::object();
    for (const QString& userId : users)
        query[userId.toStdString()] = nlohmann::json::array();
    const nlohmann::json body{{"device_keys", query}, {"timeout", 10000}};
    const nlohmann::json answer = co_await d_->api.call("POST", "/keys/query", body);

    const nlohmann::json& served = detail::objectAt(answer, "device_keys");
    Store::Transaction transaction(*d_->store);
    for (const QString& userId : users) {
        const nlohmann::json& devices = detail::objectAt(served, userId.toUtf8().constData());
        // A user the answer leaves out (its server failed) stays outdated and is asked again next time.
        if (!served.contains(userId.toStdString()))
            continue;
        d_->store->saveDeviceKeys(userId, devicesOf(devices, userId));
        d_->store->markUserCurrent(userId);
    }
    transaction.commit();
}

QList<DeviceIdentity> Client::knownDevices(const QStringList& userIds) const
{
    QList<DeviceIdentity> devices;
    for (const StoredDevice& device : d_->store->deviceKeys(userIds))
        devices.append(DeviceIdentity{device.userId, device.deviceId});
    return devices;
}

} // namespace matrix
