#pragma once

#include "core/settings/secure_store.h"

namespace zelvo {

// The secure store on the operating system's keychain (macOS Keychain, Secret Service on Linux).
// All items live under one fixed service name; there is never a fallback to a plain-text file.
class KeychainSecureStore : public SecureStore {
public:
    static inline const QString serviceName = QStringLiteral("de.zelvo.ai-rivuvu");

    // A missing item is absent; an unreachable or refusing keychain throws GeneralError.
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
};

} // namespace zelvo
