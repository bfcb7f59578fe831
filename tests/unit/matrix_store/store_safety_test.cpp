/*
 * Checks on a store file in SQLite that secrets are unreadable on disk, that keys and file modes
 * are enforced, and that failed writes undo themselves. The tests write through a store, then look
 * at the result from outside it: as raw bytes, through a second SQLite connection, or through a
 * store opened afresh on the same path. That second connection also plants failures, such as
 * triggers that abort, altered rows or another schema version. Schema changes must be made before
 * the store call they are meant to affect.
 */
#include "store_fixture.h"

#include "matrix/store/sqlite.h"

#include <sys/stat.h>

namespace matrix::test {
namespace {

// Plain ASCII, so its UTF-8 bytes are the very sequence a leak would leave in the file.
const QString secretToken = "syu_d8BuoqN2VTVuj7Ce_Uc8fW3tTmFpXt";

// Gives the nine permission bits, or 0 when the file cannot be read by stat. A missing file
// therefore fails a comparison with 0600 instead of passing it.
mode_t permissions(const QString& file)
{
    struct stat info {};
    if (::stat(file.toUtf8().constData(), &info) != 0)
        return 0;
    // The mask removes the file type: a regular file's 0100600 becomes 0600.
    return info.st_mode & 0777;
}

// Makes every later insert into `table` fail inside SQLite, as a full disk or a constraint would.
void breakInserts(const QString& path, const char* table)
{
    // The trigger is part of the file's schema, so it also acts on a store that already has the
    // file open through its own connection.
    sqlite::Database db(path);
    const std::string sql = std::string("CREATE TRIGGER fail_insert BEFORE INSERT ON ") + table
        + " BEGIN SELECT RAISE(ABORT, 'write refused'); END";
    db.exec(sql.c_str());
}

TEST_F(StoreTest, TokenIsSealedAtRest)
{
    auto store = open();
    store->saveSession({QUrl("https://hs"), secretToken, "@ai:localhost", "D", ""});
    const QByteArray needle = secretToken.toUtf8();
    // In write-ahead mode a fresh row may still be in the "-wal" file alone, so the main file by
    // itself would prove nothing. The store stays open during the scan because closing the last
    // connection can remove the side files.
    for (const QString suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fileBytes(suffix).contains(needle)) << "token readable in matrix.db" << suffix.toStdString();
    // The user ID is not secret and stays readable, which shows the scan looks at the written data.
    EXPECT_TRUE((fileBytes() + fileBytes("-wal")).contains("@ai:localhost"));
}

// The last event of a room is often a decrypted message: it must be as unreadable on disk as the keys
// that decrypted it. What an older store kept of it in the clear is dropped when the file is opened.
TEST_F(StoreTest, ARoomsLastEventIsSealedAtRest)
{
    const QByteArray secret = "Mein PIN ist 4711";
    Room room;
    room.id = "!r:localhost";
    Event last;
    last.roomId = room.id;
    last.eventId = "$e";
    last.sender = "@owner:localhost";
    last.type = "m.room.message";
    last.originServerTs = 5;
    last.content = {{"msgtype", "m.text"}, {"body", secret.toStdString()}};
    room.lastEvent = last;
    open()->saveRoom(room);
    for (const QString suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(fileBytes(suffix).contains(secret)) << "message readable in matrix.db" << suffix.toStdString();
    // Sealing must be reversible: a store opened anew has to give back the text that the scan did
    // not find.
    const std::vector<Room> rooms = open()->rooms();
    ASSERT_EQ(rooms.size(), 1u);
    ASSERT_TRUE(rooms[0].lastEvent);
    EXPECT_EQ(rooms[0].lastEvent->content["body"], secret.toStdString());

    // A file of schema version 2, which kept the event as it was.
    {
        sqlite::Database db(path());
        // The JSON goes straight into a quoted SQL literal, which works because this event
        // contains no apostrophe.
        db.exec(("UPDATE rooms SET last_event = '" + last.toJson().dump() + "'").c_str());
        db.exec("DROP TABLE undecrypted_events"); // came with version 5
        db.exec("ALTER TABLE group_message_indices DROP COLUMN handled"); // and this with version 7
        db.exec("ALTER TABLE identities DROP COLUMN verified_master"); // and this with version 8
        // Set together with the removals above: the number makes the next open run the later
        // upgrades again, and adding a column that is still there would fail.
        db.exec("PRAGMA user_version = 2");
    }
    const std::vector<Room> migrated = open()->rooms();
    ASSERT_EQ(migrated.size(), 1u);
    EXPECT_FALSE(migrated[0].lastEvent);
    // Asks SQLite directly, since rooms() returning no event could also mean that the old text is
    // still there and merely skipped.
    sqlite::Database db(path());
    sqlite::Statement rows(db, "SELECT count(*) FROM rooms WHERE last_event IS NOT NULL");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.integer(0), 0);
}

TEST_F(StoreTest, WrongKeyIsADistinctErrorAndClearingRecovers)
{
    open()->saveSession({QUrl("https://hs"), secretToken, "@ai:localhost", "D", ""});

    // Opening with another key succeeds; the mismatch shows when a sealed value is read. That lets
    // the same object clear the file and go on with its new key.
    auto other = open("main", Store::generateKey());
    EXPECT_THROW(other->session(), StoreKeyError);
    other->clear();
    EXPECT_FALSE(other->session().has_value());
    other->saveSession({QUrl("https://hs"), "new", "@ai:localhost", "E", ""});
    EXPECT_EQ(other->session()->accessToken, "new");
}

TEST_F(StoreTest, SealedTokenDoesNotOpenUnderAnotherStoreName)
{
    open("main")->saveSession({QUrl("https://hs"), secretToken, "@ai:localhost", "D", ""});
    // The key stays the same and just the row's store name changes, so the failure shows that the
    // name is bound into the sealed value.
    sqlite::Database(path()).exec("UPDATE session SET store = 'copy'");
    EXPECT_THROW(open("copy")->session(), StoreKeyError);
}

TEST_F(StoreTest, KeyMustHave32Bytes)
{
    // One byte short of the required length, to test the boundary.
    EXPECT_THROW(Store(path(), "main", QByteArray(31, 'k')), std::invalid_argument);
    EXPECT_EQ(Store::generateKey().size(), 32);
    EXPECT_NE(Store::generateKey(), Store::generateKey());
}

TEST_F(StoreTest, FilesAreOwnerOnlyEvenUnderAWideUmask)
{
    // With a umask of 0 nothing is masked out, so 0600 has to come from the store itself. The
    // umask belongs to the whole process and is put back for later tests.
    const mode_t previous = ::umask(0);
    {
        auto store = open();
        store->saveSession({QUrl("https://hs"), secretToken, "@ai:localhost", "D", ""});
        for (const QString suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(permissions(path() + suffix), 0600u) << suffix.toStdString();
    }
    ::umask(previous);
}

// The file exists before the store does, with 0644, so setting a mode at creation alone would not
// be enough.
TEST_F(StoreTest, ExistingFileIsNarrowedToOwnerOnly)
{
    { QFile(path()).open(QIODevice::WriteOnly); }
    ::chmod(path().toUtf8().constData(), 0644);
    open();
    EXPECT_EQ(permissions(path()), 0600u);
}

TEST_F(StoreTest, FailingWriteInsideATransactionLeavesNothing)
{
    auto store = open();
    // Done before the transaction starts, because a store holding the write lock would keep this
    // second connection from changing the schema.
    breakInserts(path(), "account_data");
    {
        // The three writes before the refused one succeed. EXPECT_THROW catches the error, so the
        // block ends normally without commit(), and the destructor has to roll them back.
        Store::Transaction transaction(*store);
        store->saveSession({QUrl("https://hs"), secretToken, "@ai:localhost", "D", "s1"});
        Room room;
        room.id = "!r:localhost";
        store->saveRoom(room);
        store->saveStateEvent(stateEvent(room.id, "m.room.name", "", {{"name", "CL"}}));
        EXPECT_THROW(store->saveAccountData("m.direct", nlohmann::json::object()), StoreError);
    }
    // A separate store sees what reached the file, not what the first one may remember.
    auto fresh = open();
    EXPECT_FALSE(fresh->session().has_value());
    EXPECT_TRUE(fresh->rooms().empty());
}

TEST_F(StoreTest, CommittedTransactionLandsWhole)
{
    auto store = open();
    {
        Store::Transaction transaction(*store);
        Room room;
        room.id = "!r:localhost";
        store->saveRoom(room);
        store->saveNextBatch("s9");
        transaction.commit();
    }
    {
        // Leaves the block without commit(), so "s10" must vanish and the committed "s9" must
        // remain.
        Store::Transaction uncommitted(*store);
        store->saveNextBatch("s10");
    }
    EXPECT_EQ(open()->rooms().size(), 1u);
    sqlite::Database db(path());
    sqlite::Statement query(db, "SELECT value FROM session WHERE key = 'next_batch'");
    ASSERT_TRUE(query.step());
    EXPECT_EQ(query.blob(0), "s9");
}

TEST_F(StoreTest, ClearIsAllOrNothing)
{
    auto store = open();
    store->saveSession({QUrl("https://hs"), secretToken, "@ai:localhost", "D", ""});
    store->saveAccountData("m.direct", nlohmann::json::object());
    // The last table that clearing empties refuses: the earlier deletions must come back.
    sqlite::Database(path()).exec("CREATE TRIGGER fail_delete BEFORE DELETE ON outbound_group_sessions "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // SQLite fires this trigger once per deleted row. On an empty table the deletion would succeed
    // and the test would exercise nothing.
    sqlite::Database(path()).exec("INSERT INTO outbound_group_sessions VALUES ('main', '!r', x'00', 0, 0, '[]')");
    EXPECT_THROW(store->clear(), StoreError);
    EXPECT_TRUE(open()->session().has_value());
    EXPECT_EQ(open()->accountData().size(), 1);
}

TEST_F(StoreTest, FileOfANewerSchemaIsRefused)
{
    open();
    // Far above the version this code writes, so no upgrade path leads from it.
    sqlite::Database(path()).exec("PRAGMA user_version = 99");
    EXPECT_THROW(open(), StoreError);
}

} // namespace
} // namespace matrix::test
