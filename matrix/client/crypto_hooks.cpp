#include "matrix/client/crypto_hooks.h"

#include "matrix/client_error.h"

namespace matrix {

QCoro::Task<nlohmann::json> CryptoHooks::encrypt(const Room& room, QString type, nlohmann::json content)
{
    // Never fall back to plain text: a room that asks for encryption gets nothing without it.
    throw ClientError(ClientError::Kind::encryptionNotRunning);
    co_return nlohmann::json();
}

QCoro::Task<void> CryptoHooks::beforeSync(const nlohmann::json& response) { co_return; }

QCoro::Task<void> CryptoHooks::afterSync() { co_return; }

QCoro::Task<void> CryptoHooks::updateDeviceKeys(QStringList userIds) { co_return; }

} // namespace matrix
