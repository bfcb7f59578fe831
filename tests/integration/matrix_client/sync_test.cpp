#include "client_fixture.h"

namespace matrix::test {
namespace {

TEST_F(ClientTest, InvitationIsNoTimelineAndAMessageOfAnotherUserArrives)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}, {"name", "Einladung"}});
    ASSERT_TRUE(waitForRoom(roomId, Membership::invite));
    EXPECT_EQ(client_->room(roomId)->name(), "Einladung");
    EXPECT_TRUE(signals_.timeline.empty());

    runTask(client_->joinRoom(roomId));
    ASSERT_TRUE(waitForRoom(roomId, Membership::join));
    const QString eventId = sendTextAs(owner, roomId, "Hallo KI");
    ASSERT_TRUE(waitUntil([&] { return !signals_.messagesFrom(owner.userId).isEmpty(); }));

    EXPECT_EQ(signals_.messagesFrom(owner.userId), QStringList({"Hallo KI"}));
    const Event& event = signals_.timeline.back();
    EXPECT_EQ(event.roomId, roomId);
    EXPECT_EQ(event.eventId, eventId);
    EXPECT_GT(event.originServerTs, 0);
    EXPECT_GT(signals_.synced, 0);
    EXPECT_EQ(client_->room(roomId)->lastEvent->eventId, eventId);
}

// Typing notices are of no use to the client: each one that woke its long poll would cost a whole sync.
TEST_F(ClientTest, TypingNoticesDoNotWakeTheLongPoll)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    ASSERT_TRUE(waitForLongPoll());
    const auto answeredPolls = [] {
        int count = 0;
        for (const json& entry : requests("/sync?"))
            count += QString::fromStdString(entry["path"]).contains("since=") && !entry["status"].is_null();
        return count;
    };
    const int before = answeredPolls();

    as(owner, "PUT", "/rooms/" + roomId + "/typing/" + owner.userId, {{"typing", true}, {"timeout", 30000}});
    sendTextAs(owner, roomId, "nach dem Tippen");
    ASSERT_TRUE(waitUntil([&] { return !signals_.messagesFrom(owner.userId).isEmpty(); }));
    EXPECT_EQ(answeredPolls() - before, 1);
}

TEST_F(ClientTest, StoredPositionIsReusedSoNothingIsDeliveredTwice)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    sendTextAs(owner, roomId, "eins");
    ASSERT_TRUE(waitUntil([&] { return signals_.messagesFrom(owner.userId) == QStringList({"eins"}); }));
    QSet<QString> seen;
    for (const Event& event : signals_.timeline)
        seen.insert(event.eventId);

    restartFromStore();
    EXPECT_EQ(client_->room(roomId)->membership, Membership::join);
    sendTextAs(owner, roomId, "zwei");
    ASSERT_TRUE(waitUntil([&] { return !signals_.messagesFrom(owner.userId).isEmpty(); }));
    EXPECT_EQ(signals_.messagesFrom(owner.userId), QStringList({"zwei"}));
    for (const Event& event : signals_.timeline)
        EXPECT_FALSE(seen.contains(event.eventId)) << event.eventId.toStdString();
}

// A slot may let go of the client while a sync hands out its events: the loop ends there, touching
// nothing of the client that is gone (ASan sees any such touch), handing out and asking for nothing more.
TEST_F(ClientTest, ASlotThatDestroysTheClientEndsTheSyncThere)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    runTask(client_->dispose(), std::chrono::seconds(10));
    // All three wait for the next client's first sync, which hands them out in one go.
    for (const QString text : {"eins", "zwei", "drei"})
        sendTextAs(owner, roomId, text);
    clearRequests();

    client_ = makeClient();
    QStringList delivered;
    QObject::connect(client_.get(), &Client::timelineEvent, [&](const Event& event) {
        if (event.sender != owner.userId || event.type != "m.room.message")
            return;
        delivered.append(QString::fromStdString(event.content.value("body", "")));
        client_.reset();
    });
    runTask(client_->setUpSession(std::nullopt));
    client_->startSync();
    ASSERT_TRUE(waitUntil([&] { return !client_; }));
    // A loop that went on would ask for the next sync at once; give it ample chance to show.
    waitUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(delivered, QStringList({"eins"}));
    EXPECT_EQ(requests("/sync?").size(), 1u);
}

