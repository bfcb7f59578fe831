/*
 * Runs Bob's store of events he cannot read yet through everything that can happen to one: the key
 * comes late, the app restarts, the key is asked for, another device forwards it, or the wait runs
 * out. Alice's helper methods encrypt real messages and hand over the room key separately, so the
 * order of those calls decides from which message on a key reads. Stored keys and waiting events
 * are separate: after a key is stored, sessionArrived() has to be called before retry() hands out
 * what has become readable. Time is passed in as a number throughout, so no test sleeps. The last
 * test drives the same object through the sync code, with a hooks class in between.
 */
#include "crypto_fixture.h"
#include "log_capture.h"

#include "matrix/client/room_list.h"
#include "matrix/client/sync_applier.h"
#include "matrix/crypto/group_session.h"
#include "matrix/crypto/late_keys.h"

#include <QSet>

namespace matrix::test {
namespace {

using crypto::LateKeys;

const QString roomId = "!room:localhost";
// A fixed moment in milliseconds. Tests reach a deadline by adding to it, which lets them check
// the last millisecond before a deadline as well as the deadline itself.
constexpr qint64 t0 = 1'700'000'000'000;
constexpr qint64 requestAfter = LateKeys::requestAfter.count();
constexpr qint64 giveUpAfter = LateKeys::giveUpAfter.count();

// Alice writes to Bob from her first device; her room key travels apart from her messages, so a test
// decides when (and whether) it reaches Bob. Her second device and Mallory are there to forward keys.
class LateKeysTest : public CryptoTest {
protected:
    // The base constructor has already introduced Alice's first device and Bob to each other. Here
    // both of Alice's devices are saved under her user in one call, because forwards are judged by
    // which user and device they come from.
    LateKeysTest()
    {
        DeviceKeyStore(*bob_.store).saveDeviceKeys("@alice:localhost", {alice_.published(), aliceLaptop_.published()});
        bob_.knows(mallory_);
        aliceLaptop_.knows(alice_);
        mallory_.knows(alice_);
        alice_.knows(aliceLaptop_);
        alice_.knows(mallory_);
    }

    // Created on first use and then kept, so all messages and keys of a test belong to one
    // session. The returned reference is to the cached value, and encrypting through it moves the
    // session forward for later callers.
    crypto::OutboundSessions::Current& session()
    {
        if (!current_)
            current_ = alice_.outbound.current(roomId, {}, t0);
        return *current_;
    }

    // Each call uses up one index of the session: the first message has index 0, the second index
    // 1. A room key taken before the first call therefore reads all messages, one taken after it
    // misses "eins". The time stamp is t0 for all of them; the time an event starts waiting is
    // given to decrypt() instead.
    Event message(const std::string& body, const QString& eventId)
    {
        Event event;
        event.roomId = roomId;
        event.eventId = eventId;
        event.sender = "@alice:localhost";
        event.type = "m.room.encrypted";
        event.originServerTs = t0;
        event.content = alice_.outbound.encrypt(session(), "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
        return event;
    }

    // The key as Alice shares it now, which opens her messages from this point on only.
    void shareKeyNow()
    {
        // The key takes the real route: encrypted by Alice for Bob's device, opened by his Olm
        // channel, then stored. A failed ASSERT leaves only this helper, not the test that called
        // it.
        const auto key = bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", alice_.outbound.roomKey(session())));
        ASSERT_TRUE(key && bob_.roomKeys.receiveRoomKey(*key));
        late_.sessionArrived();
    }

    // The m.forwarded_room_key content for Alice's session, from the index of `roomKey` on.
    json forwardedKey(const Peer& creator, const json& roomKey)
    {
        // A room key and a forwarded key carry the session in different formats. The shared key is
        // read into an inbound session and exported again at its earliest index, so the forward
        // reaches exactly as far back as `roomKey` does. The session ID comes from session(), so
        // `roomKey` has to be one of that same session.
        const InboundKey inbound(roomKey["session_key"].get<std::string>());
        return {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"room_id", roomId.toStdString()},
                {"sender_key", creator.device.keys().curve25519},
                {"session_id", session().session.id()},
                {"session_key", inbound.session.exportAt(inbound.session.firstKnownIndex())},
                {"sender_claimed_ed25519_key", creator.device.keys().ed25519},
                {"forwarding_curve25519_key_chain", json::array()}};
    }

    struct InboundKey {
        explicit InboundKey(const std::string& key) : session(crypto::InboundGroupSession::fromSessionKey(key)) {}
        crypto::InboundGroupSession session;
    };

