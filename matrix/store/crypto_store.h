#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace matrix {

class Store;
namespace sqlite {
class Database;
}

// An Olm session with one device, sealed in the store.
struct StoredOlmSession {
    QString sessionId;
    QByteArray pickle;
    qint64 lastUsed = 0; // milliseconds since the epoch
};

// A Megolm session for reading a room's messages, with the ed25519 key its sender claimed and the user
// and device that shared it (empty for sessions kept before senders were recorded).
struct StoredInboundGroupSession {
    QString signingKey;
    QByteArray pickle;
    QString senderUser;
    QString senderDevice;
};

// The Megolm session this device sends into a room with, and who has its key.
struct StoredOutboundGroupSession {
    QByteArray pickle;
    qint64 createdAt = 0; // milliseconds since the epoch
    int messageCount = 0;
    nlohmann::json sharedWith = nlohmann::json::object(); // user ID → [device ID, …]
};

// This device's end-to-end state, kept in the store's file: its Olm account and cross-signing seeds,
// its Olm sessions, the Megolm sessions it reads and sends with, and the Megolm message indices seen.
// Every pickle and seed is sealed with the store key, bound to its row.
class CryptoStore {
public:
    explicit CryptoStore(Store& store);

    std::optional<QByteArray> olmAccount() const;
    void saveOlmAccount(const QByteArray& pickle);
    // Whether the homeserver confirmed the account's device keys; until then every start uploads them.
    bool deviceKeysPublished() const;
    void markDeviceKeysPublished();
    // The sessions with the device of that curve25519 key, most recently used first.
    QList<StoredOlmSession> olmSessions(const QString& senderKey) const;
    void saveOlmSession(const QString& senderKey, const StoredOlmSession& session);
    std::optional<StoredInboundGroupSession> inboundGroupSession(const QString& roomId, const QString& senderKey,
                                                                 const QString& sessionId) const;
    void saveInboundGroupSession(const QString& roomId, const QString& senderKey, const QString& sessionId,
                                 const StoredInboundGroupSession& session);
    std::optional<StoredOutboundGroupSession> outboundGroupSession(const QString& roomId) const;
    void saveOutboundGroupSession(const QString& roomId, const StoredOutboundGroupSession& session);
    void deleteOutboundGroupSession(const QString& roomId);
    // The event a Megolm message index was first seen in; a second event with it is a replay.
    std::optional<QString> groupMessageEvent(const QString& senderKey, const QString& sessionId, quint32 index) const;
    void saveGroupMessageEvent(const QString& senderKey, const QString& sessionId, quint32 index,
                               const QString& eventId, qint64 timestamp);
    // Marks the message index as handled; true only the first time, and only while `eventId` is the
    // event the index was first seen in. A message handled once stays so across restarts.
    bool markGroupMessageHandled(const QString& senderKey, const QString& sessionId, quint32 index,
                                 const QString& eventId);
    // This account's own cross-signing seeds (sealed) and whether their public keys are on the server.
    std::optional<QByteArray> crossSigningSeeds() const;
    void saveCrossSigningSeeds(const QByteArray& seeds);

private:
    Store& store_;
    sqlite::Database& db_;
    const QString& name_;
};

} // namespace matrix
