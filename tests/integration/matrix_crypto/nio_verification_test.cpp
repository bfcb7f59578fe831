// Interop: the owner's device is matrix-nio (tests/interop/nio_verification_peer.py), which verifies
// over to-device messages only, starts without a request, knows only the MAC of libolm's first
// versions and vouches for its device key alone; the AI account is this library.
#include "verification_fixture.h"

#include "log_capture.h"
#include "qt_printers.h"

namespace matrix::test {
namespace {

class NioVerificationTest : public EncryptedChatTest {
protected:
    // The owner's nio device with cross-signing, and the AI account of the owner on this library,
    // knowing the owner's keys; nio has started a verification with the AI device, which accepted.
    void begin(const QString& vouches = QStringLiteral("device"))
    {
        const QString name = zelvo::test::uniqueName("nio-owner");
        const Account person = server().newPerson(name, password);
        aiAccount_ = server().provisionAi(person);
        // Only nio's device stays the owner's.
        ASSERT_EQ(server().request("POST", "/_matrix/client/v3/logout", json::object(), person.token).status, 200);
        owner_ = person.userId;
        // `vouches`: "device", nio as it is, or "master", its MAC vouching for the owner's master key too.
        nio_ = std::make_unique<ScriptedPeer>(
            "/usr/bin/python3", QStringList{ZELVO_SOURCE_DIR "/tests/interop/nio_verification_peer.py", server().url(),
                                            server().gatewayKey(), name, password, storeDir_.path(), vouches});
        nioDevice_ = nio_->waitFor("READY").value(0);
        ai_ = &start(aiAccount_);
        runTask(ai_->client->updateUserDeviceKeys({owner_}));
        listen(*ai_->client->verifier(), owner_, heard_);

        nio_->command("start " + ai_->client->userId() + ' ' + ai_->client->deviceId());
        nio_->waitFor("STARTED");
        ASSERT_TRUE(waitUntil([&] { return !heard_.requests.isEmpty(); }, patience));
        EXPECT_EQ(heard_.requests.first().userId, owner_);
        EXPECT_EQ(heard_.requests.first().deviceId, nioDevice_);
        ai_->client->verifier()->accept();
    }

    // Both users confirm: ours first, nio's once our MAC reached it.
    void confirmBoth()
    {
        ai_->client->verifier()->confirmMatch();
        nio_->waitFor("THEIR_MAC");
        nio_->command("confirm");
    }

    void expectTheSameString()
    {
        const QStringList nioCode = nio_->waitFor("SAS");
        ASSERT_TRUE(waitUntil([&] { return !heard_.codes.isEmpty(); }, patience));
        EXPECT_EQ(codeWords(heard_.codes.first()), nioCode);
    }

    QTemporaryDir storeDir_;
    Account aiAccount_;
    QString owner_;
    std::unique_ptr<ScriptedPeer> nio_;
    QString nioDevice_;
    Device* ai_ = nullptr;
    Heard heard_;
};

// nio vouches for its device key only. Our MAC checks on nio's side and nio's on ours, but a device
// proves nothing of its user's master key: the owner is not verified, and nothing is signed.
TEST_F(NioVerificationTest, NioAsItIsVerifiesUsButItsDeviceAloneDoesNotVerifyTheOwner)
{
    zelvo::test::LogCapture log;
    begin();
    expectTheSameString();
    confirmBoth();
    nio_->waitFor("VERIFIED");
    ASSERT_TRUE(waitUntil([&] { return !heard_.cancelled.isEmpty(); }, patience));
    EXPECT_EQ(heard_.cancelled, QStringList{"m.key_mismatch"});
    EXPECT_EQ(log.count("MACs checked, but vouch for no master key"), 1) << "the MACs themselves matched";
    EXPECT_EQ(nio_->waitFor("CANCELLED"), QStringList{"m.key_mismatch"});
    EXPECT_TRUE(heard_.verified.isEmpty());
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::firstUse);
    EXPECT_FALSE(masterKeySignedBy(aiAccount_, owner_));
}

// nio's MAC vouching for the owner's master key as well: each verifies the other, and the AI account
// signs the owner's master key.
TEST_F(NioVerificationTest, NioVouchingForTheMasterKeyVerifiesTheOwner)
{
    begin(QStringLiteral("master"));
    expectTheSameString();
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::firstUse);
    confirmBoth();
    nio_->waitFor("VERIFIED");
    ASSERT_TRUE(waitUntil([&] { return !heard_.verified.isEmpty() || !heard_.cancelled.isEmpty(); }, patience));
    EXPECT_EQ(heard_.verified, QStringList{owner_});
    EXPECT_TRUE(heard_.cancelled.isEmpty()) << heard_.cancelled.join(", ").toStdString();
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::verified);
    EXPECT_TRUE(waitUntil([&] { return masterKeySignedBy(aiAccount_, owner_); }, patience));
}

TEST_F(NioVerificationTest, OurMismatchCancelsNiosAndChangesNothing)
{
    begin(QStringLiteral("master"));
    expectTheSameString();
    ai_->client->verifier()->reportMismatch();
    EXPECT_EQ(nio_->waitFor("CANCELLED"), QStringList{"m.mismatched_sas"});
    EXPECT_EQ(heard_.cancelled, QStringList{"m.mismatched_sas"});
    EXPECT_TRUE(heard_.verified.isEmpty());
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::firstUse);
    EXPECT_FALSE(masterKeySignedBy(aiAccount_, owner_));
}

TEST_F(NioVerificationTest, NiosMismatchCancelsOursAndChangesNothing)
{
    begin(QStringLiteral("master"));
    expectTheSameString();
    ai_->client->verifier()->confirmMatch();
    nio_->command("mismatch");
    ASSERT_TRUE(waitUntil([&] { return !heard_.cancelled.isEmpty(); }, patience));
    EXPECT_EQ(heard_.cancelled, QStringList{"m.mismatched_sas by partner"});
    EXPECT_TRUE(heard_.verified.isEmpty());
    EXPECT_EQ(ai_->client->verifier()->identityTrust(owner_), IdentityTrust::firstUse);
    EXPECT_FALSE(masterKeySignedBy(aiAccount_, owner_));
}

} // namespace
} // namespace matrix::test
