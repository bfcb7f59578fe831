/*
 * Tests that OpenExchanges keeps its entries in the database file of a matrix::Store, separately
 * for each store name. Stores are opened repeatedly on the same path with the same key, which
 * stands for a restart of the program. Two further tests prepare files of earlier layouts through
 * raw SQL and then open them normally, to show that the table is added where it is absent and its
 * rows are taken over where it exists.
 */
#include "core/bridge/open_exchanges.h"
#include "core/bridge/owed_replies.h"

#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace zelvo::detail;

namespace {

// Renders each exchange as "room event startedAt" and keeps the list's order, so comparing the
// result also checks how all() sorts.
std::vector<std::string> describe(const QList<OpenExchange>& exchanges)
{
    std::vector<std::string> list;
    for (const OpenExchange& exchange : exchanges)
        list.push_back((exchange.roomId + ' ' + exchange.eventId + ' ' + QString::number(exchange.startedAt))
                           .toStdString());
    return list;
}

class OpenExchangesTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath("matrix.db"); }
    // Each call makes a new connection to the same file. The name selects whose entries are seen;
    // several stores may be open at once.
    std::unique_ptr<matrix::Store> open(const QString& name = "main") const
    {
        return std::make_unique<matrix::Store>(path(), name, key_);
    }

    QTemporaryDir dir_;
    // One key for each test, shared by its stores, so that a reopened file can be read again.
    QByteArray key_ = matrix::Store::generateKey();
};

TEST_F(OpenExchangesTest, OpenExchangesOutliveTheConnectionUntilClosedOneByOne)
{
    {
        // The block ends the life of both stores, so what is read afterwards comes from the file.
        auto store = open();
        OpenExchanges exchanges(*store);
        // Saved with the times 20, 10, 30 and expected back as 10, 20, 30. Sorting by room would
        // put both entries of !a together, so only the start time explains the expected order.
        exchanges.save({"!b:localhost", "$zwei", 20});
        exchanges.save({"!a:localhost", "$eins", 10});
        exchanges.save({"!a:localhost", "$drei", 30});
        // Its time 5 is the earliest, so it would lead the list below if the names were not kept
        // apart.
        auto other = open("other");
        OpenExchanges(*other).save({"!a:localhost", "$fremd", 5});
    }
    auto store = open();
    OpenExchanges exchanges(*store);
    EXPECT_EQ(describe(exchanges.all()),
              (std::vector<std::string>{"!a:localhost $eins 10", "!b:localhost $zwei 20", "!a:localhost $drei 30"}));

    exchanges.remove("!a:localhost", "$eins");
    // Only the pair of room and event names one exchange.
    exchanges.remove("!b:localhost", "$drei");
    // Opened while the first store is still alive: the removal must already be in the file.
    auto reopened = open();
    EXPECT_EQ(describe(OpenExchanges(*reopened).all()),
              (std::vector<std::string>{"!b:localhost $zwei 20", "!a:localhost $drei 30"}));

    // Clearing the store takes its exchanges along, though OpenExchanges is not called for it. The
    // entry of the other name in the same file stays.
    store->clear();
    EXPECT_TRUE(exchanges.all().isEmpty());
    auto other = open("other");
    EXPECT_EQ(describe(OpenExchanges(*other).all()), std::vector<std::string>{"!a:localhost $fremd 5"});
}

// A file of the store's schema version 3 had no table of open exchanges: it gains it, and keeps what it
// held.
TEST_F(OpenExchangesTest, FileOfVersionThreeGainsOpenExchanges)
{
    // The temporary store is gone at the end of this statement, so the file is closed before the
    // raw connection opens it.
    open()->saveSession({QUrl("https://hs"), "token", "@ai:localhost", "D", "s1"});
    {
        matrix::sqlite::Database db(path());
        // Turns a file of the present layout into an old one by removing later additions. Setting
        // user_version back is what makes the next open treat it as version 3.
        db.exec("DROP TABLE undecrypted_events");
        db.exec("ALTER TABLE group_message_indices DROP COLUMN handled");
        db.exec("ALTER TABLE identities DROP COLUMN verified_master");
        db.exec("PRAGMA user_version = 3");
    }
    auto store = open();
    OpenExchanges exchanges(*store);
    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->nextBatch, "s1");
    EXPECT_TRUE(exchanges.all().isEmpty());
    exchanges.save({"!a:localhost", "$eins", 10});
    auto reopened = open();
    EXPECT_EQ(describe(OpenExchanges(*reopened).all()), std::vector<std::string>{"!a:localhost $eins 10"});
}

// Up to its schema version 7 the Matrix store made the table itself (and kept no versions of attached
// tables). A message such a file left owed is still owed by an earlier run, and clearing still takes it.
TEST_F(OpenExchangesTest, WhatAFileOfTheEarlierLayoutLeftOwedIsStillOwed)
{
    open()->saveSession({QUrl("https://hs"), "token", "@ai:localhost", "D", "s1"});
    {
        matrix::sqlite::Database db(path());
        // Succeeds only while the file has no such table, so no OpenExchanges may be created on it
        // before this point.
        db.exec("CREATE TABLE open_exchanges (\n"
                "  store TEXT NOT NULL, room_id TEXT NOT NULL, event_id TEXT NOT NULL, started_at INTEGER NOT NULL,\n"
                "  PRIMARY KEY (store, room_id, event_id));");
        db.exec("INSERT INTO open_exchanges VALUES ('main', '!a:localhost', '$offen', 10)");
        db.exec("INSERT INTO open_exchanges VALUES ('other', '!a:localhost', '$fremd', 5)");
    }
    auto store = open();
    OwedReplies owed(*store);
    // The row was there before this object was made, which is what counts as an earlier run.
    EXPECT_TRUE(owed.owedByEarlierRun("$offen"));
    EXPECT_EQ(describe(owed.owedByEarlierRuns()), std::vector<std::string>{"!a:localhost $offen 10"});
    ASSERT_TRUE(store->session());

    store->clear();
    EXPECT_TRUE(OpenExchanges(*store).all().isEmpty());
    auto other = open("other");
    EXPECT_EQ(describe(OpenExchanges(*other).all()), std::vector<std::string>{"!a:localhost $fremd 5"});
}

} // namespace
