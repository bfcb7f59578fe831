#include "matrix/crypto/identities.h"

#include "matrix/crypto/crypto_log.h"

namespace matrix::crypto {
namespace {

const nlohmann::json& servedKey(const nlohmann::json& answer, const char* member, const std::string& userId)
{
    static const nlohmann::json none = nlohmann::json::object();
    const auto perUser = answer.find(member);
    if (perUser == answer.end() || !perUser->is_object())
        return none;
    const auto key = perUser->find(userId);
    return key != perUser->end() && key->is_object() ? *key : none;
}

} // namespace

std::optional<std::string> crossSigningPublicKey(const nlohmann::json& key, const std::string& userId,
                                                 const char* usage)
{
    if (!key.is_object() || key.value("user_id", nlohmann::json()) != userId)
        return std::nullopt;
    const auto usages = key.find("usage");
    if (usages == key.end() || !usages->is_array() || std::find(usages->begin(), usages->end(), usage) == usages->end())
        return std::nullopt;
    const auto keys = key.find("keys");
    if (keys == key.end() || !keys->is_object() || keys->size() != 1)
        return std::nullopt;
    const auto only = keys->begin();
    if (!only->is_string() || only.key() != "ed25519:" + only->get<std::string>())
        return std::nullopt;
    return only->get<std::string>();
}

void updateIdentity(Store& store, const QString& userId, const nlohmann::json& answer)
{
    const std::string user = userId.toStdString();
    const nlohmann::json& master = servedKey(answer, "master_keys", user);
    const nlohmann::json& selfSigning = servedKey(answer, "self_signing_keys", user);
    const std::optional<std::string> masterKey = crossSigningPublicKey(master, user, "master");
    std::optional<StoredIdentity> identity = store.identity(userId);
    if (!identity || identity->pinnedMaster.isEmpty()) {
        if (!masterKey)
            return; // no cross-signing: its devices keep signing themselves
        identity = StoredIdentity{};
        identity->pinnedMaster = QString::fromStdString(*masterKey);
        qCInfo(cryptoLog) << "Identität angeheftet:" << userId;
    } else if (masterKey != identity->pinnedMaster.toStdString() && !identity->changed) {
        identity->changed = true;
        qCWarning(cryptoLog) << "Identität geändert, ihren Geräten wird nicht mehr vertraut:" << userId;
    } else if (identity->master == master && identity->selfSigning == selfSigning) {
        return; // as stored
    }
    identity->master = master;
    identity->selfSigning = selfSigning;
    store.saveIdentity(userId, *identity);
}

bool identityChanged(const Store& store, const QString& userId)
{
    const std::optional<StoredIdentity> identity = store.identity(userId);
    return identity && identity->changed;
}

void acceptServedIdentity(Store& store, const QString& userId)
{
    std::optional<StoredIdentity> identity = store.identity(userId);
    if (!identity)
        return;
    const std::optional<std::string> served =
        crossSigningPublicKey(identity->master, userId.toStdString(), "master");
    identity->pinnedMaster = served ? QString::fromStdString(*served) : QString();
    identity->changed = false;
    store.saveIdentity(userId, *identity);
    qCInfo(cryptoLog) << "Neue Identität angenommen:" << userId;
}

} // namespace matrix::crypto
