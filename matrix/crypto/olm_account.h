#pragma once

#include "matrix/crypto/olm_session.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace matrix::crypto {

// The device's long-term identity: its two public keys, unpadded base64.
struct IdentityKeys {
    std::string curve25519;
    std::string ed25519;
};

// A device's Olm account: identity keys, one-time and fallback keys, and the sessions made from them.
class Account {
public:
    Account(Account&&) noexcept;
    Account& operator=(Account&&) noexcept;
    ~Account();

    static Account create();
    // Throws CryptoError when the pickle is damaged.
    static Account fromPickle(const std::string& pickle);
    std::string pickle() const;

    IdentityKeys identityKeys() const;
    // The unpadded base64 ed25519 signature of `message`.
    std::string sign(const std::string& message) const;

    std::size_t maxOneTimeKeys() const;
    void generateOneTimeKeys(std::size_t count);
    // The unpublished one-time keys: key ID → curve25519 key.
    nlohmann::json oneTimeKeys() const;
    void generateFallbackKey();
    // The fallback key not yet published, as key ID → curve25519 key; empty when there is none.
    nlohmann::json unpublishedFallbackKey() const;
    void markKeysAsPublished();

    // A session to a device from its identity key and one of its one-time (or fallback) keys.
    Session outboundSession(const std::string& theirIdentityKey, const std::string& theirOneTimeKey) const;
    // A session from a pre-key message of `theirIdentityKey`. The one-time key it used stays in the
    // account until removeOneTimeKeys, so a failed decryption costs nothing.
    Session inboundSession(const std::string& theirIdentityKey, const std::string& preKeyMessage);
    void removeOneTimeKeys(const Session& session);

private:
    struct Impl;
    explicit Account(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

} // namespace matrix::crypto
