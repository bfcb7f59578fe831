#pragma once

#include "matrix/client/crypto_hooks.h"
#include "matrix/store/device_key_store.h"
#include "matrix/store/store.h"

namespace matrix::crypto {

// A stored device as the client names it, with the display name its keys carry.
DeviceIdentity identityOf(const StoredDevice& device);

// The client's encryption layer without encryption of its own: other users' device keys tracked,
// fetched and checked, and which of their devices are trusted. Machine adds the encryption.
class DeviceDirectory : public CryptoHooks {
public:
    DeviceDirectory(Api& api, Store& store) : api_(api), store_(store), deviceKeyStore_(store) {}

    QCoro::Task<void> updateDeviceKeys(QStringList userIds) override;
    QList<DeviceIdentity> trustedDevices(const QStringList& userIds) const override;

protected:
    Api& api_;
    Store& store_;
    DeviceKeyStore deviceKeyStore_;
};

} // namespace matrix::crypto
