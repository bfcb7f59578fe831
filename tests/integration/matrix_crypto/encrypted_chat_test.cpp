/*
 * Runs whole clients with encryption against the test homeserver and checks which keys travel, who
 * can read a message and what survives a restart. Most tests start an AI and an owner, join them
 * in an encrypted chat and send texts, then look at three places: the messages each device
 * decrypted, the homeserver's record of events and keys, and its log of requests. The log is
 * cleared just before the step under test, since starting devices and joining rooms cause key
 * traffic too. What another device or the homeserver passes on arrives by sync, so the tests wait
 * for it before they check.
 */
#include "chat_fixture.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_factory.h"
#include "matrix/crypto/identities.h"
#include "matrix/crypto/own_cross_signing.h"
#include "matrix/matrix_error.h"
#include "matrix/store/crypto_store.h"

#include <QFile>

#include <algorithm>

namespace matrix::test {
namespace {

// Every event of the room as the homeserver holds it.
json roomEvents(const QString& roomId)
{
    return EncryptedChatTest::server().control("GET", "/rooms/" + QUrl::toPercentEncoding(roomId))["events"];
}

// The Megolm session of each encrypted event `sender` sent into the room, in order.
QStringList megolmSessionsOf(const QString& sender, const QString& roomId)
{
    QStringList sessions;
    for (const json& event : roomEvents(roomId))
        if (event["type"] == "m.room.encrypted" && event["sender"] == sender.toStdString())
            sessions.append(QString::fromStdString(event["content"]["session_id"]));
    return sessions;
}

// Uploads that only refill one-time keys are not counted. The log keeps each body as text, so it
// is parsed again here.
int uploadsWithDeviceKeys(const std::vector<json>& uploads)
{
    int count = 0;
    for (const json& entry : uploads)
        count += json::parse(std::string(entry["body"])).contains("device_keys") ? 1 : 0;
    return count;
}

// What the owner's client does for a new device of theirs once verified: signs it with the self-signing
// key their first device made, and waits until `ai` trusts it.
void crossSignNewDevice(const Device& first, const Device& added, Client& ai)
{
    const std::optional<crypto::OwnCrossSigning> keys = crypto::OwnCrossSigning::load(CryptoStore(*first.store));
    ASSERT_TRUE(keys && keys->published());
    const std::string user = added.account.userId.toStdString();
    const std::string device = added.account.deviceId.toStdString();
    // An empty list asks for all devices of the user.
    const json query{{"device_keys", {{user, json::array()}}}};
    // The signature has to cover the device's keys as the homeserver publishes them, so they are
    // fetched rather than rebuilt from the device.
    const json published = EncryptedChatTest::server()
                               .request("POST", "/_matrix/client/v3/keys/query", query, added.account.token)
                               .body["device_keys"][user][device];
    const auto answer = EncryptedChatTest::server().request(
        "POST", "/_matrix/client/v3/keys/signatures/upload", keys->deviceSignatureBody(published, user, device),
        added.account.token);
    ASSERT_EQ(answer.status, 200);
    // The endpoint answers 200 even when it rejects single signatures and lists those under
    // "failures", so the status alone proves nothing.
    ASSERT_EQ(answer.body["failures"], json::object());
    ASSERT_TRUE(waitUntil(
        [&] {
            // Queries again in each round, so the wait does not depend on when the AI's own sync
            // reports the changed device.
            runTask(ai.updateUserDeviceKeys({added.account.userId}));
            const QList<DeviceIdentity> trusted = ai.knownDevices({added.account.userId});
            return std::any_of(trusted.begin(), trusted.end(),
                               [&](const DeviceIdentity& known) { return known.deviceId == added.account.deviceId; });
        },
        std::chrono::seconds(15)));
}

TEST_F(EncryptedChatTest, MessagesTravelEncryptedAndDecryptBothWays)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    EXPECT_TRUE(ai.client->encryptionEnabled());
    const QString roomId = encryptedChat(ai, owner);

