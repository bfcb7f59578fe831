#pragma once

#include "matrix/crypto/group_session.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/room.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/store.h"

#include <QHash>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

namespace matrix::crypto {

// When a room's outbound session is replaced, from its m.room.encryption settings.
struct RotationPolicy {
    qint64 periodMs = 7LL * 24 * 60 * 60 * 1000;
    int periodMessages = 100;

    static RotationPolicy of(const Room& room);
};

// The outbound Megolm session of each room this device sends into.
class OutboundSessions {
public:
    struct Current {
        QString roomId;
        OutboundGroupSession session;
        StoredOutboundGroupSession record;
        quint64 generation = 0; // the room's discard count when this session was taken
    };

    OutboundSessions(OwnDevice& device, Store& store, RoomKeys& roomKeys)
        : device_(device), store_(store), cryptoStore_(store), roomKeys_(roomKeys)
    {
    }

    // The session to send with: the stored one, or a new (stored) one when there is none or the stored
    // one has reached the policy's age or message count.
    Current current(const QString& roomId, const RotationPolicy& policy, qint64 now);
    // The m.room_key content that lets a device read the session from its current message on.
    nlohmann::json roomKey(const Current& current) const;
    static bool isSharedWith(const Current& current, const QString& userId, const QString& deviceId);
    // Whether the session went to a device that is not among `entitled` (logged out, left, distrusted).
    static bool sharedBeyond(const Current& current, const QList<StoredDevice>& entitled);
    // False once the room's session was discarded after `current` was taken: it must not be used or saved.
    bool isCurrent(const Current& current) const;
    static void markSharedWith(Current& current, const QString& userId, const QString& deviceId);
    // The m.room.encrypted content carrying (type, content); the advanced session is saved.
    // Throws when the session was discarded meanwhile.
    nlohmann::json encrypt(Current& current, const QString& type, const nlohmann::json& content);
    // Does nothing for a session that was discarded meanwhile, so a late save cannot revive it.
    void save(const Current& current);
    // Someone left the room, or a device that holds the session is gone: whatever is sent next must use
    // a session they never had.
    void discard(const QString& roomId);

private:
    OwnDevice& device_;
    Store& store_;
    CryptoStore cryptoStore_;
    RoomKeys& roomKeys_;
    QHash<QString, quint64> generations_;
};

} // namespace matrix::crypto
