#include "crypto_fixture.h"

#include "matrix/crypto/olm_repair.h"

namespace matrix::test {
namespace {

using crypto::OlmRepair;

constexpr qint64 start = 1'000'000;

QStringList deviceIds(const QList<StoredDevice>& devices)
{
    QStringList ids;
    for (const StoredDevice& device : devices)
        ids.append(device.userId + ' ' + device.deviceId);
    return ids;
}

TEST_F(CryptoTest, AWedgedDeviceIsRepairedOncePerInterval)
{
    OlmRepair repair(*bob_.store);
    const std::string aliceKey = alice_.device.keys().curve25519;
    repair.noteUndecryptable("@alice:localhost", aliceKey, start);
    repair.noteUndecryptable("@alice:localhost", aliceKey, start + 1);
    EXPECT_EQ(deviceIds(repair.takeDue(start + 2)), QStringList{"@alice:localhost ALICEDEV"});
    EXPECT_TRUE(repair.takeDue(start + 3).isEmpty());

    repair.noteUndecryptable("@alice:localhost", aliceKey, start + OlmRepair::intervalMs + 1);
    EXPECT_TRUE(repair.takeDue(start + OlmRepair::intervalMs + 1).isEmpty());
    repair.noteUndecryptable("@alice:localhost", aliceKey, start + OlmRepair::intervalMs + 2);
    EXPECT_EQ(deviceIds(repair.takeDue(start + OlmRepair::intervalMs + 2)), QStringList{"@alice:localhost ALICEDEV"});
}

TEST_F(CryptoTest, OnlyAKnownAndTrustedDeviceIsRepaired)
{
    Peer carol(dir_.path(), "@carol:localhost", "CAROLDEV");
    struct Case {
        const char* name;
        QString sender;
        std::string senderKey;
        bool distrustAlice = false;
    };
    const Case cases[] = {
        {"a device whose keys were never fetched", "@carol:localhost", carol.device.keys().curve25519},
        {"a known key claimed by another user", "@carol:localhost", alice_.device.keys().curve25519},
        {"an unknown key claimed by a known user", "@alice:localhost", carol.device.keys().curve25519},
        {"a device of a user whose identity changed", "@alice:localhost", alice_.device.keys().curve25519, true},
    };
    for (const Case& test : cases) {
        if (test.distrustAlice)
            bob_.store->saveIdentity("@alice:localhost", {json::object(), json::object(), "pinned master", true});
        OlmRepair repair(*bob_.store);
        repair.noteUndecryptable(test.sender, test.senderKey, start);
        EXPECT_TRUE(repair.takeDue(start).isEmpty()) << test.name;
    }
}

} // namespace
} // namespace matrix::test
