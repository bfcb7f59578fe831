#include "chat_fixture.h"

#include "matrix/store/crypto_store.h"
#include "matrix/store/sqlite.h"

namespace matrix::test {
namespace {

using namespace std::chrono_literals;

// The encrypted to-device messages the account sent, as the homeserver logged them.
std::vector<json> encryptedToDeviceSendsOf(const Account& account)
{
    const std::string bearer = "Bearer " + account.token.toStdString();
    std::vector<json> sent;
    for (const json& entry : EncryptedChatTest::requests("/sendToDevice/m.room.encrypted/", "PUT"))
        for (const json& header : entry["headers"])
            if (QString::fromStdString(header[0]).toLower() == "authorization" && header[1] == bearer)
                sent.push_back(entry);
    return sent;
}

// The curve25519 key `device` published, as `asking` fetches it.
std::string curveKeyOf(const Account& device, const Account& asking)
{
    const std::string user = device.userId.toStdString();
    const std::string id = device.deviceId.toStdString();
    const json query{{"device_keys", {{user, json::array()}}}};
    return EncryptedChatTest::server()
        .request("POST", "/_matrix/client/v3/keys/query", query, asking.token)
        .body["device_keys"][user][id]["keys"]["curve25519:" + id];
}

bool timelineHas(const Device& device, const QString& eventId)
{
    return std::any_of(device.timeline.begin(), device.timeline.end(),
                       [&](const Event& event) { return event.eventId == eventId; });
}

// The device loses every Olm session it held, as with a store restored from before they began; its
// peers keep sending over theirs.
void forgetOlmSessions(const Device& device) { sqlite::Database(device.storePath()).exec("DELETE FROM olm_sessions"); }

// Whatever the owner sends from now on carries a new room key, over the Olm channel.
void rotateEveryMessage(const Device& ai, const Device& owner, const QString& roomId)
{
    const json encryption{{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", 1}};
    const auto answer = EncryptedChatTest::server().request(
        "PUT", "/_matrix/client/v3/rooms/" + QUrl::toPercentEncoding(roomId) + "/state/m.room.encryption", encryption,
        ai.account.token);
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(waitUntil(
        [&] {
            const Event* state = owner.client->room(roomId)->stateEvent("m.room.encryption");
            return state && state->content.contains("rotation_period_msgs");
        },
        15s));
}

// The AI cannot read the owner's room key once it lost the session the owner sends it over. It starts
// a new session with the owner's device, which the owner takes up, so the next room key arrives; a
// second wedge within the hour gets no second new session.
TEST_F(EncryptedChatTest, AWedgedOlmSessionIsReplacedOnceAndTheNextRoomKeyArrives)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    // The AI opens the Olm session; the owner's room keys go back over it as normal messages.
    runTask(ai.client->sendText(roomId, "eins"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "eins"));
    rotateEveryMessage(ai, owner, roomId);
    const std::string aiCurve = curveKeyOf(ai.account, owner.account);
    const std::string ownerCurve = curveKeyOf(owner.account, ai.account);
    ASSERT_EQ(CryptoStore(*owner.store).olmSessions(QString::fromStdString(aiCurve)).size(), 1);

    forgetOlmSessions(ai);
    clearRequests();
    runTask(owner.client->sendText(roomId, "verloren"));
    ASSERT_TRUE(waitUntil([&] { return !encryptedToDeviceSendsOf(ai.account).empty(); }, 15s));
    const std::vector<json> sent = encryptedToDeviceSendsOf(ai.account);
    ASSERT_EQ(sent.size(), 1u);
    const json messages = json::parse(std::string(sent[0]["body"]))["messages"];
    ASSERT_EQ(messages.size(), 1u);
    // A pre-key message: a session that is new, from one of the owner's one-time keys.
    EXPECT_EQ(messages[owner.account.userId.toStdString()][owner.account.deviceId.toStdString()]["ciphertext"]
                      [ownerCurve]["type"],
              0);
    EXPECT_EQ(requests("/keys/claim").size(), 1u);
    ASSERT_TRUE(waitUntil(
        [&] { return CryptoStore(*owner.store).olmSessions(QString::fromStdString(aiCurve)).size() == 2; }, 15s));

    runTask(owner.client->sendText(roomId, "nach der Reparatur"));
    EXPECT_TRUE(waitForMessage(ai, owner.account.userId, roomId, "nach der Reparatur"));

    forgetOlmSessions(ai);
    const QString wedgedAgain = runTask(owner.client->sendText(roomId, "wieder verloren"));
    ASSERT_TRUE(waitUntil([&] { return timelineHas(ai, wedgedAgain); }, 15s));
    // A later sync shows that the one before it, with its repairs, was done.
    const QString later = runTask(owner.client->sendText(roomId, "später"));
    ASSERT_TRUE(waitUntil([&] { return timelineHas(ai, later); }, 15s));
    EXPECT_EQ(encryptedToDeviceSendsOf(ai.account).size(), 1u);
    EXPECT_EQ(requests("/keys/claim").size(), 1u);
}

} // namespace
} // namespace matrix::test
