/*
 * Keeps one outbound Megolm session per room and decides when it is replaced. A send starts with
 * current(), which loads or creates the session as a working copy; roomKey() gives what recipients
 * need, markSharedWith() notes them, and encrypt() advances the copy and stores it. discard()
 * raises the room's count in generations_, so copies taken earlier fail isCurrent(): encrypt()
 * then throws and save() does nothing.
 */
#include "matrix/crypto/outbound_sessions.h"

#include "matrix/crypto/crypto_error.h"

#include <algorithm>

namespace matrix::crypto {

RotationPolicy RotationPolicy::of(const Room& room)
{
    // The defaults stay for a setting that is absent, not an integer or not above zero.
    RotationPolicy policy;
    const Event* encryption = room.stateEvent(QStringLiteral("m.room.encryption"));
    if (!encryption)
        return policy;
    const auto ms = encryption->content.find("rotation_period_ms");
    if (ms != encryption->content.end() && ms->is_number_integer() && ms->get<qint64>() > 0)
        policy.periodMs = ms->get<qint64>();
    const auto msgs = encryption->content.find("rotation_period_msgs");
    // Capped before narrowing to int: 5000000000 becomes 1073741824 instead of overflowing.
    if (msgs != encryption->content.end() && msgs->is_number_integer() && msgs->get<qint64>() > 0)
        policy.periodMessages = int(std::min<qint64>(msgs->get<qint64>(), 1 << 30));
    return policy;
}

OutboundSessions::Current OutboundSessions::current(const QString& roomId, const RotationPolicy& policy, qint64 now)
{
    if (const std::optional<StoredOutboundGroupSession> stored = cryptoStore_.outboundGroupSession(roomId)) {
        // Reaching a limit is enough. With periodMessages 100, a stored count of 99 allows one
        // more message; the next call finds 100 and makes a new session.
        const bool expired = now - stored->createdAt >= policy.periodMs;
        const bool used = stored->messageCount >= policy.periodMessages;
        if (!expired && !used)
            return {roomId, OutboundGroupSession::fromPickle(stored->pickle.toStdString()), *stored,
                    generations_.value(roomId)};
    }
    Current fresh{roomId, OutboundGroupSession::create(), {}, generations_.value(roomId)};
    fresh.record.createdAt = now;
    // The inbound copy and the outbound record are committed together, so this device can read
    // what it sends. The copy is taken before the first encrypt() and so covers the session from
    // its start.
    Store::Transaction transaction(store_);
    roomKeys_.addOwnSession(roomId, fresh.session);
    save(fresh);
    transaction.commit();
    return fresh;
}

// The session key is taken at the session's present position, so build this before encrypt() if
// the recipient is to read that message.
nlohmann::json OutboundSessions::roomKey(const Current& current) const
{
    return {{"algorithm", OwnDevice::megolmAlgorithm},
            {"room_id", current.roomId.toStdString()},
            {"session_id", current.session.id()},
            {"session_key", current.session.sessionKey()}};
}

bool OutboundSessions::isSharedWith(const Current& current, const QString& userId, const QString& deviceId)
{
    const auto devices = current.record.sharedWith.find(userId.toStdString());
    if (devices == current.record.sharedWith.end() || !devices->is_array())
        return false;
    return std::find(devices->begin(), devices->end(), deviceId.toStdString()) != devices->end();
}

bool OutboundSessions::sharedBeyond(const Current& current, const QList<StoredDevice>& entitled)
{
    // sharedWith maps a user ID to an array of device IDs; a device counts as entitled only when
    // both IDs match.
    for (auto user = current.record.sharedWith.begin(); user != current.record.sharedWith.end(); ++user) {
        if (!user->is_array())
            continue;
        for (const nlohmann::json& device : *user) {
            const bool known = std::any_of(entitled.begin(), entitled.end(), [&](const StoredDevice& candidate) {
                return candidate.userId.toStdString() == user.key() && device == candidate.deviceId.toStdString();
            });
            if (!known)
                return true;
        }
    }
    return false;
}

bool OutboundSessions::isCurrent(const Current& current) const
{
    return current.generation == generations_.value(current.roomId);
}

// Changes only the record in memory; the mark is lost unless save() or encrypt() follows on the
// same `current`.
void OutboundSessions::markSharedWith(Current& current, const QString& userId, const QString& deviceId)
{
    if (isSharedWith(current, userId, deviceId))
        return;
    nlohmann::json& devices = current.record.sharedWith[userId.toStdString()];
    if (!devices.is_array())
        devices = nlohmann::json::array();
    devices.push_back(deviceId.toStdString());
}

nlohmann::json OutboundSessions::encrypt(Current& current, const QString& type, const nlohmann::json& content)
{
    if (!isCurrent(current))
        throw CryptoError(CryptoError::Kind::roomKeyDiscarded);
    const nlohmann::json payload{
        {"type", type.toStdString()}, {"content", content}, {"room_id", current.roomId.toStdString()}};
    const std::string ciphertext = current.session.encrypt(payload.dump());
    ++current.record.messageCount;
    // Stored before the ciphertext is handed out, so a session loaded later does not reuse this
    // message index.
    save(current);
    return {{"algorithm", OwnDevice::megolmAlgorithm},
            {"sender_key", device_.keys().curve25519},
            {"ciphertext", ciphertext},
            {"session_id", current.session.id()},
            {"device_id", device_.deviceId().toStdString()}};
}

void OutboundSessions::save(const Current& current)
{
    if (!isCurrent(current))
        return;
    // encrypt() advances the session but not record.pickle, so the copy gets a fresh pickle before
    // it is stored.
    StoredOutboundGroupSession record = current.record;
    record.pickle = QByteArray::fromStdString(current.session.pickle());
    cryptoStore_.saveOutboundGroupSession(current.roomId, record);
}

void OutboundSessions::discard(const QString& roomId)
{
    // A copy taken at generation 0 stops matching once this makes the count 1.
    ++generations_[roomId];
    cryptoStore_.deleteOutboundGroupSession(roomId);
}

} // namespace matrix::crypto
