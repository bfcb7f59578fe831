#include "matrix/crypto/random_bytes.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace matrix::crypto {

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
        throw std::runtime_error("Keine Zufallszahlen verfügbar");
    return bytes;
}

} // namespace matrix::crypto
