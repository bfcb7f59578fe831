#pragma once

// The committed crypto fixture brought to life: our device (the AI account's) on a store of this
// process, and the peer (the owner's device) that encrypts to it, as the fuzz targets and the seed
// maker need them.

#include "matrix/crypto/olm_session.h"
#include "matrix/store/device_key_store.h"
#include "matrix/store/store.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zelvo::fuzz {

struct CryptoWorld {
    // Ours: the session, the account, the Olm session with the peer, the peer's device keys (tracked)
    // and the room's Megolm session from the peer, all committed once.
    std::unique_ptr<matrix::Store> store;
    QString storePath;
    QByteArray storeKey;
    QString userId;
    QString deviceId;
    std::string accountPickle;
    std::string curve25519;
    std::string ed25519;

    matrix::StoredDevice peer;
    std::string peerCurve25519;
    std::string peerEd25519;
    QString roomId;
    nlohmann::json roomKey; // the m.room_key content of the room's Megolm session, index 0
    // The peer's side: an Olm session that has heard from us (sends normal messages), one that has
    // not (sends pre-key messages), and the room's outbound Megolm session at index 0.
    std::string peerOlmEstablished;
    std::string peerOlmNew;
    std::string peerMegolm;
};

// Set up on first use from fuzz/fixtures/crypto_fixture.json.
CryptoWorld& cryptoWorld();

// What OlmChannel::encryptFor puts inside an Olm message from `from` to `toUser`.
nlohmann::json olmPayload(const matrix::StoredDevice& from, const std::string& fromEd25519, const QString& toUser,
                          const std::string& toEd25519, const std::string& type, const nlohmann::json& content);

// The to-device m.room.encrypted event that carries `message` from `sender` to the device of
// `recipientCurve`.
nlohmann::json olmEnvelope(const QString& sender, const std::string& senderCurve, const std::string& recipientCurve,
                           const matrix::crypto::OlmMessage& message);

// A timeline event with Megolm `ciphertext`, as the homeserver delivers it.
nlohmann::json megolmEvent(const std::string& eventId, const matrix::StoredDevice& sender,
                           const std::string& senderCurve, const std::string& sessionId, const std::string& ciphertext,
                           qint64 timestamp);

// `plaintext` as the peer sends it to us over Olm: a normal message over the established session or a
// pre-key message that starts a new one. The bytes are encrypted as they are, so the payload checks
// see exactly the input.
nlohmann::json peerToDevice(const CryptoWorld& world, std::string_view plaintext, bool established);

// The room's key (the fixture's m.room_key) as the peer sends it to us over the established session.
nlohmann::json peerRoomKey(const CryptoWorld& world);

// `plaintext` as the peer sends it into the room over Megolm (message index 0).
nlohmann::json peerRoomEvent(const CryptoWorld& world, std::string_view plaintext);

} // namespace zelvo::fuzz
