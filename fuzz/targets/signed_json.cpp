// A signed object from outside — device keys as keys/query serves them, a claimed one-time key —
// through canonical JSON, signature checking and acceptedDevices.
//
// Rules checked beyond "no crash":
//  - canonical JSON, where it exists, reads back as the same value and is its own canonical form;
//  - what we sign, we verify: the object signed by the fixture's account carries a valid signature;
//  - acceptedDevices takes a device only when its self-signature is valid (or keeps the known one).

#include "fuzz_support.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/olm_account.h"
#include "matrix/crypto/olm_library.h"
#include "base/bounded_json.h"

namespace {

using zelvo::fuzz::broken;

struct Signer {
    matrix::crypto::Account account;
    std::string ed25519;
};

Signer& signer()
{
    static Signer instance = [] {
        matrix::crypto::initialiseLibrary();
        const std::string pickle = zelvo::fuzz::cryptoFixture().at("own").at("account").get<std::string>();
        matrix::crypto::Account account = matrix::crypto::Account::fromPickle(pickle);
        std::string ed25519 = account.identityKeys().ed25519;
        return Signer{std::move(account), std::move(ed25519)};
    }();
    return instance;
}

std::string textOr(const nlohmann::json& object, const char* key, const char* fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void checkCanonicalForm(const nlohmann::json& value)
{
    std::string canonical;
    try {
        canonical = matrix::crypto::canonicalJson(value);
    } catch (const matrix::crypto::CryptoError&) {
        return; // floats, large integers, invalid UTF-8: no canonical form
    }
    const nlohmann::json reread = base::parseJson(canonical);
    if (reread.is_discarded() || reread != value)
        broken("canonical JSON does not read back as the same value", canonical);
    if (matrix::crypto::canonicalJson(reread) != canonical)
        broken("canonical JSON is not its own canonical form", canonical);
}

void checkOwnSignature(nlohmann::json object)
{
    object.erase("signatures");
    nlohmann::json signedObject;
    try {
        signedObject = matrix::crypto::signedJson(object, signer().account, "@fuzz:localhost", "FUZZSIGNER");
    } catch (const matrix::crypto::CryptoError&) {
        return; // nothing without a canonical form is signed
    }
    if (!matrix::crypto::hasValidSignature(signedObject, "@fuzz:localhost", "FUZZSIGNER", signer().ed25519))
        broken("an object we signed does not verify", signedObject.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelvo::fuzz::quietLogs();
    signer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Device keys arrive inside a keys/query answer, read by the API layer.
    const nlohmann::json object = base::parseJson(zelvo::fuzz::textOf(data, size), nullptr, base::DeepJson::prune);
    if (object.is_discarded())
        return 0;
    checkCanonicalForm(object);
    if (!object.is_object())
        return 0;
    checkOwnSignature(object);

    const std::string userId = textOr(object, "user_id", "@owner:localhost");
    const std::string deviceId = textOr(object, "device_id", "FUZZOWNER");
    const matrix::StoredDevice candidate{QString::fromStdString(userId), QString::fromStdString(deviceId), object};
    const std::optional<std::string> ed25519 = matrix::crypto::deviceKey(candidate, "ed25519");
    const bool selfSigned = ed25519 && matrix::crypto::hasValidSignature(object, userId, deviceId, *ed25519);

    const nlohmann::json served{{deviceId, object}};
    const QList<matrix::StoredDevice> accepted
        = matrix::crypto::acceptedDevices(served, candidate.userId, QList<matrix::StoredDevice>());
    if (accepted.size() > 1)
        broken("acceptedDevices took more devices than it was served");
    if (!accepted.isEmpty() && !selfSigned)
        broken("acceptedDevices took a device without a valid self-signature", deviceId);
    return 0;
}
