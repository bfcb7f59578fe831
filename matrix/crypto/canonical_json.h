#pragma once

#include "matrix/crypto/olm_account.h"
#include "matrix/crypto/signing_key.h"

#include <nlohmann/json.hpp>

#include <string>

namespace matrix::crypto {

// The canonical form that signatures cover: keys sorted, no spaces, UTF-8 as it is. Throws
// CryptoError for floats and integers beyond ±2^53, which have no canonical form.
std::string canonicalJson(const nlohmann::json& json);

// `object` with our device's signature added under signatures.<userId>."ed25519:<deviceId>".
nlohmann::json signedJson(nlohmann::json object, const Account& account, const std::string& userId,
                          const std::string& deviceId);

// `object` with the signature of `userId`'s cross-signing key added under "ed25519:<its public key>".
nlohmann::json signedJson(nlohmann::json object, const SigningKey& key, const std::string& userId);

// Whether `object` carries a valid signature of `userId` under "ed25519:<deviceId>" by `ed25519Key`.
// Never throws: anything malformed is simply not signed.
bool hasValidSignature(const nlohmann::json& object, const std::string& userId, const std::string& deviceId,
                       const std::string& ed25519Key);

} // namespace matrix::crypto
