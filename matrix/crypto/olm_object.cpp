/*
 * Turns libolm's error value into a CryptoError and defines the pickle key the account and session
 * wrappers share.
 */
#include "matrix/crypto/olm_object.h"

#include <olm/olm.h>

namespace matrix::crypto::detail {

const std::string pickleKey = "matrix-store-sealed";

std::size_t checked(std::size_t result, const char* lastError)
{
    if (result == olm_error())
        throw CryptoError(CryptoError::Kind::olm, QString::fromUtf8(lastError));
    return result;
}

} // namespace matrix::crypto::detail
