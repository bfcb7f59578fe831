#pragma once

#include <stdexcept>

namespace matrix::crypto {

// A cryptographic operation failed (libolm refused, a key or message was malformed). The text names
// the failure only, never key material.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace matrix::crypto
