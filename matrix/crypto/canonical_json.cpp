/*
 * Produces the exact text that Ed25519 signatures are made over and checked against. Signing and
 * verifying share one path: signedPart() strips the object, then canonicalJson() refuses values
 * without a canonical form and serialises the rest. Signing lets a refusal through as an
 * exception, while verification turns it into false.
 */
#include "matrix/crypto/canonical_json.h"

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/ed25519.h"

namespace matrix::crypto {
namespace {

constexpr std::int64_t largestExactInteger = 9007199254740992; // 2^53

void requireCanonical(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::number_float:
        throw CryptoError(CryptoError::Kind::signedFloat);
    case nlohmann::json::value_t::number_unsigned:
        // Unsigned values are compared as unsigned: read as int64_t, 2^64-1 would become -1 and
        // pass. The limit itself is allowed, so 9007199254740992 passes and 9007199254740993
        // throws.
        if (json.get<std::uint64_t>() > std::uint64_t(largestExactInteger))
            throw CryptoError(CryptoError::Kind::signedNumberTooLarge);
        break;
    case nlohmann::json::value_t::number_integer: {
        const std::int64_t value = json.get<std::int64_t>();
        if (value > largestExactInteger || value < -largestExactInteger)
            throw CryptoError(CryptoError::Kind::signedNumberTooLarge);
        break;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
        for (const nlohmann::json& item : json)
            requireCanonical(item);
        break;
    case nlohmann::json::value_t::discarded:
        throw CryptoError(CryptoError::Kind::signedTooDeep);
    default:
        break;
    }
}

// What a signature covers: the object without its signatures and unsigned parts.
nlohmann::json signedPart(nlohmann::json object)
{
    object.erase("signatures");
    object.erase("unsigned");
    return object;
}

} // namespace

std::string canonicalJson(const nlohmann::json& json)
{
    requireCanonical(json);
    try {
        // The library's default object type keeps keys sorted, and dump() without an indent writes
        // no spaces. It throws on invalid UTF-8.
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        throw CryptoError(CryptoError::Kind::signedNotUtf8);
    }
}

nlohmann::json signedJson(nlohmann::json object, const Account& account, const std::string& userId,
                          const std::string& deviceId)
{
    const std::string signature = account.sign(canonicalJson(signedPart(object)));
    // Signatures already present stay valid, since none of them covers the signatures member.
    object["signatures"][userId]["ed25519:" + deviceId] = signature;
    return object;
}

nlohmann::json signedJson(nlohmann::json object, const SigningKey& key, const std::string& userId)
{
    const std::string signature = key.sign(canonicalJson(signedPart(object)));
    object["signatures"][userId]["ed25519:" + key.publicKey()] = signature;
    return object;
}

bool hasValidSignature(const nlohmann::json& object, const std::string& userId, const std::string& deviceId,
                       const std::string& ed25519Key)
{
    if (!object.is_object() || ed25519Key.empty())
        return false;
    try {
        // at() throws when a level is missing, and the handler below turns that into false.
        const nlohmann::json& signature = object.at("signatures").at(userId).at("ed25519:" + deviceId);
        if (!signature.is_string())
            return false;
        return verifyEd25519(ed25519Key, canonicalJson(signedPart(object)), signature.get<std::string>());
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (const CryptoError&) {
        return false;
    }
}

} // namespace matrix::crypto
