/*
 * Wraps the Olm account with its user and device IDs and prepares what is published for it.
 * generateKeys() tops up the unpublished keys, uploadBody() signs and lists them without changing
 * the account, and save() stores the account. The private halves exist only in the account, so
 * save after generating and before uploading, or a restart could leave published keys that nobody
 * can use.
 */
#include "matrix/crypto/own_device.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/store/crypto_store.h"

namespace matrix::crypto {

// keys_ reads account_, not the moved-from parameter, so account_ must stay declared before keys_.
OwnDevice::OwnDevice(Account account, QString userId, QString deviceId)
    : account_(std::move(account)), keys_(account_.identityKeys()), userId_(std::move(userId)),
      deviceId_(std::move(deviceId))
{
}

nlohmann::json OwnDevice::deviceKeys() const
{
    const std::string device = deviceId_.toStdString();
    const nlohmann::json keys{{"user_id", userId_.toStdString()},
                              {"device_id", device},
                              {"algorithms", {olmAlgorithm, megolmAlgorithm}},
                              {"keys", {{"curve25519:" + device, keys_.curve25519}, {"ed25519:" + device, keys_.ed25519}}}};
    return signedJson(keys, account_, userId_.toStdString(), device);
}

int OwnDevice::oneTimeKeyTarget() const { return int(account_.maxOneTimeKeys() / 2); }

void OwnDevice::generateKeys(int uploaded, bool newFallbackKey)
{
    // Keys generated earlier but never published count too: a failed upload is simply repeated.
    const int pending = int(account_.oneTimeKeys().size());
    // With a target of 50, 20 on the server and 10 pending, 20 are generated; with 45 and 10 the
    // result is -5 and nothing happens.
    const int missing = oneTimeKeyTarget() - uploaded - pending;
    if (missing > 0)
        account_.generateOneTimeKeys(std::size_t(missing));
    // A fallback key still waiting to be published is reused rather than replaced.
    if (newFallbackKey && account_.unpublishedFallbackKey().empty())
        account_.generateFallbackKey();
}

nlohmann::json OwnDevice::signedKey_(const std::string& key, bool fallback) const
{
    nlohmann::json object{{"key", key}};
    // Set before signing, so the signature covers the flag.
    if (fallback)
        object["fallback"] = true;
    return signedJson(object, account_, userId_.toStdString(), deviceId_.toStdString());
}

nlohmann::json OwnDevice::uploadBody(bool withDeviceKeys) const
{
    nlohmann::json body = nlohmann::json::object();
    if (withDeviceKeys)
        body["device_keys"] = deviceKeys();
    // The member is created on the first key, so an empty key set leaves no trace in the body and
    // the final empty() check works.
    const auto addKeys = [&](const nlohmann::json& keys, const char* member, bool fallback) {
        for (auto it = keys.begin(); it != keys.end(); ++it)
            body[member][std::string(oneTimeKeyAlgorithm) + ':' + it.key()] = signedKey_(it.value().get<std::string>(), fallback);
    };
    addKeys(account_.oneTimeKeys(), "one_time_keys", false);
    addKeys(account_.unpublishedFallbackKey(), "fallback_keys", true);
    return body.empty() ? nlohmann::json() : body;
}

void OwnDevice::save(CryptoStore& store) const { store.saveOlmAccount(QByteArray::fromStdString(account_.pickle())); }

} // namespace matrix::crypto
