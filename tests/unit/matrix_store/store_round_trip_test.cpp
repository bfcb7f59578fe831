/*
 * Writes sessions, rooms, state, account data and device keys to a store and compares what is read
 * back. Many of the reads go through a newly opened connection, so the values must have reached
 * the file and can't come from the writer's memory. The tests also pin down what a second write
 * does: it replaces the entry under the same key and leaves its neighbours alone. The last one
 * puts two store names into one file and clears just one of them.
 */
#include "store_fixture.h"

#include "matrix/store/device_key_store.h"

namespace matrix::test {
namespace {

TEST_F(StoreTest, SessionRoundTripsThroughAFreshConnection)
{
    // A new file has no session at all, which is different from a session with empty fields.
    EXPECT_FALSE(open()->session().has_value());
    // The five values all differ, so two fields swapped on writing or reading would show.
    const Store::Session written{QUrl("https://hs.example"), "syt_token", "@ai:localhost", "DEVICE", "s42"};
    // The temporary store lives until the end of this statement; its connection is gone before the
    // next one reads.
    open()->saveSession(written);

    const std::optional<Store::Session> read = open()->session();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->homeserver, written.homeserver);
    EXPECT_EQ(read->accessToken, written.accessToken);
    EXPECT_EQ(read->userId, written.userId);
    EXPECT_EQ(read->deviceId, written.deviceId);
    EXPECT_EQ(read->nextBatch, written.nextBatch);

    open()->saveNextBatch("s43");
    EXPECT_EQ(open()->session()->nextBatch, "s43");
    // Moving the sync position on must leave the rest of the session as it was.
    EXPECT_EQ(open()->session()->accessToken, "syt_token");
}

TEST_F(StoreTest, RoomsKeepTheirOrderStateAndLastEvent)
{
    {
        auto store = open();
        Room second;
        second.id = "!b:localhost";
        second.membership = Membership::invite;
        // !b is saved before !a on purpose: sorting by id would turn the two around and fail the
        // checks below.
        store->saveRoom(second);
        Room first;
        first.id = "!a:localhost";
        first.membership = Membership::join;
        first.membersComplete = true;
        Event last;
        last.roomId = first.id;
        last.eventId = "$last";
        last.sender = "@alice:localhost";
        last.type = "m.room.message";
        last.content = {{"body", "hallo"}, {"msgtype", "m.text"}};
        // Too large for 32 bits, so a narrowed column or conversion would change it.
        last.originServerTs = 1700000000123;
        first.lastEvent = last;
        store->saveRoom(first);
        // Saving again changes the row but not the order in which the room became known.
        second.membership = Membership::leave;
        store->saveRoom(second);
        store->saveStateEvent(stateEvent(first.id, "m.room.name", "", {{"name", "CL"}}));
        store->saveStateEvent(stateEvent(first.id, "m.room.member", "@alice:localhost", {{"membership", "join"}}));
        // Same type and state key as the first name event, so it replaces "CL". That leaves two
        // state events from three saves: the name and Alice's membership.
        store->saveStateEvent(stateEvent(first.id, "m.room.name", "", {{"name", "OL"}}));
    }

    const std::vector<Room> rooms = open()->rooms();
    // Must stop the test on failure, since the lines below index into the vector.
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0].id, "!b:localhost");
    EXPECT_EQ(rooms[0].membership, Membership::leave);
    // All state was saved for !a, so none may turn up here.
    EXPECT_TRUE(rooms[0].state.isEmpty());
    const Room& room = rooms[1];
    EXPECT_EQ(room.membership, Membership::join);
    EXPECT_TRUE(room.membersComplete);
    ASSERT_TRUE(room.lastEvent.has_value());
    EXPECT_EQ(room.lastEvent->eventId, "$last");
    EXPECT_EQ(room.lastEvent->originServerTs, 1700000000123);
    EXPECT_EQ(room.lastEvent->content["body"], "hallo");
    EXPECT_EQ(room.state.size(), 2);
    EXPECT_EQ(room.name(), "OL");
    EXPECT_EQ(room.membershipOf("@alice:localhost"), "join");
}

TEST_F(StoreTest, ClearingRoomStateAndDeletingRoomsTouchOnlyThatRoom)
{
    {
        auto store = open();
        for (const QString id : {"!a:localhost", "!b:localhost"}) {
            Room room;
            room.id = id;
            store->saveRoom(room);
            store->saveStateEvent(stateEvent(id, "m.room.name", "", {{"name", id.toStdString()}}));
        }
        // Removes the state of !a but not the room itself: two rooms are still expected below.
        store->clearRoomState("!a:localhost");
    }
    std::vector<Room> rooms = open()->rooms();
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_TRUE(rooms[0].state.isEmpty());
    EXPECT_EQ(rooms[1].name(), "!b:localhost");

    open()->deleteRoom("!b:localhost");
    rooms = open()->rooms();
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].id, "!a:localhost");
}