    runTask(ai.client->sendText(roomId, "Hallo „Besitzer“ — **fett** 👋"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "Hallo „Besitzer“ — **fett** 👋"));
    runTask(owner.client->sendText(roomId, "Antwort"));
    ASSERT_TRUE(waitForMessage(ai, owner.account.userId, roomId, "Antwort"));
    // The sender reads its own message back from sync as well.
    ASSERT_TRUE(waitForMessage(ai, ai.account.userId, roomId, "Hallo „Besitzer“ — **fett** 👋"));

    // The homeserver saw ciphertext only.
    int encrypted = 0;
    for (const json& event : roomEvents(roomId)) {
        EXPECT_NE(event["type"], "m.room.message") << event.dump();
        EXPECT_EQ(event.dump().find("Antwort"), std::string::npos);
        encrypted += event["type"] == "m.room.encrypted" ? 1 : 0;
    }
    // One event from each side. The wait for the AI's own message above does not change the count,
    // as reading it back sends nothing.
    EXPECT_EQ(encrypted, 2);
}

// Before each encrypted send the client tells which devices hold its room key: those it shared the key
// with now, and those that had it already — never its own.
TEST_F(EncryptedChatTest, EachSendTellsWhichDevicesHoldItsRoomKey)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    QStringList told;
    QObject::connect(ai.client.get(), &Client::roomKeyShared,
                     [&](const QString& room, const QList<DeviceIdentity>& devices) {
                         QStringList names;
                         for (const DeviceIdentity& device : devices)
                             names << device.userId + '/' + device.deviceId;
                         told << room + ": " + names.join(", ");
                     });
    runTask(ai.client->sendText(roomId, "eins"));
    runTask(ai.client->sendText(roomId, "zwei"));
    const QString holders = roomId + ": " + owner.account.userId + '/' + owner.account.deviceId;
    // One entry for each send: the first after the key was shared, the second for a key the
    // owner's device already held. The AI's own device is in neither, so both lines are the same.
    EXPECT_EQ(told, (QStringList{holders, holders}));
}

TEST_F(EncryptedChatTest, ASecondSendToTheSameDevicesNeedsNoKeyTraffic)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    clearRequests();
    runTask(ai.client->sendText(roomId, "eins"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "eins"));
    // The first send has no Olm session with the owner's device yet: it claims one one-time key to
    // open it and sends the room key through it in one to-device request.
    EXPECT_EQ(requests("/keys/claim").size(), 1u);
    EXPECT_EQ(requests("/sendToDevice/m.room.encrypted").size(), 1u);

    // The wait above has to come first, so that everything the first send caused is logged before
    // the log is emptied.
    clearRequests();
    runTask(ai.client->sendText(roomId, "zwei"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "zwei"));
    // The device list, the Olm session and the room key are all still good, so the second send
    // costs nothing but the event itself.
    EXPECT_TRUE(requests("/keys/query").empty());
    EXPECT_TRUE(requests("/keys/claim").empty());
    EXPECT_TRUE(requests("/sendToDevice").empty());
}

TEST_F(EncryptedChatTest, ARestartedClientKeepsItsDeviceAndSessions)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    runTask(ai.client->sendText(roomId, "vor dem Neustart"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "vor dem Neustart"));
    // The homeserver's copy of the device keys before the restart, compared below with the copy
    // afterwards. A client that made a new account would have replaced it or failed.
    const json identity = server().control("GET", "/users/" + QUrl::toPercentEncoding(owner.account.userId));

    clearRequests();
    restart(owner);
    EXPECT_EQ(owner.client->deviceId(), owner.account.deviceId);
    EXPECT_TRUE(owner.client->encryptionEnabled());
    runTask(ai.client->sendText(roomId, "nach dem Neustart"));
    // Read with the session received before the restart: no new key was shared.
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "nach dem Neustart"));
    EXPECT_TRUE(requests("/sendToDevice").empty());
    // Refilling one-time keys after a restart is fine; publishing the device keys again is not.
    EXPECT_EQ(uploadsWithDeviceKeys(requests("/keys/upload")), 0);
    const json after = server().control("GET", "/users/" + QUrl::toPercentEncoding(owner.account.userId));
    const std::string device = owner.account.deviceId.toStdString();
    EXPECT_EQ(after["devices"][device]["device_keys"], identity["devices"][device]["device_keys"]);

    // Its own sending state came back too: the restarted AI still has the owner in its session's list.
    clearRequests();
    restart(ai);
    runTask(ai.client->sendText(roomId, "vom neugestarteten Gerät"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "vom neugestarteten Gerät"));
    EXPECT_TRUE(requests("/keys/claim").empty());
    EXPECT_TRUE(requests("/sendToDevice").empty());
}

