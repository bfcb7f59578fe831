#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace matrix {

// Where a decrypted event came from: the Megolm session and message index it was read with, and the
// device that shared that session over Olm and was trusted when it was read. Only the client's
// decryption sets it; nothing read from the homeserver, the store or JSON ever does.
struct MegolmOrigin {
    QString senderKey;
    QString sessionId;
    quint32 messageIndex = 0;
    QString sharerDevice;

    bool operator==(const MegolmOrigin&) const = default;
};

// A room event as the client delivers it (after decryption when it was encrypted).
struct Event {
    QString roomId;
    QString eventId;
    QString sender;
    QString type;
    nlohmann::json content = nlohmann::json::object();
    qint64 originServerTs = 0; // milliseconds since the epoch
    std::optional<QString> stateKey;
    nlohmann::json unsignedData = nlohmann::json::object();
    // Set when the event was decrypted from a session of a trusted device; absent for plain events.
    std::optional<MegolmOrigin> decryptedFrom;

    // The event in the client-server wire format (room_id included; event_id and origin_server_ts
    // left out while unknown, as in stripped state).
    nlohmann::json toJson() const;
    // Throws std::invalid_argument when a required member is missing or of the wrong type, the event ID
    // is not usableEventId, or origin_server_ts is not a positive integer: such an event could be kept
    // (waiting for its room key) but never read back.
    static Event fromJson(const nlohmann::json& json, const QString& roomId);
    // A stripped state event (invite_state): only type, state_key, sender and content are required.
    static Event fromStrippedJson(const nlohmann::json& json, const QString& roomId);
};

// Whether `id` can name an event here: it starts with '$', holds at most 255 bytes of UTF-8 and no
// control characters, so it can key a stored row and be written into a log line as it is.
bool usableEventId(const QString& id);
// The ID as a log line names it: itself when usable, "?" for one that may hold line breaks or be huge.
QString loggedEventId(const QString& id);

enum class Membership { join, invite, leave, ban };

// The wire name ("join", …) and back; absent for a name that is not one of the four.
QString membershipName(Membership membership);
std::optional<Membership> membershipFromName(const QString& name);

} // namespace matrix
