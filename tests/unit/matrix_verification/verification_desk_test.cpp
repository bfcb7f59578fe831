/*
 * Runs two verification desks, ours and the partner's, against each other through a DeskPair and
 * checks how a SAS verification ends: verified on both sides, cancelled with a given code, or
 * dropped in silence. A typical run sends a request, pumps so that queued messages reach the other
 * side, lets the answerer accept, pumps on to the short codes and then confirms on both sides. The
 * checks read the pair's log of sent messages and the notices gathered for each side. Failures are
 * provoked by changing messages in the onTheWay hook, by changing ourViewOfPartner, or by handing
 * our desk a crafted message. Times are passed in from the pair's own clock value, so limits are
 * tested without waiting.
 */
#include "desk_pair.h"

#include "matrix/crypto/verification/sas_exchange.h"

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace matrix::crypto::test {
namespace {

using nlohmann::json;
using Kind = VerificationNotice::Kind;
using Transport = VerificationTransport;

// Both users compared the same string and confirmed it.
void confirmBoth(DeskPair& pair)
{
    // Both users answer before anything is pumped, so neither desk has the other's MAC when its
    // own user confirms. TheirMacWaitsForTheUsersAnswer covers the other order.
    pair.us.desk.confirm(pair.now);
    pair.partner.desk.confirm(pair.now);
    pair.pump();
}

// Checks the end state of a successful run from both sides. Notices that are dereferenced are
// asserted first; a failed ASSERT leaves only this helper, so the calling test still goes on after
// it.
void expectMatched(const DeskPair& pair)
{
    ASSERT_TRUE(pair.us.has(Kind::shortCode));
    ASSERT_TRUE(pair.partner.has(Kind::shortCode));
    const VerificationNotice& ours = *pair.us.last(Kind::shortCode);
    const VerificationNotice& theirs = *pair.partner.last(Kind::shortCode);
    EXPECT_EQ(ours.code.emoji, theirs.code.emoji);
    EXPECT_EQ(ours.code.decimals, theirs.code.decimals);
    EXPECT_TRUE(ours.emoji);
    ASSERT_TRUE(pair.us.has(Kind::verified));
    // Each side reports the identity of the other one: our notice names the owner's master key and
    // device, the partner's notice names AiMasterKey.
    EXPECT_EQ(pair.us.last(Kind::verified)->masterKey, "OwnerMasterKey");
    EXPECT_EQ(pair.us.last(Kind::verified)->device.deviceId, "OWNERDEV");
    EXPECT_EQ(pair.us.last(Kind::verified)->device.userId, pair.partner.self.userId);
    ASSERT_TRUE(pair.partner.has(Kind::verified));
    EXPECT_EQ(pair.partner.last(Kind::verified)->masterKey, "AiMasterKey");
    EXPECT_FALSE(pair.us.has(Kind::cancelled));
    EXPECT_FALSE(pair.partner.has(Kind::cancelled));
    // Telling the user is not enough: our side must also have sent its done and let go of the
    // verification, so that the desk is free for the next one.
    EXPECT_TRUE(pair.anySent(true, verification::done));
    EXPECT_FALSE(pair.us.desk.busy());
}

// Whoever requests, both send a start once ready; the partner's user ID decides whose counts, so each
// side plays both the starter and the accepter.
TEST(VerificationDesk, EitherSideRequestsOverEitherTransportAndAMatchVerifiesBoth)
{
    // Eight runs: two transports, two requesters, two partner IDs. Our user is @ai:example.org,
    // which sorts before @owner and after @aaron, so our start counts with the first partner and
    // theirs with the second.
    for (const Transport transport : {Transport::toDevice, Transport::inRoom})
        for (const bool weRequest : {true, false})
            for (const char* partnerUser : {"@owner:example.org", "@aaron:example.org"}) {
            SCOPED_TRACE(testing::Message() << (transport == Transport::inRoom ? "in room" : "to-device")
                                            << (weRequest ? ", we request, " : ", partner requests, ") << partnerUser);
            DeskPair pair{QString::fromLatin1(partnerUser)};
            DeskPair::Side& requester = weRequest ? pair.us : pair.partner;
            DeskPair::Side& answerer = weRequest ? pair.partner : pair.us;
            // A to-device request has to name the devices it goes to; an in-room request is an
            // event that the room's members see, so no device is given.
            if (transport == Transport::toDevice)
                pair.requestToDevice(weRequest, {answerer.self.deviceId});
            else
                pair.requestInRoom(weRequest);
            pair.pump();
            ASSERT_TRUE(answerer.has(Kind::requestArrived));
            // The answerer learns which device asks before deciding. The requester must not see a
            // short code yet, because no keys are exchanged until the request is accepted.
            EXPECT_EQ(answerer.last(Kind::requestArrived)->device.deviceId, requester.self.deviceId);
            EXPECT_FALSE(requester.has(Kind::shortCode));
            answerer.desk.accept(pair.now);
            pair.pump();
            confirmBoth(pair);
            expectMatched(pair);
            }
}

// The partner's MAC comes before our user answered; it waits, and counts once the user confirms.
TEST(VerificationDesk, TheirMacWaitsForTheUsersAnswer)
{
    DeskPair pair;
    pair.requestToDevice(false, {QStringLiteral("AIDEV")});
    pair.pump();
    pair.us.desk.accept(pair.now);
    pair.pump();
    pair.partner.desk.confirm(pair.now);
    pair.pump();
    // Their MAC has arrived by now, yet our desk neither reports a match nor sends its own MAC.
    // Sending ours early would tell the partner that our user had confirmed a code nobody had
    // answered for.
    EXPECT_FALSE(pair.us.has(Kind::verified));
    EXPECT_FALSE(pair.anySent(true, verification::mac));
    pair.us.desk.confirm(pair.now);
    pair.pump();
    expectMatched(pair);
}

// matrix-nio starts without a request over to-device, offers only the legacy MAC and sends no done.
TEST(VerificationDesk, AStartWithoutRequestIsAnsweredOnceTheUserAccepts)
{
    DeskPair pair;
    // nio vouches for its device only; its device signed the master key, so the master key counts.
    pair.ourViewOfPartner->masterSignedByDevice = true;
    // The nio side has no desk here; its half is run by hand with a SasExchange made for these two
    // ends.
    const SasExchange::Side owner{"@owner:example.org", "OWNERDEV"};
    const SasExchange::Side ai{"@ai:example.org", "AIDEV"};
    // With no request before it, this start is the first message of the transaction and has to
    // open it. The same object is used again below, since our commitment is made over this very
    // content.
    json start{{"from_device", "OWNERDEV"},
               {"method", "m.sas.v1"},
               {"transaction_id", "nio-txn"},
               {"key_agreement_protocols", {"curve25519", "curve25519-hkdf-sha256"}},
               {"hashes", {"sha256"}},
               {"message_authentication_codes", {"hkdf-hmac-sha256", "hmac-sha256"}},
               {"short_authentication_string", {"emoji", "decimal"}}};
    pair.deliver(true, {Transport::toDevice, {}, {QStringLiteral("AIDEV")}, verification::start, start});
    pair.pump();
    ASSERT_TRUE(pair.us.has(Kind::requestArrived));
    EXPECT_TRUE(pair.log.empty()) << "nothing goes out before the user accepts";
    pair.us.desk.accept(pair.now);
    // From here on the test takes our outbound messages itself instead of pumping, so they go to
    // the hand-run exchange and not to the partner's desk.
    const std::vector<OutboundVerification> accepted = pair.us.desk.takeOutbound();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].type, verification::accept);
    // The offer lacks the newer hkdf-hmac-sha256.v2, so the accept settles on hkdf-hmac-sha256
    // rather than plain hmac-sha256. The exchange below is set to the matching legacy base64
    // encoding; with another one the MACs would not agree.
    EXPECT_EQ(accepted[0].content["message_authentication_code"], "hkdf-hmac-sha256");
    EXPECT_EQ(accepted[0].devices, QStringList{QStringLiteral("OWNERDEV")});

    // Transaction ID, user IDs and device IDs go into the derivation of the short code along with
    // the keys, so they have to be the ones our desk uses.
    SasExchange nio("nio-txn", owner, ai, true, {SasSecret::MacEncoding::legacyBase64, true});
    pair.deliver(true, {Transport::toDevice, {}, {QStringLiteral("AIDEV")}, verification::key,
                        {{"transaction_id", "nio-txn"}, {"key", nio.publicKey()}}});
    const std::vector<OutboundVerification> key = pair.us.desk.takeOutbound();
    ASSERT_EQ(key.size(), 1u);
    const std::string ourKey = key[0].content["key"];
    // Our accept commits to our key by a hash over that key and the start, before either key is
    // shown. The check proves that the key sent afterwards is the one committed to, and that the
    // hash was taken over the start as nio sent it.
    EXPECT_TRUE(SasExchange::keyMatchesCommitment(ourKey, start, accepted[0].content["commitment"]));
    nio.setTheirKey(ourKey);
    // Each end derives the code from its own secret and the other's public key, so equal decimals
    // show that both agree on keys, IDs and order. back() is the newest notice, which has to be
    // the short code here.
    ASSERT_TRUE(pair.us.desk.takeNotices().back().code.decimals == nio.shortCode().decimals);

    // This MAC covers the device key alone and says nothing about the master key. The match can
    // still count because masterSignedByDevice was set above.
    json mac = nio.macContent({{"ed25519:OWNERDEV", "OwnerDeviceKey"}});
    mac["transaction_id"] = "nio-txn";
    pair.deliver(true, {Transport::toDevice, {}, {QStringLiteral("AIDEV")}, verification::mac, mac});
    // The MAC is already waiting, so this confirm has to bring the verified notice by itself; no
    // done ever comes from the nio side.
    pair.us.desk.confirm(pair.now);
    const std::vector<VerificationNotice> notices = pair.us.desk.takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().kind, Kind::verified);
}