TEST_F(EncryptedChatTest, ANewDeviceOfTheOwnerGetsTheKeyForTheNextMessage)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    runTask(ai.client->sendText(roomId, "eins"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "eins"));

    Device& second = start(logInAgain(owner.account));
    ASSERT_NE(second.client->deviceId(), owner.client->deviceId());
    // The new device has to know the room before a message for it can be looked up there.
    ASSERT_TRUE(waitUntil([&] { return second.client->room(roomId) != nullptr; }, std::chrono::seconds(15)));
    // Has to come before the log is cleared, because signing and the wait for trust make key
    // queries of their own. Once it returns, the AI counts the device among those it trusts.
    crossSignNewDevice(owner, second, *ai.client);
    clearRequests();
    runTask(ai.client->sendText(roomId, "zwei"));
    ASSERT_TRUE(waitForMessage(second, ai.account.userId, roomId, "zwei"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "zwei"));
    // Only the new device was given a session; the first one already held it.
    const std::vector<json> claims = requests("/keys/claim");
    // One claim request, whose body maps user to device to algorithm. The comparison is exact, so
    // a claim for the owner's first device as well would fail it.
    ASSERT_EQ(claims.size(), 1u);
    const json claimed = json::parse(std::string(claims[0]["body"]))["one_time_keys"];
    EXPECT_EQ(claimed, json({{owner.account.userId.toStdString(), {{second.account.deviceId.toStdString(),
                                                                     "signed_curve25519"}}}}));
    // Messages from before its log-in stay unreadable for the new device.
    EXPECT_FALSE(second.messagesFrom(ai.account.userId, roomId).contains("eins"));
}

TEST_F(EncryptedChatTest, AMemberLeavingStartsANewSession)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    Device& guest = start(newUser("guest"));
    const QString roomId = encryptedChat(ai, owner);
    runTask(ai.client->inviteUser(roomId, guest.account.userId));
    ASSERT_TRUE(waitUntil([&] { return guest.client->room(roomId) != nullptr; }, std::chrono::seconds(15)));
    runTask(guest.client->joinRoom(roomId));
    // Waits for the AI's own view of the room, since it is the AI that has to count the guest
    // among the recipients of the next message.
    ASSERT_TRUE(waitUntil([&] { return ai.client->room(roomId)->membershipOf(guest.account.userId) == "join"; },
                          std::chrono::seconds(15)));
    runTask(ai.client->sendText(roomId, "für alle"));
    ASSERT_TRUE(waitForMessage(guest, ai.account.userId, roomId, "für alle"));

    runTask(guest.client->leaveRoom(roomId));
    // The guest's task ends when the homeserver has accepted the leave; the AI learns of it only
    // by sync. A send before that could still use the session the guest holds.
    ASSERT_TRUE(waitUntil([&] { return ai.client->room(roomId)->membershipOf(guest.account.userId) == "leave"; },
                          std::chrono::seconds(15)));
    runTask(ai.client->sendText(roomId, "ohne Gast"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "ohne Gast"));
    const QStringList sessions = megolmSessionsOf(ai.account.userId, roomId);
    // The AI sent two messages, so there are two entries in sending order: the first session is
    // the one the guest received, the second must be a new one.
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_NE(sessions[0], sessions[1]);
}

