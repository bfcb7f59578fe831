#include "matrix/crypto/room_keys.h"

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/group_session.h"
#include "matrix/crypto/own_device.h"
#include "matrix/json/bounded_json.h"

namespace matrix::crypto {
namespace {

std::string stringAt(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool RoomKeys::addRoomKey(const nlohmann::json& content, const std::string& senderKey, const std::string& signingKey)
{
    const std::string roomId = stringAt(content, "room_id");
    const std::string sessionId = stringAt(content, "session_id");
    const std::string sessionKey = stringAt(content, "session_key");
    if (stringAt(content, "algorithm") != OwnDevice::megolmAlgorithm || roomId.empty() || sessionId.empty()
        || sessionKey.empty() || senderKey.empty())
        return false;
    try {
        const InboundGroupSession session = InboundGroupSession::fromSessionKey(sessionKey);
        if (session.id() != sessionId)
            return false;
        const QString room = QString::fromStdString(roomId);
        const QString sender = QString::fromStdString(senderKey);
        const QString id = QString::fromStdString(sessionId);
        if (const auto held = store_.inboundGroupSession(room, sender, id)) {
            const InboundGroupSession known = InboundGroupSession::fromPickle(held->pickle.toStdString());
            if (known.firstKnownIndex() <= session.firstKnownIndex())
                return true;
        }
        store_.saveInboundGroupSession(room, sender, id,
                                       {QString::fromStdString(signingKey), QByteArray::fromStdString(session.pickle())});
        return true;
    } catch (const CryptoError&) {
        return false;
    }
}

void RoomKeys::addOwnSession(const QString& roomId, const OutboundGroupSession& session, const std::string& senderKey,
                             const std::string& signingKey)
{
    const InboundGroupSession inbound = InboundGroupSession::fromSessionKey(session.sessionKey());
    store_.saveInboundGroupSession(roomId, QString::fromStdString(senderKey), QString::fromStdString(session.id()),
                                   {QString::fromStdString(signingKey), QByteArray::fromStdString(inbound.pickle())});
}

std::optional<Event> RoomKeys::decrypt(const Event& event)
{
    const nlohmann::json& content = event.content;
    const std::string senderKey = stringAt(content, "sender_key");
    const std::string sessionId = stringAt(content, "session_id");
    const std::string ciphertext = stringAt(content, "ciphertext");
    if (stringAt(content, "algorithm") != OwnDevice::megolmAlgorithm || senderKey.empty() || sessionId.empty()
        || ciphertext.empty())
        return std::nullopt;
    const QString sender = QString::fromStdString(senderKey);
    const QString id = QString::fromStdString(sessionId);
    const std::optional<StoredInboundGroupSession> stored = store_.inboundGroupSession(event.roomId, sender, id);
    if (!stored) {
        qCInfo(cryptoLog) << "Kein Schlüssel für Ereignis" << event.eventId << "in" << event.roomId;
        return std::nullopt;
    }
    std::optional<InboundGroupSession::Decrypted> decrypted;
    try {
        decrypted = InboundGroupSession::fromPickle(stored->pickle.toStdString()).decrypt(ciphertext);
    } catch (const CryptoError&) {
    }
    if (!decrypted) {
        qCWarning(cryptoLog) << "Ereignis" << event.eventId << "nicht entschlüsselbar";
        return std::nullopt;
    }
    const nlohmann::json payload = parseJson(decrypted->plaintext);
    if (!payload.is_object() || stringAt(payload, "room_id") != event.roomId.toStdString()
        || stringAt(payload, "type").empty() || !payload.contains("content") || !payload["content"].is_object()) {
        qCWarning(cryptoLog) << "Ereignis" << event.eventId << "mit unstimmigem Inhalt verworfen";
        return std::nullopt;
    }
    // A message index belongs to exactly one event; seeing it under another ID means a replay.
    const std::optional<QString> first = store_.groupMessageEvent(sender, id, decrypted->messageIndex);
    if (first && *first != event.eventId) {
        qCWarning(cryptoLog) << "Ereignis" << event.eventId << "wiederholt einen Nachrichtenindex; verworfen";
        return std::nullopt;
    }
    if (!first)
        store_.saveGroupMessageEvent(sender, id, decrypted->messageIndex, event.eventId, event.originServerTs);

    Event plain = event;
    plain.type = QString::fromStdString(payload["type"].get<std::string>());
    plain.content = payload["content"];
    return plain;
}

} // namespace matrix::crypto
