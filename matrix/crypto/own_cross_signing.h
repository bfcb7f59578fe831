#pragma once

#include "matrix/crypto/signing_key.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace matrix {
class CryptoStore;
class DeviceKeyStore;
}

namespace matrix::crypto {

// This account's cross-signing keys (master, self-signing, user-signing), kept sealed in the store, and
// whether the server holds their public keys and the device's signature by them.
class OwnCrossSigning {
public:
    static OwnCrossSigning generate();
    // The keys kept in the store; absent when there are none (or they are unreadable).
    static std::optional<OwnCrossSigning> load(const CryptoStore& store);
    void save(CryptoStore& store) const;

    bool published() const { return published_; }
    void markPublished() { published_ = true; }

    const SigningKey& master() const { return master_; }
    // Pins these keys as the identity of `userId` (this account): its own identity is known from its
    // seeds, never taken from the server.
    void pin(DeviceKeyStore& store, const QString& userId) const;
    const SigningKey& selfSigning() const { return selfSigning_; }

    // The keys/device_signing/upload body: the three public keys, the other two signed by the master key.
    nlohmann::json uploadBody(const std::string& userId) const;
    // The keys/signatures/upload body that signs the device `deviceKeys` with the self-signing key.
    nlohmann::json deviceSignatureBody(const nlohmann::json& deviceKeys, const std::string& userId,
                                       const std::string& deviceId) const;
    // The keys/signatures/upload body that signs another user's master key (as keys/query served it, of
    // `masterKeyId` unpadded base64) with our user-signing key: that user is verified by us.
    nlohmann::json userSignatureBody(const nlohmann::json& masterKey, const std::string& masterKeyId,
                                     const std::string& signer) const;

private:
    OwnCrossSigning(SigningKey master, SigningKey selfSigning, SigningKey userSigning, bool published);

    SigningKey master_;
    SigningKey selfSigning_;
    SigningKey userSigning_;
    bool published_ = false;
};

} // namespace matrix::crypto