// A start without a request whose content has no canonical form (a float, a number beyond 2^53) can
// be committed to by no one: accepting it cancels it instead of failing the user's call.
TEST(VerificationDesk, AStartWithoutCanonicalFormIsCancelledWhenAccepted)
{
    // Canonical JSON has integers within 2^53 only, so 1.5 fails as a float and 2^60 as too large.
    // The parentheses matter: json{1.5} would build an array holding the number.
    for (const json odd : {json(1.5), json(std::uint64_t(1) << 60)}) {
        DeskPair pair;
        json start = sasOffer();
        // x is an extra member beside what sasOffer gives, so the offered methods stay usable and
        // the canonical form is the one thing that fails.
        start.update({{"from_device", "OWNERDEV"}, {"transaction_id", "odd"}, {"x", odd}});
        pair.deliver(true, {Transport::toDevice, {}, {QStringLiteral("AIDEV")}, verification::start, start});
        pair.pump();
        // The request is still shown to the user: the canonical form is first needed for the
        // commitment, and that is made on accepting.
        ASSERT_TRUE(pair.us.has(Kind::requestArrived));
        pair.us.desk.accept(pair.now);
        pair.pump();
        ASSERT_TRUE(pair.us.has(Kind::cancelled)) << odd.dump();
        EXPECT_EQ(pair.us.last(Kind::cancelled)->cancelCode, "m.invalid_message");
        EXPECT_EQ(pair.cancelsSentBy(true), std::vector<std::string>{"m.invalid_message"});
        EXPECT_FALSE(pair.anySent(true, verification::accept));
    }
}

