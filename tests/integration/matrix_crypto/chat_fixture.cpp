/*
 * Runs the devices of the encrypted chat tests and brings two of them into a shared encrypted
 * room. The fixture owns each device it starts and stops them all after the test. Waits that a
 * test cannot do without throw when they time out, while waitForMessage returns false and leaves
 * the verdict to the test.
 */
#include "chat_fixture.h"

#include "matrix/crypto/olm_library.h"

namespace matrix::test {

void EncryptedChatTest::SetUpTestSuite()
{
    crypto::initialiseLibrary();
    MatrixClientTest::SetUpTestSuite();
}

void EncryptedChatTest::TearDown()
{
    for (const auto& device : devices_)
        device->stop();
}

Device& EncryptedChatTest::start(const Account& account)
{
    // Stored before it starts, so TearDown also stops a device whose start threw. The pointer
    // keeps returned references valid when the vector grows.
    devices_.push_back(std::make_unique<Device>());
    devices_.back()->start(server(), account);
    return *devices_.back();
}

void EncryptedChatTest::restart(Device& device) { device.restart(server()); }

QString EncryptedChatTest::encryptedChat(Device& from, Device& to)
{
    const QString roomId = runTask(from.client->createDirectChat(to.account.userId, true));
    if (!waitUntil([&] { return to.client->room(roomId) && to.client->room(roomId)->membership == Membership::invite; },
                   std::chrono::seconds(15)))
        throw std::runtime_error("invitation did not arrive");
    runTask(to.client->joinRoom(roomId));
    // Both sides must see the join, or the creator's next send could miss the new member.
    const auto joined = [&](const Device& device) {
        const Room* room = device.client->room(roomId);
        return room && room->membershipOf(to.account.userId) == QLatin1String("join");
    };
    if (!waitUntil([&] { return joined(from) && joined(to); }, std::chrono::seconds(15)))
        throw std::runtime_error("join did not arrive");
    return roomId;
}

bool EncryptedChatTest::waitForMessage(const Device& device, const QString& sender, const QString& roomId,
                                       const QString& body)
{
    return waitUntil([&] { return device.messagesFrom(sender, roomId).contains(body); }, std::chrono::seconds(15));
}

} // namespace matrix::test
