/*
 * Sends Olm to-device events between peers and checks that receiving yields a payload only if it
 * decrypts and its identities agree with the envelope and the known device. A session opens with a
 * pre-key message that uses up a one-time key of the recipient; later messages in both directions
 * run over that session. Where a test needs control over the one-time key or the named recipient,
 * it builds the session and the envelope by hand instead of using the peer's own send.
 */
#include "crypto_fixture.h"

namespace matrix::test {
namespace {

// Olm carries this content as it is and no room key is made from it here, so it needs no session
// id or key.
const json roomKey{{"algorithm", "m.megolm.v1.aes-sha2"}, {"room_id", "!r:localhost"}};

// The ciphertext is keyed by the recipient's curve25519 key. In Olm, type 0 is a pre-key message
// and type 1 a normal one.
int messageType(const json& event, const Peer& to)
{
    return event["content"]["ciphertext"][to.device.keys().curve25519]["type"];
}

TEST_F(CryptoTest, PreKeyMessageOpensASessionThatCarriesNormalMessagesBothWays)
{
    const json first = alice_.sendTo(bob_, "m.room_key", roomKey);
    EXPECT_EQ(messageType(first, bob_), 0);
    const std::optional<crypto::OlmPayload> received = bob_.olm.receive(first);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload["type"], "m.room_key");
    EXPECT_EQ(received->payload["content"], roomKey);
    EXPECT_EQ(received->senderKey, alice_.device.keys().curve25519);
    EXPECT_EQ(received->senderEd25519, alice_.device.keys().ed25519);

