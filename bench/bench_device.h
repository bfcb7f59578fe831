#pragma once

#include "matrix/crypto/olm_channel.h"
#include "matrix/crypto/outbound_sessions.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/event.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace matrix::bench {

inline const QString benchRoom = QStringLiteral("!bench:localhost");

// A chat message of typical length, as the bridge sends and receives them.
nlohmann::json sampleMessage();

// The store files live on the disk the client would use (the system temporary folder), so every
// commit pays its real fsync.
class BenchDir {
public:
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// One device with its own store: its account, Olm channel and Megolm sessions, as the client holds them.
struct BenchDevice {
    BenchDevice(const QString& dir, const QString& userId, const QString& deviceId);

    // The device as others see it after keys/query.
    StoredDevice published() const { return {device.userId(), device.deviceId(), device.deviceKeys()}; }
    // One of its one-time keys, as keys/claim would hand it out.
    std::string claimOneTimeKey();
    // The to-device event carrying (type, content) to `to` over the Olm session with it (made from a
    // claimed one-time key when there is none yet).
    nlohmann::json sendTo(BenchDevice& to, const std::string& type, const nlohmann::json& content);

    QByteArray key = Store::generateKey();
    std::unique_ptr<Store> store;
    crypto::OwnDevice device;
    crypto::OlmChannel olm;
    crypto::RoomKeys roomKeys;
    crypto::OutboundSessions outbound;
};

// Sends the key of `current` to `to` over Olm and lets it take the key in, as a sync would.
void shareRoomKey(BenchDevice& from, BenchDevice& to, crypto::OutboundSessions::Current& current);

// The messages `from` sends into the room, as the homeserver delivers them to `to`: a new session
// every hundred messages, as the default rotation policy makes one.
class IncomingMessages {
public:
    IncomingMessages(BenchDevice& from, BenchDevice& to) : from_(from), to_(to) {}
    std::vector<Event> nextSession();

private:
    BenchDevice& from_;
    BenchDevice& to_;
    int sent_ = 0;
};

} // namespace matrix::bench
