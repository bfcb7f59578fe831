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

    sqlite::Database db;
    QString name;
    SecretBox box;
    std::vector<AttachedTables> attached;
};

} // namespace matrix
