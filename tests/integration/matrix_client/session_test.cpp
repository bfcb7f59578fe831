#include "client_fixture.h"

#include "matrix/matrix_error.h"

namespace matrix::test {
namespace {

TEST_F(ClientTest, SessionFromTokenAsksWhoamiOnceAndIsStored)
{
    clearRequests();
    Client& client = startAi();

    EXPECT_EQ(client.userId(), ai_.userId);
    EXPECT_EQ(client.deviceId(), ai_.deviceId);
    const std::vector<json> whoami = requests("/account/whoami");
    ASSERT_EQ(whoami.size(), 1u);
    // The token travels in the header, never in the URL where logs would keep it.
    EXPECT_EQ(whoami[0]["path"], "/_matrix/client/v3/account/whoami");
    const json bearer = json::array({"Authorization", ("Bearer " + ai_.token).toStdString()});
    EXPECT_NE(std::find(whoami[0]["headers"].begin(), whoami[0]["headers"].end(), bearer), whoami[0]["headers"].end())
        << whoami[0]["headers"].dump();
    const std::optional<Store::Session> stored = store_->session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->accessToken, ai_.token);
    EXPECT_EQ(stored->userId, ai_.userId);
    EXPECT_EQ(stored->deviceId, ai_.deviceId);
    EXPECT_EQ(stored->homeserver, QUrl(server().url()));
    EXPECT_FALSE(client.encryptionEnabled());
}

TEST_F(ClientTest, SessionFromStoreNeedsNoRequestAndTheLoopPicksUpWhereItStopped)
{
    startAi();
    ASSERT_TRUE(waitUntil([&] { return signals_.synced > 0; }));
    const QString position = store_->session()->nextBatch;
    ASSERT_FALSE(position.isEmpty());

    runTask(client_->dispose(), std::chrono::seconds(10));
    clearRequests();
    client_ = makeClient();
    // Nowhere to connect to: the set-up must not need the homeserver at all.
    client_->setHomeserver(QUrl("http://127.0.0.1:9"));
    runTask(client_->setUpSession(std::nullopt));
    EXPECT_EQ(client_->userId(), ai_.userId);
    EXPECT_EQ(client_->deviceId(), ai_.deviceId);

    // The sync loop goes to the stored homeserver with the stored position, and catches up without
    // waiting for news: whatever waits for its first sync must not wait a long poll.
    client_->startSync();
    ASSERT_TRUE(waitUntil([&] { return !requests("/sync").empty(); }));
    for (const json& entry : requests(""))
        EXPECT_TRUE(QString::fromStdString(entry["path"]).startsWith("/_matrix/client/v3/sync?")) << entry.dump();
    const QString first = QString::fromStdString(requests("/sync").front()["path"]);
    EXPECT_TRUE(first.contains("since=" + position)) << first.toStdString();
    EXPECT_TRUE(first.contains("timeout=0&") || first.endsWith("timeout=0")) << first.toStdString();
}

TEST_F(ClientTest, RefusedTokenFailsTheSetUpAndClearsTheStore)
{
    const Account account = newUser("ai");
    store_->saveSession({QUrl(server().url()), "old-token", "@old:localhost", "OLD", "s1"});
    server().control("POST", "/tokens/revoke", {{"access_token", account.token.toStdString()}});
    client_ = makeClient();
    try {
        runTask(client_->setUpSession(Client::Credentials{QUrl(server().url()), account.token, account.userId}));
        FAIL() << "set-up succeeded with a revoked token";
    } catch (const MatrixError& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.errcode(), "M_UNKNOWN_TOKEN");
    }
    EXPECT_FALSE(store_->session().has_value());
}

TEST_F(ClientTest, SetUpFromAnEmptyStoreFails)
{
    client_ = makeClient();
    EXPECT_THROW(runTask(client_->setUpSession(std::nullopt)), std::runtime_error);
}

TEST_F(ClientTest, DisposeAbortsAPendingLongPollAndEmitsNothingAfterwards)
{
    startAi();
    // A poll with a position waits for news for 30 s; the dispose must not wait for it.
    ASSERT_TRUE(waitForLongPoll());
    runTask(client_->dispose(), std::chrono::seconds(5));

    const Account owner = newUser("owner");
    const QString roomId = createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}});
    const int syncedBefore = signals_.synced;
    // Nothing may arrive for the disposed client; give a live loop ample chance to show it would.
    waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(signals_.synced, syncedBefore);
    EXPECT_EQ(client_->room(roomId), nullptr);
}

} // namespace
} // namespace matrix::test