// Both sides send a start when they get ready at once; the start of the smaller user ID counts on both.
TEST(VerificationDesk, CrossingStartsAreSettledAlike)
{
    DeskPair pair;
    pair.requestToDevice(true, {QStringLiteral("OWNERDEV")});
    pair.pump();
    pair.partner.desk.accept(pair.now);
    pair.pump();
    // Ours went out on their ready, theirs with their ready: "@ai…" < "@owner…", so ours counts.
    int starts = 0;
    // Counts the starts of both sides. The one that loses is sent all the same, because neither
    // side knows of the other's start when it sends its own.
    for (const DeskPair::Sent& sent : pair.log)
        starts += sent.message.type == verification::start;
    EXPECT_EQ(starts, 2);
    // Only the side whose start lost answers with an accept. An accept from each side would mean
    // that they follow different starts and never reach the same code.
    EXPECT_TRUE(pair.anySent(false, verification::accept));
    EXPECT_FALSE(pair.anySent(true, verification::accept));
    confirmBoth(pair);
    expectMatched(pair);
}

// One way for a verification to fail. strike brings a fresh pair to the failure; the loop at the
// end of the test then compares our cancelled notice with code and byPartner, and the
// cancellations that went out with sentBy.
struct CancelCase {
    const char* what;
    // Runs the verification to where the case strikes: after `accept` of the request our side got.
    std::function<void(DeskPair&)> strike;
    // Expected in our own notice, and also in the cancellation that was sent unless sentBy is
    // empty.
    const char* code;
    // What our notice says about the origin: true where the cancellation came in from the partner,
    // false where our desk made it.
    bool byPartner = false;
    const char* sentBy = "us"; // whose cancellation carries the code ("" for none)
    const char* partnerUser = "@owner:example.org"; // "@aaron…": their start counts, we accept it
};

