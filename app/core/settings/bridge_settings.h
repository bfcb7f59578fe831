#pragma once

#include "core/settings/backend_kind.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <tuple>

namespace zelvo {

class SecureStore;

// The one settings record of the process. Non-secret fields are kept as one JSON item in the
// secure store, each secret under a key of its own, so no secret ever stands in the JSON.
class BridgeSettings {
public:
    static inline const QString defaultOllamaUrl = QStringLiteral("http://localhost:11434");

    // `store` must outlive the record; `homeserverUrl` is the deployment's, never stored.
    BridgeSettings(SecureStore& store, QString homeserverUrl);

    QString homeserverUrl;
    std::optional<QString> parentUserId;
    std::optional<QString> aiUserId;
    std::optional<QString> aiAccessToken;
    BackendKind backend = BackendKind::claudeCli;
    std::optional<QString> anthropicKey;
    std::optional<QString> openAiKey;
    std::optional<QString> geminiKey;
    QString model;
    QString workingDir;
    QString ollamaUrl = defaultOllamaUrl;
    bool continueSession = true;
    bool permWeb = false;
    bool permDocker = false;
    bool permSmartHome = false;
    bool permFiles = false;
    bool fullAccess = false;
    bool autostartBridge = false;

    // The fields that make up the AI service the bridge runs with, as one tuple of references: compared
    // to tell a changed service, assigned to take one over.
    template <typename Self>
    static auto backendSetupOf(Self& self)
    {
        return std::tie(self.backend, self.anthropicKey, self.openAiKey, self.geminiKey, self.model, self.workingDir,
                        self.ollamaUrl, self.continueSession, self.permWeb, self.permDocker, self.permSmartHome,
                        self.permFiles, self.fullAccess);
    }
    auto backendSetup() { return backendSetupOf(*this); }
    auto backendSetup() const { return backendSetupOf(*this); }

    bool isProvisioned() const;
    std::optional<QString> currentApiKey() const;
    void setCurrentApiKey(std::optional<QString> value);
    // Claude Code tool patterns allowed by the permission switches, in a fixed order.
    QStringList cliAllowedTools() const;

    // Never fails for missing, unreadable or damaged stored data.
    static QCoro::Task<BridgeSettings> load(SecureStore& store, QString homeserverUrl);
    // Writes the whole record; the first failing write ends it with that error.
    QCoro::Task<void> save();
    // Forgets the owner, the AI account and its token, then saves.
    QCoro::Task<void> clearIdentity();

    SecureStore& store() const { return *store_; }

private:
    QByteArray nonSecretJson_() const;
    QCoro::Task<void> writeOrDelete_(QString key, std::optional<QString> value);

    SecureStore* store_;
};

} // namespace zelvo
