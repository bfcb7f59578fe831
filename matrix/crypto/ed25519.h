#pragma once

#include <string>

namespace matrix::crypto {

// Whether `signature` (unpadded base64) is the ed25519 signature of `message` by `publicKey`
// (unpadded base64). Malformed keys or signatures are simply not valid.
bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature);

} // namespace matrix::crypto
