/*
 * Keeps one cross-signing identity per user, with the master key that is trusted held apart from
 * the key objects served last. updateIdentity stores what the server sends and flags a mismatch,
 * but moves no existing pin; only acceptServedIdentity and recordVerifiedIdentity do that, after a
 * person has confirmed a key. Both compare the confirmed key with the stored served one, so a key
 * replaced in the meantime is refused. Changes are made on a copy and count only once saveIdentity
 * writes it.
 */
#include "matrix/crypto/identities.h"

#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/device_keys.h"

namespace matrix::crypto {
namespace {

// Yields an empty object for whatever is absent or not an object, which crossSigningPublicKey then
// rejects, so callers need no separate check.
const nlohmann::json& servedKey(const nlohmann::json& answer, const char* member, const std::string& userId)
{
    // Static because the function returns a reference, which must outlive the call.
    static const nlohmann::json none = nlohmann::json::object();
    const auto perUser = answer.find(member);
    if (perUser == answer.end() || !perUser->is_object())
        return none;
    const auto key = perUser->find(userId);
    return key != perUser->end() && key->is_object() ? *key : none;
}

// Reads the key from the object served last, not from the pin; the two differ while an identity is
// changed.
std::optional<QString> servedMaster(const StoredIdentity& identity, const QString& userId)
{
    const std::optional<std::string> key = crossSigningPublicKey(identity.master, userId.toStdString(), "master");
    return key ? std::optional(QString::fromStdString(*key)) : std::nullopt;
}

} // namespace

std::optional<std::string> crossSigningPublicKey(const nlohmann::json& key, const std::string& userId,
                                                 const char* usage)
{
    // The object test comes first because value() throws on other JSON types. A missing user_id
    // becomes null, which equals no string.
    if (!key.is_object() || key.value("user_id", nlohmann::json()) != userId)
        return std::nullopt;
    const auto usages = key.find("usage");
    if (usages == key.end() || !usages->is_array() || std::find(usages->begin(), usages->end(), usage) == usages->end())
        return std::nullopt;
    const auto keys = key.find("keys");
    if (keys == key.end() || !keys->is_object() || keys->size() != 1)
        return std::nullopt;
    const auto only = keys->begin();
    // The entry's name must repeat its value: a key "AbC" has to stand under "ed25519:AbC", and
    // must also pass isPublicKey.
    if (!only->is_string() || only.key() != "ed25519:" + only->get<std::string>() || !isPublicKey(*only))
        return std::nullopt;
    return only->get<std::string>();
}

// With A pinned, serving B sets the flag and stores B; B again writes nothing; C replaces B while
// the flag stays set; A clears it. The pin is A throughout.
void updateIdentity(DeviceKeyStore& store, const QString& userId, const nlohmann::json& answer)
{
    const std::string user = userId.toStdString();
    const nlohmann::json& master = servedKey(answer, "master_keys", user);
    const nlohmann::json& selfSigning = servedKey(answer, "self_signing_keys", user);
    const std::optional<std::string> masterKey = crossSigningPublicKey(master, user, "master");
    std::optional<StoredIdentity> identity = store.identity(userId);
    if (!identity || identity->pinnedMaster.isEmpty()) {
        if (!masterKey)
            return; // no cross-signing: its devices keep signing themselves
        // Starts from a blank record, so nothing from an entry without a pin carries over.
        identity = StoredIdentity{};
        identity->pinnedMaster = QString::fromStdString(*masterKey);
        qCInfo(cryptoLog) << "Identity pinned:" << userId;
    } else if (const bool changed = masterKey != identity->pinnedMaster.toStdString(); changed != identity->changed) {
        identity->changed = changed;
        if (changed)
            qCWarning(cryptoLog) << "Identity changed, its devices are no longer trusted:" << userId;
        else
            qCInfo(cryptoLog) << "Pinned identity served again:" << userId;
    } else if (identity->master == master && identity->selfSigning == selfSigning) {
        return; // as stored
    }
    // Reached also when only the key objects differ, such as a new self-signing key under the same
    // master; device trust reads it from here.
    identity->master = master;
    identity->selfSigning = selfSigning;
    store.saveIdentity(userId, *identity);
}

bool identityChanged(const DeviceKeyStore& store, const QString& userId)
{
    const std::optional<StoredIdentity> identity = store.identity(userId);
    return identity && identity->changed;
}

std::optional<IdentityChange> identityChange(const DeviceKeyStore& store, const QString& userId)
{
    const std::optional<StoredIdentity> identity = store.identity(userId);
    if (!identity || !identity->changed)
        return std::nullopt;
    return IdentityChange{identity->pinnedMaster, servedMaster(*identity, userId)};
}

bool acceptServedIdentity(DeviceKeyStore& store, const QString& userId, const QString& masterKey)
{
    std::optional<StoredIdentity> identity = store.identity(userId);
    // Checked first, so that a verified user is refused even when the confirmed key is the one
    // served.
    if (identity && !identity->verifiedMaster.isEmpty()) {
        qCWarning(cryptoLog) << "A verified identity changes only by a new verification, nothing pinned:" << userId;
        return false;
    }
    // A missing served key compares unequal to masterKey, so it is refused like a different one.
    if (!identity || !identity->changed || masterKey.isEmpty() || servedMaster(*identity, userId) != masterKey) {
        qCWarning(cryptoLog) << "Confirmed identity no longer served, nothing pinned:" << userId;
        return false;
    }
    identity->pinnedMaster = masterKey;
    identity->changed = false;
    store.saveIdentity(userId, *identity);
    qCInfo(cryptoLog) << "New identity accepted:" << userId;
    return true;
}

// Unlike acceptServedIdentity, this works on an unchanged identity and replaces an earlier
// verification. Pin and verified key are set together, which is what identityTrust compares.
bool recordVerifiedIdentity(DeviceKeyStore& store, const QString& userId, const QString& masterKey)
{
    std::optional<StoredIdentity> identity = store.identity(userId);
    if (!identity || masterKey.isEmpty() || servedMaster(*identity, userId) != masterKey) {
        qCWarning(cryptoLog) << "Verified identity no longer served, nothing recorded:" << userId;
        return false;
    }
    identity->pinnedMaster = masterKey;
    identity->changed = false;
    identity->verifiedMaster = masterKey;
    store.saveIdentity(userId, *identity);
    qCInfo(cryptoLog) << "Identity verified:" << userId;
    return true;
}

// Describes the pin alone: the answer stays the same while the identity is changed, so a caller
// who needs to know that must also ask identityChanged.
IdentityTrust identityTrust(const DeviceKeyStore& store, const QString& userId)
{
    const std::optional<StoredIdentity> identity = store.identity(userId);
    if (!identity || identity->pinnedMaster.isEmpty())
        return IdentityTrust::none;
    return identity->verifiedMaster == identity->pinnedMaster ? IdentityTrust::verified : IdentityTrust::firstUse;
}

} // namespace matrix::crypto
