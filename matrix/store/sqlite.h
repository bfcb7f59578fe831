#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace matrix::sqlite {

class Statement;

// One connection to a database file in WAL mode. Failures throw StoreError.
class Database {
public:
    explicit Database(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(const char* sql);
    sqlite3* handle() const { return db_; }

    // The statement for a constant SQL text, compiled once per connection and reused: compiling costs more
    // than running most of these. While one is in use (a loop inside a loop over the same query), a fresh
    // statement stands in for it. Dynamic SQL goes through the Statement constructor, or the cache would grow.
    Statement cached(const char* sql) const;

private:
    struct CachedStatement {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };

    sqlite3* db_ = nullptr;
    mutable std::unordered_map<std::string, CachedStatement> cache_;
};

// A prepared statement with positional parameters (1-based), read row by row.
class Statement {
public:
    Statement(const Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    template <typename... Values>
    Statement& bindAll(const Values&... values)
    {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }
    void bind(int index, const QString& value);
    void bind(int index, const QByteArray& value); // as a blob
    void bind(int index, qint64 value);
    void bind(int index, int value) { bind(index, qint64(value)); }
    void bind(int index, bool value) { bind(index, qint64(value)); }

    // Advances to the next row; false once there is none.
    bool step();
    // Runs a statement that yields no rows.
    void run();

    QString text(int column) const;
    QByteArray blob(int column) const;
    qint64 integer(int column) const;

private:
    friend class Database;
    // Borrows a cached statement: reset and released back to the cache instead of finalized.
    Statement(const Database& db, sqlite3_stmt* statement, bool* inUse);

    const Database& db_;
    sqlite3_stmt* statement_ = nullptr;
    bool* cachedInUse_ = nullptr;
};

// A savepoint: nested transactions work, and only the outermost one commits to the file. Rolled back
// unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace matrix::sqlite
