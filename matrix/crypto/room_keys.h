#pragma once

#include "matrix/crypto/device_trust.h"
#include "matrix/crypto/olm_channel.h"
#include "matrix/event.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/device_key_store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <string>

namespace matrix::crypto {

class InboundGroupSession;
class OutboundGroupSession;
class OwnDevice;

// Why a Megolm event did not decrypt.
enum class DecryptFailure {
    malformed,       // not a Megolm event, or its payload is not an event of this room's shape
    noSession,       // the session has not arrived (yet)
    unknownIndex,    // the session we hold starts after this message
    undecryptable,   // the ciphertext does not open with the session
    replay,          // the message index was already seen in another event
    wrongRoom,       // the payload names another room
    wrongSender,     // the event's sender is not the user whose device shared the session
    untrustedDevice, // the device that shared the session is not (or no longer) trusted
};

// A text for log lines.
const char* decryptFailureText(DecryptFailure failure);

// The outcome of decrypting one event: the plaintext event, or why there is none.
struct Decryption {
    std::optional<Event> event;
    DecryptFailure failure = DecryptFailure::malformed;
};

// The Megolm sessions this device reads rooms with, and the decryption of room events.
class RoomKeys {
public:
    RoomKeys(Store& store, const OwnDevice& device)
        : cryptoStore_(store), deviceKeyStore_(store), device_(device), trust_(deviceKeyStore_)
    {
    }

    // Keeps the room key of an m.room_key Olm payload when its sender is a device whose keys were
    // fetched, that is trusted and that sent it under the ed25519 key it published. False otherwise.
    bool receiveRoomKey(const OlmPayload& received);
    // Keeps the session of an m.forwarded_room_key Olm payload when the forwarding device is trusted and
    // belongs to the user whose trusted device created the session. The caller decides whether the
    // session was asked for; nobody else's forwards are taken.
    bool receiveForwardedKey(const OlmPayload& received);
    // Keeps the session an m.room_key content carries, received over Olm from `sender`, a device the
    // caller fetched and trusts. A session already held stays unless its own sharer offers it from an
    // earlier index (see keep_). Returns false when the content is malformed, the key does not make a
    // session of its ID, or another device's session is held under its IDs.
    bool addRoomKey(const nlohmann::json& content, const StoredDevice& sender);
    // Known devices whose room keys receiveRoomKey refused as untrusted since the last call, each once.
    QList<StoredDevice> takeRefusedSharers() { return std::exchange(refusedSharers_, {}); }
    // Our own outbound session, so that our own messages read back from sync decrypt too.
    void addOwnSession(const QString& roomId, const OutboundGroupSession& session);

    // The plaintext event inside a Megolm m.room.encrypted event. Accepted only when the session's
    // sharer is still trusted, the event's sender is the sharer's user, the payload names this room and
    // the message index was not seen in a different event before.
    Decryption decrypt(const Event& event);

private:
    void noteRefused_(const QString& sender, const OlmPayload& received);
    // What became of an offered session. Refusals are logged where they happen, unusable ones by the caller.
    enum class Taken { kept, unusable, refused };

    Taken addRoomKey_(const nlohmann::json& content, const StoredDevice& sender);
    // Keeps `session` as the one `content` names, shared by `sharer`. A session held under the same IDs
    // is replaced only by its own sharer (user, device and signing key alike) and only from an earlier
    // index: anyone else's offer is refused, so nobody takes over a session another device shared.
    Taken keep_(const nlohmann::json& content, const InboundGroupSession& session, const StoredDevice& sharer);
    // The device that shared `stored` (received with `senderKey`), when it still vouches for `sender`;
    // else why not.
    struct Sharer {
        QString deviceId;
        std::optional<DecryptFailure> refused;
    };
    Sharer checkSharer_(const StoredInboundGroupSession& stored, const std::string& senderKey,
                        const QString& sender) const;

    CryptoStore cryptoStore_;
    DeviceKeyStore deviceKeyStore_;
    const OwnDevice& device_;
    DeviceTrust trust_;
    QList<StoredDevice> refusedSharers_;
};

} // namespace matrix::crypto
