// Who this device trusts with room keys and whose room keys it accepts: pinned cross-signing identities,
// fetched devices (one curve25519 key per device), the sharer of each Megolm session, and sessions that
// must not outlive a device.
#include "crypto_fixture.h"

#include "log_capture.h"
#include "qt_printers.h"
#include "run_task.h"

#include "matrix/client/api.h"
#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/device_tracking.h"
#include "matrix/crypto/device_trust.h"
#include "matrix/crypto/identities.h"
#include "matrix/crypto/own_cross_signing.h"

namespace matrix::test {
namespace {

const QString roomId = "!room:localhost";
const QString alice = "@alice:localhost";

// Alice's cross-signing keys as keys/query serves them, and her device signed by them.
struct Identity {
    crypto::OwnCrossSigning keys = crypto::OwnCrossSigning::generate();

    json answer(const std::string& userId = alice.toStdString()) const
    {
        const json upload = keys.uploadBody(userId);
        return {{"master_keys", {{userId, upload["master_key"]}}},
                {"self_signing_keys", {{userId, upload["self_signing_key"]}}}};
    }
    StoredDevice signedDevice(const Peer& peer) const
    {
        StoredDevice device = peer.published();
        const json signature = keys.deviceSignatureBody(device.keys, device.userId.toStdString(),
                                                        device.deviceId.toStdString());
        device.keys["signatures"].update(signature[device.userId.toStdString()][device.deviceId.toStdString()]["signatures"],
                                         true);
        return device;
    }
};

class TrustTest : public CryptoTest {
protected:
    // Alice shares a new session of the room with Bob over Olm; whether Bob kept it.
    bool shareWithBob(crypto::OutboundSessions::Current& current)
    {
        const std::optional<crypto::OlmPayload> key =
            bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", alice_.outbound.roomKey(current)));
        return key && bob_.roomKeys.receiveRoomKey(*key);
    }
    Event messageFromAlice(crypto::OutboundSessions::Current& current, const QString& eventId)
    {
        Event event;
        event.roomId = roomId;
        event.eventId = eventId;
        event.sender = alice;
        event.type = "m.room.encrypted";
        event.content = alice_.outbound.encrypt(current, "m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}});
        return event;
    }
    crypto::OutboundSessions::Current aliceSession() { return alice_.outbound.current(roomId, {}, 1000); }
    bool bobTrustsAlice() const { return crypto::DeviceTrust(bobKeys_).trusts(bobKeys_.deviceKeys({alice})[0]); }

    // What Bob's store knows of Alice's keys, and the room keys it holds.
    DeviceKeyStore bobKeys_{*bob_.store};
    CryptoStore bobCrypto_{*bob_.store};
};

// Each case sets up what Bob knows of Alice; then she shares a room key and writes.
struct TrustCase {
    const char* name;
    bool cross; // Alice has cross-signing keys and Bob pinned them
    bool deviceSigned;
    bool identityReplaced; // keys/query now serves other keys than the pinned ones
    bool trusted;
};

class TrustCaseTest : public TrustTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TrustCaseTest, RoomKeysComeOnlyFromTrustedDevicesAndOnlyTheirMessagesRead)
{
    const TrustCase& c = GetParam();
    const Identity identity;
    if (c.cross) {
        bobKeys_.saveDeviceKeys(alice, {c.deviceSigned ? identity.signedDevice(alice_) : alice_.published()});
        crypto::updateIdentity(bobKeys_, alice, identity.answer());
        if (c.identityReplaced)
            crypto::updateIdentity(bobKeys_, alice, Identity().answer());
    }
    EXPECT_EQ(bobTrustsAlice(), c.trusted);
    EXPECT_EQ(crypto::identityChanged(bobKeys_, alice), c.identityReplaced);

