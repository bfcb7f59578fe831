#pragma once

#include "matrix/crypto/group_session.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/room.h"
#include "matrix/store/store.h"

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
    };

    OutboundSessions(OwnDevice& device, Store& store, RoomKeys& roomKeys)
        : device_(device), store_(store), roomKeys_(roomKeys)
    {
    }

    // The session to send with: the stored one, or a new (stored) one when there is none or the stored
    // one has reached the policy's age or message count.
    Current current(const QString& roomId, const RotationPolicy& policy, qint64 now);
    // The m.room_key content that lets a device read the session from its current message on.
    nlohmann::json roomKey(const Current& current) const;
    static bool isSharedWith(const Current& current, const QString& userId, const QString& deviceId);
    static void markSharedWith(Current& current, const QString& userId, const QString& deviceId);
    // The m.room.encrypted content carrying (type, content); the advanced session is saved.
    nlohmann::json encrypt(Current& current, const QString& type, const nlohmann::json& content);
    void save(const Current& current);
    // Someone left the room: whatever is sent next must use a session the leaver never had.
    void discard(const QString& roomId);

private:
    OwnDevice& device_;
    Store& store_;
    RoomKeys& roomKeys_;
};

} // namespace matrix::crypto
