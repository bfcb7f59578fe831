#include "matrix/crypto/device_directory.h"

#include "matrix/crypto/device_tracking.h"
#include "matrix/crypto/device_trust.h"
#include "matrix/store/store.h"

namespace matrix::crypto {

QCoro::Task<void> DeviceDirectory::updateDeviceKeys(QStringList userIds)
{
    co_await refreshDeviceKeys(api_, store_, std::move(userIds));
}

QList<DeviceIdentity> DeviceDirectory::trustedDevices(const QStringList& userIds) const
{
    QList<DeviceIdentity> devices;
    for (const StoredDevice& device : DeviceTrust(store_).trustedDevices(userIds))
        devices.append(DeviceIdentity{device.userId, device.deviceId});
    return devices;
}

} // namespace matrix::crypto