    Peer aliceLaptop_{dir_.path(), "@alice:localhost", "ALICELAPTOP"};
    Peer mallory_{dir_.path(), "@mallory:localhost", "MALLORYDEV"};
    std::optional<crypto::OutboundSessions::Current> current_;
    // Works on the store and room keys that Bob has at construction. A test that replaces
    // bob_.store has to build its own LateKeys, as this one still refers to the old store.
    LateKeys late_{*bob_.store, bob_.roomKeys, "BOBDEV"};
};

// An event that is still encrypted has no body in its content and shows up as "?". That lets a
// test tell decrypted events from ones handed back unread.
QStringList bodiesOf(const QList<Event>& events)
{
    QStringList bodies;
    for (const Event& event : events)
        bodies << QString::fromStdString(event.content.value("body", "?"));
    return bodies;
}

TEST_F(LateKeysTest, AnEventWaitsForItsSessionAndIsDeliveredOnceItCame)
{
    // The key Bob gets later starts at the first message, as the first share of a session does.
    const json roomKey = alice_.outbound.roomKey(session());
    const Event first = message("eins", "$1");
    const Event second = message("zwei", "$2");
    EXPECT_FALSE(late_.decrypt(first, t0));
    EXPECT_FALSE(late_.decrypt(second, t0 + 10));
    EXPECT_FALSE(late_.decrypt(first, t0 + 20)); // the same event again is kept once
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 2);
    EXPECT_TRUE(late_.retry().isEmpty()); // no key came

    const auto key = bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", roomKey));
    ASSERT_TRUE(key && bob_.roomKeys.receiveRoomKey(*key));
    late_.sessionArrived();
    const QList<Event> delivered = late_.retry();
    EXPECT_EQ(bodiesOf(delivered), QStringList({"eins", "zwei"}));
    ASSERT_EQ(delivered.size(), 2);
    EXPECT_EQ(delivered[0].eventId, "$1");
    EXPECT_EQ(delivered[0].sender, "@alice:localhost");
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 0);
    // A further arrival finds nothing, because the first retry() removed the events it delivered.
    // Otherwise the same message would reach the user twice.
    late_.sessionArrived();
    EXPECT_TRUE(late_.retry().isEmpty());
}

TEST_F(LateKeysTest, KeptEventsOutliveARestartAndStaySealed)
{
    const json roomKey = alice_.outbound.roomKey(session());
    const Event event = message("über den Neustart", "$1");
    ASSERT_FALSE(late_.decrypt(event, t0));
    const QString path = dir_.filePath("BOBDEV.db");
    // Closes the database so its files can be read from outside. From here on late_, bob_.roomKeys
    // and bob_.olm refer to a store that is gone, which is why the test builds new ones below.
    bob_.store.reset();
    QByteArray raw;
    // SQLite may keep recent writes in the -wal file, so looking at the main file alone could miss
    // the event. A -wal file that does not exist is skipped.
    for (const QString& part : {path, path + "-wal"}) {
        QFile file(part);
        if (file.open(QIODevice::ReadOnly))
            raw += file.readAll();
    }
    // Without any bytes read, the search below would succeed without having shown anything.
    ASSERT_FALSE(raw.isEmpty());
    // Even the ciphertext, which is no secret to the homeserver, must not be found in the file.
    // Its first 40 characters are enough to recognise it.
    EXPECT_FALSE(raw.contains(QByteArray::fromStdString(event.content["ciphertext"].get<std::string>()).left(40)));

    // Same file, name and key as before, as after a start of the app. Only Bob's device is carried
    // over in memory.
    bob_.store = std::make_unique<Store>(path, Peer::storeName, bob_.key);
    crypto::RoomKeys roomKeys(*bob_.store, bob_.device);
    crypto::OlmChannel olm(bob_.device, *bob_.store);
    LateKeys restarted(*bob_.store, roomKeys, "BOBDEV");
    ASSERT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 1);
    const auto key = olm.receive(alice_.sendTo(bob_, "m.room_key", roomKey));
    ASSERT_TRUE(key && roomKeys.receiveRoomKey(*key));
    restarted.sessionArrived();
    EXPECT_EQ(bodiesOf(restarted.retry()), QStringList({"über den Neustart"}));
}

