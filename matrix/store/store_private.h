#pragma once

#include "matrix/store/schema.h"
#include "matrix/store/secret_box.h"
#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

namespace matrix {

// Shared by the source files that implement the store's parts.
struct Store::Private {
    Private(const QString& path, QString storeName, const QByteArray& key)
        : db(path), name(std::move(storeName)), box(key)
    {
        detail::ensureSchema(db);
    }

    // A sealed value names its store and field, so it cannot be replayed elsewhere.
    QByteArray associated(const QString& field) const { return (name + QChar(0) + field).toUtf8(); }
    QByteArray seal(const QString& field, const QByteArray& plain) const { return box.seal(plain, associated(field)); }
    QByteArray open(const QString& field, const QByteArray& sealed) const { return box.open(sealed, associated(field)); }

    std::optional<QByteArray> sessionValue(const QString& key) const
    {
        auto query = db.cached("SELECT value FROM session WHERE store = ?1 AND key = ?2");
        query.bindAll(name, key);
        if (!query.step())
            return std::nullopt;
        return query.blob(0);
    }

    void setSessionValue(const QString& key, const QByteArray& value)
    {
        db.cached("INSERT INTO session (store, key, value) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (store, key) DO UPDATE SET value = excluded.value")
            .bindAll(name, key, value)
            .run();
    }

    // Runs one statement per user ID, inside one transaction.
    void forEachUser(const QStringList& userIds, const char* sql)
    {
        sqlite::Transaction transaction(db);
        for (const QString& userId : userIds)
            db.cached(sql).bindAll(name, userId).run();
        transaction.commit();
    }

    sqlite::Database db;
    QString name;
    SecretBox box;
    std::vector<AttachedTables> attached;
};

} // namespace matrix