// A device that logged out may keep the keys it had; nothing sent afterwards may be readable with them.
TEST_F(EncryptedChatTest, ADeviceThatLoggedOutNeverHoldsTheNextSession)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    Device& second = start(logInAgain(owner.account));
    ASSERT_TRUE(waitUntil([&] { return second.client->room(roomId) != nullptr; }, std::chrono::seconds(15)));
    // Without the signature the AI would not trust the second device, and there would be no key
    // for the logout to make stale.
    crossSignNewDevice(owner, second, *ai.client);
    runTask(ai.client->sendText(roomId, "für beide"));
    ASSERT_TRUE(waitForMessage(second, ai.account.userId, roomId, "für beide"));

    // Logs out directly at the homeserver with the device's token, so the device's client has no
    // part in it and its store keeps the keys it received.
    ASSERT_EQ(server().request("POST", "/_matrix/client/v3/logout", json::object(), second.account.token).status, 200);
    // The logout reaches the AI as a changed device list; wait until its device list no longer has it.
    ASSERT_TRUE(waitUntil(
        [&] {
            runTask(ai.client->updateUserDeviceKeys({owner.account.userId}));
            // The owner had two trusted devices, so one left means that the second is gone from
            // the AI's list.
            return ai.client->knownDevices({owner.account.userId}).size() == 1;
        },
        std::chrono::seconds(15)));
    // Reuse of the old session would go unnoticed by the owner, who can read both, so the session
    // ids are compared below as well.
    runTask(ai.client->sendText(roomId, "nur noch einer"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "nur noch einer"));
    const QStringList sessions = megolmSessionsOf(ai.account.userId, roomId);
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_NE(sessions[0], sessions[1]);
}

TEST_F(EncryptedChatTest, TheDeviceIsCrossSignedOnceAndARestartUploadsNothing)
{
    Device& ai = start(newUser("ai"));
    const Account asker = newUser("asker");
    const json query{{"device_keys", {{ai.account.userId.toStdString(), json::array()}}}};
    // Asked with another user's token, so the answer holds what other users get to see.
    const json answer = server().request("POST", "/_matrix/client/v3/keys/query", query, asker.token).body;
    const std::string user = ai.account.userId.toStdString();
    const json& master = answer["master_keys"][user];
    const json& selfSigning = answer["self_signing_keys"][user];
    // Gives no value if the object is not a proper key of this user and usage, which the assertion
    // below turns into a failure that prints the answer.
    const std::optional<std::string> masterKey = crypto::crossSigningPublicKey(master, user, "master");
    const std::optional<std::string> selfSigningKey = crypto::crossSigningPublicKey(selfSigning, user, "self_signing");
    ASSERT_TRUE(masterKey && selfSigningKey) << answer.dump();
    // Checks the chain link by link: the master key signs the self-signing key, and that key signs
    // the device. The key is passed twice because a cross-signing key's id is the public key
    // itself.
    EXPECT_TRUE(crypto::hasValidSignature(selfSigning, user, *masterKey, *masterKey));
    EXPECT_TRUE(crypto::hasValidSignature(answer["device_keys"][user][ai.account.deviceId.toStdString()], user,
                                          *selfSigningKey, *selfSigningKey));

    clearRequests();
    // The restarted client finds its cross-signing keys in the store and knows them as published,
    // so it has nothing to upload.
    restart(ai);
    EXPECT_TRUE(requests("/keys/device_signing/upload").empty());
    EXPECT_TRUE(requests("/keys/signatures/upload").empty());
}

// A server that wants an interactive log-in even for the first cross-signing keys gets none (no password
// is kept): the device runs unsigned and tries again at its next start.
TEST_F(EncryptedChatTest, CrossSigningRefusedWithoutALogInLeavesTheDeviceUnsignedUntilTheNextStart)
{
    // Has to be set before the start, which is when the client uploads its cross-signing keys.
    server().control("POST", "/cross_signing/auth", {{"always", true}});
    Device& ai = start(newUser("ai"));
    // Lifted right after the first start, so that the restart below is the first attempt the
    // homeserver accepts.
    server().control("POST", "/cross_signing/auth", {{"always", false}});
    // The refusal costs the device its cross-signing but not its encryption.
    EXPECT_TRUE(ai.client->encryptionEnabled());
    const std::string user = ai.account.userId.toStdString();
    const json query{{"device_keys", {{user, json::array()}}}};
    const auto masterKeys = [&] {
        return server().request("POST", "/_matrix/client/v3/keys/query", query, ai.account.token).body["master_keys"];
    };
    EXPECT_FALSE(masterKeys().contains(user));
    // A single attempt: the client does not repeat a refused upload during the same start.
    EXPECT_EQ(requests("/keys/device_signing/upload").size(), 1u);

    restart(ai);
    EXPECT_TRUE(masterKeys().contains(user));
}