TEST_F(LateKeysTest, OnlyAMissingSessionIsWaitedFor)
{
    shareKeyNow();
    // Encrypted with the session Bob holds, but the lookup includes the room. Under the other
    // room's ID there is no such session, so this counts as missing.
    Event otherRoom = message("anderswo", "$1");
    otherRoom.roomId = "!elsewhere:localhost"; // a session for that room is none Bob waits for
    // Bob has the session for this one, so no later key could help and waiting would be pointless.
    Event damaged = message("kaputt", "$2");
    damaged.content["ciphertext"] = "AwgAEhAAAA";
    Event notMegolm = message("fremd", "$3");
    notMegolm.content["algorithm"] = "m.olm.v1.curve25519-aes-sha2";
    // The two hopeless events go first: the count of 0 after them shows that neither was kept, and
    // the 1 further down can then only be the event from the other room.
    EXPECT_FALSE(late_.decrypt(damaged, t0));
    EXPECT_FALSE(late_.decrypt(notMegolm, t0));
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 0);
    EXPECT_FALSE(late_.decrypt(otherRoom, t0));
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 1);
    EXPECT_TRUE(late_.decrypt(message("lesbar", "$4"), t0));
}

TEST_F(LateKeysTest, ASessionIsAskedForOnceAfterTheShortWaitAndGivenUpAfterTheLongOne)
{
    ASSERT_FALSE(late_.decrypt(message("eins", "$1"), t0));
    ASSERT_FALSE(late_.decrypt(message("zwei", "$2"), t0 + 1000));
    // The wait for a session runs from its first event. "$2" came a second later but does not push
    // the request back, and it is named in the same request.
    EXPECT_EQ(late_.nextDue(t0), std::chrono::milliseconds(requestAfter));
    EXPECT_TRUE(late_.dueRequests(t0 + requestAfter - 1).isEmpty());

    const QList<LateKeys::KeyRequest> due = late_.dueRequests(t0 + requestAfter);
    ASSERT_EQ(due.size(), 1); // one per session, for both of its events
    EXPECT_EQ(due[0].userId, "@alice:localhost");
    EXPECT_EQ(due[0].eventIds, QStringList({"$1", "$2"}));
    const json& content = due[0].content;
    EXPECT_EQ(content["action"], "request");
    EXPECT_EQ(content["requesting_device_id"], "BOBDEV");
    EXPECT_FALSE(content["request_id"].get<std::string>().empty());
    EXPECT_EQ(content["body"], json({{"algorithm", "m.megolm.v1.aes-sha2"},
                                     {"room_id", roomId.toStdString()},
                                     {"sender_key", alice_.device.keys().curve25519},
                                     {"session_id", session().session.id()}}));
    // Until the request went out it stays due; then only the long wait is left.
    EXPECT_EQ(late_.dueRequests(t0 + requestAfter).size(), 1);
    // Fetching a request does not count as sending it. The caller reports success here, so a
    // request that failed to go out is offered again.
    late_.markAsked(due[0], t0 + requestAfter);
    EXPECT_TRUE(late_.dueRequests(t0 + 2 * requestAfter).isEmpty());
    EXPECT_EQ(late_.nextDue(t0 + requestAfter), std::chrono::milliseconds(giveUpAfter - requestAfter));

    EXPECT_TRUE(late_.takeExpired(t0 + giveUpAfter - 1).isEmpty());
    // Giving up goes by each event's own arrival: "$1" came at t0 and ends at t0 + giveUpAfter,
    // "$2" came at t0 + 1000 and ends 1000 ms later. Both come back still encrypted, hence the
    // "?".
    EXPECT_EQ(bodiesOf(late_.takeExpired(t0 + giveUpAfter)), QStringList({"?"}));
    EXPECT_EQ(bodiesOf(late_.takeExpired(t0 + giveUpAfter + 1000)), QStringList({"?"}));
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 0);
    // With nothing left to wait for there is no next time at all, as opposed to 0, which means
    // something is due now.
    EXPECT_EQ(late_.nextDue(t0 + giveUpAfter + 1000), std::nullopt);
}