// A request of the partner over to-device, accepted by us, up to the compared strings.
void comparing(DeskPair& pair)
{
    pair.requestToDevice(false, {QStringLiteral("AIDEV")});
    pair.pump();
    pair.us.desk.accept(pair.now);
    pair.pump();
}

// A to-device message from `sender`, read over Olm with `device`'s session when one is given.
InboundVerification toDeviceFrom(const char* sender, std::optional<QString> device, const char* type, json content)
{
    // The transport is left at its default here, while roomEventFrom sets it to inRoom.
    InboundVerification message;
    message.sender = QString::fromLatin1(sender);
    message.senderDevice = std::move(device);
    message.type = type;
    message.content = std::move(content);
    return message;
}

// A room event from `sender` in the pair's room.
InboundVerification roomEventFrom(const DeskPair& pair, const char* sender, const char* type, json content,
                                  qint64 sentAt, const char* eventId = "$r")
{
    InboundVerification message;
    message.transport = Transport::inRoom;
    message.sender = QString::fromLatin1(sender);
    message.type = type;
    message.content = std::move(content);
    message.roomId = pair.roomId;
    message.eventId = QString::fromLatin1(eventId);
    // The age of an in-room request is judged by this time. A to-device request carries a
    // timestamp in its content instead.
    message.sentAt = sentAt;
    return message;
}

// A to-device message to our device under the transaction ID "txn", the one that comparing()
// opens. After comparing() it therefore hits the running verification; on a fresh pair it names an
// unknown one.
OutboundVerification toUs(const char* type, json content)
{
    content["transaction_id"] = "txn";
    return {Transport::toDevice, {}, {QStringLiteral("AIDEV")}, type, std::move(content)};
}

