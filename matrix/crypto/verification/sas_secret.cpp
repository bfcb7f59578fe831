/*
 * Wraps libolm's SAS object, from the ephemeral key pair to the bytes and MACs derived from the
 * shared secret. Construction fills the object from random bytes and stores the public key.
 * setTheirKey then completes the agreement, once, and must come before bytes and mac. sha256Base64
 * stands apart from that state and serves the commitment.
 */
#include "matrix/crypto/verification/sas_secret.h"

#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/olm_object.h"
#include "matrix/crypto/random_bytes.h"

#include <olm/sas.h>

namespace matrix::crypto {
namespace {

using SasHandle = detail::OlmObject<OlmSAS, olm_sas_size, olm_sas, olm_clear_sas>;

} // namespace

struct SasSecret::Impl {
    SasHandle sas;
    std::string publicKey;
};

// The temporary handle exists just to ask libolm how many random bytes a key pair takes.
SasSecret::SasSecret() : SasSecret(fromRandom(randomBytes(olm_create_sas_random_length(SasHandle().get())))) {}

SasSecret::SasSecret(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
SasSecret::SasSecret(SasSecret&&) noexcept = default;
SasSecret& SasSecret::operator=(SasSecret&&) noexcept = default;
SasSecret::~SasSecret() = default;

SasSecret SasSecret::fromRandom(std::string random)
{
    auto impl = std::make_unique<Impl>();
    OlmSAS* sas = impl->sas.get();
    detail::checked(olm_create_sas(sas, random.data(), random.size()), olm_sas_last_error(sas));
    std::fill(random.begin(), random.end(), '\0');
    // Fetched once and kept, so that publicKey can return a reference.
    impl->publicKey.assign(olm_sas_pubkey_length(sas), '\0');
    detail::checked(olm_sas_get_pubkey(sas, impl->publicKey.data(), impl->publicKey.size()), olm_sas_last_error(sas));
    return SasSecret(std::move(impl));
}

const std::string& SasSecret::publicKey() const { return d_->publicKey; }

void SasSecret::setTheirKey(const std::string& theirKey)
{
    // libolm decodes only as many characters as a key takes and checks none of them.
    if (!isPublicKey(theirKey))
        throw CryptoError(CryptoError::Kind::olm, QStringLiteral("BAD_PUBLIC_KEY"));
    OlmSAS* sas = d_->sas.get();
    // A second key would change the shared secret, and values derived before and after it would no
    // longer belong together.
    if (olm_sas_is_their_key_set(sas))
        throw CryptoError(CryptoError::Kind::olm, QStringLiteral("THEIR_KEY_ALREADY_SET"));
    // libolm decodes the base64 in place and overwrites its input, so it gets a copy and the
    // caller's string stays whole.
    std::string input = detail::scratch(theirKey);
    detail::checked(olm_sas_set_their_key(sas, input.data(), input.size()), olm_sas_last_error(sas));
}

bool SasSecret::hasTheirKey() const { return olm_sas_is_their_key_set(d_->sas.get()) != 0; }

std::string SasSecret::bytes(const std::string& info, std::size_t count) const
{
    OlmSAS* sas = d_->sas.get();
    std::string output(count, '\0');
    detail::checked(olm_sas_generate_bytes(sas, info.data(), info.size(), output.data(), output.size()),
                    olm_sas_last_error(sas));
    return output;
}

std::string SasSecret::mac(const std::string& input, const std::string& info, MacEncoding encoding) const
{
    OlmSAS* sas = d_->sas.get();
    // libolm would take the zeroes of a secret never agreed on.
    if (!olm_sas_is_their_key_set(sas))
        throw CryptoError(CryptoError::Kind::olm, QStringLiteral("SAS_THEIR_KEY_NOT_SET"));
    // Both functions take the same arguments and differ in how they write the base64. Both sides
    // must use the encoding the accept named, or equal MACs would compare as different.
    const auto calculate = encoding == MacEncoding::base64 ? olm_sas_calculate_mac_fixed_base64 : olm_sas_calculate_mac;
    std::string output(olm_sas_mac_length(sas), '\0');
    detail::checked(calculate(sas, input.data(), input.size(), info.data(), info.size(), output.data(), output.size()),
                    olm_sas_last_error(sas));
    return output;
}

std::string sha256Base64(const std::string& input)
{
    // The utility object lives for this one call, so no hash state carries over to the next.
    detail::UtilityHandle utility;
    std::string output(olm_sha256_length(utility.get()), '\0');
    detail::checked(olm_sha256(utility.get(), input.data(), input.size(), output.data(), output.size()),
                    olm_utility_last_error(utility.get()));
    return output;
}

} // namespace matrix::crypto
