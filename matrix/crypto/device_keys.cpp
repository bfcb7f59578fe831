/*
 * Decides which device keys served for a user may replace the stored ones. acceptedDevices()
 * checks one user's devices against their own signatures and the identities already known.
 * refuseSharedCurveKeys() then works across users, on the lists accepted so far, and removes
 * devices that claim a Curve25519 key of another. devicesChanged() tells whether a list differs
 * from the known one.
 */
#include "matrix/crypto/device_keys.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_log.h"

#include <QByteArray>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace matrix::crypto {
namespace {

bool namesItself(const nlohmann::json& keys, const std::string& userId, const std::string& deviceId)
{
    // value() throws on anything but an object, so that test comes first. A missing ID reads as
    // null and matches no string.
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

// The devices (user ID, device ID) that hold each curve25519 key.
using CurveKeyHolders = std::map<std::string, std::vector<std::pair<QString, QString>>>;

void addHolder(CurveKeyHolders& holders, const StoredDevice& device)
{
    if (const std::optional<std::string> curve = deviceKey(device, "curve25519"))
        holders[*curve].emplace_back(device.userId, device.deviceId);
}

std::vector<std::pair<QString, QString>> holdersOf(const CurveKeyHolders& holders, const std::string& curve)
{
    const auto found = holders.find(curve);
    return found == holders.end() ? std::vector<std::pair<QString, QString>>() : found->second;
}

} // namespace

bool isPublicKey(const std::string& key)
{
    constexpr qsizetype publicKeyBytes = 32;
    const QByteArray text = QByteArray::fromStdString(key);
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again must give the same text, so each key has one accepted spelling.
    // Padding is refused, and 43 characters carry 258 bits for a key's 256, so the two spare bits
    // must be zero.
    return decoded && decoded.decoded.size() == publicKeyBytes
        && decoded.decoded.toBase64(QByteArray::OmitTrailingEquals) == text;
}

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
    // Starts empty and is filled from the served devices, so a known device that is no longer
    // served drops out.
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
            qCWarning(cryptoLog) << "Device keys refused (wrong signature or ID):" << userId << deviceId;
            continue;
        }
        // The signature is made with the key the object itself carries, so it cannot show that a
        // new key belongs to the same device. The first ed25519 key seen for a device ID therefore
        // stays, along with the stored entry.
        if (previous && deviceKey(*previous, "ed25519") != ed25519) {
            qCWarning(cryptoLog) << "Device keys refused (identity changed):" << userId << deviceId;
            accepted.append(*previous);
            continue;
        }
        // A known device with an unchanged ed25519 key may arrive with other changes, such as a
        // new display name, and replaces its stored entry.
        accepted.append(candidate);
    }
    return accepted;
}

void refuseSharedCurveKeys(QMap<QString, QList<StoredDevice>>& accepted, const QList<StoredDevice>& stored)
{
    CurveKeyHolders holders;
    for (const StoredDevice& device : stored)
        addHolder(holders, device);
    // Claims are counted before anything is removed; otherwise the first of two newcomers would go
    // and the second would then look like the sole claimant.
    CurveKeyHolders claims;
    for (const QList<StoredDevice>& devices : std::as_const(accepted))
        for (const StoredDevice& device : devices)
            addHolder(claims, device);

    for (QList<StoredDevice>& devices : accepted)
        devices.removeIf([&](const StoredDevice& device) {
            const std::optional<std::string> curve = deviceKey(device, "curve25519");
            if (!curve)
                return false;
            const auto held = holdersOf(holders, *curve);
            const bool incumbent = std::find(held.begin(), held.end(), std::pair(device.userId, device.deviceId))
                != held.end();
            // A stored holder keeps its key if no other stored device has it: one holder, itself,
            // and 1 > 1 is false. A newcomer claiming that key is refused, as 1 > 0. Two newcomers
            // with the same unheld key are both refused, as there are 2 claims.
            const bool shared =
                held.size() > (incumbent ? 1u : 0u) || (!incumbent && holdersOf(claims, *curve).size() > 1);
            if (shared)
                qCWarning(cryptoLog) << "Device keys refused (another device's Curve25519 key):"
                                     << device.userId << device.deviceId;
            return shared;
        });
}

bool devicesChanged(const QList<StoredDevice>& accepted, const QList<StoredDevice>& known)
{
    // Order counts as well as content: the same devices in another sequence are reported as
    // changed, and so are lists of different length.
    return !std::equal(accepted.begin(), accepted.end(), known.begin(), known.end(),
                       [](const StoredDevice& a, const StoredDevice& b) {
                           return a.deviceId == b.deviceId && a.keys == b.keys;
                       });
}

} // namespace matrix::crypto
