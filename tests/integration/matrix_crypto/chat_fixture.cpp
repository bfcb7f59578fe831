#include "chat_fixture.h"

#include "matrix/crypto/crypto_factory.h"
#include "matrix/crypto/olm_library.h"

namespace matrix::test {

QStringList Device::messagesFrom(const QString& sender, const QString& roomId) const
{
    QStringList bodies;
    for (const Event& event : timeline)
        if (event.sender == sender && event.roomId == roomId && event.type == "m.room.message")
            bodies.append(QString::fromStdString(event.content.value("body", "")));
    return bodies;
}

void EncryptedChatTest::SetUpTestSuite()
{
    crypto::initialiseLibrary();
    MatrixClientTest::SetUpTestSuite();
}

void EncryptedChatTest::TearDown()
{
    for (const auto& device : devices_)
        if (device->client)
            runTask(device->client->dispose(), std::chrono::seconds(10));
}

void EncryptedChatTest::run_(Device& device, std::optional<Client::Credentials> credentials)
{
    Client::Options options;
    options.clientName = "matrix-crypto-test";
    options.store = device.store.get();
    options.http = std::make_unique<GatewayHttpClient>(server().gatewayKey().toUtf8());
    options.encryption = crypto::cryptoFactory(true);
    device.client = std::make_unique<Client>(std::move(options));
    device.client->setHomeserver(QUrl(server().url()));
    runTask(device.client->setUpSession(credentials));
    QObject::connect(device.client.get(), &Client::timelineEvent,
                     [&device](const Event& event) { device.timeline.push_back(event); });
    device.client->startSync();
}

Device& EncryptedChatTest::start(const Account& account)
{
    devices_.push_back(std::make_unique<Device>());
    Device& device = *devices_.back();
    device.account = account;
    device.store = std::make_unique<Store>(device.storePath(), "test", device.key);
    run_(device, Client::Credentials{QUrl(server().url()), account.token, account.userId});
    return device;
}

void EncryptedChatTest::restart(Device& device)
{
    runTask(device.client->dispose(), std::chrono::seconds(10));
    device.client.reset();
    device.timeline.clear();
    device.store = std::make_unique<Store>(device.storePath(), "test", device.key);
    run_(device, std::nullopt);
}

QString EncryptedChatTest::encryptedChat(Device& from, Device& to)
{
    const QString roomId = runTask(from.client->createDirectChat(to.account.userId, true));
    if (!waitUntil([&] { return to.client->room(roomId) && to.client->room(roomId)->membership == Membership::invite; },
                   std::chrono::seconds(15)))
        throw std::runtime_error("invitation did not arrive");
    runTask(to.client->joinRoom(roomId));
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
