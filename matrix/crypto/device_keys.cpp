#include "matrix/crypto/device_keys.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_log.h"

#include <algorithm>

namespace matrix::crypto {
namespace {

bool namesItself(const nlohmann::json& keys, const std::string& userId, const std::string& deviceId)
{
    return keys.is_object() && keys.value("user_id", nlohmann::json()) == userId
        && keys.value("device_id", nlohmann::json()) == deviceId;
}

const StoredDevice* findDevice(const QList<StoredDevice>& devices, const QString& deviceId)
{
    for (const StoredDevice& device : devices)
        if (device.deviceId == deviceId)
            return &device;
    return nullptr;
}

} // namespace

std::optional<std::string> deviceKey(const StoredDevice& device, const char* algorithm)
{
    const std::string id = std::string(algorithm) + ':' + device.deviceId.toStdString();
    const auto keys = device.keys.find("keys");
    if (keys == device.keys.end() || !keys->is_object())
        return std::nullopt;
    const auto key = keys->find(id);
    if (key == keys->end() || !key->is_string())
        return std::nullopt;
    return key->get<std::string>();
}

QList<StoredDevice> acceptedDevices(const nlohmann::json& served, const QString& userId,
                                    const QList<StoredDevice>& known)
{
    QList<StoredDevice> accepted;
    if (!served.is_object())
        return accepted;
    const std::string user = userId.toStdString();
    for (auto it = served.begin(); it != served.end(); ++it) {
        const QString deviceId = QString::fromStdString(it.key());
        const StoredDevice* previous = findDevice(known, deviceId);
        // Keys are only ever stored verified, so the same bytes again need no second signature check.
        if (previous && namesItself(*it, user, it.key()) && previous->keys.dump() == it->dump()) {
            accepted.append(*previous);
            continue;
        }
        const StoredDevice candidate{userId, deviceId, *it};
        const std::optional<std::string> ed25519 = deviceKey(candidate, "ed25519");
        if (!namesItself(*it, user, it.key()) || !ed25519 || !hasValidSignature(*it, user, it.key(), *ed25519)) {
            qCWarning(cryptoLog) << "Geräteschlüssel abgelehnt (Signatur oder Kennung falsch):" << userId << deviceId;
            continue;
        }
        if (previous && deviceKey(*previous, "ed25519") != ed25519) {
            qCWarning(cryptoLog) << "Geräteschlüssel abgelehnt (Identität geändert):" << userId << deviceId;
            accepted.append(*previous);
            continue;
        }
        accepted.append(candidate);
    }
    return accepted;
}

bool devicesChanged(const QList<StoredDevice>& accepted, const QList<StoredDevice>& known)
{
    return !std::equal(accepted.begin(), accepted.end(), known.begin(), known.end(),
                       [](const StoredDevice& a, const StoredDevice& b) {
                           return a.deviceId == b.deviceId && a.keys == b.keys;
                       });
}

} // namespace matrix::crypto
