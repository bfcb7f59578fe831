// Interactive verification (SAS) between two clients of this library on the test homeserver: the
// owner's and the AI account's, over to-device messages and in their encrypted chat, each side asking.
#include "verification_fixture.h"

#include "qt_printers.h"

#include <QDateTime>

namespace matrix::test {
namespace {

// The two records start empty, because gtest builds a new fixture for each test. Nothing clears
// them afterwards, so the checks count what was heard since SetUp.
class VerificationTest : public EncryptedChatTest {
protected:
    // The owner and the AI account, each knowing the other's keys; each verifier with the other as partner.
    void SetUp() override
    {
        // The owner has to exist first: the AI account is provisioned from the owner's account.
        owner_ = &start(newUser("owner"));
        ai_ = &start(server().provisionAi(owner_->account));
        // The pairs run the same steps in both directions. In the first, owner_ is the device and
        // ai_ the partner, so what the owner's verifier tells goes to ownerHeard_; the second is
        // the reverse.
        for (auto [device, other] : {std::pair{owner_, ai_}, std::pair{ai_, owner_}}) {
            runTask(device->client->updateUserDeviceKeys({other->account.userId}));
            // Checked before the dereference below. A fatal failure in SetUp also keeps gtest from
            // running the test body.
            ASSERT_TRUE(device->client->verifier());
            listen(*device->client->verifier(), other->account.userId, device == owner_ ? ownerHeard_ : aiHeard_);
        }
    }

    // `asker` asks the other over `roomId` (or to-device without one); the other accepts; both see a code.
    void requestAndCompare(Device& asker, const QString& roomId)
    {
        // The roles follow from the address of `asker`, so it must be one of the fixture's two
        // devices, not a copy. When the owner asks, the AI answers and aiHeard_ is the record to
        // watch.
        Device& answerer = &asker == owner_ ? *ai_ : *owner_;
        Heard& answererHeard = &asker == owner_ ? aiHeard_ : ownerHeard_;
        if (roomId.isEmpty())
            runTask(asker.client->verifier()->requestToDevice());
        else
            runTask(asker.client->verifier()->requestInRoom(roomId, QStringLiteral("Verifizierung angefragt")));
        // The answerer can accept a request only once it has arrived, and first() needs a list
        // that is not empty.
        ASSERT_TRUE(waitUntil([&] { return !answererHeard.requests.isEmpty(); }, std::chrono::seconds(15)));
        EXPECT_EQ(answererHeard.requests.first().userId, asker.account.userId);
        EXPECT_EQ(answererHeard.requests.first().deviceId, asker.client->deviceId());
        answerer.client->verifier()->accept();
        ASSERT_TRUE(waitUntil([&] { return !ownerHeard_.codes.isEmpty() && !aiHeard_.codes.isEmpty(); },
                              std::chrono::seconds(15)));
        // Comparing the whole lists also requires both sides to have been shown the same number of
        // codes.
        EXPECT_EQ(ownerHeard_.codes, aiHeard_.codes);
        ASSERT_EQ(aiHeard_.codes.first().emoji.size(), 7);
        EXPECT_FALSE(aiHeard_.codes.first().emoji.first().germanName.isEmpty());
    }

    // Asked as the AI account, because a homeserver shows signatures of a user-signing key to the
    // user who made them and not to others.
    bool ownerSignedByAi() const { return masterKeySignedBy(ai_->account, owner_->account.userId); }

