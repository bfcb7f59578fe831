/*
 * Moves the settings record between memory and the secure store. Loading starts from the record's
 * defaults, overlays the JSON item as far as it is well-formed, then reads each secret from its
 * own item; read errors count as absent values. Saving goes the same way back, but there errors
 * reach the caller. The JSON writer and reader must agree on member names, and a member's position
 * decides what is still read after a damaged one.
 */
#include "core/settings/bridge_settings.h"

#include "core/settings/secure_store.h"

#include "base/bounded_json.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace zelvo {
namespace detail {

// These names are the keys under which existing data is found; after a rename, load() would see
// the old items as missing.
const QString settingsItem = QStringLiteral("zelvo_bridge_settings");
const QString aiTokenItem = QStringLiteral("zelvo_bridge_ai_token");
const QString anthropicKeyItem = QStringLiteral("zelvo_bridge_anthropic_key");
const QString openAiKeyItem = QStringLiteral("zelvo_bridge_openai_key");
const QString geminiKeyItem = QStringLiteral("zelvo_bridge_gemini_key");

// Any read failure counts as a missing item: loading must never fail on the keychain.
QCoro::Task<std::optional<QString>> safeRead(SecureStore& store, QString key)
{
    try {
        auto value = co_await store.read(key);
        co_return value;
    } catch (...) {
        co_return std::nullopt;
    }
}

// The member readers hand over a member of the expected type, keep the default for null or a
// missing member, and return false for any other type so that reading stops there.
bool readSettingMember(const nlohmann::json& object, const char* name, nlohmann::json::value_t type,
                       const std::function<void(const nlohmann::json&)>& take)
{
    const auto member = object.find(name);
    if (member == object.end() || member->is_null())
        return true;
    // The match is exact, without conversion: a stored 1 is not taken for a flag, only true or
    // false.
    if (member->type() != type)
        return false;
    take(*member);
    return true;
}

// get_ref() throws for any other type, so this may only be called on a member already known to be
// a string, as readSettingMember() ensures.
QString settingTextOf(const nlohmann::json& member)
{
    return QString::fromStdString(member.get_ref<const std::string&>());
}

// `Target` is a QString or an optional one. On null or a missing member it is not assigned at all,
// so a QString keeps its default and an optional stays unset.
template <typename Target>
bool readSettingText(const nlohmann::json& object, const char* name, Target& target)
{
    return readSettingMember(object, name, nlohmann::json::value_t::string,
                             [&](const nlohmann::json& member) { target = settingTextOf(member); });
}

bool readSettingFlag(const nlohmann::json& object, const char* name, bool& target)
{
    return readSettingMember(object, name, nlohmann::json::value_t::boolean,
                             [&](const nlohmann::json& member) { target = member.get<bool>(); });
}

// An unknown identifier does not stop the reading: it is still a string, and fromId() turns it
// into claudeCli.
bool readSettingBackend(const nlohmann::json& object, BackendKind& target)
{
    return readSettingMember(object, "backend", nlohmann::json::value_t::string,
                             [&](const nlohmann::json& member) {
                                 target = BackendKindLabel::fromId(settingTextOf(member));
                             });
}

// Takes the non-secret members in their stored order until the first one of a wrong type.
void readNonSecretJson(const QString& text, BridgeSettings& settings)
{
    const auto object = base::parseJson(text.toStdString());
    if (!object.is_object())
        return;
    // The && chain is what stops at the first wrong type. If "model" is a number, the two user IDs
    // and the backend are taken, while model, workingDir and everything after them keep their
    // defaults.
    readSettingText(object, "parentUserId", settings.parentUserId)
        && readSettingText(object, "aiUserId", settings.aiUserId)
        && readSettingBackend(object, settings.backend)
        && readSettingText(object, "model", settings.model)
        && readSettingText(object, "workingDir", settings.workingDir)
        && readSettingText(object, "ollamaUrl", settings.ollamaUrl)
        && readSettingFlag(object, "continueSession", settings.continueSession)
        && readSettingFlag(object, "permWeb", settings.permWeb)
        && readSettingFlag(object, "permDocker", settings.permDocker)
        && readSettingFlag(object, "permSmartHome", settings.permSmartHome)
        && readSettingFlag(object, "permFiles", settings.permFiles)
        && readSettingFlag(object, "fullAccess", settings.fullAccess)
        && readSettingFlag(object, "autostartBridge", settings.autostartBridge);
}

nlohmann::ordered_json settingJson(const QString& text) { return text.toStdString(); }

// Absent becomes JSON null, which readSettingMember() treats like a missing member, so an unset ID
// is unset again after loading.
nlohmann::ordered_json settingJson(const std::optional<QString>& text)
{
    return text ? settingJson(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace detail

BridgeSettings::BridgeSettings(SecureStore& store, QString homeserverUrl)
    : homeserverUrl(std::move(homeserverUrl)), store_(&store)
{
}

// An empty token counts as none, although save() does store it.
bool BridgeSettings::isProvisioned() const
{
    return aiUserId.has_value() && aiAccessToken.has_value() && !aiAccessToken->isEmpty();
}

// The CLI backends and Ollama have no key here, so they give an absent value.
std::optional<QString> BridgeSettings::currentApiKey() const
{
    switch (backend) {
    case BackendKind::anthropicApi: return anthropicKey;
    case BackendKind::openAi: return openAiKey;
    case BackendKind::gemini: return geminiKey;
    default: return std::nullopt;
    }
}

// For a backend without a key the value is dropped; the keys of the other backends stay as they
// are.
void BridgeSettings::setCurrentApiKey(std::optional<QString> value)
{
    switch (backend) {
    case BackendKind::anthropicApi: anthropicKey = std::move(value); break;
    case BackendKind::openAi: openAiKey = std::move(value); break;
    case BackendKind::gemini: geminiKey = std::move(value); break;
    default: break;
    }
}

// Looks at the four single permissions only; fullAccess adds nothing to the list.
QStringList BridgeSettings::cliAllowedTools() const
{
    QStringList tools;
    if (permWeb)
        tools << QStringLiteral("WebSearch") << QStringLiteral("WebFetch");
    if (permDocker)
        tools << QStringLiteral("Bash(docker *)");
    if (permSmartHome)
        tools << QStringLiteral("Bash(curl *)");
    if (permFiles)
        tools << QStringLiteral("Edit") << QStringLiteral("Write");
    return tools;
}

QCoro::Task<BridgeSettings> BridgeSettings::load(SecureStore& store, QString homeserverUrl)
{
    // Starts with the defaults from the class, which remain wherever the store gives nothing
    // usable.
    BridgeSettings settings(store, std::move(homeserverUrl));
    const auto json = co_await detail::safeRead(store, detail::settingsItem);
    if (json)
        detail::readNonSecretJson(*json, settings);
    settings.aiAccessToken = co_await detail::safeRead(store, detail::aiTokenItem);
    settings.anthropicKey = co_await detail::safeRead(store, detail::anthropicKeyItem);
    settings.openAiKey = co_await detail::safeRead(store, detail::openAiKeyItem);
    settings.geminiKey = co_await detail::safeRead(store, detail::geminiKeyItem);
    co_return settings;
}

// The items are written one after another with no rollback: if a later step throws, the earlier
// ones are already stored.
QCoro::Task<void> BridgeSettings::save()
{
    co_await store_->write(detail::settingsItem, QString::fromUtf8(nonSecretJson_()));
    // An empty token is written too; only an absent one leaves the item alone.
    if (aiAccessToken)
        co_await store_->write(detail::aiTokenItem, *aiAccessToken);
    co_await writeOrDelete_(detail::anthropicKeyItem, anthropicKey);
    co_await writeOrDelete_(detail::openAiKeyItem, openAiKey);
    co_await writeOrDelete_(detail::geminiKeyItem, geminiKey);
}

QCoro::Task<void> BridgeSettings::clearIdentity()
{
    parentUserId.reset();
    aiUserId.reset();
    aiAccessToken.reset();
    // save() leaves the token's item alone when the token is absent, so the item must be removed
    // here; otherwise the next load() would bring the old token back.
    co_await store_->remove(detail::aiTokenItem);
    co_await save();
}

// The members stand in the order in which readNonSecretJson() takes them. A new setting must be
// added in both places under the same name.
QByteArray BridgeSettings::nonSecretJson_() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["parentUserId"] = detail::settingJson(parentUserId);
    json["aiUserId"] = detail::settingJson(aiUserId);
    json["backend"] = detail::settingJson(BackendKindLabel::id(backend));
    json["model"] = detail::settingJson(model);
    json["workingDir"] = detail::settingJson(workingDir);
    json["ollamaUrl"] = detail::settingJson(ollamaUrl);
    json["continueSession"] = continueSession;
    json["permWeb"] = permWeb;
    json["permDocker"] = permDocker;
    json["permSmartHome"] = permSmartHome;
    json["permFiles"] = permFiles;
    json["fullAccess"] = fullAccess;
    json["autostartBridge"] = autostartBridge;
    // QString always encodes to valid UTF-8, so dump() cannot throw here.
    return QByteArray::fromStdString(json.dump());
}

// An empty key is treated like none and its item removed, so it comes back from load() as absent.
// Key and value are copies because the coroutine may be suspended while the store works.
QCoro::Task<void> BridgeSettings::writeOrDelete_(QString key, std::optional<QString> value)
{
    if (value && !value->isEmpty())
        co_await store_->write(key, *value);
    else
        co_await store_->remove(key);
}

} // namespace zelvo
