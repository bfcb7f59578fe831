#include "client_fixture.h"

#include "matrix/crypto/own_device.h"
#include "matrix/store/device_key_store.h"

namespace matrix::test {
namespace {

// Keys that pass the client's checks: signed by the device's own fresh Olm account.
void uploadDeviceKeys(const Account& account)
{
    const crypto::OwnDevice device(crypto::Account::create(), account.userId, account.deviceId);
    const TestHomeserver::Answer answer =
        ClientTest::as(account, "POST", "/keys/upload", {{"device_keys", device.deviceKeys()}});
    if (answer.status != 200)
        throw std::runtime_error("keys/upload failed: " + answer.body.dump());
}

QStringList describe(const QList<DeviceIdentity>& devices)
{
    QStringList lines;
    for (const DeviceIdentity& device : devices)
        lines.append(device.userId + "/" + device.deviceId);
    return lines;
}

TEST_F(ClientTest, DeviceKeysAreQueriedKeptAndRefreshedWhenTheirListChanges)
{
    startAi();
    const Account owner = newUser("owner");
    uploadDeviceKeys(owner);
    sharedRoom(owner);
    EXPECT_TRUE(client_->knownDevices({owner.userId}).isEmpty());

    clearRequests();
    runTask(client_->updateUserDeviceKeys({owner.userId}));
    const std::vector<json> first = requests("/keys/query", "POST");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(json::parse(std::string(first[0]["body"]))["device_keys"], json({{owner.userId.toStdString(), json::array()}}));
    EXPECT_EQ(describe(client_->knownDevices({owner.userId, ai_.userId})), QStringList({owner.userId + "/" + owner.deviceId}));

    // A second device of the owner appears: sync marks the owner outdated, and the next query,
    // whatever it is asked for, brings the owner's list up to date.
    const Account second = logInAgain(owner);
    uploadDeviceKeys(second);
    ASSERT_TRUE(waitUntil([&] { return DeviceKeyStore(*store_).outdatedUsers().contains(owner.userId); }));
    const Account other = newUser("other");
    clearRequests();
    runTask(client_->updateUserDeviceKeys({other.userId}));
    const std::vector<json> refresh = requests("/keys/query", "POST");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(json::parse(std::string(refresh[0]["body"]))["device_keys"],
              json({{owner.userId.toStdString(), json::array()}, {other.userId.toStdString(), json::array()}}));
    QStringList expected{owner.userId + "/" + owner.deviceId, owner.userId + "/" + second.deviceId};
    expected.sort();
    EXPECT_EQ(describe(client_->knownDevices({owner.userId})), expected);
    EXPECT_TRUE(DeviceKeyStore(*store_).outdatedUsers().isEmpty());

    // Nothing tracked is outdated and nobody asked for: no request at all.
    clearRequests();
    runTask(client_->updateUserDeviceKeys({}));
    EXPECT_TRUE(requests("/keys/query").empty());
}

} // namespace
} // namespace matrix::test