TEST_F(LateKeysTest, AnAnsweredRequestIsCancelled)
{
    const json roomKey = alice_.outbound.roomKey(session());
    ASSERT_FALSE(late_.decrypt(message("eins", "$1"), t0));
    const QList<LateKeys::KeyRequest> asked = late_.dueRequests(t0 + requestAfter);
    ASSERT_EQ(asked.size(), 1);
    late_.markAsked(asked[0], t0 + requestAfter);

    const auto key = bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", roomKey));
    ASSERT_TRUE(key && bob_.roomKeys.receiveRoomKey(*key));
    late_.sessionArrived();
    ASSERT_EQ(late_.retry().size(), 1);
    // Delivering the events makes a cancellation due at once, since the other devices may still
    // hold the open request.
    EXPECT_EQ(late_.nextDue(t0 + requestAfter), std::chrono::milliseconds(0));
    const QList<LateKeys::KeyRequest> cancellations = late_.dueRequests(t0 + requestAfter);
    ASSERT_EQ(cancellations.size(), 1);
    EXPECT_EQ(cancellations[0].content["action"], "request_cancellation");
    EXPECT_EQ(cancellations[0].content["request_id"], asked[0].content["request_id"]);
    // Unlike a request, a cancellation is handed out a single time and needs no markAsked().
    EXPECT_TRUE(late_.dueRequests(t0 + requestAfter).isEmpty());
}

TEST_F(LateKeysTest, ForwardedSessionsAreTakenOnlyWhenAskedForAndFromTheCreatorsOwnDevices)
{
    const json roomKey = alice_.outbound.roomKey(session());
    // The lambda hides the member function of the same name, so the member has to be called with
    // its class name. It fixes the key to the one taken before the first message.
    const auto forwardedKey = [&](const Peer& creator) { return LateKeysTest::forwardedKey(creator, roomKey); };
    const Event event = message("weitergeleitet", "$1");
    ASSERT_FALSE(late_.decrypt(event, t0));
    // The session is already missed, but no request has gone out yet, so a key for it is still
    // unsolicited.
    EXPECT_FALSE(late_.asked(forwardedKey(alice_)));
    const QList<LateKeys::KeyRequest> due = late_.dueRequests(t0 + requestAfter);
    ASSERT_EQ(due.size(), 1);
    late_.markAsked(due[0], t0 + requestAfter);
    EXPECT_TRUE(late_.asked(forwardedKey(alice_)));

    // Goes straight to the room keys, which do not themselves look at whether a key was asked for;
    // that is for asked() to tell. False means either the Olm layer or the room keys refused.
    const auto forward = [&](Peer& forwarder, json content) {
        const auto received = bob_.olm.receive(forwarder.sendTo(bob_, "m.forwarded_room_key", content));
        return received && bob_.roomKeys.receiveForwardedKey(*received);
    };
    // Each altered copy differs from a good forward in a single field, so a refusal can be put
    // down to that field.
    json wrongClaim = forwardedKey(alice_);
    wrongClaim["sender_claimed_ed25519_key"] = mallory_.device.keys().ed25519;
    json foreignCreator = forwardedKey(alice_);
    foreignCreator["sender_key"] = mallory_.device.keys().curve25519;
    json garbled = forwardedKey(alice_);
    garbled["session_key"] = "AQAAAAA";
    const struct {
        const char* name;
        Peer& forwarder;
        json content;
    } refused[] = {
        {"another user's device", mallory_, forwardedKey(alice_)},
        {"a creator key its device does not have", aliceLaptop_, wrongClaim},
        {"a creator of another user", aliceLaptop_, foreignCreator},
        {"a key that is none", aliceLaptop_, garbled},
    };
    // Announcing an arrival after each refusal makes retry() look again. If a refused key had been
    // stored all the same, the waiting event would now come out.
    for (const auto& attempt : refused) {
        EXPECT_FALSE(forward(attempt.forwarder, attempt.content)) << attempt.name;
        late_.sessionArrived();
        EXPECT_TRUE(late_.retry().isEmpty()) << attempt.name;
    }

    ASSERT_TRUE(forward(aliceLaptop_, forwardedKey(alice_)));
    late_.sessionArrived();
    const QList<Event> delivered = late_.retry();
    EXPECT_EQ(bodiesOf(delivered), QStringList({"weitergeleitet"}));
    // The session counts as Alice's first device's: only her messages read with it.
    const auto stored =
        CryptoStore(*bob_.store)
            .inboundGroupSession(roomId, QString::fromStdString(alice_.device.keys().curve25519),
                                 QString::fromStdString(session().session.id()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->senderDevice, "ALICEDEV");
    // Properly encrypted with Alice's session; only the sender is false. The refusal thus comes
    // from comparing the sender with the session's owner.
    Event forged = message("gefälscht", "$2");
    forged.sender = "@mallory:localhost";
    EXPECT_FALSE(bob_.roomKeys.decrypt(forged).event);
}

TEST_F(LateKeysTest, AForwardImprovesOnlyASessionItsCreatorShared)
{
    // Taken at index 0, before "eins" is encrypted. shareKeyNow() then gives Bob the session from
    // index 1, so "eins" is out of his reach until the forward is accepted.
    const json fromTheStart = alice_.outbound.roomKey(session());
    const Event first = message("eins", "$1");
    shareKeyNow(); // Bob holds the session from the second message on.
    // Encrypts anew on every call, because an Olm message can be opened only once and repeating
    // the first one would fail for that reason.
    const auto forward = [&] {
        const auto received =
            bob_.olm.receive(aliceLaptop_.sendTo(bob_, "m.forwarded_room_key", forwardedKey(alice_, fromTheStart)));
        return received && bob_.roomKeys.receiveForwardedKey(*received);
    };
    const QString curve = QString::fromStdString(alice_.device.keys().curve25519);
    const QString id = QString::fromStdString(session().session.id());
    const StoredInboundGroupSession held = *CryptoStore(*bob_.store).inboundGroupSession(roomId, curve, id);

    // Held without a recorded sharer: nothing shows the forward's creator is the one who shared it.
    StoredInboundGroupSession unattributed = held;
    // Everything else in the record stays as it was, so the missing sharer alone decides the
    // outcome.
    unattributed.senderUser.clear();
    unattributed.senderDevice.clear();
    CryptoStore(*bob_.store).saveInboundGroupSession(roomId, curve, id, unattributed);
    {
        // Limited to this block so that the accepted forward further down adds nothing to the
        // counts.
        zelvo::test::LogCapture log;
        EXPECT_FALSE(forward());
        EXPECT_EQ(log.count("room key"), 1);
        EXPECT_EQ(log.count("comes from another device"), 1);
    }
    // The failure is an unknown index and not a missing session: the refused forward left the held
    // session in place, still starting at index 1.
    EXPECT_EQ(bob_.roomKeys.decrypt(first).failure, crypto::DecryptFailure::unknownIndex);

    // Held as shared by the device the forward names: the earlier index is taken.
    CryptoStore(*bob_.store).saveInboundGroupSession(roomId, curve, id, held);
    EXPECT_TRUE(forward());
    const std::optional<Event> read = bob_.roomKeys.decrypt(first).event;
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content["body"], "eins");
    EXPECT_EQ(CryptoStore(*bob_.store).inboundGroupSession(roomId, curve, id)->senderDevice, "ALICEDEV");
}

