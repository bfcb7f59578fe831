/*
 * Answers the client's questions about device keys, identities and verification by passing them to
 * the CryptoHooks object in the shared private state. That object is made together with the state,
 * so these calls have a target even before encryption is set up.
 */
#include "matrix/client/client_private.h"

namespace matrix {

// Await this before knownDevices when fresh keys matter: that call returns at once with what is
// already known.
QCoro::Task<void> Client::updateUserDeviceKeys(const QStringList& userIds)
{
    co_await d_->crypto->updateDeviceKeys(userIds);
}

QList<DeviceIdentity> Client::knownDevices(const QStringList& userIds) const
{
    return d_->crypto->trustedDevices(userIds);
}

std::optional<IdentityChange> Client::identityChange(const QString& userId) const
{
    return d_->crypto->identityChange(userId);
}

bool Client::awaitingKey(const QString& eventId) const { return d_->crypto->awaitsKey(eventId); }

bool Client::markHandled(const Event& event) { return d_->crypto->markHandled(event); }

Verifier* Client::verifier() const { return d_->crypto->verifier(); }

bool Client::acceptNewIdentity(const QString& userId, const QString& masterKey)
{
    return d_->crypto->acceptNewIdentity(userId, masterKey);
}

} // namespace matrix