    Device* owner_ = nullptr;
    Device* ai_ = nullptr;
    Heard ownerHeard_;
    Heard aiHeard_;
};

// One row of the parameter table. The name becomes the end of the test's name, so it must be
// unique and made of characters gtest allows there.
struct Way {
    const char* name;
    bool inRoom;
    bool ownerAsks;
};

// The parameter is added in a subclass so that the TEST_F cases on VerificationTest still run
// once, without one.
class VerificationWayTest : public VerificationTest, public ::testing::WithParamInterface<Way> {};

TEST_P(VerificationWayTest, AMatchVerifiesBothAndTheAiSignsTheOwnersMasterKey)
{
    const Way& way = GetParam();
    // The to-device ways leave the id empty, which is how requestAndCompare tells them from the
    // chat.
    const QString roomId = way.inRoom ? encryptedChat(*ai_, *owner_) : QString();
    // The start value matters: without it, the later `verified` could have been there before the
    // codes were compared.
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_->account.userId), IdentityTrust::firstUse);
    requestAndCompare(way.ownerAsks ? *owner_ : *ai_, roomId);
    EXPECT_FALSE(ownerSignedByAi()) << "nothing signed before both confirmed";
    ai_->client->verifier()->confirmMatch();
    owner_->client->verifier()->confirmMatch();
    // A cancelled verification would look like a plain timeout here, so the message adds the
    // reasons both sides recorded.
    ASSERT_TRUE(waitUntil([&] { return !ownerHeard_.verified.isEmpty() && !aiHeard_.verified.isEmpty(); },
                          std::chrono::seconds(15)))
        << "owner cancelled: " << ownerHeard_.cancelled.join(", ").toStdString()
        << "; AI cancelled: " << aiHeard_.cancelled.join(", ").toStdString();
    EXPECT_EQ(aiHeard_.verified, QStringList{owner_->account.userId});
    EXPECT_EQ(ownerHeard_.verified, QStringList{ai_->account.userId});
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_->account.userId), IdentityTrust::verified);
    EXPECT_EQ(owner_->client->verifier()->identityTrust(ai_->account.userId), IdentityTrust::verified);
    // Polled, because the server may show the uploaded signature later than the verifiers report
    // success.
    EXPECT_TRUE(waitUntil([&] { return ownerSignedByAi(); }, std::chrono::seconds(15)));
    EXPECT_TRUE(ownerHeard_.cancelled.isEmpty() && aiHeard_.cancelled.isEmpty());
    EXPECT_TRUE(noVerificationEventIn(*ai_));
    EXPECT_TRUE(noVerificationEventIn(*owner_));
}

