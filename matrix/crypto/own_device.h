#pragma once

#include "matrix/crypto/olm_account.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace matrix {
class CryptoStore;
}

namespace matrix::crypto {

// This device's Olm account with the IDs it belongs to.
class OwnDevice {
public:
    static constexpr const char* olmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
    static constexpr const char* megolmAlgorithm = "m.megolm.v1.aes-sha2";
    static constexpr const char* oneTimeKeyAlgorithm = "signed_curve25519";

    OwnDevice(Account account, QString userId, QString deviceId);

    Account& account() { return account_; }
    const IdentityKeys& keys() const { return keys_; }
    const QString& userId() const { return userId_; }
    const QString& deviceId() const { return deviceId_; }

    // The signed device keys as keys/upload publishes them.
    nlohmann::json deviceKeys() const;
    // How many one-time keys the server should hold: half of what the account can keep, so a burst of
    // claims between two syncs never exhausts them.
    int oneTimeKeyTarget() const;
    // Generates the one-time keys (and, when asked, a new fallback key) missing for `uploaded` on the server.
    void generateKeys(int uploaded, bool newFallbackKey);
    // A keys/upload body with the unpublished one-time and fallback keys, each signed, and the
    // device keys when `withDeviceKeys`; null when there is nothing to publish.
    nlohmann::json uploadBody(bool withDeviceKeys) const;
    // The account in the store, sealed.
    void save(CryptoStore& store) const;

private:
    nlohmann::json signedKey_(const std::string& key, bool fallback) const;

    Account account_;
    IdentityKeys keys_;
    QString userId_;
    QString deviceId_;
};

} // namespace matrix::crypto
