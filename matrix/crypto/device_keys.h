#pragma once

#include "matrix/store/device_key_store.h"

#include <QList>
#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace matrix::crypto {

// Whether `key` is exactly the unpadded base64 of 32 bytes, as ed25519 and curve25519 public keys are:
// anything else verifies nothing and is shown to no one.
bool isPublicKey(const std::string& key);

// The device's "<algorithm>:<deviceId>" key from its published keys; absent when missing.
std::optional<std::string> deviceKey(const StoredDevice& device, const char* algorithm);

// The devices of `userId` in a keys/query answer (device ID → keys) that can be trusted: their keys
// name that user and device and carry a valid self-signature by their own ed25519 key. A device in
// `known` whose ed25519 key has changed keeps its known keys: a device ID never changes identity.
QList<StoredDevice> acceptedDevices(const nlohmann::json& served, const QString& userId,
                                    const QList<StoredDevice>& known);

// Takes out of `accepted` (user ID → the devices acceptedDevices let through from one keys/query answer)
// every device whose curve25519 key another device holds: Olm messages and room keys are told apart by
// that key alone. `stored` are the devices of every user as the store held them before the answer. A
// device stored with its key keeps it against newcomers; newcomers that share a key are all refused.
void refuseSharedCurveKeys(QMap<QString, QList<StoredDevice>>& accepted, const QList<StoredDevice>& stored);

// Whether the accepted devices differ from the known ones, so that the store needs them written.
bool devicesChanged(const QList<StoredDevice>& accepted, const QList<StoredDevice>& known);

} // namespace matrix::crypto