// Two places times two askers gives four runs, with names ending in, for example,
// Ways/VerificationWayTest.<test>/AiAsksToDevice.
INSTANTIATE_TEST_SUITE_P(Ways, VerificationWayTest,
                         ::testing::Values(Way{"OwnerAsksInTheChat", true, true}, Way{"AiAsksInTheChat", true, false},
                                           Way{"OwnerAsksToDevice", false, true}, Way{"AiAsksToDevice", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The AI has already confirmed when the owner reports the mismatch, so this also shows that one
// side's confirmation is not enough to verify or sign.
TEST_F(VerificationTest, AMismatchCancelsBothSidesAndSignsNothing)
{
    const QString roomId = encryptedChat(*ai_, *owner_);
    requestAndCompare(*owner_, roomId);
    ai_->client->verifier()->confirmMatch();
    owner_->client->verifier()->reportMismatch();
    ASSERT_TRUE(waitUntil([&] { return !ownerHeard_.cancelled.isEmpty() && !aiHeard_.cancelled.isEmpty(); },
                          std::chrono::seconds(15)));
    // The side that reports records the bare code; the other side gets the same code marked as the
    // partner's.
    EXPECT_EQ(ownerHeard_.cancelled, QStringList{"m.mismatched_sas"});
    EXPECT_EQ(aiHeard_.cancelled, QStringList{"m.mismatched_sas by partner"});
    EXPECT_TRUE(ownerHeard_.verified.isEmpty() && aiHeard_.verified.isEmpty());
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_->account.userId), IdentityTrust::firstUse);
    EXPECT_FALSE(ownerSignedByAi());
}

// A request may come encrypted too: decrypted, it goes to the verification, and neither form reaches the
// timeline.
TEST_F(VerificationTest, AnEncryptedRequestInTheChatIsTakenAndReachesNoTimeline)
{
    const QString roomId = encryptedChat(*ai_, *owner_);
    // Built by hand and sent as an ordinary room message, so that it takes the encrypted path of
    // the chat rather than that of requestInRoom.
    const json request{{"msgtype", "m.key.verification.request"},
                       {"body", "Verifizierung angefragt"},
                       {"from_device", owner_->client->deviceId().toStdString()},
                       {"methods", {"m.sas.v1"}},
                       {"to", ai_->account.userId.toStdString()}};
    runTask(owner_->client->sendEvent(roomId, "m.room.message", request));
    ASSERT_TRUE(waitUntil([&] { return !aiHeard_.requests.isEmpty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(aiHeard_.requests.first().deviceId, owner_->client->deviceId());
    // The server's own copy of the room shows the event types as they were sent, before a client
    // decrypts them.
    const json room = server().control("GET", "/rooms/" + QUrl::toPercentEncoding(roomId));
    for (const json& event : room["events"])
        EXPECT_NE(event["type"], "m.room.message") << "the request went out encrypted";
    // This message follows the request in the room. Once it is in the AI's timeline, the request
    // has had its turn, so its absence there means something.
    runTask(owner_->client->sendText(roomId, "danach"));
    ASSERT_TRUE(waitForMessage(*ai_, owner_->account.userId, roomId, "danach"));
    EXPECT_TRUE(noVerificationEventIn(*ai_));
}

// Requests naming devices the AI account does not know are dropped; the keys of the owner's devices
// are fetched once for a sync's worth of them, not once each.
TEST_F(VerificationTest, RequestsFromUnknownDevicesCostOneKeyQueryAndAskNothing)
{
    const QString ai = ai_->account.userId;
    // Drops the key queries made during SetUp, which would otherwise be counted at the end.
    clearRequests();
    // Held back and then delivered together: one sync's worth.
    server().control("POST", "/to_device/hold", {{"user_id", ai.toStdString()}, {"hold", true}});
    // The device ids GHOST0 to GHOST19, the transaction ids and the ids in the path all differ, so
    // none is taken for a repeat. The current time keeps them from being ignored as too old.
    for (int i = 0; i < 20; ++i) {
        const json request{{"from_device", "GHOST" + std::to_string(i)},
                           {"methods", {"m.sas.v1"}},
                           {"timestamp", QDateTime::currentMSecsSinceEpoch()},
                           {"transaction_id", "ghost" + std::to_string(i)}};
        const json body{{"messages", {{ai.toStdString(), {{ai_->client->deviceId().toStdString(), request}}}}}};
        ASSERT_EQ(server()
                      .request("PUT", "/_matrix/client/v3/sendToDevice/m.key.verification.request/g" + QString::number(i),
                               body, owner_->account.token)
                      .status,
                  200);
    }
    server().control("POST", "/to_device/hold", {{"user_id", ai.toStdString()}, {"hold", false}});
    // A genuine request sent after the twenty. Its arrival gives the test a point to wait for,
    // since dropped requests leave nothing to observe.
    runTask(owner_->client->verifier()->requestToDevice());
    ASSERT_TRUE(waitUntil([&] { return !aiHeard_.requests.isEmpty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(aiHeard_.requests.size(), 1);
    EXPECT_EQ(aiHeard_.requests.first().deviceId, owner_->client->deviceId());
    // The log holds queries of both accounts; the bearer token picks out those of the AI.
    int aiQueries = 0;
    for (const json& entry : requests("/keys/query"))
        for (const json& header : entry["headers"])
            aiQueries += header[1] == "Bearer " + ai_->account.token.toStdString() ? 1 : 0;
    // Two leaves room for the genuine request to come in a later sync than the others. A query for
    // each unknown device would give at least 20.
    EXPECT_LE(aiQueries, 2);
}

} // namespace
} // namespace matrix::test
