#include "chat_fixture.h"

#include "matrix/crypto/olm_library.h"

namespace matrix::test {

TestHomeserver* EncryptedChatTest::server_ = nullptr;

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
    server_ = new TestHomeserver();
}

void EncryptedChatTest::TearDownTestSuite()
{
    delete server_;
    server_ = nullptr;
}

void EncryptedChatTest::TearDown()
{
    for (const auto& device : devices_)
        if (device->client)
            runTask(device->client->dispose(), std::chrono::seconds(10));
}

Account EncryptedChatTest::newUser(const QString& prefix)
{
    static int counter = 0;
    const std::string name = (prefix + QString::number(++counter)).toStdString();
    server().control("POST", "/users", {{"username", name}, {"password", "secret"}});
    return logInAgain({QString::fromStdString("@" + name + ":localhost"), {}, {}});
}

Account EncryptedChatTest::logInAgain(const Account& account)
{
    const std::string localpart = account.userId.mid(1).section(':', 0, 0).toStdString();
    const json body{{"type", "m.login.password"},
                    {"identifier", {{"type", "m.id.user"}, {"user", localpart}}},
                    {"password", "secret"}};
    const TestHomeserver::Answer login = server().request("POST", "/_matrix/client/v3/login", body);
    if (login.status != 200)
        throw std::runtime_error("login failed: " + login.body.dump());
    return {QString::fromStdString(login.body["user_id"]), QString::fromStdString(login.body["access_token"]),
            QString::fromStdString(login.body["device_id"])};
}

void EncryptedChatTest::run_(Device& device, std::optional<Client::Credentials> credentials)
{
    Client::Options options;
    options.clientName = "matrix-crypto-test";
    options.store = device.store.get();
    options.http = std::make_unique<zelvo::test::GatewayHttpClient>(server().gatewayKey().toUtf8());
    options.encryption = true;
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

std::vector<json> EncryptedChatTest::requests(const QString& part, const QString& method)
{
    std::vector<json> found;
    const json log = server().control("GET", "/requests");
    for (const json& entry : log["requests"]) {
        const QString path = QString::fromStdString(entry["path"]);
        if (path.contains(part) && (method.isEmpty() || entry["method"] == method.toStdString()))
            found.push_back(entry);
    }
    return found;
}

} // namespace matrix::test
