#include "matrix/client/client_private.h"
#include "matrix/crypto/device_tracking.h"
#include "matrix/crypto/device_trust.h"
#include "matrix/store/store.h"

namespace matrix {

QCoro::Task<void> Client::updateUserDeviceKeys(const QStringList& userIds)
{
    co_await crypto::refreshDeviceKeys(d_->api, *d_->store, userIds);
}

QList<DeviceIdentity> Client::knownDevices(const QStringList& userIds) const
{
    QList<DeviceIdentity> devices;
    for (const StoredDevice& device : crypto::DeviceTrust(*d_->store).trustedDevices(userIds))
        devices.append(DeviceIdentity{device.userId, device.deviceId});
    return devices;
}

bool Client::identityChanged(const QString& userId) const { return d_->crypto->identityChanged(userId); }

bool Client::awaitingKey(const QString& eventId) const { return d_->crypto->awaitsKey(eventId); }

void Client::acceptNewIdentity(const QString& userId) { d_->crypto->acceptNewIdentity(userId); }

} // namespace matrix