// Another member of the room must not use up the room the owner's events wait in.
TEST_F(LateKeysTest, BeyondItsShareASendersNextEventIsGivenUpAtOnceWhileOthersStillWait)
{
    const json roomKey = alice_.outbound.roomKey(session());
    Event flood = message("viel", "$flood");
    flood.sender = "@mallory:localhost";
    for (int i = 0; i < LateKeys::maxKept; ++i) {
        // Every event gets its own ID and an invented session ID, so none is taken for a repeat
        // and none finds a session. Mallory's share is then exactly full.
        flood.eventId = QString("$m%1").arg(i);
        flood.content["session_id"] = QString("unbekannt%1").arg(i).toStdString();
        ASSERT_FALSE(late_.decrypt(flood, t0));
    }
    EXPECT_TRUE(late_.takeExpired(t0).isEmpty());
    // The session ID is still that of the last event in the loop. Naming a session that is already
    // waited for gains no extra place, as the share counts events.
    flood.eventId = "$zuviel";
    EXPECT_FALSE(late_.decrypt(flood, t0));
    // One of hers that waits already, fetched again, still waits: it is not given up as well.
    flood.eventId = "$m0";
    flood.content["session_id"] = "unbekannt0";
    EXPECT_FALSE(late_.decrypt(flood, t0));
    EXPECT_FALSE(late_.decrypt(message("von Alice", "$alice"), t0));
    EXPECT_TRUE(late_.keeps("$alice"));
    // Mallory's maxKept events plus the one from Alice. "$zuviel" was not stored and "$m0" was not
    // stored a second time.
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), LateKeys::maxKept + 1);

    // The event given up has to be collected right away, so the next due time is now, although all
    // the stored events are still at the start of their wait.
    EXPECT_EQ(late_.nextDue(t0), std::chrono::milliseconds(0));
    const QList<Event> expired = late_.takeExpired(t0);
    ASSERT_EQ(expired.size(), 1);
    EXPECT_EQ(expired[0].eventId, "$zuviel");
    const auto key = bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", roomKey));
    ASSERT_TRUE(key && bob_.roomKeys.receiveRoomKey(*key));
    late_.sessionArrived();
    EXPECT_EQ(bodiesOf(late_.retry()), QStringList({"von Alice"}));
}

