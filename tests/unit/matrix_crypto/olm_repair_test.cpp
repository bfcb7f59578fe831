/*
 * Drives OlmRepair with hand-picked times to pin down which devices it offers for repair and how
 * often. Each test reports undecryptable messages by user ID and curve25519 key through
 * noteUndecryptable, then asks takeDue which devices are due at a given moment. Bob's device key
 * store decides whether a reported key belongs to a device worth repairing. Taking a device uses
 * up its own interval and a slot of the shared cap, so the order of notes and takes and their
 * millisecond offsets matter.
 */
#include "crypto_fixture.h"

#include "matrix/crypto/olm_repair.h"

#include <memory>
#include <vector>

namespace matrix::test {
namespace {

using crypto::OlmRepair;

constexpr qint64 start = 1'000'000;

// Joins both IDs into one string per device, so a single comparison checks users, devices and the
// order in which takeDue returns them.
QStringList deviceIds(const QList<StoredDevice>& devices)
{
    QStringList ids;
    for (const StoredDevice& device : devices)
        ids.append(device.userId + ' ' + device.deviceId);
    return ids;
}

TEST_F(CryptoTest, AWedgedDeviceIsRepairedOncePerInterval)
{
    OlmRepair repair(DeviceKeyStore(*bob_.store));
    const std::string aliceKey = alice_.device.keys().curve25519;
    repair.noteUndecryptable("@alice:localhost", aliceKey, start);
    repair.noteUndecryptable("@alice:localhost", aliceKey, start + 1);
    EXPECT_EQ(deviceIds(repair.takeDue(start + 2)), QStringList{"@alice:localhost ALICEDEV"});
    EXPECT_TRUE(repair.takeDue(start + 3).isEmpty());

    // The interval runs from the take at start + 2, not from the first note at start. At start +
    // intervalMs + 1 it is still one millisecond short; at start + intervalMs + 2 it is exactly
    // over and the device is due again.
    repair.noteUndecryptable("@alice:localhost", aliceKey, start + OlmRepair::intervalMs + 1);
    EXPECT_TRUE(repair.takeDue(start + OlmRepair::intervalMs + 1).isEmpty());
    repair.noteUndecryptable("@alice:localhost", aliceKey, start + OlmRepair::intervalMs + 2);
    EXPECT_EQ(deviceIds(repair.takeDue(start + OlmRepair::intervalMs + 2)), QStringList{"@alice:localhost ALICEDEV"});
}

// Many trusted devices (anyone may self-sign as many as they like) must not make us claim one-time keys
// without end: over all devices, only so many repairs per interval.
TEST_F(CryptoTest, RepairsOverAllDevicesAreCappedPerInterval)
{
    OlmRepair repair(DeviceKeyStore(*bob_.store));
    std::vector<std::unique_ptr<Peer>> devices;
    // The <= makes maxPerInterval + 1 peers, one more than the cap lets through.
    for (int i = 0; i <= OlmRepair::maxPerInterval; ++i) {
        devices.push_back(std::make_unique<Peer>(dir_.path(), QString("@u%1:localhost").arg(i), QString("DEV%1").arg(i)));
        bob_.knows(*devices.back());
    }
    const auto noteAll = [&](qint64 at) {
        for (const auto& device : devices)
            repair.noteUndecryptable(device->device.userId(), device->device.keys().curve25519, at);
    };
    QStringList first;
    for (int i = 0; i < OlmRepair::maxPerInterval; ++i)
        first.append(QString("@u%1:localhost DEV%1").arg(i));
    const QString last = QString("@u%1:localhost DEV%1").arg(OlmRepair::maxPerInterval);

    noteAll(start);
    EXPECT_EQ(deviceIds(repair.takeDue(start)), first);
    // The one left over is not kept waiting, nor taken while the interval lasts…
    EXPECT_TRUE(repair.takeDue(start + 1).isEmpty());
    noteAll(start + OlmRepair::intervalMs - 1);
    EXPECT_TRUE(repair.takeDue(start + OlmRepair::intervalMs - 1).isEmpty());
    // …and once it is over, the next failure of any device is repaired again, up to the cap.
    const Peer& leftOver = *devices.back();
    repair.noteUndecryptable(leftOver.device.userId(), leftOver.device.keys().curve25519, start + OlmRepair::intervalMs);
    EXPECT_EQ(deviceIds(repair.takeDue(start + OlmRepair::intervalMs)), QStringList{last});
    // The left-over device took one slot a millisecond ago and is inside its own interval, so of
    // the others only the first maxPerInterval - 1 in the order noted still fit.
    noteAll(start + OlmRepair::intervalMs + 1);
    EXPECT_EQ(deviceIds(repair.takeDue(start + OlmRepair::intervalMs + 1)), first.mid(0, OlmRepair::maxPerInterval - 1));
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
    // The distrusting case has to stay last: it changes Bob's store for good, and a later case
    // about Alice would then be refused for that reason instead of its own.
    const Case cases[] = {
        {"a device whose keys were never fetched", "@carol:localhost", carol.device.keys().curve25519},
        {"a known key claimed by another user", "@carol:localhost", alice_.device.keys().curve25519},
        {"an unknown key claimed by a known user", "@alice:localhost", carol.device.keys().curve25519},
        {"a device of a user whose identity changed", "@alice:localhost", alice_.device.keys().curve25519, true},
    };
    for (const Case& test : cases) {
        if (test.distrustAlice)
            DeviceKeyStore(*bob_.store)
                .saveIdentity("@alice:localhost", {json::object(), json::object(), "pinned master", true});
        // A new OlmRepair per case, so that no interval or used slot from an earlier case can
        // explain an empty result.
        OlmRepair repair(DeviceKeyStore(*bob_.store));
        repair.noteUndecryptable(test.sender, test.senderKey, start);
        EXPECT_TRUE(repair.takeDue(start).isEmpty()) << test.name;
    }
}

} // namespace
} // namespace matrix::test