// The first message of an owner device the AI never fetched decrypts: its room key's sender is
// looked up before the sync response that carries it is applied.
TEST_F(EncryptedChatTest, TheFirstMessageOfAnUnseenDeviceReads)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    Device& second = start(logInAgain(owner.account));
    ASSERT_TRUE(waitUntil([&] { return second.client->room(roomId) != nullptr; }, std::chrono::seconds(15)));
    // Signs by hand instead of calling crossSignNewDevice, because that helper makes the AI fetch
    // the owner's devices, and then the new device would no longer be unseen.
    const std::optional<crypto::OwnCrossSigning> keys = crypto::OwnCrossSigning::load(CryptoStore(*owner.store));
    ASSERT_TRUE(keys);
    const std::string user = owner.account.userId.toStdString();
    const std::string device = second.account.deviceId.toStdString();
    const json query{{"device_keys", {{user, json::array()}}}};
    const json published = server()
                               .request("POST", "/_matrix/client/v3/keys/query", query, second.account.token)
                               .body["device_keys"][user][device];
    ASSERT_EQ(server()
                  .request("POST", "/_matrix/client/v3/keys/signatures/upload",
                           keys->deviceSignatureBody(published, user, device), second.account.token)
                  .status,
              200);

    // Sent as soon as the signature is in place. The AI was never told to query the owner's keys,
    // so it has to look the sender up by itself.
    runTask(second.client->sendText(roomId, "vom neuen Gerät"));
    EXPECT_TRUE(waitForMessage(ai, owner.account.userId, roomId, "vom neuen Gerät"));
}

// The owner's identity is pinned on first sight; a new one stops every key exchange with the owner's
// devices until it is accepted.
TEST_F(EncryptedChatTest, AChangedIdentityOfAMemberStopsKeysUntilAccepted)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const std::string user = owner.account.userId.toStdString();
    // Gives the owner a new cross-signing identity and signs the owner's device with it, as a
    // client does after a reset. Without the second step the AI would find a new identity that
    // vouches for no device.
    const auto crossSign = [&](const crypto::OwnCrossSigning& keys) {
        json body = keys.uploadBody(user);
        // Replacing cross-signing keys that are already published needs the user's password.
        body["auth"] = {{"type", "m.login.password"}, {"user", user}, {"password", password.toStdString()}};
        ASSERT_EQ(server().request("POST", "/_matrix/client/v3/keys/device_signing/upload", body, owner.account.token).status,
                  200);
        const json query{{"device_keys", {{user, json::array()}}}};
        // Fetched after the new keys are up, so that the signature covers the device as it is
        // published now.
        const json device = server()
                                .request("POST", "/_matrix/client/v3/keys/query", query, owner.account.token)
                                .body["device_keys"][user][owner.account.deviceId.toStdString()];
        ASSERT_EQ(server()
                      .request("POST", "/_matrix/client/v3/keys/signatures/upload",
                               keys.deviceSignatureBody(device, user, owner.account.deviceId.toStdString()),
                               owner.account.token)
                      .status,
                  200);
    };
    // Replaces the keys the owner's client made at its start, before the two share a room. This is
    // therefore the identity the AI pins in the chat.
    crossSign(crypto::OwnCrossSigning::generate());
    const QString roomId = encryptedChat(ai, owner);
    runTask(ai.client->sendText(roomId, "vorher"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "vorher"));
    EXPECT_FALSE(ai.client->identityChanged(owner.account.userId));

    // The second replacement is the change under test, as the AI has now pinned the first.
    crossSign(crypto::OwnCrossSigning::generate());
    ASSERT_TRUE(waitUntil(
        [&] {
            runTask(ai.client->updateUserDeviceKeys({owner.account.userId}));
            return ai.client->identityChanged(owner.account.userId);
        },
        std::chrono::seconds(15)));
    // None of the owner's devices counts as known while the change is open, although the new
    // identity has signed the device.
    EXPECT_TRUE(ai.client->knownDevices({owner.account.userId}).isEmpty());
    // The send itself succeeds during the change; it just gives the owner's devices no key.
    runTask(ai.client->sendText(roomId, "während der Änderung"));
    runTask(owner.client->sendText(roomId, "vom Besitzer"));
    // Serves as a marker: it comes after the owner's message in the room, so once the AI has read
    // it back, the owner's message has passed through its sync as well. Only then does its absence
    // below mean that it was not decrypted.
    runTask(ai.client->sendText(roomId, "danach"));
    ASSERT_TRUE(waitForMessage(ai, ai.account.userId, roomId, "danach"));
    EXPECT_FALSE(ai.messagesFrom(owner.account.userId, roomId).contains("vom Besitzer"));
    EXPECT_FALSE(owner.messagesFrom(ai.account.userId, roomId).contains("während der Änderung"));

    const std::optional<IdentityChange> change = ai.client->identityChange(owner.account.userId);
    ASSERT_TRUE(change && change->servedMaster);
    // Acceptance names the master key that the change reported, so it applies to that key and not
    // to whatever the homeserver serves at the time.
    EXPECT_TRUE(ai.client->acceptNewIdentity(owner.account.userId, *change->servedMaster));
    EXPECT_FALSE(ai.client->identityChanged(owner.account.userId));
    // Accepting settles the identity only. The device list was empty until now and has to be
    // fetched again under the new identity.
    runTask(ai.client->updateUserDeviceKeys({owner.account.userId}));
    EXPECT_EQ(ai.client->knownDevices({owner.account.userId}).size(), 1);
    runTask(ai.client->sendText(roomId, "wieder vertraut"));
    EXPECT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "wieder vertraut"));
}