// Bob's LateKeys as the client's sync drives them: the applier within a sync, the loop's own calls
// between syncs (requests due, waits over, the next poll's time), all at one moment.
class LateKeysHooks : public CryptoHooks {
public:
    LateKeysHooks(Peer& bob, LateKeys& late) : bob_(bob), late_(late) {}

    void processSyncExtras(const SyncExtras& extras) override
    {
        // Keys are stored before the applier asks for late decryptions, so a key and the messages
        // it opens can be dealt with in the same sync. Events that do not open or bring no usable
        // room key are passed over.
        for (const json& event : extras.toDeviceEvents)
            if (const auto key = bob_.olm.receive(event); key && bob_.roomKeys.receiveRoomKey(*key))
                late_.sessionArrived();
    }
    std::optional<Event> decrypt(const Event& event) override { return late_.decrypt(event, t0); }
    QList<Event> lateDecryptions() override { return late_.retry(); }
    // The results are dropped on purpose: the test only wants to know that none of these calls
    // throws over what is in the store.
    void betweenSyncs()
    {
        late_.dueRequests(t0);
        late_.takeExpired(t0);
        late_.nextDue(t0);
    }

private:
    Peer& bob_;
    LateKeys& late_;
};

// An event that cannot be read back once kept — no time stamp, no ID — must neither be kept nor, when
// an older version kept it, stop every later sync.
TEST_F(LateKeysTest, APoisonedEventDoesNotWedgeTheNextSync)
{
    // Taken at index 0. The four messages below use up indexes 0 to 3, and "wartet", at index 3,
    // is still within reach of this key.
    const json roomKey = alice_.outbound.roomKey(session());
    json noTime = message("ohne Zeit", "$ohne-zeit").toJson();
    noTime["origin_server_ts"] = 0;
    json noId = message("ohne ID", "$ohne-id").toJson();
    noId["event_id"] = "";
    Event keptEarlier = message("von früher", "$frueher");
    keptEarlier.originServerTs = 0;
    // Written straight to the store, because decrypt() would not keep an event without a time
    // stamp.
    UndecryptedEventStore(*bob_.store).saveUndecryptedEvent({keptEarlier, "no session", t0, 0});

    detail::RoomList rooms;
    QMap<QString, json> accountData;
    const QSet<QString> createdHere;
    LateKeysHooks hooks(bob_, late_);
    // Each call makes a new applier, while rooms, account data, store and hooks are shared, so the
    // second sync continues from the first.
    const auto sync = [&](const json& response) {
        return detail::SyncApplier({rooms, accountData, *bob_.store, hooks, "@bob:localhost", createdHere})
            .apply(response);
    };
    const zelvo::test::LogCapture log;
    const json timeline{{"events", {noTime, noId, message("wartet", "$wartet").toJson()}}};
    // The event that waits is handed on still encrypted, as the client hands it on; the poisoned ones not at all.
    QStringList handedOn;
    for (const Event& event : sync({{"next_batch", "s1"}, {"rooms", {{"join", {{roomId.toStdString(), {{"timeline", timeline}}}}}}}}))
        handedOn.append(event.eventId);
    EXPECT_EQ(handedOn, QStringList{"$wartet"});
    ASSERT_NO_THROW(hooks.betweenSyncs());
    // Only "$wartet" is left. The unreadable record has been removed and mentioned once in the
    // log, so it cannot turn up again at the next sync.
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 1);
    EXPECT_EQ(log.count("$frueher"), 1) << log.lines.join('\n').toStdString();

    // Declared outside because the macro puts its statement in a block of its own. This sync has
    // no room events, only the key, so whatever is delivered was waiting in the store.
    QList<Event> delivered;
    ASSERT_NO_THROW(delivered = sync({{"next_batch", "s2"},
                                      {"to_device", {{"events", {alice_.sendTo(bob_, "m.room_key", roomKey)}}}}}));
    EXPECT_EQ(bodiesOf(delivered), QStringList({"wartet"}));
    ASSERT_NO_THROW(hooks.betweenSyncs());
    EXPECT_EQ(UndecryptedEventStore(*bob_.store).undecryptedEventCount(), 0);
}

} // namespace
} // namespace matrix::test