TEST_F(StoreTest, AccountDataIsReplacedPerType)
{
    auto store = open();
    store->saveAccountData("m.direct", {{"@o:localhost", {"!a:localhost"}}});
    store->saveAccountData("m.push_rules", {{"global", nlohmann::json::object()}});
    // The second value for `m.direct` takes the place of the first instead of being merged with
    // it: two types remain, and only !b is listed.
    store->saveAccountData("m.direct", {{"@o:localhost", {"!b:localhost"}}});
    const QMap<QString, nlohmann::json> data = open()->accountData();
    EXPECT_EQ(data.size(), 2);
    EXPECT_EQ(data["m.direct"], nlohmann::json({{"@o:localhost", {"!b:localhost"}}}));
}

TEST_F(StoreTest, DeviceKeysFollowTheTrackedUsers)
{
    auto file = open();
    DeviceKeyStore store(*file);
    store.trackUsers({"@o:localhost", "@p:localhost"});
    // Newly tracked users count as outdated until `markUserCurrent` is called for them.
    EXPECT_EQ(store.outdatedUsers(), QStringList({"@o:localhost", "@p:localhost"}));

    store.saveDeviceKeys("@o:localhost", {{"@o:localhost", "A", {{"device_id", "A"}}},
                                          {"@o:localhost", "B", {{"device_id", "B"}}}});
    store.markUserCurrent("@o:localhost");
    EXPECT_EQ(store.outdatedUsers(), QStringList({"@p:localhost"}));
    // A fresh answer replaces the user's devices: B logged out.
    store.saveDeviceKeys("@o:localhost", {{"@o:localhost", "A", {{"device_id", "A"}, {"v", 2}}}});
    // Read through a second connection while the first is still open, so the writes must already
    // be committed. @p is tracked but has no saved keys and adds nothing to the result.
    const QList<StoredDevice> devices = DeviceKeyStore(*open()).deviceKeys({"@o:localhost", "@p:localhost"});
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].deviceId, "A");
    // Only the second answer carried "v", so device A was overwritten too, not just kept.
    EXPECT_EQ(devices[0].keys["v"], 2);

    // Only tracked users can become outdated.
    store.markUsersOutdated({"@o:localhost", "@stranger:localhost"});
    // @o was current and is outdated again, @p had never been marked current, and the stranger is
    // not taken in.
    EXPECT_EQ(store.outdatedUsers(), QStringList({"@o:localhost", "@p:localhost"}));

    // Ends the tracking and also drops the saved device keys of that user.
    store.untrackUsers({"@o:localhost"});
    EXPECT_TRUE(store.deviceKeys({"@o:localhost"}).isEmpty());
    EXPECT_EQ(store.outdatedUsers(), QStringList({"@p:localhost"}));
}

TEST_F(StoreTest, TwoStoreNamesShareOneFileAndClearSeparately)
{
    auto first = open("first");
    auto second = open("second");
    first->saveSession({QUrl("https://a"), "token-a", "@a:localhost", "A", ""});
    second->saveSession({QUrl("https://b"), "token-b", "@b:localhost", "B", ""});
    Room room;
    room.id = "!r:localhost";
    first->saveRoom(room);
    // Both names hold the same room id, so a clear that went by room alone would take this row as
    // well.
    second->saveRoom(room);
    first->saveStateEvent(stateEvent(room.id, "m.room.name", "", {{"name", "A"}}));
    first->saveAccountData("m.direct", nlohmann::json::object());
    DeviceKeyStore firstKeys(*first);
    firstKeys.trackUsers({"@o:localhost"});
    firstKeys.saveDeviceKeys("@o:localhost", {{"@o:localhost", "D", nlohmann::json::object()}});

    first->clear();

    EXPECT_FALSE(first->session().has_value());
    EXPECT_TRUE(first->rooms().empty());
    EXPECT_TRUE(first->accountData().isEmpty());
    // `firstKeys` works on the same store object and has to see the cleared tables without being
    // created again.
    EXPECT_TRUE(firstKeys.outdatedUsers().isEmpty());
    EXPECT_TRUE(firstKeys.deviceKeys({"@o:localhost"}).isEmpty());
    EXPECT_EQ(second->session()->accessToken, "token-b");
    EXPECT_EQ(second->rooms().size(), 1u);
}

} // namespace
} // namespace matrix::test
