/*
 * Tests signing from the bottom up: canonical JSON, signatures over JSON objects, raw ed25519
 * checks, the filter that turns a keys/query answer into a device list, and the keys a device
 * uploads. The tampering tests start from validly signed keys of the fixture's Alice, change one
 * thing and expect the check to notice, with Bob as a source of real but wrong keys. When
 * acceptedDevices is also given the devices already stored, it judges the served entries against
 * them, and devicesChanged tells whether the result differs from that list.
 */
#include "crypto_fixture.h"

#include "matrix/crypto/canonical_json.h"
#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/device_keys.h"
#include "matrix/crypto/ed25519.h"

namespace matrix::test {
namespace {

TEST(CanonicalJsonTest, SortsKeysKeepsUnicodeAndRefusesNumbersWithoutExactForm)
{
    // Keys are sorted at both levels, while the array keeps its order and ü stays a plain
    // character instead of becoming an escape.
    EXPECT_EQ(crypto::canonicalJson(json::parse(R"({"b":1,"a":{"d":[2,"ü"],"c":null}})")),
              "{\"a\":{\"c\":null,\"d\":[2,\"ü\"]},\"b\":1}");
    EXPECT_EQ(crypto::canonicalJson(json{{"n", -9007199254740992LL}}), "{\"n\":-9007199254740992}");
    // A fraction is refused, and so are integers one step beyond 2^53 = 9007199254740992 in either
    // direction, which a double cannot hold exactly. The last one sits inside an array to show
    // that nested values are checked too.
    const json refused[] = {json{{"x", 1.5}}, json{{"x", 9007199254740993ULL}}, json{{"x", {-9007199254740993LL}}}};
    for (const json& value : refused)
        EXPECT_THROW(crypto::canonicalJson(value), crypto::CryptoError) << value.dump();
}

TEST_F(CryptoTest, SignatureCoversEverythingButSignaturesAndUnsigned)
{
    json object = crypto::signedJson({{"key", "abc"}, {"n", 3}}, alice_.device.account(), "@alice:localhost", "ALICEDEV");
    const std::string ed25519 = alice_.device.keys().ed25519;
    EXPECT_TRUE(crypto::hasValidSignature(object, "@alice:localhost", "ALICEDEV", ed25519));
    object["unsigned"] = {{"note", "added later"}};
    EXPECT_TRUE(crypto::hasValidSignature(object, "@alice:localhost", "ALICEDEV", ed25519));
    // The signature is looked up by user and device ID and then checked with the given key: there
    // is none under OTHER, and the one under ALICEDEV does not fit Bob's key.
    EXPECT_FALSE(crypto::hasValidSignature(object, "@alice:localhost", "OTHER", ed25519));
    EXPECT_FALSE(crypto::hasValidSignature(object, "@alice:localhost", "ALICEDEV", bob_.device.keys().ed25519));
    object["n"] = 4;
    EXPECT_FALSE(crypto::hasValidSignature(object, "@alice:localhost", "ALICEDEV", ed25519));
}

// Valid signatures are remembered; nothing close to a remembered one may pass on its strength.
TEST_F(CryptoTest, ARememberedSignatureVouchesForExactlyItsKeyAndMessage)
{
    const std::string ed25519 = alice_.device.keys().ed25519;
    const std::string other = bob_.device.keys().ed25519;
    const std::string signature = alice_.device.account().sign("eins");
    const std::string signatureOfZwei = alice_.device.account().sign("zwei");
    struct Case {
        const char* name;
        std::string key, message, signature;
        bool valid;
    };
    // The order matters: the first case verifies for real, so the ones after it run with that
    // success remembered. The refused cases each combine parts that are genuine or nearly so, and
    // the last one shows that refusing "zwei" with the wrong signature does not stand in the way
    // of its right one.
    const Case cases[] = {
        {"the signed message", ed25519, "eins", signature, true},
        {"the same again", ed25519, "eins", signature, true},
        {"another message", ed25519, "zwei", signature, false},
        {"another key", other, "eins", signature, false},
        {"another valid signature", ed25519, "eins", signatureOfZwei, false},
        {"the message with a line break", ed25519, "eins\n", signature, false},
        {"the other signed message", ed25519, "zwei", signatureOfZwei, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(crypto::verifyEd25519(c.key, c.message, c.signature), c.valid) << c.name;
}

// A keys/query answer for Alice holding one device entry built by `alter` from her real keys.
struct ServedCase {
    const char* name;
    // Edits Alice's keys in place after they were signed; bobKeys only supplies real values to
    // swap in.
    std::function<void(json& keys, const json& bobKeys)> alter;
    bool accepted;
};

TEST_F(CryptoTest, QueriedDevicesNeedTheirOwnValidSignatureAndMatchingIds)
{
    const ServedCase cases[] = {
        {"as published", [](json&, const json&) {}, true},
        {"unsigned member added", [](json& keys, const json&) { keys["unsigned"] = {{"device_display_name", "x"}}; },
         true},
        {"signature removed", [](json& keys, const json&) { keys.erase("signatures"); }, false},
        {"key swapped after signing", [](json& keys, const json& bob) { keys["keys"]["curve25519:ALICEDEV"] =
                                                                            bob["keys"]["curve25519:BOBDEV"]; },
         false},
        {"other user named", [](json& keys, const json&) { keys["user_id"] = "@mallory:localhost"; }, false},
        {"other device named", [](json& keys, const json&) { keys["device_id"] = "BOBDEV"; }, false},
        {"signed by another device", [](json& keys, const json& bob) {
             // The signature stays Alice's, but the entry now names Bob's key as its signing key,
             // so the signature no longer verifies against the key the entry itself claims.
             keys["keys"]["ed25519:ALICEDEV"] = bob["keys"]["ed25519:BOBDEV"]; }, false},
    };
    for (const ServedCase& test : cases) {
        // A fresh copy for each case, so that the alterations do not add up.
        json keys = alice_.device.deviceKeys();
        test.alter(keys, bob_.device.deviceKeys());
        // The empty last argument means no device is stored yet, so nothing but the entry itself
        // can get it accepted.
        const QList<StoredDevice> accepted =
            crypto::acceptedDevices(json{{"ALICEDEV", keys}}, "@alice:localhost", {});
        EXPECT_EQ(accepted.size(), test.accepted ? 1 : 0) << test.name;
    }
    // Filed under another device ID than the one it names: not that device.
    const QList<StoredDevice> misfiled =
        crypto::acceptedDevices(json{{"OTHER", alice_.device.deviceKeys()}}, "@alice:localhost", {});
    EXPECT_TRUE(misfiled.isEmpty());
}

TEST_F(CryptoTest, AKnownDeviceKeepsItsIdentityWhenTheServerOffersANewOne)
{
    const QList<StoredDevice> first =
        crypto::acceptedDevices(json{{"ALICEDEV", alice_.device.deviceKeys()}}, "@alice:localhost", {});
    ASSERT_EQ(first.size(), 1);

    // Same user and device ID, a new account: validly self-signed, but a different identity.
    const crypto::OwnDevice impostor(crypto::Account::create(), "@alice:localhost", "ALICEDEV");
    const QList<StoredDevice> second =
        crypto::acceptedDevices(json{{"ALICEDEV", impostor.deviceKeys()}}, "@alice:localhost", first);
    // The offered keys would pass as those of a new device. Because the ID is already known, the
    // stored entry is returned in their place: the device is neither replaced nor dropped.
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(crypto::deviceKey(second[0], "ed25519"), alice_.device.keys().ed25519);
    EXPECT_EQ(crypto::deviceKey(second[0], "curve25519"), alice_.device.keys().curve25519);

    // A device the server no longer lists is gone.
    EXPECT_TRUE(crypto::acceptedDevices(json::object(), "@alice:localhost", first).isEmpty());
}

TEST_F(CryptoTest, AStoredDeviceServedAgainIsCheckedUnlessItsKeysAreExactlyAsStored)
{
    const QList<StoredDevice> stored =
        crypto::acceptedDevices(json{{"ALICEDEV", alice_.device.deviceKeys()}}, "@alice:localhost", {});
    ASSERT_EQ(stored.size(), 1);
    const json bob = bob_.device.deviceKeys();
    // Stored means the entry equals the stored one and nothing changes; Served means it differs
    // but still verifies, so the served version replaces the stored one; Refused means it fails
    // the check and the device drops out of the list.
    enum class Outcome { Stored, Served, Refused };
    const struct {
        const char* name;
        std::function<void(json& keys)> alter;
        Outcome outcome;
    } cases[] = {
        {"as stored", [](json&) {}, Outcome::Stored},
        {"unsigned member added", [](json& keys) { keys["unsigned"] = {{"device_display_name", "x"}}; },
         Outcome::Served},
        {"key swapped after signing",
         [&bob](json& keys) { keys["keys"]["curve25519:ALICEDEV"] = bob["keys"]["curve25519:BOBDEV"]; },
         Outcome::Refused},
        {"signature removed", [](json& keys) { keys.erase("signatures"); }, Outcome::Refused},
    };
    for (const auto& test : cases) {
        json served = stored[0].keys;
        test.alter(served);
        const QList<StoredDevice> accepted =
            crypto::acceptedDevices(json{{"ALICEDEV", served}}, "@alice:localhost", stored);
        // A refusal counts as a change as well, since the list shrinks from one device to none.
        EXPECT_EQ(crypto::devicesChanged(accepted, stored), test.outcome != Outcome::Stored) << test.name;
        // Unlike a validly signed new identity, which leaves the stored device in place, an entry
        // with a broken or missing signature leaves no device at all. The continue keeps
        // accepted[0] below from reading an empty list.
        if (test.outcome == Outcome::Refused) {
            EXPECT_TRUE(accepted.isEmpty()) << test.name;
            continue;
        }
        ASSERT_EQ(accepted.size(), 1) << test.name;
        // A change outside the signed part, such as a display name under "unsigned", must reach
        // the result, so the served JSON is expected here and not the stored one.
        EXPECT_EQ(accepted[0].keys, test.outcome == Outcome::Stored ? stored[0].keys : served) << test.name;
    }
}

TEST_F(CryptoTest, KeysExactlyAsStoredAreNotVerifiedAgain)
{
    // Only verified keys are stored; a signature damaged in the store shows whether the check ran again.
    json keys = alice_.device.deviceKeys();
    keys["signatures"]["@alice:localhost"]["ed25519:ALICEDEV"] = "AAAA";
    const QList<StoredDevice> stored{{"@alice:localhost", "ALICEDEV", keys}};
    const QList<StoredDevice> accepted =
        crypto::acceptedDevices(json{{"ALICEDEV", keys}}, "@alice:localhost", stored);
    // Had the signature been checked again, "AAAA" would have failed, the accepted list would be
    // empty and this would report a change.
    EXPECT_FALSE(crypto::devicesChanged(accepted, stored));
}

TEST_F(CryptoTest, UploadedKeysAreSignedAndFallbackMarked)
{
    // The first argument is the number of one-time keys already available: with 0, a full set of
    // oneTimeKeyTarget() keys is made. The second asks for a fallback key as well.
    alice_.device.generateKeys(0, true);
    const json body = alice_.device.uploadBody(true);
    const std::string ed25519 = alice_.device.keys().ed25519;
    EXPECT_TRUE(crypto::hasValidSignature(body["device_keys"], "@alice:localhost", "ALICEDEV", ed25519));
    ASSERT_EQ(int(body["one_time_keys"].size()), alice_.device.oneTimeKeyTarget());
    for (const auto& [id, key] : body["one_time_keys"].items()) {
        EXPECT_TRUE(id.starts_with("signed_curve25519:")) << id;
        EXPECT_TRUE(crypto::hasValidSignature(key, "@alice:localhost", "ALICEDEV", ed25519)) << id;
    }
    ASSERT_EQ(body["fallback_keys"].size(), 1u);
    const json fallback = body["fallback_keys"].begin().value();
    EXPECT_EQ(fallback["fallback"], true);
    EXPECT_TRUE(crypto::hasValidSignature(fallback, "@alice:localhost", "ALICEDEV", ed25519));

    // Once published, only missing keys are generated and offered again.
    alice_.device.account().markKeysAsPublished();
    EXPECT_TRUE(alice_.device.uploadBody(false).is_null());
    // Only the gap to the target is filled: with a target of 50, for example, 47 available keys
    // would lead to 3 new ones, and only those are offered.
    alice_.device.generateKeys(alice_.device.oneTimeKeyTarget() - 3, false);
    EXPECT_EQ(alice_.device.uploadBody(false)["one_time_keys"].size(), 3u);
}

} // namespace
} // namespace matrix::test