// Covers failures that our user causes, that our desk finds and that the partner reports. In each
// case our side sends at most one cancellation and is idle afterwards.
TEST(VerificationDesk, EveryFailureEndsInItsCancellationAndNothingVerified)
{
    const std::vector<CancelCase> cases{
        {"the user cancels", [](DeskPair& p) { comparing(p); p.us.desk.cancel(); }, "m.user"},
        {"the strings differ", [](DeskPair& p) { comparing(p); p.us.desk.reportMismatch(); }, "m.mismatched_sas"},
        {"the partner finds the strings differ",
         [](DeskPair& p) { comparing(p); p.partner.desk.reportMismatch(); p.pump(); }, "m.mismatched_sas", true,
         "partner"},
        {"a request left unanswered two minutes",
         [](DeskPair& p) {
             p.requestToDevice(false, {QStringLiteral("AIDEV")});
             p.pump();
             // tick is given a later time. Nobody accepted the request, so the two-minute answer
             // limit ends it, well before the ten-minute lifetime tested next.
             p.us.desk.tick(p.now + VerificationFlow::answerLimitMs);
         },
         "m.timeout"},
        {"a verification older than ten minutes",
         [](DeskPair& p) { comparing(p); p.us.desk.tick(p.now + VerificationFlow::lifetimeMs); }, "m.timeout"},
        {"a forged MAC",
         [](DeskPair& p) {
             comparing(p);
             // The hook sees each message on its way and may change it; returning true lets it
             // through, false drops it. It is set after comparing(), so the exchange up to the
             // codes runs undisturbed.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 // Only the partner's MAC is changed. The key list beside it stays as sent, so the
                 // failure comes from the value for the device key and not from a malformed
                 // message.
                 if (sent.message.type == verification::mac && !sent.fromUs)
                     sent.message.content["mac"]["ed25519:OWNERDEV"] = "nfu8Jl5SlRXh8o+t54ytsfKHP30iuRHOfo/Z6jgTJE0";
                 return true;
             };
             confirmBoth(p);
         },
         "m.key_mismatch"},
        {"a MAC over a master key the server does not serve",
         [](DeskPair& p) {
             // The partner's desk puts its MAC over OwnerMasterKey, while we now hold another key
             // for this user from the outset, so the two cannot agree.
             p.ourViewOfPartner->masterKey = "ServedMasterKey";
             comparing(p);
             confirmBoth(p);
         },
         "m.key_mismatch"},
        {"the served master key changes during the verification",
         [](DeskPair& p) {
             // The served key is still the right one when the codes appear and changes before the
             // MACs are exchanged. Comparing it at the start alone would miss this, so the desk
             // has to look at the served key again when it judges the MAC.
             comparing(p);
             p.ourViewOfPartner->masterKey = "ServedMasterKey";
             confirmBoth(p);
         },
         "m.key_mismatch"},
        {"only the device vouched for, and it did not sign the master key",
         [](DeskPair& p) {
             // With no master key on our side there is none to report as verified, and the two
             // honest confirmations end in a mismatch. The nio test sets masterSignedByDevice and
             // gets the opposite result.
             p.ourViewOfPartner->masterKey = std::nullopt;
             comparing(p);
             confirmBoth(p);
         },
         "m.key_mismatch"},
        {"a message of another user in the verification",
         [](DeskPair& p) {
             // receive is called directly because deliver speaks for the partner, and the sender
             // has to be a different user. Knowing the transaction ID must not be enough to take
             // part in the verification.
             comparing(p);
             p.us.desk.receive(toDeviceFrom("@mallory:example.org", std::nullopt, verification::mac,
                                            {{"transaction_id", "txn"}, {"mac", json::object()}}),
                               p.now);
         },
         "m.user_mismatch"},
        {"a message of another device of the partner",
         [](DeskPair& p) {
             // User and transaction are right, but the keys were exchanged with OWNERDEV. The
             // content has no MAC at all, yet the code is m.unexpected_message and not
             // m.invalid_message, so the sending device is judged before the content.
             comparing(p);
             p.us.desk.receive(toDeviceFrom("@owner:example.org", QStringLiteral("OTHERDEV"), verification::mac,
                                            {{"transaction_id", "txn"}}),
                               p.now);
         },
         "m.unexpected_message"},
        {"a replayed key",
         [](DeskPair& p) {
             // The partner's key was taken before the codes appeared. A second one must not
             // replace it, since the users are comparing a code derived from the first.
             comparing(p);
             p.deliver(true, toUs(verification::key, {{"key", "NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ"}}));
         },
         "m.unexpected_message"},
        {"a MAC before the keys",
         [](DeskPair& p) {
             // There is no pump after the accept, so our ready is still queued and no key has
             // passed in either direction when the MAC comes in.
             p.requestToDevice(false, {QStringLiteral("AIDEV")});
             p.pump();
             p.us.desk.accept(p.now);
             p.deliver(true, toUs(verification::mac, {{"mac", {{"ed25519:OWNERDEV", "x"}}}, {"keys", "x"}}));
         },
         "m.unexpected_message"},
        {"a key that is none (checked against the commitment first when we started)",
         [](DeskPair& p) {
             // Set before comparing(), because the keys are exchanged during it. With the default
             // partner ID our start counts, so their accept has already given us a commitment and
             // the string fails against that.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 if (sent.message.type == verification::key && !sent.fromUs)
                     sent.message.content["key"] = "not a key";
                 return true;
             };
             comparing(p);
         },
         "m.mismatched_commitment"},
        {"a key that is none, sent to us as the accepter",
         [](DeskPair& p) {
             // The same bad key as above, but @aaron's start counts, so we are the accepter and
             // hold no commitment of theirs. The key itself is judged, and the code becomes
             // m.invalid_message.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 if (sent.message.type == verification::key && !sent.fromUs)
                     sent.message.content["key"] = "not a key";
                 return true;
             };
             comparing(p);
         },
         "m.invalid_message", false, "us", "@aaron:example.org"},
        {"a MAC without its key list",
         [](DeskPair& p) {
             comparing(p);
             // keys carries the MAC over the list of key IDs. Without it, an entry removed from
             // mac would go unnoticed, so the content is refused as a whole.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 if (sent.message.type == verification::mac && !sent.fromUs)
                     sent.message.content.erase("keys");
                 return true;
             };
             confirmBoth(p);
         },
         "m.invalid_message"},
        {"an accept that picks what we did not offer",
         [](DeskPair& p) {
             p.requestToDevice(true, {QStringLiteral("OWNERDEV")});
             p.pump();
             // Their start is held back, so ours is the one they accept.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 if (sent.message.type == verification::start && !sent.fromUs)
                     return false;
                 // No check of the sender is needed: with the partner's start dropped, only the
                 // partner has a start to accept.
                 if (sent.message.type == verification::accept)
                     sent.message.content["message_authentication_code"] = "hmac-sha256";
                 return true;
             };
             p.partner.desk.accept(p.now);
             p.pump();
         },
         "m.unknown_method"},
        {"a ready without our method",
         [](DeskPair& p) {
             p.requestToDevice(true, {QStringLiteral("OWNERDEV")});
             p.pump();
             // Our request has already arrived; only the answer is changed. It still has the form
             // of a ready, but the method it lists is not ours, so the sides have none in common.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 if (sent.message.type == verification::ready)
                     sent.message.content["methods"] = {"m.qr_code.show.v1"};
                 return true;
             };
             p.partner.desk.accept(p.now);
             p.pump();
         },
         "m.unknown_method"},
        {"a key that does not match the commitment",
         [](DeskPair& p) {
             p.requestToDevice(true, {QStringLiteral("OWNERDEV")});
             p.pump();
             // The partner's accept passes unchanged, so we hold a commitment to their real key.
             // The key put in its place gives a different hash and is refused.
             p.onTheWay = [](DeskPair::Sent& sent) {
                 if (sent.message.type == verification::start && !sent.fromUs)
                     return false;
                 if (sent.message.type == verification::key && !sent.fromUs)
                     sent.message.content["key"] = "NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ";
                 return true;
             };
             p.partner.desk.accept(p.now);
             p.pump();
         },
         "m.mismatched_commitment"},
        {"the partner cancels", [](DeskPair& p) { comparing(p); p.partner.desk.cancel(); p.pump(); }, "m.user", true,
         "partner"},
        {"the partner sends a code of its own making",
         [](DeskPair& p) {
             // The code is the partner's own text with a line break in it. The notice shows "?" in
             // its place, so such text does not reach our user, and the empty sentBy makes the
             // loop check that we send nothing back.
             comparing(p);
             p.deliver(true, toUs(verification::cancel, {{"code", "a\nnew line"}, {"reason", "x"}}));
         },
         "?", true, ""},
    };
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The partner's ID decides whose start counts, so it has to be fixed before strike runs.
        DeskPair pair{QString::fromLatin1(c.partnerUser)};
        c.strike(pair);
        // Some strikes stop without a pump. This one carries our cancellation into the log, where
        // cancelsSentBy finds it.
        pair.pump();
        ASSERT_TRUE(pair.us.has(Kind::cancelled));
        EXPECT_EQ(pair.us.last(Kind::cancelled)->cancelCode, c.code);
        EXPECT_EQ(pair.us.last(Kind::cancelled)->byPartner, c.byPartner);
        EXPECT_FALSE(pair.us.has(Kind::verified));
        EXPECT_FALSE(pair.us.desk.busy());
        const std::vector<std::string> ours = pair.cancelsSentBy(true);
        // Made a std::string first, because == between two const char pointers compares addresses
        // and not text.
        if (std::string(c.sentBy) == "us") {
            EXPECT_EQ(ours, std::vector<std::string>{c.code});
        } else {
            EXPECT_TRUE(ours.empty()) << "a cancellation is never answered";
        }
        // Where the partner cancels, the code in our notice must be the one that was really sent,
        // not one our desk put there.
        if (std::string(c.sentBy) == "partner") {
            EXPECT_EQ(pair.cancelsSentBy(false), std::vector<std::string>{c.code});
        }
    }
}

