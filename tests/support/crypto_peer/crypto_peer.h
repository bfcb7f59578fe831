#pragma once

#include "matrix/crypto/olm_channel.h"
#include "matrix/crypto/outbound_sessions.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/store/device_key_store.h"
#include "matrix/store/store.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace matrix::testkit {

// One device with its own store: its account, Olm channel and Megolm sessions, as the client holds
// them, without a homeserver. Shared by the crypto tests and the benchmarks.
struct CryptoPeer {
    static inline const QString storeName = QStringLiteral("peer");

    // The store file is `<dir>/<deviceId>.db`, its rows under storeName.
    CryptoPeer(const QString& dir, const QString& userId, const QString& deviceId);

    // The device as others see it after keys/query.
    StoredDevice published() const { return {device.userId(), device.deviceId(), device.deviceKeys()}; }
    // Takes `other`'s device keys into this peer's store, as a keys/query answer would.
    void knows(const CryptoPeer& other)
    {
        DeviceKeyStore(*store).saveDeviceKeys(other.device.userId(), {other.published()});
    }
    // One of its one-time keys, as keys/claim would hand it out.
    std::string claimOneTimeKey();
    // The to-device event carrying (type, content) to `to` over the Olm session with it (made from a
    // claimed one-time key when there is none yet).
    nlohmann::json sendTo(CryptoPeer& to, const std::string& type, const nlohmann::json& content);

    QByteArray key = Store::generateKey();
    std::unique_ptr<Store> store;
    crypto::OwnDevice device;
    crypto::OlmChannel olm;
    crypto::RoomKeys roomKeys;
    crypto::OutboundSessions outbound;
};

} // namespace matrix::testkit
