/*
 * Derives answers from the settings' fields: whether an AI identity is present, which API key
 * belongs to the chosen backend and which tools the permission switches allow. Nothing is cached,
 * so a changed field shows in the next call.
 */
#include "settings/bridge_settings.h"

#include "settings/secure_store.h"

namespace zelvo {

BridgeSettings::BridgeSettings(SecureStore& store, QString homeserverUrl)
    : homeserverUrl(std::move(homeserverUrl)), store_(&store)
{
}

bool BridgeSettings::isProvisioned() const
{
    // An empty token counts as missing, while the user ID only has to be set.
    return aiUserId.has_value() && aiAccessToken.has_value() && !aiAccessToken->isEmpty();
}

std::optional<QString> BridgeSettings::currentApiKey() const
{
    switch (backend) {
    case BackendKind::anthropicApi: return anthropicKey;
    case BackendKind::openAi: return openAiKey;
    case BackendKind::gemini: return geminiKey;
    default: return std::nullopt;
    }
}

void BridgeSettings::setCurrentApiKey(std::optional<QString> value)
{
    switch (backend) {
    case BackendKind::anthropicApi: anthropicKey = std::move(value); break;
    case BackendKind::openAi: openAiKey = std::move(value); break;
    case BackendKind::gemini: geminiKey = std::move(value); break;
    // Backends without a key here drop the value silently, matching the getter's nullopt.
    default: break;
    }
}

QStringList BridgeSettings::cliAllowedTools() const
{
    // With permWeb and permFiles alone the list is WebSearch, WebFetch, Edit, Write; with no
    // permission it is empty.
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

// TODO(settings): load, save, clearIdentity with the keychain items.

} // namespace zelvo
