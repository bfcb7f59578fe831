/*
 * Wraps libolm's PK signing object as a movable ed25519 key pair. Keys come into being in
 * fromSeed, which generate calls with random bytes; it stores the seed and the derived public key
 * beside the libolm object. The accessors hand out those stored strings, while sign goes back to
 * the libolm handle.
 */
#include "matrix/crypto/signing_key.h"

#include "matrix/crypto/olm_object.h"
#include "matrix/crypto/random_bytes.h"

#include <olm/pk.h>

#include <cstdint>

namespace matrix::crypto {
namespace {

using SigningHandle = detail::OlmObject<OlmPkSigning, olm_pk_signing_size, olm_pk_signing, olm_clear_pk_signing>;

} // namespace

struct SigningKey::Impl {
    SigningHandle signing;
    std::string seed;
    std::string publicKey;

    ~Impl() { std::fill(seed.begin(), seed.end(), '\0'); }
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from key holds no Impl, so it may be assigned to or destroyed but not used.
SigningKey::SigningKey(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate() { return fromSeed(randomBytes(olm_pk_signing_seed_length())); }

SigningKey SigningKey::fromSeed(const std::string& seed)
{
    if (seed.size() != olm_pk_signing_seed_length())
        throw CryptoError(CryptoError::Kind::seedLength);
    auto impl = std::make_unique<Impl>();
    impl->seed = seed;
    // libolm writes the base64 key into this buffer without a terminator, so the string is sized
    // exactly beforehand.
    impl->publicKey.assign(olm_pk_signing_public_key_length(), '\0');
    std::string input = detail::scratch(seed);
    OlmPkSigning* signing = impl->signing.get();
    detail::checked(olm_pk_signing_key_from_seed(signing, impl->publicKey.data(), impl->publicKey.size(),
                                                 input.data(), input.size()),
                    olm_pk_signing_last_error(signing));
    std::fill(input.begin(), input.end(), '\0');
    return SigningKey(std::move(impl));
}

const std::string& SigningKey::seed() const { return d_->seed; }

const std::string& SigningKey::publicKey() const { return d_->publicKey; }

std::string SigningKey::sign(const std::string& message) const
{
    OlmPkSigning* signing = d_->signing.get();
    // Sized to libolm's base64 signature length, which does not depend on the message.
    std::string signature(olm_pk_signature_length(), '\0');
    std::string input = detail::scratch(message);
    detail::checked(olm_pk_sign(signing, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                                reinterpret_cast<std::uint8_t*>(signature.data()), signature.size()),
                    olm_pk_signing_last_error(signing));
    return signature;
}

} // namespace matrix::crypto