TEST_F(ClientTest, FailingSyncsAreRetriedWithoutLosingOrRepeatingMessages)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    ASSERT_TRUE(waitForLongPoll());

    const QString sync = "/_matrix/client/v3/sync";
    addFault({{"path", sync.toStdString()}, {"status", 500}, {"body", {{"errcode", "M_UNKNOWN"}, {"error", "kaputt"}}}});
    // Qt repeats a request once when its connection closes unanswered, so two drops make one failure.
    addFault({{"path", sync.toStdString()}, {"drop", true}, {"count", 2}});
    addFault({{"path", sync.toStdString()}, {"delay_ms", 1500}});
    addFault({{"path", sync.toStdString()}, {"status", 502}, {"body", "Bad Gateway"}});

    sendTextAs(owner, roomId, "m1");
    ASSERT_TRUE(waitUntil([&] { return signals_.syncErrors.size() >= 1; }));
    sendTextAs(owner, roomId, "m2");
    ASSERT_TRUE(waitUntil([&] { return signals_.syncErrors.size() >= 2; }, std::chrono::seconds(20)));
    sendTextAs(owner, roomId, "m3");
    ASSERT_TRUE(waitUntil([&] { return signals_.messagesFrom(owner.userId).size() >= 3; }, std::chrono::seconds(40)));
    // One more round trip shows nothing comes twice.
    sendTextAs(owner, roomId, "m4");
    ASSERT_TRUE(waitUntil([&] { return signals_.messagesFrom(owner.userId).size() >= 4; }, std::chrono::seconds(40)));

    EXPECT_EQ(signals_.messagesFrom(owner.userId), QStringList({"m1", "m2", "m3", "m4"}));
    ASSERT_EQ(signals_.syncErrors.size(), 3) << signals_.syncErrors.join(" | ").toStdString();
    EXPECT_TRUE(signals_.syncErrors[0].contains("500")) << signals_.syncErrors[0].toStdString();
    EXPECT_TRUE(signals_.syncErrors[2].contains("Bad Gateway")) << signals_.syncErrors[2].toStdString();
}

TEST_F(ClientTest, RevokedTokenIsReportedAndTheLoopKeepsTrying)
{
    startAi();
    ASSERT_TRUE(waitForLongPoll());
    server().control("POST", "/tokens/revoke", {{"access_token", ai_.token.toStdString()}});
    // News ends the poll that was let in before the revocation.
    const Account owner = newUser("owner");
    createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}});

    ASSERT_TRUE(waitUntil([&] { return signals_.syncErrors.size() >= 2; }, std::chrono::seconds(20)));
    for (const QString& error : signals_.syncErrors)
        EXPECT_TRUE(error.contains("M_UNKNOWN_TOKEN")) << error.toStdString();
}

TEST_F(ClientTest, MalformedSyncAnswersAreReportedOrSkippedAndTheLoopGoesOn)
{
    startAi();
    ASSERT_TRUE(waitForLongPoll());
    const std::string position = store_->session()->nextBatch.toStdString();
    const std::string sync = "/_matrix/client/v3/sync";
    addFault({{"path", sync}, {"status", 200}, {"body", "kein JSON"}});
    const json good{{"event_id", "$gut"}, {"sender", "@x:localhost"}, {"type", "m.room.message"},
                    {"origin_server_ts", 5}, {"content", {{"msgtype", "m.text"}, {"body", "gut"}}}};
    const json crafted{
        {"next_batch", position},
        {"rooms", {{"join", {{"!fake:localhost", {{"timeline", {{"events", {{{"type", 5}}, "x", good, nullptr}}}}}},
                             {"!broken:localhost", 17}}}}},
        {"account_data", {{"events", "nicht eine Liste"}}}};
    addFault({{"path", sync}, {"status", 200}, {"body", crafted}});

    // News ends the open poll; the next two polls meet the faults, the one after them goes on as usual.
    const Account owner = newUser("owner");
    createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}});
    ASSERT_TRUE(waitUntil([&] { return !signals_.timeline.empty(); }));
    const QString later = createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}});
    ASSERT_TRUE(waitForRoom(later, Membership::invite));

    ASSERT_EQ(signals_.syncErrors.size(), 1);
    EXPECT_TRUE(signals_.syncErrors[0].contains("JSON"));
    ASSERT_EQ(signals_.timeline.size(), 1u);
    EXPECT_EQ(signals_.timeline[0].eventId, "$gut");
    EXPECT_NE(client_->room("!fake:localhost"), nullptr);
}

} // namespace
} // namespace matrix::test
