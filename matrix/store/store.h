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

// Tables a user of the store keeps in the store's file beside the store's own, under the same store
// names (each has a `store` column, as the store's own tables do), with versions of their own.
struct AttachedTables {
    const char* name;                    // the file keeps their version under it
    std::vector<const char*> migrations; // the nth brings them from version n to n + 1
    std::vector<const char*> tables;     // what clear() empties of the store name's rows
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

    // For the classes and users that keep their tables in this file (attached tables too). Its one
    // connection: statements are prepared once per connection, whichever class runs them; a Transaction
    // groups them with the store's own writes.
    sqlite::Database& database() const;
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
    // Removes everything of this store name in one transaction, in the attached tables too.
    void clear();

    // Brings `attached` to its newest version, in one transaction, and has clear() empty its tables as
    // well; attaching the same name again changes nothing. Throws StoreError for tables of a newer
    // version than `attached` knows.
    void attach(const AttachedTables& attached);

    // Rooms in the order they became known, with their state.
    std::vector<Room> rooms() const;
    // The room's own row: membership, member-list completeness, last event.
    void saveRoom(const Room& room);
    void saveStateEvent(const Event& event);
    void clearRoomState(const QString& roomId);
    void deleteRoom(const QString& roomId);

    QMap<QString, nlohmann::json> accountData() const;
    void saveAccountData(const QString& type, const nlohmann::json& content);


private:
    struct Private;
    std::unique_ptr<Private> d_;
};

} // namespace matrix