TEST_F(EncryptedChatTest, ClaimedOneTimeKeysAreToppedUpFromSync)
{
    Device& ai = start(newUser("ai"));
    const QString path = "/users/" + QUrl::toPercentEncoding(ai.account.userId);
    const std::string device = ai.account.deviceId.toStdString();
    const auto onServer = [&] { return server().control("GET", path)["devices"][device]["one_time_keys"].size(); };
    // The full stock the client uploaded at its start, which the top-up has to reach again. More
    // than ten are wanted so that half of it is a real drop.
    const std::size_t target = onServer();
    ASSERT_GT(target, 10u);

    const Account other = newUser("other");
    const json claim{{"one_time_keys", {{ai.account.userId.toStdString(), {{device, "signed_curve25519"}}}}}};
    // Each claim takes one key away. With 50 on the homeserver, 50 / 2 + 1 = 26 claims leave 24,
    // which is below the half of 25 that the assertion after the loop asks for.
    for (std::size_t i = 0; i < target / 2 + 1; ++i)
        ASSERT_EQ(server().request("POST", "/_matrix/client/v3/keys/claim", claim, other.token).status, 200);
    ASSERT_LT(onServer(), target / 2);
    // Anything that wakes the client's sync brings the new count.
    const TestHomeserver::Answer invite = server().request(
        "POST", "/_matrix/client/v3/createRoom", {{"invite", {ai.account.userId.toStdString()}}}, other.token);
    ASSERT_EQ(invite.status, 200);
    // Equality and not just growth: the client has to fill up to the same stock, neither stopping
    // short nor adding a full set on top.
    EXPECT_TRUE(waitUntil([&] { return onServer() == target; }, std::chrono::seconds(15)));
}

