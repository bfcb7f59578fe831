#include "matrix/store/sqlite.h"

#include "matrix/store/store_error.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace matrix::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* db, const char* what)
{
    const char* text = db ? sqlite3_errmsg(db) : "out of memory";
    throw StoreError(StoreError::Kind::sqlite, QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromUtf8(text));
}

// SQLite gives the -wal and -shm files the permissions of the database file, so creating that one
// owner-only covers all three; files left by an older run are narrowed too.
void restrictPermissions(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        throw StoreError(StoreError::Kind::fileNotCreated, QString::fromUtf8(path));
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"})
        ::chmod((path + suffix).constData(), 0600);
}

} // namespace

Database::Database(const QString& path)
{
    const QByteArray file = path.toUtf8();
    restrictPermissions(file);
    if (sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        const QString text = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(StoreError::Kind::sqlite, QStringLiteral("open: ") + text);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    // Every commit reaches the disk before it counts as done: a sync position must never run ahead of its data.
    exec("PRAGMA synchronous=FULL");
}

Database::~Database()
{
    for (auto& [sql, entry] : cache_)
        sqlite3_finalize(entry.statement);
    sqlite3_close_v2(db_);
}

void Database::exec(const char* sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db_, sql);
}

Statement::Statement(const Database& db, const char* sql) : db_(db)
{
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &statement_, nullptr) != SQLITE_OK)
        fail(db.handle(), "prepare");
}

Statement Database::cached(const char* sql) const
{
    auto [entry, inserted] = cache_.try_emplace(sql);
    CachedStatement& cachedStatement = entry->second;
    if (inserted && sqlite3_prepare_v2(db_, sql, -1, &cachedStatement.statement, nullptr) != SQLITE_OK) {
        cache_.erase(entry);
        fail(db_, "prepare");
    }
    if (cachedStatement.inUse)
        return Statement(*this, sql);
    cachedStatement.inUse = true;
    return Statement(*this, cachedStatement.statement, &cachedStatement.inUse);
}

Statement::Statement(const Database& db, sqlite3_stmt* statement, bool* inUse)
    : db_(db), statement_(statement), cachedInUse_(inUse)
{
}

Statement::~Statement()
{
    if (!cachedInUse_) {
        sqlite3_finalize(statement_);
        return;
    }
    // Ends a read that stopped before the last row, which would otherwise keep its snapshot open.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *cachedInUse_ = false;
}

void Statement::bind(int index, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    if (sqlite3_bind_text(statement_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_.handle(), "bind");
}

void Statement::bind(int index, const QByteArray& value)
{
    // A null pointer would bind NULL; an empty blob must stay an empty blob.
    static const char empty = 0;
    const char* data = value.isEmpty() ? &empty : value.constData();
    if (sqlite3_bind_blob(statement_, index, data, int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(db_.handle(), "bind");
}

void Statement::bind(int index, qint64 value)
{
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
        fail(db_.handle(), "bind");
}

bool Statement::step()
{
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    fail(db_.handle(), "step");
}

void Statement::run()
{
    while (step()) {
    }
}

QString Statement::text(int column) const
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(statement_, column));
}

QByteArray Statement::blob(int column) const
{
    const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return QByteArray(data, sqlite3_column_bytes(statement_, column));
}

qint64 Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

Transaction::Transaction(Database& db) : db_(db) { db_.exec("SAVEPOINT tx"); }

Transaction::~Transaction()
{
    if (!open_)
        return;
    // Best effort: an exception is already on its way out.
    sqlite3_exec(db_.handle(), "ROLLBACK TO tx; RELEASE tx", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    db_.exec("RELEASE tx");
    open_ = false;
}

} // namespace matrix::sqlite