TEST(VerificationDesk, AnsweringDevicesOtherDevicesHearAccepted)
{
    DeskPair pair;
    // One request goes to two devices and only OWNERDEV answers. TABLET would go on asking its
    // user if it were not told that the request was taken up elsewhere.
    pair.requestToDevice(true, {QStringLiteral("OWNERDEV"), QStringLiteral("TABLET")});
    pair.pump();
    pair.partner.desk.accept(pair.now);
    pair.pump();
    // Stays false when no cancellation goes to TABLET alone, so a missing message fails the test
    // just as a wrong code does.
    bool tabletHeard = false;
    for (const DeskPair::Sent& sent : pair.log)
        if (sent.fromUs && sent.message.type == verification::cancel
            && sent.message.devices == QStringList{QStringLiteral("TABLET")})
            tabletHeard = sent.message.content["code"] == "m.accepted";
    EXPECT_TRUE(tabletHeard);
    for (const DeskPair::Sent& sent : pair.log) {
        // Once a device has answered, the exchange belongs to it: start, key, MAC and done go to
        // OWNERDEV alone. The request went to both devices and the cancellation to TABLET, so
        // these two types are left out.
        if (sent.fromUs && sent.message.type != verification::request && sent.message.type != verification::cancel) {
            EXPECT_EQ(sent.message.devices, QStringList{QStringLiteral("OWNERDEV")}) << sent.message.type;
        }
    }
    confirmBoth(pair);
    expectMatched(pair);
}

