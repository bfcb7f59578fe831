#pragma once

#include "matrix/event.h"
#include "matrix/room.h"
#include "matrix/store/store_error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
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

// A message whose answer was under way when it was recorded.
struct OpenExchange {
    QString roomId;
    QString eventId;
    qint64 startedAt = 0; // milliseconds since the epoch
};

// The client's durable state in one SQLite file: session, rooms with their state and account data, all
// rows under one store name. The access token is sealed with the store key. The end-to-end layer keeps
// its tables in the same file under the same name, each group in a class of its own over this one
// (DeviceKeyStore, CryptoStore, UndecryptedEventStore): they share its connection, its transactions and
// its sealing, and are handles, cheap to make and copy, valid while the Store lives. Every failure throws
// StoreError; a value that does not open with the key throws StoreKeyError.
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

    // For the classes that keep their tables in this file. Its one connection: statements are prepared
    // once per connection, whichever class runs them.
    sqlite::Database& database();
    // Sealed under the store key, bound to this store name and `field`: a value copied to another row
    // or store does not open there (StoreKeyError).
    QByteArray seal(const QString& field, const QByteArray& plain) const;
    QByteArray open(const QString& field, const QByteArray& sealed) const;
    // Single values of this store by key: the session, and what a table class keeps as one value.
    std::optional<QByteArray> sessionValue(const QString& key) const;
    void setSessionValue(const QString& key, const QByteArray& value);

    std::optional<Session> session() const;
    void saveSession(const Session& session);
    void saveNextBatch(const QString& nextBatch);
    // Removes everything of this store name in one transaction.
    void clear();

    // Rooms in the order they became known, with their state.
    std::vector<Room> rooms() const;
    // The room's own row: membership, member-list completeness, last event.
    void saveRoom(const Room& room);
    void saveStateEvent(const Event& event);
    void clearRoomState(const QString& roomId);
    void deleteRoom(const QString& roomId);

    QMap<QString, nlohmann::json> accountData() const;
    void saveAccountData(const QString& type, const nlohmann::json& content);

    // Messages being answered; those still open at a start were cut off by a crash or a stop.
    QList<OpenExchange> openExchanges() const; // oldest first
    void saveOpenExchange(const OpenExchange& exchange);
    void deleteOpenExchange(const QString& roomId, const QString& eventId);

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace matrix
