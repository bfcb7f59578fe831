/*
 * Checks the short-code key exchange: two in-memory sides swap public keys, derive the same code,
 * and vouch for their long-term keys with MACs. Fixed random bytes make the results comparable
 * with values from another implementation. Further tests alter one part of a valid message at a
 * time and expect a particular refusal. The last two cover the negotiation before the exchange,
 * where an offer or an accept is turned into a choice of methods.
 */
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/verification/sas_exchange.h"

#include <gtest/gtest.h>

namespace matrix::crypto {
namespace {

using nlohmann::json;
using Encoding = SasSecret::MacEncoding;

// Inside Pair the same names mean the two exchanges; in the functions below they mean these
// identities.
const SasExchange::Side alice{"@alice:example.org", "ALICEDEV"};
const SasExchange::Side bob{"@bob:example.org", "BOBDEV"};

// Alice started, Bob accepted; both hold the other's key.
struct Pair {
    SasExchange alice;
    SasExchange bob;
};

// Each side is built with itself first and the other second, and exactly one is marked as the
// starter. Flow ID and choice must be equal on both, or the codes and MACs would not agree. Tests
// that compare results across pairs pass fixed secrets.
Pair exchanged(SasChoice choice, std::string flowId = "txn-1", SasSecret aliceSecret = {}, SasSecret bobSecret = {})
{
    Pair pair{SasExchange(flowId, alice, bob, true, choice, std::move(aliceSecret)),
              SasExchange(flowId, bob, alice, false, choice, std::move(bobSecret))};
    // Both public keys have to cross before a code or a MAC can be derived.
    pair.alice.setTheirKey(pair.bob.publicKey());
    pair.bob.setTheirKey(pair.alice.publicKey());
    return pair;
}

// Gives 32 consecutive byte values from `first` on: 0 yields 0…31 and 32 yields 32…63, so the two
// secrets share no byte.
std::string bytesFrom(int first)
{
    std::string bytes;
    for (int i = 0; i < 32; ++i)
        bytes.push_back(char(first + i));
    return bytes;
}

// Made with matrix-nio 0.20.1 (its Sas, over python-olm) from the same random bytes: Alice 0…31,
// Bob 32…63, the same users, devices and transaction; the v2 MACs with python-olm's
// calculate_mac_fixed_base64, the legacy ones with nio's get_mac.
TEST(SasExchange, AgreesWithMatrixNioOnKeysCodeMacsAndCommitment)
{
    // The encoding affects the MAC texts alone; keys and code are expected to be the same in both
    // rounds.
    for (const Encoding encoding : {Encoding::base64, Encoding::legacyBase64}) {
        Pair pair = exchanged({encoding, true}, "txn-1", SasSecret::fromRandom(bytesFrom(0)),
                              SasSecret::fromRandom(bytesFrom(32)));
        EXPECT_EQ(pair.alice.publicKey(), "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8");
        EXPECT_EQ(pair.bob.publicKey(), "NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ");
        for (const SasExchange* side : {&pair.alice, &pair.bob}) {
            // Emoji and numbers are read from the same bits. 16, 17 and the first bit of 15 are
            // 010000 010001 0, which is 2082, and adding 1000 gives the first number, 3082.
            EXPECT_EQ(side->shortCode().emoji, (std::array<int, 7>{16, 17, 15, 29, 43, 22, 13}));
            EXPECT_EQ(side->shortCode().decimals, (std::array<int, 3>{3082, 4958, 6809}));
        }
        const json mac = pair.alice.macContent({{"ed25519:ALICEDEV", "AliceEd25519Key"}});
        // Both encodings give 43 characters and start with the same four, so neither the length
        // nor the beginning tells them apart.
        if (encoding == Encoding::base64) {
            EXPECT_EQ(mac["mac"]["ed25519:ALICEDEV"], "nfu8Jl5SlRXh8o+t54ytsfKHP30iuRHOfo/Z6jgTJE0");
            EXPECT_EQ(mac["keys"], "tzkQGMCfIpXKpk+Kad8qwCSJ0FG7JUuMzBvtgTtqEoA");
        } else {
            EXPECT_EQ(mac["mac"]["ed25519:ALICEDEV"], "nfu8OF5SNVPhVlBoVmxCb1ZteENiMVp0ZUVOaU1WcDA");
            EXPECT_EQ(mac["keys"], "tzkQUcCfQ2bKMmJLTW1KTFRXMUtURlJYTVV0VVJsSlk");
        }
    }
    const json start{{"from_device", "ALICEDEV"}, {"method", "m.sas.v1"}, {"transaction_id", "txn-1"}, {"hashes", {"sha256"}}};
    // Bob has no key from Alice here. The commitment needs his own public key and the start
    // message, because it is sent before any key is exchanged.
    const SasExchange bobSide("txn-1", bob, alice, false, {}, SasSecret::fromRandom(bytesFrom(32)));
    EXPECT_EQ(bobSide.commitment(start), "RVdMieyRF1jB6ZvVp5aaS3BFS0postd7eCEr/RGFlV0");
    // This is the check Alice makes once Bob reveals his key: the same key and start message must
    // lead to the commitment he gave earlier.
    EXPECT_TRUE(SasExchange::keyMatchesCommitment(bobSide.publicKey(), start, bobSide.commitment(start)));
}

TEST(SasExchange, BothSidesDeriveTheSameCodeAndTheFlowIdAndRolesChangeIt)
{
    Pair pair = exchanged({Encoding::base64, true});
    const ShortCode code = pair.alice.shortCode();
    EXPECT_EQ(code.emoji, pair.bob.shortCode().emoji);
    EXPECT_EQ(code.decimals, pair.bob.shortCode().decimals);
    for (const int number : code.decimals) {
        // Thirteen bits give 0 to 8191, and adding 1000 makes that 1000 to 9191, so a number has
        // four digits in any case.
        EXPECT_GE(number, 1000);
        EXPECT_LE(number, 9191);
    }
    for (const int emoji : code.emoji) {
        // Six bits give 0 to 63, an index into the emoji table.
        EXPECT_GE(emoji, 0);
        EXPECT_LT(emoji, 64);
    }
    // The same keys with another flow ID, or with the roles swapped, give another string: both sides
    // must agree on both.
    const Pair reference = exchanged({}, "txn-1", SasSecret::fromRandom(bytesFrom(0)), SasSecret::fromRandom(bytesFrom(32)));
    // Same secrets, same roles and same choice as the reference; the flow ID is the one
    // difference.
    const Pair otherFlow = exchanged({}, "txn-2", SasSecret::fromRandom(bytesFrom(0)), SasSecret::fromRandom(bytesFrom(32)));
    EXPECT_NE(reference.alice.shortCode().decimals, otherFlow.alice.shortCode().decimals);
    // Alice's secret, Bob's key and the flow ID are those of the reference. Just the starter flag
    // differs, so a change in the code must come from the role.
    SasExchange swapped("txn-1", alice, bob, false, {}, SasSecret::fromRandom(bytesFrom(0)));
    swapped.setTheirKey(reference.bob.publicKey());
    EXPECT_NE(reference.alice.shortCode().decimals, swapped.shortCode().decimals);
}

TEST(SasExchange, MacsOfBothKeysCheckOnTheOtherSide)
{
    for (const Encoding encoding : {Encoding::base64, Encoding::legacyBase64}) {
        Pair pair = exchanged({encoding, true});
        // The second key's ID contains the key itself, as is usual for a master key, while the
        // first is named after the device.
        const std::map<std::string, std::string> aliceKeys{{"ed25519:ALICEDEV", "AliceDeviceKey"},
                                                           {"ed25519:AliceMaster", "AliceMaster"}};
        // Alice computes the MACs from her keys, and Bob recomputes them from what he believes her
        // keys to be.
        const SasExchange::MacCheck check = pair.bob.checkMac(pair.alice.macContent(aliceKeys), aliceKeys);
        EXPECT_EQ(check.outcome, SasExchange::MacCheck::Outcome::matched);
        // The IDs come in byte order, where the capital L of "ALICEDEV" sorts before the small l
        // of "AliceMaster".
        EXPECT_EQ(check.verifiedKeyIds, (std::vector<std::string>{"ed25519:ALICEDEV", "ed25519:AliceMaster"}));
    }
}

TEST(SasExchange, MacChecksRefuseWhatWasNotVouchedFor)
{
    Pair pair = exchanged({Encoding::base64, true});
    const std::map<std::string, std::string> keys{{"ed25519:ALICEDEV", "AliceDeviceKey"},
                                                  {"ed25519:AliceMaster", "AliceMaster"}};
    // The valid message from which most cases below are made by changing one part.
    const json sent = pair.alice.macContent(keys);
    using Outcome = SasExchange::MacCheck::Outcome;
    // `content` is what arrives and `known` is what Bob holds as Alice's keys; either one can
    // cause the refusal.
    struct Case {
        const char* what;
        json content;
        std::map<std::string, std::string> known;
        Outcome outcome;
    };
    // Both MACs are genuine, but each is bound to its key ID, so exchanging them must not pass.
    json swappedMacs = sent;
    swappedMacs["mac"]["ed25519:ALICEDEV"] = sent["mac"]["ed25519:AliceMaster"];
    swappedMacs["mac"]["ed25519:AliceMaster"] = sent["mac"]["ed25519:ALICEDEV"];
    json keyDropped = sent;
    // The remaining MAC is still correct by itself. What gives the removal away is the MAC in
    // "keys", which covers the list of both IDs.
    keyDropped["mac"].erase("ed25519:AliceMaster");
    // Comes from a separate pair with its own secrets, so its MACs mean nothing to this Bob.
    json legacy = exchanged({Encoding::legacyBase64, true}).alice.macContent(keys);
    const std::vector<Case> cases{
        {"the key we know is another", sent, {{"ed25519:ALICEDEV", "ForgedDeviceKey"}, {"ed25519:AliceMaster", "AliceMaster"}},
         Outcome::mismatch},
        {"MACs under each other's key IDs", swappedMacs, keys, Outcome::mismatch},
        {"a key left out of the list its KEY_IDS MAC covers", keyDropped, keys, Outcome::mismatch},
        {"MACs of another verification's secret", legacy, keys, Outcome::mismatch},
        {"keys missing", json{{"mac", sent["mac"]}}, keys, Outcome::invalid},
        {"mac empty", json{{"mac", json::object()}, {"keys", sent["keys"]}}, keys, Outcome::invalid},
        {"a MAC that is no string", json{{"mac", {{"ed25519:ALICEDEV", 5}}}, {"keys", sent["keys"]}}, keys, Outcome::invalid},
    };
    for (const Case& c : cases) {
        const SasExchange::MacCheck check = pair.bob.checkMac(c.content, c.known);
        EXPECT_EQ(check.outcome, c.outcome) << c.what;
        // A refusal must not name any key as verified, not even one whose own MAC was correct.
        EXPECT_TRUE(c.outcome == Outcome::matched || check.verifiedKeyIds.empty()) << c.what;
    }
    // A key the MAC names that we do not know is not taken, the others are.
    const SasExchange::MacCheck partial = pair.bob.checkMac(sent, {{"ed25519:ALICEDEV", "AliceDeviceKey"}});
    // The MAC over the key list covers both IDs as sent, so the check succeeds although Bob knows
    // one of them. The unknown master key is left out of the result and not treated as a mismatch.
    EXPECT_EQ(partial.outcome, Outcome::matched);
    EXPECT_EQ(partial.verifiedKeyIds, std::vector<std::string>{"ed25519:ALICEDEV"});
}

TEST(SasExchange, TakesOnlyCurve25519KeysAndOnlyOnce)
{
    SasExchange exchange("txn", alice, bob, true, {});
    // A Curve25519 key has 32 bytes, which is 43 characters of unpadded base64. The list holds an
    // empty text, one too short, one of the right length with characters outside the alphabet, and
    // a real key made too long by a letter or by padding.
    for (const std::string& key : {std::string(), std::string("short"), std::string(43, '!'),
                                   exchange.publicKey() + "A", exchange.publicKey() + "="})
        EXPECT_THROW(exchange.setTheirKey(key), CryptoError) << key;
    // A refused key leaves the exchange as it was, so the valid key below can still be taken.
    EXPECT_FALSE(exchange.hasTheirKey());
    // Without the other key there is no shared secret to compute a MAC from.
    EXPECT_THROW(exchange.macContent({{"ed25519:A", "A"}}), CryptoError);
    exchange.setTheirKey(SasExchange("txn", bob, alice, false, {}).publicKey());
    // This key is valid too, but replacing the first would change the shared secret and with it
    // the code.
    EXPECT_THROW(exchange.setTheirKey(SasExchange("txn", bob, alice, false, {}).publicKey()), CryptoError);
}

TEST(SasExchange, ChoosesAmongOffers)
{
    const json offer = sasOffer();
    struct Case {
        const char* what;
        json change; // merged into the offer
        std::optional<SasChoice> choice;
        SasRefusal refusal;
    };
    // A list that is well formed but has nothing usable is an unknown method; a wrong type is
    // invalid. The second case puts the old key agreement first and is still accepted, so the
    // position in the list does not decide. With numbers alone the choice is made without emoji.
    const std::vector<Case> cases{
        {"ours", json::object(), SasChoice{Encoding::base64, true}, {}},
        {"matrix-nio's", {{"message_authentication_codes", {"hkdf-hmac-sha256", "hmac-sha256"}},
                          {"key_agreement_protocols", {"curve25519", "curve25519-hkdf-sha256"}}},
         SasChoice{Encoding::legacyBase64, true}, {}},
        {"numbers only", {{"short_authentication_string", {"decimal"}}}, SasChoice{Encoding::base64, false}, {}},
        {"only the old key agreement", {{"key_agreement_protocols", {"curve25519"}}}, std::nullopt, SasRefusal::unknownMethod},
        {"another hash", {{"hashes", {"sha512"}}}, std::nullopt, SasRefusal::unknownMethod},
        {"only the oldest MAC", {{"message_authentication_codes", {"hmac-sha256"}}}, std::nullopt, SasRefusal::unknownMethod},
        {"no string we show", {{"short_authentication_string", {"words"}}}, std::nullopt, SasRefusal::unknownMethod},
        {"hashes no list", {{"hashes", "sha256"}}, std::nullopt, SasRefusal::invalid},
        {"a number among the MACs", {{"message_authentication_codes", {1}}}, std::nullopt, SasRefusal::invalid},
    };
    for (const Case& c : cases) {
        json start = offer;
        // Replaces whole top-level entries: {"hashes": ["sha512"]} removes "sha256" and does not
        // add to it.
        start.update(c.change);
        SasRefusal refusal = SasRefusal::invalid;
        EXPECT_EQ(chooseFromOffer(start, refusal), c.choice) << c.what;
        // The refusal has a meaning only when nothing was chosen, so the accepted cases leave
        // theirs at the default.
        if (!c.choice) {
            EXPECT_EQ(refusal, c.refusal) << c.what;
        }
    }
    json withoutStrings = offer;
    // A missing list is a malformed message, unlike a present list without anything we can show.
    // The variable starts at the other value, so the test fails if it is not written.
    withoutStrings.erase("short_authentication_string");
    SasRefusal refusal = SasRefusal::unknownMethod;
    EXPECT_FALSE(chooseFromOffer(withoutStrings, refusal));
    EXPECT_EQ(refusal, SasRefusal::invalid);
}

TEST(SasExchange, TakesOnlyAnAcceptOfWhatWasOffered)
{
    json accepted = acceptChoice({Encoding::legacyBase64, true});
    // Any string will do here: the commitment is compared with a key later, and this step just
    // requires that there is one.
    accepted["commitment"] = "c";
    SasRefusal refusal = SasRefusal::invalid;
    EXPECT_EQ(choiceOfAccept(accepted, refusal), (SasChoice{Encoding::legacyBase64, true}));
    struct Case {
        const char* what;
        json change;
        SasRefusal refusal;
    };
    // One unknown string spoils the accept even beside "decimal", because an accept must stay
    // within the offer. Setting "commitment" to null keeps the entry but takes away its string
    // type, and the hash in the last case is a list instead of a string.
    const std::vector<Case> cases{
        {"a MAC not offered", {{"message_authentication_code", "hmac-sha256"}}, SasRefusal::unknownMethod},
        {"the old key agreement", {{"key_agreement_protocol", "curve25519"}}, SasRefusal::unknownMethod},
        {"a string not offered", {{"short_authentication_string", {"decimal", "words"}}}, SasRefusal::unknownMethod},
        {"no string at all", {{"short_authentication_string", json::array()}}, SasRefusal::unknownMethod},
        {"no commitment", {{"commitment", nullptr}}, SasRefusal::invalid},
        {"hash no string", {{"hash", {"sha256"}}}, SasRefusal::invalid},
    };
    for (const Case& c : cases) {
        json accept = accepted;
        accept.update(c.change);
        // Starts at the value that is not expected, so a refusal that is never written cannot pass
        // by chance.
        refusal = c.refusal == SasRefusal::invalid ? SasRefusal::unknownMethod : SasRefusal::invalid;
        EXPECT_FALSE(choiceOfAccept(accept, refusal)) << c.what;
        EXPECT_EQ(refusal, c.refusal) << c.what;
    }
}

} // namespace
} // namespace matrix::crypto
