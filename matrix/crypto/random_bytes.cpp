/*
 * Fills a string of the asked length from RAND_bytes and throws on failure instead of returning
 * the zeroed buffer.
 */
#include "matrix/crypto/random_bytes.h"

#include "matrix/crypto/crypto_error.h"

#include <openssl/rand.h>

namespace matrix::crypto {

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
        throw RandomnessError();
    return bytes;
}

} // namespace matrix::crypto
