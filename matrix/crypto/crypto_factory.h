#pragma once

#include "matrix/client/crypto_hooks.h"

namespace matrix::crypto {

// The client's encryption layer (Client::Options::encryption): with `encrypt` and libolm ready, a
// Machine for the session; otherwise a DeviceDirectory, which keeps device keys but encrypts nothing.
CryptoFactory cryptoFactory(bool encrypt);

} // namespace matrix::crypto
