// A Megolm message is acted on once for good: the mark outlives the connection and holds only for the
// event the message index was first seen in.
#include "store_fixture.h"

#include "matrix/store/crypto_store.h"
#include "matrix/store/sqlite.h"

namespace matrix::test {
namespace {

TEST_F(StoreTest, AMessageIndexIsHandledOnceAndOnlyUnderItsOwnEvent)
{
    {
        auto file = open();
        CryptoStore store(*file);
        store.saveGroupMessageEvent("K", "S", 0, "$eins", 10);
        EXPECT_FALSE(store.markGroupMessageHandled("K", "S", 0, "$anders")) << "another event under the index";
        EXPECT_FALSE(store.markGroupMessageHandled("K", "S", 1, "$eins")) << "an index never seen";
        EXPECT_FALSE(store.markGroupMessageHandled("K", "T", 0, "$eins")) << "another session";
        EXPECT_FALSE(CryptoStore(*open("other")).markGroupMessageHandled("K", "S", 0, "$eins")) << "another store";
        EXPECT_TRUE(store.markGroupMessageHandled("K", "S", 0, "$eins"));
        EXPECT_FALSE(store.markGroupMessageHandled("K", "S", 0, "$eins"));
    }
    EXPECT_FALSE(CryptoStore(*open()).markGroupMessageHandled("K", "S", 0, "$eins")) << "after the connection closed";
}

// Messages recorded before the mark existed were all from runs before this one, which the start-time
// rule kept from being handed on again: they count as handled.
TEST_F(StoreTest, FileOfVersionSixCountsTheMessagesItRecordedAsHandled)
{
    CryptoStore(*open()).saveGroupMessageEvent("K", "S", 0, "$alt", 10);
    {
        sqlite::Database db(path());
        db.exec("ALTER TABLE group_message_indices DROP COLUMN handled");
        db.exec("ALTER TABLE identities DROP COLUMN verified_master"); // came with version 8
        db.exec("PRAGMA user_version = 6");
    }
    auto file = open();
    CryptoStore store(*file);
    EXPECT_EQ(userVersion(path()), 8);
    EXPECT_FALSE(store.markGroupMessageHandled("K", "S", 0, "$alt"));
    store.saveGroupMessageEvent("K", "S", 1, "$neu", 20);
    EXPECT_TRUE(store.markGroupMessageHandled("K", "S", 1, "$neu"));
}

} // namespace
} // namespace matrix::test
