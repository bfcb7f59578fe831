#pragma once

#include "matrix/store/device_key_store.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace matrix::crypto {

// Which stored devices this device exchanges room keys with. A device of a user whose master key is
// pinned must be signed by that user's self-signing key, itself signed by the pinned master key; no
// device of a user whose identity changed is trusted. A device of a user without cross-signing is
// trusted on its own signature, which was checked when its keys were fetched (and its ed25519 key can
// never change).
class DeviceTrust {
public:
    explicit DeviceTrust(const DeviceKeyStore& store) : store_(store) {}

    bool trusts(const StoredDevice& device) const;
    // The trusted devices of these users.
    QList<StoredDevice> trustedDevices(const QStringList& userIds) const;
    // The stored device of `userId` whose curve25519 key is `curveKey`, when there is one and it is trusted.
    std::optional<StoredDevice> trustedDeviceWithKey(const QString& userId, const std::string& curveKey) const;

private:
    const DeviceKeyStore store_;
};

} // namespace matrix::crypto
