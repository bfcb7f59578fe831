#pragma once

#include "matrix/event.h"
#include "matrix/store/store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace matrix::crypto {

class OutboundGroupSession;

// The Megolm sessions this device reads rooms with, and the decryption of room events.
class RoomKeys {
public:
    explicit RoomKeys(Store& store) : store_(store) {}

    // Keeps the session an m.room_key content carries, received over Olm from the device of
    // `senderKey` that claims `signingKey`. A session already held from an earlier index stays.
    // Returns false when the content is malformed or the key does not make a session of its ID.
    bool addRoomKey(const nlohmann::json& content, const std::string& senderKey, const std::string& signingKey);
    // Our own outbound session, so that our own messages read back from sync decrypt too.
    void addOwnSession(const QString& roomId, const OutboundGroupSession& session, const std::string& senderKey,
                       const std::string& signingKey);

    // The plaintext event inside a Megolm m.room.encrypted event. Absent when the session is unknown,
    // the ciphertext does not decrypt, the payload names another room, or the message index was
    // already seen in a different event (a replay).
    std::optional<Event> decrypt(const Event& event);

private:
    Store& store_;
};

} // namespace matrix::crypto
