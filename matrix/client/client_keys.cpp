#include "matrix/client/client_private.h"

namespace matrix {

QCoro::Task<void> Client::updateUserDeviceKeys(const QStringList& userIds)
{
    co_await d_->crypto->updateDeviceKeys(userIds);
}

QList<DeviceIdentity> Client::knownDevices(const QStringList& userIds) const
{
    return d_->crypto->trustedDevices(userIds);
}

bool Client::identityChanged(const QString& userId) const { return d_->crypto->identityChanged(userId); }

bool Client::awaitingKey(const QString& eventId) const { return d_->crypto->awaitsKey(eventId); }

bool Client::markHandled(const Event& event) { return d_->crypto->markHandled(event); }

void Client::acceptNewIdentity(const QString& userId) { d_->crypto->acceptNewIdentity(userId); }

} // namespace matrix
