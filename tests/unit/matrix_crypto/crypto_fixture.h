#pragma once

#include "matrix/crypto/olm_channel.h"
#include "matrix/crypto/outbound_sessions.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace matrix::test {

using nlohmann::json;

// One device with its own store: its account, Olm channel and Megolm sessions, as the client holds them.
struct Peer {
    Peer(const QString& dir, const QString& userId, const QString& deviceId)
        : store(std::make_unique<Store>(dir + "/" + deviceId + ".db", "test", key)),
          device(crypto::Account::create(), userId, deviceId), olm(device, *store), roomKeys(*store),
          outbound(device, *store, roomKeys)
    {
    }

    // The device as others see it after keys/query.
    StoredDevice published() const { return {device.userId(), device.deviceId(), device.deviceKeys()}; }
    // One of its one-time keys, as keys/claim would hand it out.
    std::string claimOneTimeKey()
    {
        device.generateKeys(0, false);
        const json keys = device.account().oneTimeKeys();
        device.account().markKeysAsPublished();
        return keys.begin().value();
    }
    // The to-device event that carries (type, content) to `to`, over the session this peer holds
    // with it (one is made from a claimed key when there is none).
    json sendTo(Peer& to, const std::string& type, const json& content)
    {
        const std::string theirCurve = to.device.keys().curve25519;
        std::optional<crypto::Session> session = olm.sessionWith(theirCurve);
        if (!session)
            session = device.account().outboundSession(theirCurve, to.claimOneTimeKey());
        return {{"type", "m.room.encrypted"},
                {"sender", device.userId().toStdString()},
                {"content", olm.encryptFor(*session, to.published(), type, content)}};
    }

    QByteArray key = Store::generateKey();
    std::unique_ptr<Store> store;
    crypto::OwnDevice device;
    crypto::OlmChannel olm;
    crypto::RoomKeys roomKeys;
    crypto::OutboundSessions outbound;
};

class CryptoTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    Peer alice_{dir_.path(), "@alice:localhost", "ALICEDEV"};
    Peer bob_{dir_.path(), "@bob:localhost", "BOBDEV"};
};

} // namespace matrix::test
