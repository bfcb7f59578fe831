#include "matrix/crypto/ed25519.h"

#include "matrix/crypto/olm_object.h"

#include <unordered_set>

namespace matrix::crypto {

namespace {
constexpr std::size_t rememberedLimit = 256;
}

bool verifyEd25519(const std::string& publicKey, const std::string& message, const std::string& signature)
{
    // The same device and cross-signing signatures are checked again before every message, and a valid
    // signature stays valid: those found valid are remembered (a few, by key, signature and message;
    // base64 holds no line break). Invalid ones are not, so nothing sent can make a later check pass.
    thread_local std::unordered_set<std::string> remembered;
    std::string entry = publicKey + '\n' + signature + '\n' + message;
    if (remembered.contains(entry))
        return true;

    detail::UtilityHandle utility;
    std::string input = detail::scratch(signature);
    const bool valid = olm_ed25519_verify(utility.get(), publicKey.data(), publicKey.size(), message.data(),
                                          message.size(), input.data(), input.size())
        != olm_error();
    if (valid) {
        if (remembered.size() >= rememberedLimit)
            remembered.clear();
        remembered.insert(std::move(entry));
    }
    return valid;
}

} // namespace matrix::crypto
