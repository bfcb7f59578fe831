#pragma once

#include <memory>
#include <string>

namespace matrix::crypto {

// An ed25519 key pair made from a 32-byte seed (libolm's PkSigning): the cross-signing keys of an account.
class SigningKey {
public:
    // A new key from fresh random bytes.
    static SigningKey generate();
    // The key of a seed kept earlier; throws CryptoError when the seed has the wrong length.
    static SigningKey fromSeed(const std::string& seed);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    // The raw seed, for the sealed store only.
    const std::string& seed() const;
    // Unpadded base64, as key IDs and signatures name it.
    const std::string& publicKey() const;
    // The signature of `message`, unpadded base64.
    std::string sign(const std::string& message) const;

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d_;
};

} // namespace matrix::crypto
