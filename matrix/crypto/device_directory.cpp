/*
 * Serves device identities from stored keys. updateDeviceKeys() leaves fetching to
 * refreshDeviceKeys(), and trustedDevices() asks DeviceTrust for the stored devices and turns each
 * into an identity.
 */
#include "matrix/crypto/device_directory.h"

#include "matrix/crypto/device_tracking.h"
#include "matrix/crypto/device_trust.h"
#include "matrix/store/store.h"

namespace matrix::crypto {

DeviceIdentity identityOf(const StoredDevice& device)
{
    // Stays null when the keys carry no name as a string. Signatures leave out the unsigned part,
    // so a valid one does not vouch for this name.
    QString name;
    const auto unsignedData = device.keys.find("unsigned");
    if (unsignedData != device.keys.end() && unsignedData->is_object()) {
        const auto given = unsignedData->find("device_display_name");
        if (given != unsignedData->end() && given->is_string())
            name = QString::fromStdString(given->get<std::string>());
    }
    return {device.userId, device.deviceId, name};
}

QCoro::Task<void> DeviceDirectory::updateDeviceKeys(QStringList userIds)
{
    co_await refreshDeviceKeys(api_, store_, std::move(userIds));
}

QList<DeviceIdentity> DeviceDirectory::trustedDevices(const QStringList& userIds) const
{
    QList<DeviceIdentity> devices;
    for (const StoredDevice& device : DeviceTrust(deviceKeyStore_).trustedDevices(userIds))
        devices.append(identityOf(device));
    return devices;
}

} // namespace matrix::crypto