// What is not taken is dropped without an answer, and nothing asks the user.
TEST(VerificationDesk, DropsWhatItDoesNotTake)
{
    // A request that would be taken if sent with the current time. The to-device request cases
    // below spoil one thing each, in its content, its sender or the known keys, so the drop can be
    // put down to that one thing.
    const auto request = [](qint64 timestamp) {
        return json{{"from_device", "OWNERDEV"}, {"methods", {"m.sas.v1"}}, {"timestamp", timestamp}, {"transaction_id", "t"}};
    };
    struct Case {
        const char* what;
        std::function<void(DeskPair&)> send;
    };
    const std::vector<Case> cases{
        {"a request of another user",
         [&](DeskPair& p) {
             p.us.desk.receive(toDeviceFrom("@mallory:example.org", std::nullopt, verification::request, request(p.now)),
                               p.now);
         }},
        {"a request older than ten minutes",
         [&](DeskPair& p) {
             // One millisecond past the limit: with ten minutes allowed, the request is 600,001 ms
             // old.
             p.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request,
                              request(p.now - VerificationDesk::maxAgeMs - 1)});
         }},
        {"a request more than five minutes ahead",
         [&](DeskPair& p) {
             // Again one millisecond too far, 300,001 ms ahead of our clock. Some lead is allowed
             // because the two devices' clocks may differ.
             p.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request,
                              request(p.now + VerificationDesk::maxAheadMs + 1)});
         }},
        {"a request without a time stamp",
         [&](DeskPair& p) {
             json content = request(p.now);
             content.erase("timestamp");
             p.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request, content});
         }},
        {"a request from a device whose keys are unknown",
         [&](DeskPair& p) {
             // Without known keys there is nothing to check a MAC against, so the user is not
             // asked to begin a verification that could not succeed.
             p.ourViewOfPartner = std::nullopt;
             p.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request, request(p.now)});
         }},
        {"a request without our method",
         [&](DeskPair& p) {
             json content = request(p.now);
             content["methods"] = {"m.qr_code.scan.v1"};
             p.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request, content});
         }},
        {"an in-room request for another user",
         [&](DeskPair& p) {
             // A room request is seen by other members too, and its "to" member names the one who
             // is asked. Answering here would interfere with a verification between other users.
             json content = p.partner.desk.roomRequest(QStringLiteral("x"));
             content["to"] = "@someone:example.org";
             p.us.desk.receive(roomEventFrom(p, "@owner:example.org", verification::request, content, p.now), p.now);
         }},
        {"an in-room request older than ten minutes",
         [&](DeskPair& p) {
             p.us.desk.receive(roomEventFrom(p, "@owner:example.org", verification::request,
                                             p.partner.desk.roomRequest(QStringLiteral("x")),
                                             p.now - VerificationDesk::maxAgeMs - 1),
                               p.now);
         }},
        {"our own request, served back to us",
         [&](DeskPair& p) {
             // A room hands our own events back to us. Taking this one would open a verification
             // with ourselves.
             p.us.desk.receive(roomEventFrom(p, "@ai:example.org", verification::request,
                                             p.us.desk.roomRequest(QStringLiteral("x")), p.now),
                               p.now);
         }},
        {"a message relating to an unknown request in a room",
         [&](DeskPair& p) {
             // In a room a message names its request by event ID through m.relates_to. An unknown
             // one is dropped, whereas an unknown transaction over to-device is answered, as the
             // next test shows.
             p.us.desk.receive(roomEventFrom(p, "@owner:example.org", verification::key,
                                             {{"key", "k"}, {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", "$old"}}}},
                                             p.now, "$k"),
                               p.now);
         }},
        {"a cancellation of an unknown transaction",
         [&](DeskPair& p) { p.deliver(true, toUs(verification::cancel, {{"code", "m.user"}, {"reason", "x"}})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeskPair pair;
        c.send(pair);
        // Without this pump an answer that was wrongly queued would never reach the log, and the
        // checks below would pass.
        pair.pump();
        EXPECT_TRUE(pair.us.notices.empty());
        EXPECT_TRUE(pair.log.empty());
        EXPECT_FALSE(pair.us.desk.busy());
    }
}

TEST(VerificationDesk, AnUnknownTransactionOverToDeviceIsAnsweredAndAnEndedOneIsNot)
{
    DeskPair pair;
    // Nothing has opened "txn" on this fresh pair, so the sender is told to stop. Our user hears
    // nothing, as there was nothing to end for them.
    pair.deliver(true, toUs(verification::key, {{"key", "k"}}));
    pair.pump();
    EXPECT_EQ(pair.cancelsSentBy(true), std::vector<std::string>{"m.unknown_transaction"});
    EXPECT_TRUE(pair.us.notices.empty());

    DeskPair ended;
    comparing(ended);
    confirmBoth(ended);
    ASSERT_TRUE(ended.us.has(Kind::verified));
    // Any answer to the late messages would make the log longer than this.
    const std::size_t sent = ended.log.size();
    // Their done, and the whole request served again, after ours: dropped.
    ended.deliver(true, toUs(verification::done, json::object()));
    // This request is complete and carries the current time, so it would be taken under a new ID.
    // The desk has to remember that "txn" has ended, or the user would be asked again.
    ended.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request,
                         {{"from_device", "OWNERDEV"}, {"methods", {"m.sas.v1"}}, {"timestamp", ended.now},
                          {"transaction_id", "txn"}}});
    ended.pump();
    EXPECT_EQ(ended.log.size(), sent);
    EXPECT_FALSE(ended.us.desk.busy());
}

TEST(VerificationDesk, OneVerificationAtATime)
{
    const auto second = [](DeskPair& p, const char* device) {
        p.deliver(true, {Transport::toDevice, {}, {"AIDEV"}, verification::request,
                         {{"from_device", device}, {"methods", {"m.sas.v1"}}, {"timestamp", p.now},
                          {"transaction_id", "second"}}});
    };
    // Another device of the partner: the new one is refused, the running one goes on.
    DeskPair pair;
    comparing(pair);
    const VerifyingDevice tablet{QStringLiteral("@owner:example.org"), QStringLiteral("TABLET"), "TabletKey",
                                 "OwnerMasterKey", false};
    // The keys of the asking device are looked up here, so TABLET has to be in place when its
    // request comes in. OWNERDEV is put back before the run goes on, because the final MAC is
    // checked against its keys.
    pair.ourViewOfPartner = tablet;
    second(pair, "TABLET");
    pair.ourViewOfPartner = DeskPair::partnerDevice();
    pair.pump();
    // A single cancellation, for the second transaction. If it had hit the running one,
    // expectMatched below would fail.
    EXPECT_EQ(pair.cancelsSentBy(true), std::vector<std::string>{"m.unexpected_message"});
    EXPECT_TRUE(pair.us.desk.busy());
    EXPECT_FALSE(pair.us.has(Kind::cancelled));
    confirmBoth(pair);
    expectMatched(pair);

    // The same device asking again: both end.
    DeskPair again;
    comparing(again);
    second(again, "OWNERDEV");
    again.pump();
    // One cancellation for the running transaction and one for the new one, both with the same
    // code. The outer parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(again.cancelsSentBy(true), (std::vector<std::string>{"m.unexpected_message", "m.unexpected_message"}));
    EXPECT_TRUE(again.us.has(Kind::cancelled));
    EXPECT_FALSE(again.us.desk.busy());
}

} // namespace
} // namespace matrix::crypto::test
