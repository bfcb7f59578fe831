// Interop: the owner is matrix-js-sdk with its Rust crypto (tests/interop/js_sdk_verification_peer.mjs,
// the engine of the common web client), which verifies in the encrypted chat and sends its verification
// events there in the clear; the AI account is this library.
#include "verification_fixture.h"

#include "qt_printers.h"

namespace matrix::test {
namespace {

class JsSdkVerificationTest : public EncryptedChatTest {
protected:
    // The owner's js-sdk device with cross-signing, the AI account of the owner on this library, and
    // their encrypted chat, which both have joined.
    void SetUp() override
    {
        const QString name = zelvo::test::uniqueName("js-owner");
        const Account person = server().newPerson(name, password);
        aiAccount_ = server().provisionAi(person);
        // Only the js-sdk device stays the owner's.
        ASSERT_EQ(server().request("POST", "/_matrix/client/v3/logout", json::object(), person.token).status, 200);
        owner_ = person.userId;
        js_ = std::make_unique<ScriptedPeer>(
            "/usr/bin/node", QStringList{ZELVO_SOURCE_DIR "/tests/interop/js_sdk_verification_peer.mjs", server().url(),
                                         server().gatewayKey(), name, password});
        jsDevice_ = js_->waitFor("READY").value(0);
        ai_ = &start(aiAccount_);
        runTask(ai_->client->updateUserDeviceKeys({owner_}));
        listen(*ai_->client->verifier(), owner_, heard_);
        roomId_ = runTask(ai_->client->createDirectChat(owner_, true));
        js_->command("join " + roomId_);
        ASSERT_TRUE(waitUntil(
            [&] {
                const Room* room = ai_->client->room(roomId_);
                return room && room->membershipOf(owner_) == QLatin1String("join");
            },
            patience));
        // The Rust crypto ignores a request from a device it has not heard of yet, which a request sent
        // right after the join could be.
        ASSERT_TRUE(waitUntil(
            [&] {
                js_->command("devices " + ai_->client->userId());
                return js_->waitFor("DEVICES").contains(ai_->client->deviceId());
            },
            patience));
    }

    // Once both show their string: the same on both sides.
    void expectTheSameString()
    {
        const QStringList jsCode = js_->waitFor("SAS");
        ASSERT_TRUE(waitUntil([&] { return !heard_.codes.isEmpty(); }, patience));
        EXPECT_EQ(codeWords(heard_.codes.first()), jsCode);
    }

    QString jsStatus()
    {
        js_->command("status " + ai_->client->userId());
        return js_->waitFor("STATUS").value(0);
    }

    Account aiAccount_;
    QString owner_;
    std::unique_ptr<ScriptedPeer> js_;
    QString jsDevice_;
    Device* ai_ = nullptr;
    QString roomId_;
    Heard heard_;
};

class JsSdkAskingTest : public JsSdkVerificationTest, public ::testing::WithParamInterface<bool> {};

// The owner asks in the chat, or the AI account does; both confirm; afterwards the js-sdk trusts the AI
// account as cross-signing verified, and the AI account has the owner verified and signed.
TEST_P(JsSdkAskingTest, EitherAsksInTheChatAndAMatchVerifiesBoth)
{
    const bool ownerAsks = GetParam();
    EXPECT_EQ(jsStatus(), "unverified");
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::firstUse);
    if (ownerAsks) {
        js_->command("request " + ai_->client->userId() + ' ' + roomId_);
        ASSERT_TRUE(waitUntil([&] { return !heard_.requests.isEmpty(); }, patience));
        EXPECT_EQ(heard_.requests.first().deviceId, jsDevice_);
        ai_->client->verifier()->accept();
    } else {
        runTask(ai_->client->verifier()->requestInRoom(roomId_, QStringLiteral("Verifizierung angefragt")));
        js_->waitFor("REQUEST");
        js_->command("accept");
    }
    expectTheSameString();
    ai_->client->verifier()->confirmMatch();
    js_->command("confirm");
    js_->waitFor("DONE");
    ASSERT_TRUE(waitUntil([&] { return !heard_.verified.isEmpty() || !heard_.cancelled.isEmpty(); }, patience));
    EXPECT_EQ(heard_.verified, QStringList{owner_}) << heard_.cancelled.join(", ").toStdString();
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::verified);
    EXPECT_TRUE(waitUntil([&] { return masterKeySignedBy(aiAccount_, owner_); }, patience));
    EXPECT_TRUE(waitUntil([&] { return jsStatus() == "verified"; }, patience));
    EXPECT_TRUE(noVerificationEventIn(*ai_));
}

INSTANTIATE_TEST_SUITE_P(Askers, JsSdkAskingTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "TheOwnerAsks" : "TheAiAsks"); });

TEST_F(JsSdkVerificationTest, AMismatchCancelsBothSidesAndChangesNothing)
{
    js_->command("request " + ai_->client->userId() + ' ' + roomId_);
    ASSERT_TRUE(waitUntil([&] { return !heard_.requests.isEmpty(); }, patience));
    ai_->client->verifier()->accept();
    expectTheSameString();
    ai_->client->verifier()->confirmMatch();
    js_->command("mismatch");
    EXPECT_EQ(js_->waitFor("CANCELLED"), QStringList{"m.mismatched_sas"});
    ASSERT_TRUE(waitUntil([&] { return !heard_.cancelled.isEmpty(); }, patience));
    EXPECT_EQ(heard_.cancelled, QStringList{"m.mismatched_sas by partner"});
    EXPECT_TRUE(heard_.verified.isEmpty());
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::firstUse);
    EXPECT_FALSE(masterKeySignedBy(aiAccount_, owner_));
    EXPECT_EQ(jsStatus(), "unverified");
}

} // namespace
} // namespace matrix::test