    crypto::OutboundSessions::Current current = aliceSession();
    EXPECT_EQ(shareWithBob(current), c.trusted);
    // A refused device that Bob knows is reported once, so its user can be told which session it is.
    const QList<StoredDevice> refused = bob_.roomKeys.takeRefusedSharers();
    ASSERT_EQ(refused.size(), c.trusted ? 0 : 1);
    if (!c.trusted)
        EXPECT_EQ(refused[0].deviceId, "ALICEDEV");
    EXPECT_TRUE(bob_.roomKeys.takeRefusedSharers().isEmpty());
    const crypto::Decryption read = bob_.roomKeys.decrypt(messageFromAlice(current, "$1"));
    EXPECT_EQ(read.event.has_value(), c.trusted);
    if (!c.trusted)
        EXPECT_EQ(read.failure, crypto::DecryptFailure::noSession);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, TrustCaseTest,
    ::testing::Values(TrustCase{"NoCrossSigningSelfSignedDevice", false, false, false, true},
                      TrustCase{"CrossSignedDevice", true, true, false, true},
                      TrustCase{"UnsignedDeviceOfCrossSigningUser", true, false, false, false},
                      TrustCase{"SignedDeviceAfterTheIdentityChanged", true, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustTest, AKeyFromADeviceNeverFetchedIsRefused)
{
    bobKeys_.saveDeviceKeys(alice, {});
    crypto::OutboundSessions::Current current = aliceSession();
    EXPECT_FALSE(shareWithBob(current));
    // Another user's fetched device with the same curve key does not vouch for Alice either.
    bobKeys_.saveDeviceKeys("@mallory:localhost", {{"@mallory:localhost", "ALICEDEV", alice_.published().keys}});
    EXPECT_FALSE(shareWithBob(current));
    // Nobody Bob could name: nothing to report.
    EXPECT_TRUE(bob_.roomKeys.takeRefusedSharers().isEmpty());
}

// The mark of authenticity comes from decryption alone: it names the session, the message's index in
// it and the device that shared it; an event read from JSON never carries one.
TEST_F(TrustTest, ADecryptedEventNamesTheSessionIndexAndSharerItCameFrom)
{
    crypto::OutboundSessions::Current current = aliceSession();
    ASSERT_TRUE(shareWithBob(current));
    const Event first = messageFromAlice(current, "$1");
    const Event second = messageFromAlice(current, "$2");
    const QString senderKey = QString::fromStdString(first.content["sender_key"].get<std::string>());
    const QString sessionId = QString::fromStdString(first.content["session_id"].get<std::string>());
    const std::pair<const Event*, quint32> cases[] = {{&first, 0}, {&second, 1}};
    for (const auto& [event, index] : cases) {
        const crypto::Decryption read = bob_.roomKeys.decrypt(*event);
        ASSERT_TRUE(read.event);
        EXPECT_EQ(read.event->decryptedFrom, (MegolmOrigin{senderKey, sessionId, index, "ALICEDEV"}));
    }
    json wire = bob_.roomKeys.decrypt(first).event->toJson();
    wire["origin_server_ts"] = 1;
    wire["decryptedFrom"] = {{"senderKey", senderKey.toStdString()}};
    wire["decrypted_from"] = wire["decryptedFrom"];
    EXPECT_FALSE(Event::fromJson(wire, roomId).decryptedFrom);
}

TEST_F(TrustTest, ASessionReadsOnlyMessagesOfTheUserWhoseDeviceSharedIt)
{
    crypto::OutboundSessions::Current current = aliceSession();
    ASSERT_TRUE(shareWithBob(current));
    Event forged = messageFromAlice(current, "$1");
    forged.sender = "@mallory:localhost";
    EXPECT_EQ(bob_.roomKeys.decrypt(forged).failure, crypto::DecryptFailure::wrongSender);
    const crypto::Decryption genuine = bob_.roomKeys.decrypt(messageFromAlice(current, "$2"));
    ASSERT_TRUE(genuine.event);
    EXPECT_EQ(genuine.event->sender, alice);
}

TEST_F(TrustTest, ASessionStopsReadingOnceItsSharerIsNoLongerTrusted)
{
    const Identity identity;
    bobKeys_.saveDeviceKeys(alice, {identity.signedDevice(alice_)});
    crypto::updateIdentity(bobKeys_, alice, identity.answer());
    crypto::OutboundSessions::Current current = aliceSession();
    ASSERT_TRUE(shareWithBob(current));
    ASSERT_TRUE(bob_.roomKeys.decrypt(messageFromAlice(current, "$1")).event);

    crypto::updateIdentity(bobKeys_, alice, Identity().answer());
    EXPECT_EQ(bob_.roomKeys.decrypt(messageFromAlice(current, "$2")).failure, crypto::DecryptFailure::untrustedDevice);

    // Accepting the new identity does not bring back a device its keys never signed.
    ASSERT_TRUE(crypto::acceptServedIdentity(bobKeys_, alice,
                                             crypto::identityChange(bobKeys_, alice)->servedMaster.value()));
    EXPECT_FALSE(crypto::identityChanged(bobKeys_, alice));
    EXPECT_EQ(bob_.roomKeys.decrypt(messageFromAlice(current, "$3")).failure, crypto::DecryptFailure::untrustedDevice);
}

TEST_F(TrustTest, SessionsKeptBeforeSharersWereRecordedStillNeedTheSendersDevice)
{
    crypto::OutboundSessions::Current current = aliceSession();
    ASSERT_TRUE(shareWithBob(current));
    const QString curve = QString::fromStdString(alice_.device.keys().curve25519);
    const QString sessionId = QString::fromStdString(current.session.id());
    StoredInboundGroupSession legacy = *bobCrypto_.inboundGroupSession(roomId, curve, sessionId);
    legacy.senderUser.clear();
    legacy.senderDevice.clear();
    bobCrypto_.saveInboundGroupSession(roomId, curve, sessionId, legacy);

    EXPECT_TRUE(bob_.roomKeys.decrypt(messageFromAlice(current, "$1")).event);
    Event forged = messageFromAlice(current, "$2");
    forged.sender = "@mallory:localhost";
    EXPECT_EQ(bob_.roomKeys.decrypt(forged).failure, crypto::DecryptFailure::untrustedDevice);
}

TEST_F(TrustTest, DecryptionSaysWhyNot)
{
    crypto::OutboundSessions::Current current = aliceSession();
    const Event early = messageFromAlice(current, "$0"); // before Bob gets the key: index 0
    ASSERT_TRUE(shareWithBob(current));
    EXPECT_EQ(bob_.roomKeys.decrypt(early).failure, crypto::DecryptFailure::unknownIndex);
    Event unknown = messageFromAlice(current, "$1");
    unknown.content["session_id"] = "elsewhere";
    EXPECT_EQ(bob_.roomKeys.decrypt(unknown).failure, crypto::DecryptFailure::noSession);
    Event moved = messageFromAlice(current, "$2");
    bobCrypto_.saveInboundGroupSession("!other:localhost", QString::fromStdString(alice_.device.keys().curve25519),
                                       QString::fromStdString(current.session.id()),
                                       *bobCrypto_.inboundGroupSession(roomId, QString::fromStdString(alice_.device.keys().curve25519),
                                                                       QString::fromStdString(current.session.id())));
    moved.roomId = "!other:localhost";
    EXPECT_EQ(bob_.roomKeys.decrypt(moved).failure, crypto::DecryptFailure::wrongRoom);
}

TEST_F(TrustTest, AHeldSessionIsImprovedOnlyByItsOwnSharer)
{
    const StoredDevice sharer = alice_.published();
    const std::string curve = alice_.device.keys().curve25519;
    const std::string otherEd25519 = crypto::Account::create().identityKeys().ed25519;
    // A device entry with Alice's curve key under other ids or another signing key, as a store may hold one.
    const auto claimant = [&](const QString& user, const QString& device, const std::string& ed25519) {
        return StoredDevice{user, device, {{"keys", {{"curve25519:" + device.toStdString(), curve},
                                                     {"ed25519:" + device.toStdString(), ed25519}}}}};
    };
    struct Case {
        const char* name;
        StoredDevice offeredBy;
        bool improves;
    };
    const Case cases[] = {
        {"the same device", sharer, true},
        {"another user's device with the same keys", StoredDevice{"@mallory:localhost", "ALICEDEV", sharer.keys}, false},
        {"another device of the same user with the same curve key", claimant(alice, "ALICE2", otherEd25519), false},
        {"the same device ID under another signing key", claimant(alice, "ALICEDEV", otherEd25519), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alice_.outbound.discard(roomId);
        crypto::OutboundSessions::Current current = aliceSession();
        const json fromTheStart = alice_.outbound.roomKey(current);
        const Event first = messageFromAlice(current, QStringLiteral("$first-") + c.name);
        ASSERT_TRUE(shareWithBob(current)); // Bob holds the session from the second message on.
        ASSERT_EQ(bob_.roomKeys.decrypt(first).failure, crypto::DecryptFailure::unknownIndex);

        zelvo::test::LogCapture log;
        EXPECT_EQ(bob_.roomKeys.addRoomKey(fromTheStart, c.offeredBy), c.improves);
        EXPECT_EQ(log.count("comes from another device"), c.improves ? 0 : 1);
        EXPECT_EQ(bob_.roomKeys.decrypt(first).event.has_value(), c.improves);
        // Alice's messages keep reading as hers, whoever offered the session.
        const crypto::Decryption later = bob_.roomKeys.decrypt(messageFromAlice(current, QStringLiteral("$later-") + c.name));
        EXPECT_TRUE(later.event) << crypto::decryptFailureText(later.failure);
        const auto held = bobCrypto_.inboundGroupSession(roomId, QString::fromStdString(curve),
                                                         QString::fromStdString(current.session.id()));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->senderUser, alice);
        EXPECT_EQ(held->senderDevice, "ALICEDEV");
    }
}

// A keys/query answer from a homeserver that answers every request with the same body.
class CannedHomeserver : public HttpClient {
public:
    explicit CannedHomeserver(json answer) : answer_(std::move(answer)) {}
    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest) override
    {
        auto response = std::make_unique<BufferedHttpResponse>(QByteArray::fromStdString(answer_.dump()));
        response->status = 200;
        co_return response;
    }
    void abortAll() override {}

private:
    json answer_;
};

// Device keys of a new account filed as `user`'s `device`, validly self-signed, whose curve25519 key is
// `curve` (someone else's when the server copies it).
json deviceClaiming(const std::string& user, const std::string& device, const std::string& curve)
{
    crypto::OwnDevice claimant(crypto::Account::create(), QString::fromStdString(user), QString::fromStdString(device));
    json keys = claimant.deviceKeys();
    keys["keys"]["curve25519:" + device] = curve;
    keys.erase("signatures");
    return crypto::signedJson(keys, claimant.account(), user, device);
}

TEST_F(TrustTest, DeviceKeysWithACurveKeyAnotherDeviceHoldsAreRefused)
{
    const std::string aliceCurve = alice_.device.keys().curve25519;
    const std::string unknownCurve = crypto::Account::create().identityKeys().curve25519;
    const json aliceKeys = alice_.device.deviceKeys();
    struct Case {
        const char* name;
        json served; // user ID → device ID → keys
        QStringList kept; // "user/device" after the answer, Alice's known device among them
        int refusals;
    };
    const Case cases[] = {
        {"another user's new device with a stored device's key",
         {{"@mallory:localhost", {{"MALDEV", deviceClaiming("@mallory:localhost", "MALDEV", aliceCurve)}}}},
         {"@alice:localhost/ALICEDEV"}, 1},
        {"a new device of the same user with its known device's key",
         {{"@alice:localhost", {{"ALICEDEV", aliceKeys}, {"ALICE2", deviceClaiming("@alice:localhost", "ALICE2", aliceCurve)}}}},
         {"@alice:localhost/ALICEDEV"}, 1},
        {"two new devices of different users sharing a key",
         {{"@carol:localhost", {{"CAROLDEV", deviceClaiming("@carol:localhost", "CAROLDEV", unknownCurve)}}},
          {"@dave:localhost", {{"DAVEDEV", deviceClaiming("@dave:localhost", "DAVEDEV", unknownCurve)}}}},
         {"@alice:localhost/ALICEDEV"}, 2},
        {"a new device with a key of its own",
         {{"@carol:localhost", {{"CAROLDEV", deviceClaiming("@carol:localhost", "CAROLDEV", unknownCurve)}}}},
         {"@alice:localhost/ALICEDEV", "@carol:localhost/CAROLDEV"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bobKeys_.untrackUsers({"@carol:localhost", "@dave:localhost", "@mallory:localhost"});
        bobKeys_.saveDeviceKeys(alice, {alice_.published()});
        CannedHomeserver homeserver(json{{"device_keys", c.served}});
        Api api(homeserver);
        api.setHomeserver(QUrl("http://homeserver.invalid"));
        QStringList users;
        for (const auto& [user, devices] : c.served.items())
            users << QString::fromStdString(user);

        zelvo::test::LogCapture log;
        zelvo::test::runTask(crypto::refreshDeviceKeys(api, *bob_.store, users));
        QStringList kept;
        for (const StoredDevice& device : bobKeys_.allDeviceKeys())
            kept << device.userId + '/' + device.deviceId;
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(log.count("another device's Curve25519 key"), c.refusals);
    }
}

TEST(IdentityTest, TheFirstMasterKeyIsPinnedAndAnyOtherFlagged)
{
    QTemporaryDir dir;
    Store file(dir.filePath("s.db"), "s", Store::generateKey());
    DeviceKeyStore store(file);
    const Identity first;
    const Identity second;
    const QString firstKey = QString::fromStdString(first.keys.master().publicKey());
    const QString secondKey = QString::fromStdString(second.keys.master().publicKey());
    crypto::updateIdentity(store, alice, json::object()); // no cross-signing: nothing to pin
    EXPECT_FALSE(store.identity(alice));
    crypto::updateIdentity(store, alice, first.answer());
    EXPECT_EQ(store.identity(alice)->pinnedMaster, firstKey);
    crypto::updateIdentity(store, alice, first.answer());
    EXPECT_FALSE(crypto::identityChanged(store, alice));
    EXPECT_EQ(crypto::identityChange(store, alice), std::nullopt);

    // Keys of another user in place of the pinned ones are no key at all: a change with nothing served.
    crypto::updateIdentity(store, alice, first.answer("@mallory:localhost"));
    EXPECT_EQ(crypto::identityChange(store, alice), (IdentityChange{firstKey, std::nullopt}));
    crypto::updateIdentity(store, alice, second.answer());
    EXPECT_EQ(crypto::identityChange(store, alice), (IdentityChange{firstKey, secondKey}));
    // The pinned key served again ends the change.
    crypto::updateIdentity(store, alice, first.answer());
    EXPECT_EQ(crypto::identityChange(store, alice), std::nullopt);
    EXPECT_EQ(store.identity(alice)->pinnedMaster, firstKey);
}

// A master key that is not the unpadded base64 of 32 bytes is served as none: never pinned, never shown.
TEST(IdentityTest, MalformedMasterKeysAreNoKeys)
{
    QTemporaryDir dir;
    Store file(dir.filePath("s.db"), "s", Store::generateKey());
    DeviceKeyStore store(file);
    const Identity real;
    const std::string key = real.keys.master().publicKey();
    const std::string malformed[] = {key + "=", key.substr(1), key + "AAAA", key.substr(0, 42) + "!",
                                     "<b>" + key.substr(3), std::string(4000, 'A')};
    for (const std::string& odd : malformed) {
        SCOPED_TRACE(odd.substr(0, 60));
        json answer = real.answer();
        answer["master_keys"][alice.toStdString()]["keys"] = {{"ed25519:" + odd, odd}};
        EXPECT_EQ(crypto::crossSigningPublicKey(answer["master_keys"][alice.toStdString()], alice.toStdString(), "master"),
                  std::nullopt);
        crypto::updateIdentity(store, alice, answer);
        EXPECT_FALSE(store.identity(alice)) << "pinned";
    }
    crypto::updateIdentity(store, alice, real.answer());
    ASSERT_TRUE(store.identity(alice));
    json answer = real.answer();
    answer["master_keys"][alice.toStdString()]["keys"] = {{"ed25519:" + key.substr(1), key.substr(1)}};
    crypto::updateIdentity(store, alice, answer);
    EXPECT_EQ(crypto::identityChange(store, alice), (IdentityChange{QString::fromStdString(key), std::nullopt}));
}

// Bob pinned Alice's first identity; keys/query then serves what `served` says, and Bob confirms the key
// he was shown. Only exactly the served key is pinned; no key is never a new identity.
struct ConfirmCase {
    const char* name;
    std::vector<int> served; // what keys/query served after the first: identity 1, 2, … or 0 for none
    int confirmed;           // the key confirmed: 0 for an empty one
    bool pinned;
    int pinnedAfter;         // which identity is pinned afterwards
};

class ConfirmTest : public TrustTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmTest, OnlyTheServedKeyThatWasShownIsPinned)
{
    const ConfirmCase& c = GetParam();
    const Identity identities[3];
    const auto key = [&](int which) {
        return which ? QString::fromStdString(identities[which - 1].keys.master().publicKey()) : QString();
    };
    bobKeys_.saveDeviceKeys(alice, {alice_.published()}); // signed by her device alone
    crypto::updateIdentity(bobKeys_, alice, identities[0].answer());
    for (int which : c.served)
        crypto::updateIdentity(bobKeys_, alice, which ? identities[which - 1].answer() : json::object());
    const std::optional<IdentityChange> before = crypto::identityChange(bobKeys_, alice);

    EXPECT_EQ(crypto::acceptServedIdentity(bobKeys_, alice, key(c.confirmed)), c.pinned);
    EXPECT_EQ(bobKeys_.identity(alice)->pinnedMaster, key(c.pinnedAfter));
    EXPECT_EQ(crypto::identityChange(bobKeys_, alice), c.pinned ? std::nullopt : before);
    // No outcome falls back to trusting a device that merely signs itself.
    EXPECT_FALSE(bobTrustsAlice());
}

INSTANTIATE_TEST_SUITE_P(
    Identities, ConfirmTest,
    ::testing::Values(ConfirmCase{"TheServedKeyAsShown", {2}, 2, true, 2},
                      ConfirmCase{"AKeyServedBeforeTheLatest", {2, 3}, 2, false, 1},
                      ConfirmCase{"ThePinnedKeyWhileAnotherIsServed", {2}, 1, false, 1},
                      ConfirmCase{"NoKeyServed", {0}, 0, false, 1},
                      ConfirmCase{"AKeyNoLongerServed", {2, 0}, 2, false, 1},
                      ConfirmCase{"ThePinnedKeyWhileNoneIsServed", {0}, 1, false, 1},
                      ConfirmCase{"NothingChanged", {}, 1, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// An identity a verification vouched for is trusted more than a first-use pin: once verified, a changed
// identity is accepted only by verifying the new one, never by confirming the served key.
TEST_F(TrustTest, AVerifiedIdentityIsReplacedOnlyByANewVerification)
{
    const Identity first;
    const Identity second;
    const QString firstKey = QString::fromStdString(first.keys.master().publicKey());
    const QString secondKey = QString::fromStdString(second.keys.master().publicKey());
    EXPECT_EQ(crypto::identityTrust(bobKeys_, alice), IdentityTrust::none);
    EXPECT_FALSE(crypto::recordVerifiedIdentity(bobKeys_, alice, firstKey)) << "nothing served yet";

    bobKeys_.saveDeviceKeys(alice, {first.signedDevice(alice_)});
    crypto::updateIdentity(bobKeys_, alice, first.answer());
    EXPECT_EQ(crypto::identityTrust(bobKeys_, alice), IdentityTrust::firstUse);
    EXPECT_FALSE(crypto::recordVerifiedIdentity(bobKeys_, alice, secondKey)) << "a key the server does not serve";
    EXPECT_EQ(crypto::identityTrust(bobKeys_, alice), IdentityTrust::firstUse);
    EXPECT_TRUE(crypto::recordVerifiedIdentity(bobKeys_, alice, firstKey));
    EXPECT_EQ(crypto::identityTrust(bobKeys_, alice), IdentityTrust::verified);
    EXPECT_TRUE(bobTrustsAlice());

    crypto::updateIdentity(bobKeys_, alice, second.answer());
    EXPECT_EQ(crypto::identityChange(bobKeys_, alice), (IdentityChange{firstKey, secondKey}));
    EXPECT_FALSE(crypto::acceptServedIdentity(bobKeys_, alice, secondKey)) << "a click is not enough";
    EXPECT_EQ(bobKeys_.identity(alice)->pinnedMaster, firstKey);
    EXPECT_FALSE(bobTrustsAlice());
    EXPECT_FALSE(crypto::recordVerifiedIdentity(bobKeys_, alice, firstKey)) << "no longer served";

    bobKeys_.saveDeviceKeys(alice, {second.signedDevice(alice_)});
    EXPECT_TRUE(crypto::recordVerifiedIdentity(bobKeys_, alice, secondKey));
    EXPECT_EQ(crypto::identityChange(bobKeys_, alice), std::nullopt);
    EXPECT_EQ(bobKeys_.identity(alice)->pinnedMaster, secondKey);
    EXPECT_EQ(crypto::identityTrust(bobKeys_, alice), IdentityTrust::verified);
    EXPECT_TRUE(bobTrustsAlice());
}

// While no master key is served the owner's devices stay untrusted, signed by the pinned keys or not.
TEST_F(TrustTest, NoServedMasterKeyTrustsNoDevice)
{
    const Identity identity;
    bobKeys_.saveDeviceKeys(alice, {identity.signedDevice(alice_)});
    crypto::updateIdentity(bobKeys_, alice, identity.answer());
    ASSERT_TRUE(bobTrustsAlice());
    crypto::updateIdentity(bobKeys_, alice, json::object());
    EXPECT_FALSE(bobTrustsAlice());
    crypto::OutboundSessions::Current current = aliceSession();
    EXPECT_FALSE(shareWithBob(current));
}

TEST_F(TrustTest, ASessionThatReachedADeviceNoLongerThereIsNotUsedAgain)
{
    crypto::OutboundSessions::Current current = aliceSession();
    crypto::OutboundSessions::markSharedWith(current, "@bob:localhost", "BOBDEV");
    crypto::OutboundSessions::markSharedWith(current, "@bob:localhost", "OLDDEV");
    alice_.outbound.save(current);
    EXPECT_TRUE(crypto::OutboundSessions::sharedBeyond(current, {bob_.published()}));
    StoredDevice old = bob_.published();
    old.deviceId = "OLDDEV";
    EXPECT_FALSE(crypto::OutboundSessions::sharedBeyond(current, {bob_.published(), old}));

    // A departure while the key was on its way: the old session can be neither saved back nor used.
    alice_.outbound.discard(roomId);
    EXPECT_FALSE(alice_.outbound.isCurrent(current));
    alice_.outbound.save(current);
    EXPECT_FALSE(CryptoStore(*alice_.store).outboundGroupSession(roomId));
    EXPECT_THROW(alice_.outbound.encrypt(current, "m.room.message", json::object()), crypto::CryptoError);
    const crypto::OutboundSessions::Current next = aliceSession();
    EXPECT_TRUE(alice_.outbound.isCurrent(next));
    EXPECT_NE(next.session.id(), current.session.id());
}

} // namespace
} // namespace matrix::test
