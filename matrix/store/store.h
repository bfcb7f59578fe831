#pragma once

#include "matrix/event.h"
#include "matrix/room.h"
#include "matrix/store/store_error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace matrix {

namespace sqlite {
class Database;
class Transaction;
}

// One device's published keys as the homeserver served them (keys/query).
struct StoredDevice {
    QString userId;
    QString deviceId;
    nlohmann::json keys;
};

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

// A user's cross-signing keys as keys/query served them last, and the master key trusted for the user:
// the first one seen, until the user of this store accepts a new one.
struct StoredIdentity {
    nlohmann::json master = nlohmann::json::object();
    nlohmann::json selfSigning = nlohmann::json::object();
    QString pinnedMaster;
    bool changed = false; // the served master key is no longer the pinned one
};

// The Megolm session this device sends into a room with, and who has its key.
struct StoredOutboundGroupSession {
    QByteArray pickle;
    qint64 createdAt = 0; // milliseconds since the epoch
    int messageCount = 0;
    nlohmann::json sharedWith = nlohmann::json::object(); // user ID → [device ID, …]
};

// A room event that did not decrypt for want of its session, kept until the session arrives.
struct UndecryptedEvent {
    Event event;            // as received, still encrypted
    QString reason;         // why it did not decrypt, for the log
    qint64 receivedAt = 0;  // milliseconds since the epoch, by this device's clock
    qint64 keyRequestedAt = 0; // when its session was asked for; 0 while not yet
};

// Tables a user of the store keeps in the store's file beside the store's own, under the same store
// names (each has a `store` column, as the store's own tables do), with versions of their own.
struct AttachedTables {
    const char* name;                    // the file keeps their version under it
    std::vector<const char*> migrations; // the nth brings them from version n to n + 1
    std::vector<const char*> tables;     // what clear() empties of the store name's rows
};

// The client's durable state in one SQLite file: session, rooms with their state, account data, device
// keys and (later) end-to-end sessions, all rows under one store name. The access token and the crypto
// pickles are sealed with the store key. Every failure throws StoreError; a value that does not open
// with the key throws StoreKeyError.
class Store {
public:
    struct Session {
        QUrl homeserver;
        QString accessToken;
        QString userId;
        QString deviceId;
        QString nextBatch; // sync position; empty before the first sync
    };

    // A group of writes that lands together or not at all; nests inside another. Rolled back unless committed.
    class Transaction {
    public:
        explicit Transaction(Store& store);
        ~Transaction();
        void commit();

    private:
        std::unique_ptr<sqlite::Transaction> inner_;
    };

    // Opens the file at `path` (created owner-only when missing) and the store `name` in it.
    // `key` must have 32 bytes (see generateKey).
    Store(const QString& path, const QString& name, const QByteArray& key);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static QByteArray generateKey();
    const QString& name() const;

    std::optional<Session> session() const;
    void saveSession(const Session& session);
    void saveNextBatch(const QString& nextBatch);
    // Removes everything of this store name in one transaction, in the attached tables too.
    void clear();

    // Brings `attached` to its newest version, in one transaction, and has clear() empty its tables as
    // well; attaching the same name again changes nothing. Throws StoreError for tables of a newer
    // version than `attached` knows.
    void attach(const AttachedTables& attached);
    // The file's connection, for statements on attached tables; a Transaction groups them with the
    // store's own writes.
    sqlite::Database& database() const;

    // Rooms in the order they became known, with their state.
    std::vector<Room> rooms() const;
    // The room's own row: membership, member-list completeness, last event.
    void saveRoom(const Room& room);
    void saveStateEvent(const Event& event);
    void clearRoomState(const QString& roomId);
    void deleteRoom(const QString& roomId);

    QMap<QString, nlohmann::json> accountData() const;
    void saveAccountData(const QString& type, const nlohmann::json& content);

    // Replaces the devices stored for the user.
    void saveDeviceKeys(const QString& userId, const QList<StoredDevice>& devices);
    QList<StoredDevice> deviceKeys(const QStringList& userIds) const;
    // Every user's devices, by user and device ID.
    QList<StoredDevice> allDeviceKeys() const;
    // Tracked users' device lists are kept current; outdated ones are queried at the next chance.
    void trackUsers(const QStringList& userIds);
    void markUsersOutdated(const QStringList& userIds);
    void markUserCurrent(const QString& userId);
    void untrackUsers(const QStringList& userIds);
    QStringList outdatedUsers() const;

    // End-to-end state; every pickle is sealed with the store key.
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
    // Undecrypted events, oldest first; the event is sealed, its session's IDs and its sender are not.
    // A row that does not open or read as an event is deleted (one warning line with its event ID).
    QList<UndecryptedEvent> undecryptedEvents();
    int undecryptedEventCount() const;
    int undecryptedEventCountFrom(const QString& sender) const;
    bool hasUndecryptedEvent(const QString& eventId) const;
    // Keeps the first record of an event; a second one of the same event changes nothing.
    void saveUndecryptedEvent(const UndecryptedEvent& undecrypted);
    void markKeyRequested(const QString& eventId, qint64 at);
    void deleteUndecryptedEvent(const QString& eventId);
    std::optional<StoredIdentity> identity(const QString& userId) const;
    void saveIdentity(const QString& userId, const StoredIdentity& identity);
    // This account's own cross-signing seeds (sealed) and whether their public keys are on the server.
    std::optional<QByteArray> crossSigningSeeds() const;
    void saveCrossSigningSeeds(const QByteArray& seeds);

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace matrix