TEST_F(EncryptedChatTest, TheStoreFileHoldsNoSecretInTheClear)
{
    Device& ai = start(newUser("ai"));
    Device& owner = start(newUser("owner"));
    const QString roomId = encryptedChat(ai, owner);
    runTask(ai.client->sendText(roomId, "geheim"));
    ASSERT_TRUE(waitForMessage(owner, ai.account.userId, roomId, "geheim"));
    // The order matters: the client works on the store through a plain pointer, so it is disposed
    // and destroyed before the store goes.
    runTask(owner.client->dispose(), std::chrono::seconds(10));
    owner.client.reset();

    // Read while the store is still open. It is the decrypted account, the text to look for in the
    // raw file.
    const std::optional<QByteArray> account = CryptoStore(*owner.store).olmAccount();
    ASSERT_TRUE(account);
    owner.store.reset();
    QByteArray bytes;
    // SQLite may keep recent writes in the "-wal" file beside the database, so both are searched.
    // That file may be missing, in which case it adds nothing.
    for (const char* suffix : {"", "-wal"}) {
        QFile file(owner.storePath() + suffix);
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    // Without this a wrong path would give no bytes, and the two searches below would pass on
    // nothing.
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_FALSE(bytes.contains(owner.account.token.toUtf8()));
    // The start of the account is enough to give it away, even if the file splits the rest over
    // several pages.
    EXPECT_FALSE(bytes.contains(account->left(40)));

    // Opening the file with another key works; the error comes when a value is read, which is why
    // only the read is inside the expectation.
    Store wrongKey(owner.storePath(), "test", Store::generateKey());
    EXPECT_THROW(CryptoStore(wrongKey).olmAccount(), StoreKeyError);
}

TEST_F(EncryptedChatTest, WithoutEncryptionNothingGoesIntoAnEncryptedRoom)
{
    Device& ai = start(newUser("ai"));
    // The owner's client runs without encryption.
    devices_.push_back(std::make_unique<Device>());
    // Put together by hand, because start() would give the client encryption. The options leave
    // the encryption factory unset, and that alone makes the client a plain one.
    Device& plain = *devices_.back();
    plain.account = newUser("owner");
    plain.store = std::make_unique<Store>(plain.storePath(), "test", plain.key);
    Client::Options options;
    // The client gets a plain pointer, so the device has to keep the store for as long as the
    // client lives.
    options.store = plain.store.get();
    options.http = std::make_unique<zelvo::test::GatewayHttpClient>(server().gatewayKey().toUtf8());
    plain.client = std::make_unique<Client>(std::move(options));
    runTask(plain.client->setUpSession(Client::Credentials{QUrl(server().url()), plain.account.token, plain.account.userId}));
    plain.client->startSync();
    EXPECT_FALSE(plain.client->encryptionEnabled());

    // Joining works without encryption; only sending is refused.
    const QString roomId = encryptedChat(ai, plain);
    clearRequests();
    EXPECT_THROW(runTask(plain.client->sendText(roomId, "Klartext")), std::runtime_error);
    // The refusal has to come before the request: a homeserver would accept plain text in an
    // encrypted room.
    EXPECT_TRUE(requests("/send/").empty());
}

TEST_F(EncryptedChatTest, SetUpAloneDoesNotSyncSoNoEventPassesUnseen)
{
    const Account owner = newUser("owner");
    const Account aiAccount = newUser("ai");
    // Put together by hand, because start() also begins to sync and this test needs the moment in
    // between.
    devices_.push_back(std::make_unique<Device>());
    Device& ai = *devices_.back();
    ai.account = aiAccount;
    ai.store = std::make_unique<Store>(ai.storePath(), "test", ai.key);
    Client::Options options;
    options.store = ai.store.get();
    options.http = std::make_unique<zelvo::test::GatewayHttpClient>(server().gatewayKey().toUtf8());
    ai.client = std::make_unique<Client>(std::move(options));
    // The invitation is waiting before the set-up, so a sync at any later point would have
    // something to deliver.
    const TestHomeserver::Answer created = server().request(
        "POST", "/_matrix/client/v3/createRoom", {{"invite", {aiAccount.userId.toStdString()}}}, owner.token);
    ASSERT_EQ(created.status, 200);

    clearRequests();
    runTask(ai.client->setUpSession(Client::Credentials{QUrl(server().url()), aiAccount.token, aiAccount.userId}));
    // Give a loop that started by itself ample time to show it.
    waitUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(requests("/sync").empty());

    int synced = 0;
    // Connected between set-up and startSync: this gap is what lets a caller attach its slots
    // before the first event arrives.
    QObject::connect(ai.client.get(), &Client::synced, [&synced] { ++synced; });
    ai.client->startSync();
    ASSERT_TRUE(waitUntil([&] { return synced > 0; }));
    // The invitation made before the set-up comes with the first sync, so nothing was lost by
    // starting late.
    EXPECT_NE(ai.client->room(QString::fromStdString(created.body["room_id"])), nullptr);
}

} // namespace
} // namespace matrix::test