    // Bob answers over the session the pre-key message made; after that Alice's messages are normal ones.
    const json reply = bob_.sendTo(alice_, "m.dummy", json::object());
    EXPECT_EQ(messageType(reply, alice_), 1);
    // Alice has to receive the reply before she sends again: an Olm sender keeps sending pre-key
    // messages until it has decrypted one from the other side.
    ASSERT_TRUE(alice_.olm.receive(reply));
    const json second = alice_.sendTo(bob_, "m.room_key", roomKey);
    EXPECT_EQ(messageType(second, bob_), 1);
    ASSERT_TRUE(bob_.olm.receive(second));
    // The reply and the second message ran over the first session; neither added another.
    EXPECT_EQ(CryptoStore(*bob_.store).olmSessions(QString::fromStdString(alice_.device.keys().curve25519)).size(), 1);
}

TEST_F(CryptoTest, AOneTimeKeyOpensOneSessionOnly)
{
    const std::string oneTimeKey = bob_.claimOneTimeKey();
    // The session is built directly so that Alice and Carol can both use the same one-time key.
    crypto::Session fromAlice = alice_.device.account().outboundSession(bob_.device.keys().curve25519, oneTimeKey);
    const json content = alice_.olm.encryptFor(fromAlice, bob_.published(), "m.dummy", json::object());
    ASSERT_TRUE(bob_.olm.receive({{"type", "m.room.encrypted"}, {"sender", "@alice:localhost"}, {"content", content}}));

    Peer carol(dir_.path(), "@carol:localhost", "CAROLDEV");
    crypto::Session fromCarol = carol.device.account().outboundSession(bob_.device.keys().curve25519, oneTimeKey);
    const json replayed = carol.olm.encryptFor(fromCarol, bob_.published(), "m.dummy", json::object());
    // Carol's message is built just like Alice's, but Bob's one-time key was spent on the first
    // session, so no second one can be opened with it.
    EXPECT_FALSE(bob_.olm.receive({{"type", "m.room.encrypted"}, {"sender", "@carol:localhost"}, {"content", replayed}}));
}

TEST_F(CryptoTest, MessagesOfUnknownOrWedgedSessionsAreDropped)
{
    Peer carol(dir_.path(), "@carol:localhost", "CAROLDEV");
    // Alice and Carol have a session; Carol's normal message is then sent to Bob's key instead.
    ASSERT_TRUE(carol.olm.receive(alice_.sendTo(carol, "m.dummy", json::object())));
    json normal = carol.sendTo(alice_, "m.dummy", json::object());
    json& ciphertext = normal["content"]["ciphertext"];
    // Bob's entry is a copy of the one made for Alice. He finds a message under his own key, of
    // the normal type, but has no session with Carol that could read it.
    ciphertext[bob_.device.keys().curve25519] = ciphertext[alice_.device.keys().curve25519];
    EXPECT_FALSE(bob_.olm.receive(normal));

    // A pre-key message made with a one-time key Bob never had.
    Peer dave(dir_.path(), "@dave:localhost", "DAVEDEV");
    // The session belongs to Dave's keys while the envelope below names Bob's device, so the
    // message reaches Bob's decryption and fails there.
    crypto::Session toDave = alice_.device.account().outboundSession(dave.device.keys().curve25519, dave.claimOneTimeKey());
    json wrongKey = {{"type", "m.room.encrypted"}, {"sender", "@alice:localhost"},
                     {"content", alice_.olm.encryptFor(toDave, bob_.published(), "m.dummy", json::object())}};
    EXPECT_FALSE(bob_.olm.receive(wrongKey));

    // Garbage of every shape.
    json garbage = alice_.sendTo(bob_, "m.dummy", json::object());
    garbage["content"]["ciphertext"][bob_.device.keys().curve25519]["body"] = "AAAA";
    EXPECT_FALSE(bob_.olm.receive(garbage));
    // The damaged body stays; now the type is also a string where a number is expected. Such input
    // must give an empty result, not an exception.
    garbage["content"]["ciphertext"][bob_.device.keys().curve25519]["type"] = "0";
    EXPECT_FALSE(bob_.olm.receive(garbage));
    EXPECT_FALSE(bob_.olm.receive(json::array()));
    EXPECT_FALSE(bob_.olm.receive({{"type", "m.room.encrypted"}, {"content", {{"algorithm", "m.olm.v1.curve25519-aes-sha2"}}}}));
    // Alice's failed pre-key messages must not leave a session behind in Bob's store.
    EXPECT_TRUE(
        CryptoStore(*bob_.store).olmSessions(QString::fromStdString(alice_.device.keys().curve25519)).isEmpty());
}

// Alice's message to Bob, with the envelope or payload altered by `alter`.
struct EnvelopeCase {
    const char* name;
    // Builds the event as Bob receives it. It gets both peers because a case may claim one of
    // Bob's keys or change what his store knows.
    std::function<json(Peer& alice, Peer& bob)> make;
};

TEST_F(CryptoTest, PayloadMustMatchTheEnvelopeAndTheKnownDevice)
{
    const EnvelopeCase cases[] = {
        {"another sender on the envelope",
         [](Peer& alice, Peer& bob) {
             json event = alice.sendTo(bob, "m.dummy", json::object());
             // Only the envelope changes; the encrypted payload still names Alice as the sender.
             event["sender"] = "@mallory:localhost";
             return event;
         }},
        {"meant for another user",
         [](Peer& alice, Peer& bob) {
             crypto::Session session = alice.device.account().outboundSession(bob.device.keys().curve25519,
                                                                                 bob.claimOneTimeKey());
             StoredDevice other = bob.published();
             // The curve25519 key stays Bob's, so he can decrypt the message, but the payload
             // names Carol as its recipient.
             other.userId = "@carol:localhost";
             return json{{"type", "m.room.encrypted"}, {"sender", "@alice:localhost"},
                         {"content", alice.olm.encryptFor(session, other, "m.dummy", json::object())}};
         }},
        {"meant for another ed25519 key",
         [](Peer& alice, Peer& bob) {
             crypto::Session session = alice.device.account().outboundSession(bob.device.keys().curve25519,
                                                                                 bob.claimOneTimeKey());
             StoredDevice other = bob.published();
             // The user is right this time, but the recipient's signing key in the payload is
             // Alice's and not Bob's.
             other.keys["keys"]["ed25519:BOBDEV"] = alice.device.keys().ed25519;
             return json{{"type", "m.room.encrypted"}, {"sender", "@alice:localhost"},
                         {"content", alice.olm.encryptFor(session, other, "m.dummy", json::object())}};
         }},
        {"signing key other than the one Alice's device published",
         [](Peer& alice, Peer& bob) {
             StoredDevice known = alice.published();
             known.keys["keys"]["ed25519:ALICEDEV"] = bob.device.keys().ed25519;
             // Bob's store must hold the differing key before he receives; the message itself is
             // unaltered.
             DeviceKeyStore(*bob.store).saveDeviceKeys("@alice:localhost", {known});
             return alice.sendTo(bob, "m.dummy", json::object());
         }},
    };
    for (const EnvelopeCase& test : cases) {
        // New peers for each case, so that neither sessions nor the device keys saved by one case
        // affect the next.
        QTemporaryDir dir;
        Peer alice(dir.path(), "@alice:localhost", "ALICEDEV");
        Peer bob(dir.path(), "@bob:localhost", "BOBDEV");
        EXPECT_FALSE(bob.olm.receive(test.make(alice, bob))) << test.name;
    }
    // The unaltered message with Alice's device known as published passes.
    DeviceKeyStore(*bob_.store).saveDeviceKeys("@alice:localhost", {alice_.published()});
    // The counterpart to the refusals above: with nothing altered, the same checks let the message
    // through.
    EXPECT_TRUE(bob_.olm.receive(alice_.sendTo(bob_, "m.dummy", json::object())));
}

} // namespace
} // namespace matrix::test
