#include "matrix/crypto/ed25519.h"

#include "matrix/crypto/olm_object.h"

namespace matrix::crypto {

bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature)
{
    detail::UtilityHandle utility;
    std::string input = detail::scratch(signature);
    return olm_ed25519_verify(utility.get(), publicKey.data(), publicKey.size(), message.data(), message.size(),
                              input.data(), input.size())
        != olm_error();
}

} // namespace matrix::crypto
