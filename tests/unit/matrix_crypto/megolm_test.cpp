/*
 * Encrypts room messages as Alice with a Megolm outbound session and has Bob read them through his
 * room keys. One helper plays sender, key exchange and homeserver at once: it takes the current
 * session, passes its room key to Bob over Olm if he lacks it, then encrypts. The tests hand the
 * resulting events, intact or altered, to decryption or to the sync applier, and compare session
 * ids to see when a session was replaced. Alice's outbound state lasts from one send to the next
 * within a test, so the order and timestamps of sends decide which session is used.
 */
#include "crypto_fixture.h"

#include "matrix/client/sync_applier.h"
#include "matrix/client/room_list.h"

namespace matrix::test {
namespace {

const QString roomId = "!room:localhost";
// Milliseconds. Sends take their time from here and not from the real clock, so session ages in
// the tests are exact.
constexpr qint64 now = 1'700'000'000'000;

class MegolmTest : public CryptoTest {
protected:
    // Alice's next message into the room as the homeserver would deliver it to Bob.
    Event sendFromAlice(const std::string& body, const QString& eventId,
                        const crypto::RotationPolicy& policy = {}, qint64 at = now)
    {
        crypto::OutboundSessions::Current current = alice_.outbound.current(roomId, policy, at);
        // A session that has just replaced another is not yet marked as shared with Bob, so the
        // new key goes out here without the caller asking for it.
        if (!crypto::OutboundSessions::isSharedWith(current, "@bob:localhost", "BOBDEV")) {
            const std::optional<crypto::OlmPayload> key =
                bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", alice_.outbound.roomKey(current)));
            EXPECT_TRUE(key && bob_.roomKeys.addRoomKey(key->payload["content"], alice_.published()));
            // The mark has to be saved along with the session. The next send then finds Bob
            // already served and skips the Olm exchange.
            crypto::OutboundSessions::markSharedWith(current, "@bob:localhost", "BOBDEV");
            alice_.outbound.save(current);
        }
        Event event;
        event.roomId = roomId;
        event.eventId = eventId;
        event.sender = "@alice:localhost";
        event.type = "m.room.encrypted";
        event.originServerTs = at;
        // Encrypting comes after sharing: a Megolm session key reads only from the index at which
        // it was exported, so a key taken after this call would not open this message.
        event.content = alice_.outbound.encrypt(current, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
        return event;
    }
    // The session id travels outside the ciphertext, so sessions can be compared without
    // decrypting anything.
    std::string sessionOf(const Event& event) const { return event.content["session_id"]; }
};

TEST_F(MegolmTest, RoomMessagesDecryptForTheRecipientAndTheSender)
{
    const Event encrypted = sendFromAlice("Hallo „Bob“ — 👋", "$1");
    EXPECT_EQ(encrypted.content["algorithm"], "m.megolm.v1.aes-sha2");
    EXPECT_EQ(encrypted.content["sender_key"], alice_.device.keys().curve25519);
    EXPECT_EQ(encrypted.content["device_id"], "ALICEDEV");
    EXPECT_EQ(encrypted.content.dump().find("Hallo"), std::string::npos);

    // The helper gives the key to Bob alone. Alice can read her own message only if her own side
    // kept the session readable for her.
    for (Peer* reader : {&bob_, &alice_}) {
        const std::optional<Event> plain = reader->roomKeys.decrypt(encrypted).event;
        ASSERT_TRUE(plain) << reader->device.userId().toStdString();
        EXPECT_EQ(plain->type, "m.room.message");
        EXPECT_EQ(plain->content["body"], "Hallo „Bob“ — 👋");
        EXPECT_EQ(plain->eventId, "$1");
        EXPECT_EQ(plain->sender, "@alice:localhost");
        EXPECT_EQ(plain->originServerTs, now);
    }
    // Room, sender's curve25519 key and session id together find the inbound session. It must also
    // hold the ed25519 key of Alice's device, which was passed to addRoomKey and not taken from
    // the message.
    const auto stored =
        CryptoStore(*bob_.store)
            .inboundGroupSession(roomId, QString::fromStdString(alice_.device.keys().curve25519),
                                 QString::fromStdString(sessionOf(encrypted)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->signingKey.toStdString(), alice_.device.keys().ed25519);
}

TEST_F(MegolmTest, AMessageIndexBelongsToOneEventOnly)
{
    const Event original = sendFromAlice("eins", "$1");
    ASSERT_TRUE(bob_.roomKeys.decrypt(original).event);
    // The same event again (a repeated sync, a restart) still reads.
    EXPECT_TRUE(bob_.roomKeys.decrypt(original).event);
    // The copy keeps the ciphertext and with it the message index; only the event id differs. Bob
    // must have remembered that this index belongs to $1.
    Event replay = original;
    replay.eventId = "$2";
    EXPECT_FALSE(bob_.roomKeys.decrypt(replay).event);
    // A new message of the same session has the next index, so the refusal above has not blocked
    // the session itself.
    EXPECT_TRUE(bob_.roomKeys.decrypt(sendFromAlice("zwei", "$3")).event);
}

TEST_F(MegolmTest, WhatCannotBeReadStaysEncrypted)
{
    const Event readable = sendFromAlice("eins", "$1");
    Event otherRoom = readable;
    otherRoom.roomId = "!elsewhere:localhost";
    Event damaged = readable;
    // The session id stays valid, so the session is found and the ciphertext itself is what fails.
    damaged.content["ciphertext"] = "AwgAEhAAAA";
    Event unknownSession = readable;
    unknownSession.content["session_id"] = "unknown";
    // The payload names another room than the one the event arrived in.
    crypto::OutboundSessions::Current elsewhere =
        alice_.outbound.current("!elsewhere:localhost", {}, now);
    // The key of a session made for the other room is announced under roomId. Bob therefore has a
    // session for the misdirected event, and its refusal must come from the room named inside the
    // payload, not from a missing key.
    const auto key = bob_.olm.receive(alice_.sendTo(bob_, "m.room_key", {{"algorithm", "m.megolm.v1.aes-sha2"},
                                                                        {"room_id", roomId.toStdString()},
                                                                        {"session_id", elsewhere.session.id()},
                                                                        {"session_key", elsewhere.session.sessionKey()}}));
    ASSERT_TRUE(key && bob_.roomKeys.addRoomKey(key->payload["content"], alice_.published()));
    Event misdirected = readable;
    misdirected.content = alice_.outbound.encrypt(elsewhere, "m.room.message", {{"body", "x"}});

    for (const Event& event : {otherRoom, damaged, unknownSession, misdirected})
        EXPECT_FALSE(bob_.roomKeys.decrypt(event).event) << event.content.dump();

    // Through sync such an event reaches the timeline as it came.
    class Hooks : public CryptoHooks {
    public:
        explicit Hooks(crypto::RoomKeys& keys) : keys_(keys) {}
        // An empty result tells the applier that the event could not be read; it then keeps the
        // encrypted one.
        std::optional<Event> decrypt(const Event& event) override { return keys_.decrypt(event).event; }

    private:
        crypto::RoomKeys& keys_;
    } hooks(bob_.roomKeys);
    detail::RoomList rooms;
    QMap<QString, json> accountData;
    QSet<QString> createdHere;
    detail::SyncApplier applier({rooms, accountData, *bob_.store, hooks, "@bob:localhost", createdHere});
    const json wire[] = {readable.toJson(), unknownSession.toJson()};
    const QList<Event> timeline = applier.apply(
        {{"next_batch", "s1"}, {"rooms", {{"join", {{roomId.toStdString(), {{"timeline", {{"events", wire}}}}}}}}}});
    // One unreadable event neither drops out nor disturbs its neighbour: both arrive, in the order
    // they were sent.
    ASSERT_EQ(timeline.size(), 2);
    EXPECT_EQ(timeline[0].type, "m.room.message");
    EXPECT_EQ(timeline[1].type, "m.room.encrypted");
    EXPECT_EQ(timeline[1].content, unknownSession.content);
}

TEST_F(MegolmTest, SessionsRotateByMessageCountAndAge)
{
    // At most 60,000 ms and three messages for each session.
    const crypto::RotationPolicy policy{60'000, 3};
    const std::string first = sessionOf(sendFromAlice("1", "$1", policy));
    EXPECT_EQ(sessionOf(sendFromAlice("2", "$2", policy)), first);
    EXPECT_EQ(sessionOf(sendFromAlice("3", "$3", policy, now + 59'999)), first);
    // Both limits are reached here: three messages have gone out, and the age is exactly 60,000
    // ms. One millisecond earlier, message 3 still used the first session.
    const std::string second = sessionOf(sendFromAlice("4", "$4", policy, now + 60'000));
    EXPECT_NE(second, first);
    // The new session started at its first use; its age counts from there.
    EXPECT_EQ(sessionOf(sendFromAlice("5", "$5", policy, now + 119'999)), second);
    // Only messages 4 and 5 used the second session, so age alone replaces it: 120,000 - 60,000 =
    // 60,000 ms. Message 5, at 59,999 ms, was still within the period.
    EXPECT_NE(sessionOf(sendFromAlice("6", "$6", policy, now + 120'000)), second);
    // Everything Bob got under either session still reads.
    EXPECT_TRUE(bob_.roomKeys.decrypt(sendFromAlice("7", "$7", policy, now + 120'001)).event);
}

// A room without encryption settings gets seven days (604,800,000 ms) and 100 messages; usable
// values in the state event replace these.
TEST(RotationPolicyTest, ReadsTheRoomsEncryptionSettings)
{
    Room room;
    EXPECT_EQ(crypto::RotationPolicy::of(room).periodMs, 604'800'000);
    EXPECT_EQ(crypto::RotationPolicy::of(room).periodMessages, 100);
    Event encryption;
    encryption.type = "m.room.encryption";
    encryption.stateKey = "";
    encryption.content = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 5000},
                          {"rotation_period_msgs", 7}};
    room.state.insert(qMakePair(encryption.type, QString()), encryption);
    EXPECT_EQ(crypto::RotationPolicy::of(room).periodMs, 5000);
    EXPECT_EQ(crypto::RotationPolicy::of(room).periodMessages, 7);
    // A text where a number belongs and a count of zero each fall back to the default instead of
    // being taken over.
    room.state.first().content = {{"rotation_period_ms", "soon"}, {"rotation_period_msgs", 0}};
    EXPECT_EQ(crypto::RotationPolicy::of(room).periodMs, 604'800'000);
    EXPECT_EQ(crypto::RotationPolicy::of(room).periodMessages, 100);
}

// A sync that changes one member from `before` to `after`, and whether that counts as leaving.
struct MembershipCase {
    const char* before;
    const char* after;
    bool left;
};

// Leaving means going from join or invite to leave or ban; someone already gone who is then banned
// does not count. The cases share one Alice, so each compares only session ids taken within its
// own round.
TEST_F(MegolmTest, ADepartureDiscardsTheRoomsOutboundSession)
{
    const MembershipCase cases[] = {{"join", "leave", true},   {"invite", "leave", true}, {"join", "ban", true},
                                    {"invite", "join", false}, {"leave", "join", false},  {"leave", "ban", false},
                                    {"join", "join", false}};
    for (const MembershipCase& test : cases) {
        const std::string first = sessionOf(sendFromAlice("x", "$x"));
        class Hooks : public CryptoHooks {
        public:
            explicit Hooks(crypto::OutboundSessions& sessions) : sessions_(sessions) {}
            // Discarding only drops the session. The replacement is made when the next send asks
            // for the current one.
            void memberLeft(const QString& room, const QString&) override { sessions_.discard(room); }

        private:
            crypto::OutboundSessions& sessions_;
        } hooks(alice_.outbound);
        // A new room list for each case, so the member's earlier state comes from this round's
        // first sync.
        detail::RoomList rooms;
        QMap<QString, json> accountData;
        QSet<QString> createdHere;
        detail::SyncApplier applier({rooms, accountData, *alice_.store, hooks, "@alice:localhost", createdHere});
        const auto member = [](const char* id, const char* membership) {
            return json{{"event_id", id}, {"sender", "@carol:localhost"}, {"type", "m.room.member"},
                        {"state_key", "@carol:localhost"}, {"origin_server_ts", 1},
                        {"content", {{"membership", membership}}}};
        };
        const auto sync = [&](const char* batch, const json& event) {
            applier.apply({{"next_batch", batch},
                           {"rooms", {{"join", {{roomId.toStdString(), {{"timeline", {{"events", {event}}}}}}}}}}});
        };
        // Introduces Carol with her starting membership. Even when that is "leave", nobody has
        // departed yet, so the session must stay the same.
        sync("s1", member("$m1", test.before));
        const std::string before = sessionOf(sendFromAlice("y", "$y"));
        sync("s2", member("$m2", test.after));
        // All sends carry the same timestamp, so a changed id here comes from the membership
        // change and not from age.
        const std::string after = sessionOf(sendFromAlice("z", "$z"));
        EXPECT_EQ(before, first) << test.before << " → " << test.after;
        EXPECT_EQ(after != before, test.left) << test.before << " → " << test.after;
    }
}

} // namespace
} // namespace matrix::test
