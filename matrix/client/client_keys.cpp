#include "matrix/client/client_private.h"
#include "matrix/crypto/device_tracking.h"
#include "matrix/store/store.h"

namespace matrix {

QCoro::Task<void> Client::updateUserDeviceKeys(const QStringList& userIds)
{
    co_await crypto::refreshDeviceKeys(d_->api, *d_->store, userIds);
}

QList<DeviceIdentity> Client::knownDevices(const QStringList& userIds) const
{
    QList<DeviceIdentity> devices;
    for (const StoredDevice& device : d_->store->deviceKeys(userIds))
        devices.append(DeviceIdentity{device.userId, device.deviceId});
    return devices;
}

} // namespace matrix
