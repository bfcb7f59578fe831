#pragma once

#include <cstddef>
#include <string>

namespace matrix::crypto {

// Cryptographically strong random bytes (OpenSSL). Throws RandomnessError when none are available.
std::string randomBytes(std::size_t count);

} // namespace matrix::crypto
