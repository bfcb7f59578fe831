#pragma once

#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace matrix::test {

// A database file in a private temporary directory and a 32-byte key; `open` gives a fresh connection.
class StoreTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath("matrix.db"); }
    std::unique_ptr<Store> open(const QString& name = "main", const QByteArray& key = QByteArray()) const
    {
        return std::make_unique<Store>(path(), name, key.isEmpty() ? key_ : key);
    }
    QByteArray fileBytes(const QString& suffix = QString()) const
    {
        QFile file(path() + suffix);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    QByteArray key_ = Store::generateKey();
};

// The schema version the file at `path` is at.
inline qint64 userVersion(const QString& path)
{
    sqlite::Database db(path);
    sqlite::Statement query(db, "PRAGMA user_version");
    return query.step() ? query.integer(0) : -1;
}

inline Event stateEvent(const QString& roomId, const QString& type, const QString& stateKey,
                        nlohmann::json content, const QString& sender = "@alice:localhost")
{
    Event event;
    event.roomId = roomId;
    event.type = type;
    event.stateKey = stateKey;
    event.sender = sender;
    event.content = std::move(content);
    return event;
}

} // namespace matrix::test
