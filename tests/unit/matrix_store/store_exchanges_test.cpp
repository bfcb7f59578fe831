/*
 * Saves open exchanges through one connection and reads them through others, so what is compared
 * has to come from the file. `describe` turns the loaded list into strings, which makes both
 * content and order part of the comparison. A second store name in the same file holds an entry of
 * its own throughout, to show that listing, deleting and clearing keep to one name.
 */
#include "store_fixture.h"

#include "matrix/store/sqlite.h"
#include "matrix/store/undecrypted_event_store.h"

namespace matrix::test {
namespace {

// One string per exchange, in the order given: room, event and start time, as in "!a:localhost
// $eins 10".
std::vector<std::string> describe(const QList<OpenExchange>& exchanges)
{
    std::vector<std::string> list;
    for (const OpenExchange& exchange : exchanges)
        list.push_back((exchange.roomId + ' ' + exchange.eventId + ' ' + QString::number(exchange.startedAt))
                           .toStdString());
    return list;
}

TEST_F(StoreTest, OpenExchangesOutliveTheConnectionUntilClosedOneByOne)
{
    {
        auto store = open();
        store->saveOpenExchange({"!b:localhost", "$zwei", 20});
        store->saveOpenExchange({"!a:localhost", "$eins", 10});
        store->saveOpenExchange({"!a:localhost", "$drei", 30});
        // With start time 5 this one would head the list below if the store names were mixed up.
        open("other")->saveOpenExchange({"!a:localhost", "$fremd", 5});
    }
    // Sorted by start time: saved as 20, 10, 30, read as 10, 20, 30. Neither the order of saving
    // nor that of the ids gives this result.
    EXPECT_EQ(describe(open()->openExchanges()),
              (std::vector<std::string>{"!a:localhost $eins 10", "!b:localhost $zwei 20", "!a:localhost $drei 30"}));

    open()->deleteOpenExchange("!a:localhost", "$eins");
    // Only the pair of room and event names one exchange.
    open()->deleteOpenExchange("!b:localhost", "$drei");
    // `$drei` is still there because it was saved under room !a, not !b.
    EXPECT_EQ(describe(open()->openExchanges()),
              (std::vector<std::string>{"!b:localhost $zwei 20", "!a:localhost $drei 30"}));

    open()->clear();
    EXPECT_TRUE(open()->openExchanges().isEmpty());
    EXPECT_EQ(describe(open("other")->openExchanges()), std::vector<std::string>{"!a:localhost $fremd 5"});
}

// A file of schema version 3 had neither table: it gains both, and keeps what it held.
TEST_F(StoreTest, FileOfVersionThreeGainsOpenExchangesAndUndecryptedEvents)
{
    open()->saveSession({QUrl("https://hs"), "token", "@ai:localhost", "D", "s1"});
    {
        sqlite::Database db(path());
        db.exec("DROP TABLE open_exchanges");
        db.exec("DROP TABLE undecrypted_events");
        db.exec("ALTER TABLE group_message_indices DROP COLUMN handled"); // came with version 7
        db.exec("PRAGMA user_version = 3");
    }
    auto store = open();
    EXPECT_EQ(userVersion(path()), 7);
    EXPECT_EQ(UndecryptedEventStore(*store).undecryptedEventCount(), 0);
    ASSERT_TRUE(store->session());
    EXPECT_EQ(store->session()->nextBatch, "s1");
    EXPECT_TRUE(store->openExchanges().isEmpty());
    store->saveOpenExchange({"!a:localhost", "$eins", 10});
    EXPECT_EQ(describe(open()->openExchanges()), std::vector<std::string>{"!a:localhost $eins 10"});
}

} // namespace
} // namespace matrix::test
