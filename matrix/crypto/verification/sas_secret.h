#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace matrix::crypto {

// The key agreement of one interactive verification (libolm's SAS object): an ephemeral curve25519
// key pair and, once the other side's public key is set, the shared secret, from which the short
// authentication string and the MACs are derived with HKDF-SHA-256. The secret never leaves it.
class SasSecret {
public:
    // A new key pair from fresh random bytes.
    SasSecret();
    // The key pair made from these random bytes (as many as libolm asks for); for known-answer tests.
    static SasSecret fromRandom(std::string random);

    SasSecret(SasSecret&&) noexcept;
    SasSecret& operator=(SasSecret&&) noexcept;
    ~SasSecret();

    // Our ephemeral public key, unpadded base64.
    const std::string& publicKey() const;
    // Takes the other side's public key (unpadded base64); throws CryptoError for one that is not a
    // curve25519 key. Once only.
    void setTheirKey(const std::string& theirKey);
    bool hasTheirKey() const;

    // `count` bytes of HKDF over the shared secret with `info`.
    std::string bytes(const std::string& info, std::size_t count) const;
    // How a MAC is written: unpadded base64 (hkdf-hmac-sha256.v2), or the garbled base64 of libolm's
    // first versions, which older peers still send and expect (hkdf-hmac-sha256).
    enum class MacEncoding { base64, legacyBase64 };
    // HMAC-SHA-256 of `input` under an HKDF key from `info` over the shared secret.
    std::string mac(const std::string& input, const std::string& info, MacEncoding encoding) const;

private:
    struct Impl;
    explicit SasSecret(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

// SHA-256 of `input`, unpadded base64: the hash of a verification's commitment.
std::string sha256Base64(const std::string& input);

} // namespace matrix::crypto
