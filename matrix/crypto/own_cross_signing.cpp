/*
 * Creates, stores and applies the account's three cross-signing keys. generate() or load() yields
 * the key set, save() writes the seeds with the published flag, and the body builders turn the
 * keys into signed JSON for the server. The master key signs the other two, the self-signing key
 * signs this user's devices, and the user-signing key signs other users' master keys.
 * markPublished() changes only memory, so save() has to follow for the flag to last.
 */
#include "matrix/crypto/own_cross_signing.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "base/bounded_json.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/device_key_store.h"

#include <QByteArray>

namespace matrix::crypto {
namespace {

// The key ID contains the public key itself, and `usage` becomes a one-element array. The result
// is unsigned; callers add a signature where one is needed.
nlohmann::json publicKeyObject(const SigningKey& key, const std::string& userId, const char* usage)
{
    return {{"user_id", userId},
            {"usage", {usage}},
            {"keys", {{"ed25519:" + key.publicKey(), key.publicKey()}}}};
}

// Seeds are raw bytes, which a JSON string cannot hold unless they happen to be UTF-8, hence
// base64.
std::string encoded(const SigningKey& key)
{
    return QByteArray::fromStdString(key.seed()).toBase64().toStdString();
}

// Throws when the member is missing or not a string; load() turns that into an absent result.
SigningKey decoded(const nlohmann::json& seeds, const char* member)
{
    const auto seed = seeds.find(member);
    if (seed == seeds.end() || !seed->is_string())
        throw CryptoError(CryptoError::Kind::crossSigningSeedMissing);
    return SigningKey::fromSeed(QByteArray::fromBase64(QByteArray::fromStdString(seed->get<std::string>())).toStdString());
}

} // namespace

OwnCrossSigning::OwnCrossSigning(SigningKey master, SigningKey selfSigning, SigningKey userSigning, bool published)
    : master_(std::move(master)), selfSigning_(std::move(selfSigning)), userSigning_(std::move(userSigning)),
      published_(published)
{
}

OwnCrossSigning OwnCrossSigning::generate()
{
    return OwnCrossSigning(SigningKey::generate(), SigningKey::generate(), SigningKey::generate(), false);
}

std::optional<OwnCrossSigning> OwnCrossSigning::load(const CryptoStore& store)
{
    const std::optional<QByteArray> kept = store.crossSigningSeeds();
    if (!kept)
        return std::nullopt;
    const nlohmann::json seeds = base::parseJson(kept->toStdString());
    // One unusable seed rejects the whole set, so a partial identity is never returned. A record
    // without `published` loads as not published, while one of the wrong type raises a JSON
    // exception and also ends as absent.
    try {
        return OwnCrossSigning(decoded(seeds, "master"), decoded(seeds, "self_signing"), decoded(seeds, "user_signing"),
                               seeds.value("published", false));
    } catch (const CryptoError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void OwnCrossSigning::save(CryptoStore& store) const
{
    const nlohmann::json seeds{{"master", encoded(master_)},
                               {"self_signing", encoded(selfSigning_)},
                               {"user_signing", encoded(userSigning_)},
                               {"published", published_}};
    store.saveCrossSigningSeeds(QByteArray::fromStdString(seeds.dump()));
}

void OwnCrossSigning::pin(DeviceKeyStore& store, const QString& userId) const
{
    const std::string user = userId.toStdString();
    StoredIdentity own;
    own.master = publicKeyObject(master_, user, "master");
    own.selfSigning = signedJson(publicKeyObject(selfSigning_, user, "self_signing"), master_, user);
    own.pinnedMaster = QString::fromStdString(master_.publicKey());
    const std::optional<StoredIdentity> stored = store.identity(userId);
    // Ed25519 signatures are deterministic, so signing the same self-signing key again gives equal
    // JSON and an unchanged identity is not rewritten. One marked as changed is written again even
    // when the pinned key is the same.
    if (stored && stored->pinnedMaster == own.pinnedMaster && !stored->changed && stored->selfSigning == own.selfSigning)
        return;
    store.saveIdentity(userId, own);
}

nlohmann::json OwnCrossSigning::uploadBody(const std::string& userId) const
{
    return {{"master_key", publicKeyObject(master_, userId, "master")},
            {"self_signing_key", signedJson(publicKeyObject(selfSigning_, userId, "self_signing"), master_, userId)},
            {"user_signing_key", signedJson(publicKeyObject(userSigning_, userId, "user_signing"), master_, userId)}};
}

nlohmann::json OwnCrossSigning::deviceSignatureBody(const nlohmann::json& deviceKeys, const std::string& userId,
                                                    const std::string& deviceId) const
{
    // Works on a copy without the earlier signatures, so the uploaded object carries just the one
    // made here by the self-signing key.
    nlohmann::json device = deviceKeys;
    device.erase("signatures");
    return {{userId, {{deviceId, signedJson(std::move(device), selfSigning_, userId)}}}};
}

nlohmann::json OwnCrossSigning::userSignatureBody(const nlohmann::json& masterKey, const std::string& masterKeyId,
                                                  const std::string& signer) const
{
    // Signatures already on the key and the server's `unsigned` data are left out of what is
    // signed; erasing an absent member does nothing.
    nlohmann::json key = masterKey;
    key.erase("signatures");
    key.erase("unsigned");
    // Read before `key` is moved into signedJson below. The outer member is the owner of the
    // master key, whereas `signer` is the user whose signature is added.
    const std::string user = key.value("user_id", std::string());
    return {{user, {{masterKeyId, signedJson(std::move(key), userSigning_, signer)}}}};
}

} // namespace matrix::crypto