namespace matrix::test {

// The store (with the device's keys) is gone but the token is kept: the homeserver still holds the old
// identity of that device, so set-up must fail with a message that tells the user the way out.
// A first start whose key upload fails (the answer lost, or no answer at all) keeps the account it made:
// the next start uploads the same keys and the device works. Before, the failure cleared the store and
// the next start's new account collided with the keys the server already held, for good.
TEST_F(EncryptedChatTest, AFirstStartWhoseKeyUploadFailsIsCompletedByTheNext)
{
    // Qt sends a request again once when a kept-alive connection closes without an answer.
    const json faults[] = {{{"path", "/_matrix/client/v3/keys/upload"}, {"status", 502}},
                           {{"path", "/_matrix/client/v3/keys/upload"}, {"drop", true}, {"count", 2}}};
    for (const json& fault : faults) {
        SCOPED_TRACE(fault.dump());
        // Added by hand instead of through start(), which would throw before it returned a
        // reference, and the device is still needed afterwards.
        devices_.push_back(std::make_unique<Device>());
        Device& device = *devices_.back();
        server().control("POST", "/faults", fault);
        EXPECT_ANY_THROW(device.start(server(), newUser("blip")));
        // Clears whatever is left of the fault, so that the restart meets a working homeserver.
        server().control("DELETE", "/faults");
        // The state a failed upload has to leave behind: the account is stored but not marked as
        // published. The mark tells the next start to upload these keys instead of making new
        // ones.
        ASSERT_TRUE(CryptoStore(*device.store).olmAccount());
        EXPECT_FALSE(CryptoStore(*device.store).deviceKeysPublished());

        restart(device);
        EXPECT_TRUE(CryptoStore(*device.store).deviceKeysPublished());
        // A published flag alone does not show that the keys work, so a message has to reach
        // another device too.
        Device& owner = start(newUser("owner"));
        const QString roomId = encryptedChat(device, owner);
        runTask(device.client->sendText(roomId, "trotz Störung"));
        EXPECT_TRUE(waitForMessage(owner, device.account.userId, roomId, "trotz Störung"));
    }
}

TEST_F(EncryptedChatTest, ALostIdentityForAKnownDeviceFailsWithAClearMessage)
{
    const Account alice = newUser("lost");
    Device& first = start(alice);
    // Stops the first client and lets go of its store. The token stays valid, and the homeserver
    // keeps the device's published keys.
    runTask(first.client->dispose(), std::chrono::seconds(10));
    first.client.reset();
    first.store.reset();

    // A device with its own empty store and key. Together with the old token this is the same
    // device id without its identity.
    Device fresh;
    fresh.store = std::make_unique<Store>(fresh.storePath(), "test", fresh.key);
    Client::Options options;
    options.clientName = "matrix-crypto-test";
    options.store = fresh.store.get();
    options.http = std::make_unique<zelvo::test::GatewayHttpClient>(server().gatewayKey().toUtf8());
    options.encryption = crypto::cryptoFactory(true);
    // Declared after the device that owns the store, so it is destroyed first and never outlives
    // the store it points to.
    Client client(std::move(options));
    client.setHomeserver(QUrl(server().url()));
    try {
        runTask(client.setUpSession(Client::Credentials{QUrl(server().url()), alice.token, alice.userId}));
        FAIL() << "set-up with a second identity for the same device succeeded";
    } catch (const crypto::CryptoError& error) {
        // The whole text is compared, because it is what tells the user how to get out of this
        // state.
        EXPECT_STREQ(error.what(), "this device's keys are lost and the homeserver still holds the old ones; "
                                   "sign out and sign in again");
    }
}

} // namespace matrix::test
