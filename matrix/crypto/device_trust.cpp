/*
 * Works out trust anew from the stored keys at each call, so a change to an identity counts from
 * the next question on. Both lookups rest on trusts, and a device that fails it looks to their
 * callers as if it were not stored.
 */
#include "matrix/crypto/device_trust.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/identities.h"

namespace matrix::crypto {

bool DeviceTrust::trusts(const StoredDevice& device) const
{
    const std::optional<StoredIdentity> identity = store_.identity(device.userId);
    if (!identity || identity->pinnedMaster.isEmpty())
        return true;
    if (identity->changed)
        return false;
    const std::string user = device.userId.toStdString();
    // The chain starts from the pinned key, not from the master key served last: it must sign the
    // self-signing key, which must sign the device.
    const std::string master = identity->pinnedMaster.toStdString();
    const std::optional<std::string> selfSigning = crossSigningPublicKey(identity->selfSigning, user, "self_signing");
    return selfSigning && hasValidSignature(identity->selfSigning, user, master, master)
        && hasValidSignature(device.keys, user, *selfSigning, *selfSigning);
}

QList<StoredDevice> DeviceTrust::trustedDevices(const QStringList& userIds) const
{
    QList<StoredDevice> trusted;
    for (const StoredDevice& device : store_.deviceKeys(userIds))
        if (trusts(device))
            trusted.append(device);
    return trusted;
}

std::optional<StoredDevice> DeviceTrust::trustedDeviceWithKey(const QString& userId, const std::string& curveKey) const
{
    // The first device with this key decides; one without a curve25519 key compares unequal and is
    // passed over.
    for (const StoredDevice& device : store_.deviceKeys({userId}))
        if (deviceKey(device, "curve25519") == curveKey)
            return trusts(device) ? std::optional(device) : std::nullopt;
    return std::nullopt;
}

} // namespace matrix::crypto
