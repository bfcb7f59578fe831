#include "store_fixture.h"

#include "matrix/store/sqlite.h"
#include "matrix/store/undecrypted_event_store.h"

namespace matrix::test {
namespace {

const char* const createNotes = "CREATE TABLE notes (store TEXT NOT NULL, text TEXT NOT NULL)";
const char* const addAuthor = "ALTER TABLE notes ADD COLUMN author TEXT NOT NULL DEFAULT ''";

QStringList notes(Store& store)
{
    QStringList list;
    sqlite::Statement rows(store.database(), "SELECT text FROM notes WHERE store = ?1 ORDER BY rowid");
    rows.bindAll(store.name());
    while (rows.step())
        list << rows.text(0);
    return list;
}

void addNote(Store& store, const QString& text)
{
    sqlite::Statement(store.database(), "INSERT INTO notes (store, text) VALUES (?1, ?2)")
        .bindAll(store.name(), text)
        .run();
}

qint64 attachedVersion(const QString& path, const char* name)
{
    sqlite::Database db(path);
    sqlite::Statement query(db, "SELECT version FROM attached_versions WHERE name = ?1");
    query.bindAll(QString::fromUtf8(name));
    return query.step() ? query.integer(0) : -1;
}

// Each migration runs once per file, in order, also when a later program brings more of them; the
// rows stay. (A migration that ran twice would fail: neither statement can run on its own result.)
TEST_F(StoreTest, AttachedTablesAreMigratedOnceStepByStep)
{
    {
        auto store = open();
        store->attach({"notes", {createNotes}, {"notes"}});
        addNote(*store, "eins");
        store->attach({"notes", {createNotes}, {"notes"}}); // once per connection
    }
    EXPECT_EQ(attachedVersion(path(), "notes"), 1);
    auto store = open();
    store->attach({"notes", {createNotes, addAuthor}, {"notes"}});
    EXPECT_EQ(attachedVersion(path(), "notes"), 2);
    EXPECT_EQ(notes(*store), QStringList{"eins"});
    sqlite::Statement(store->database(), "UPDATE notes SET author = 'ich'").run();
    open()->attach({"notes", {createNotes, addAuthor}, {"notes"}});
    EXPECT_EQ(userVersion(path()), 8) << "the store's own version is not theirs";
}

TEST_F(StoreTest, AttachingFailsWithoutAChangeForNewerTablesOrAFailingMigration)
{
    open()->attach({"notes", {createNotes, addAuthor}, {"notes"}});
    EXPECT_THROW(open()->attach({"notes", {createNotes}, {"notes"}}), StoreError);
    EXPECT_EQ(attachedVersion(path(), "notes"), 2);

    EXPECT_THROW(open()->attach({"broken", {"CREATE TABLE kept (x)", "NOT SQL"}, {"kept"}}), StoreError);
    EXPECT_EQ(attachedVersion(path(), "broken"), -1);
    sqlite::Database db(path());
    sqlite::Statement kept(db, "SELECT count(*) FROM sqlite_master WHERE name = 'kept'");
    ASSERT_TRUE(kept.step());
    EXPECT_EQ(kept.integer(0), 0) << "the first step was rolled back with the second";
}

// The attached tables' rows of a store name go with its own rows, and only those; their writes land
// together with the store's own, or not at all.
TEST_F(StoreTest, AttachedRowsGoWithClearAndLandWithTheStoresTransaction)
{
    auto main = open();
    main->attach({"notes", {createNotes}, {"notes"}});
    auto other = open("other");
    other->attach({"notes", {createNotes}, {"notes"}});
    addNote(*main, "eins");
    addNote(*other, "fremd");
    {
        Store::Transaction transaction(*main);
        addNote(*main, "zwei");
        main->saveSession({QUrl("https://hs"), "token", "@ai:localhost", "D", "s1"});
    } // not committed
    EXPECT_EQ(notes(*main), QStringList{"eins"});
    EXPECT_FALSE(main->session());

    main->clear();
    EXPECT_TRUE(notes(*main).isEmpty());
    EXPECT_EQ(notes(*other), QStringList{"fremd"});
}

// A file of schema version 3 had no table of kept events: it gains it, and keeps what it held.
TEST_F(StoreTest, FileOfVersionThreeGainsUndecryptedEvents)
{
    open()->saveSession({QUrl("https://hs"), "token", "@ai:localhost", "D", "s1"});
    {
        sqlite::Database db(path());
        db.exec("DROP TABLE undecrypted_events");
        db.exec("ALTER TABLE group_message_indices DROP COLUMN handled"); // came with version 7
        db.exec("ALTER TABLE identities DROP COLUMN verified_master"); // came with version 8
        db.exec("PRAGMA user_version = 3");
    }
    auto store = open();
    EXPECT_EQ(userVersion(path()), 8);
    EXPECT_EQ(UndecryptedEventStore(*store).undecryptedEventCount(), 0);
    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->nextBatch, "s1");
}

} // namespace
} // namespace matrix::test
