/*
 * Runs one Matrix client over a store file that outlives it, so a test can end the client and
 * bring it back from what was saved. Both start and restart open the store and finish in run_,
 * which sets up the session before it begins syncing. Delivered events collect in timeline, which
 * messagesFrom filters.
 */
#include "encrypted_device.h"

#include "gateway_http_client.h"
#include "run_task.h"

#include "matrix/crypto/crypto_factory.h"

namespace zelvo::test {

EncryptedDevice::~EncryptedDevice() { stop(); }

QStringList EncryptedDevice::messagesFrom(const QString& sender, const QString& roomId) const
{
    QStringList bodies;
    for (const matrix::Event& event : timeline)
        if (event.sender == sender && event.roomId == roomId && event.type == "m.room.message")
            bodies.append(QString::fromStdString(event.content.value("body", "")));
    return bodies;
}

void EncryptedDevice::start(const TestHomeserver& server, const TestHomeserver::Account& who)
{
    account = who;
    store = std::make_unique<matrix::Store>(storePath(), "test", key);
    run_(server, matrix::Client::Credentials{QUrl(server.url()), account.token, account.userId});
}

void EncryptedDevice::restart(const TestHomeserver& server)
{
    // The client holds a bare pointer to the store, so it must be gone before the store is
    // replaced below.
    stop();
    timeline.clear();
    store = std::make_unique<matrix::Store>(storePath(), "test", key);
    // Without credentials the session has to come from the store.
    run_(server, std::nullopt);
}

void EncryptedDevice::stop()
{
    if (client)
        runTask(client->dispose(), std::chrono::seconds(10));
    client.reset();
}

void EncryptedDevice::run_(const TestHomeserver& server, std::optional<matrix::Client::Credentials> credentials)
{
    matrix::Client::Options options;
    options.clientName = "matrix-crypto-test";
    options.store = store.get();
    options.http = std::make_unique<GatewayHttpClient>(server.gatewayKey().toUtf8());
    options.encryption = matrix::crypto::cryptoFactory(true);
    client = std::make_unique<matrix::Client>(std::move(options));
    client->setHomeserver(QUrl(server.url()));
    runTask(client->setUpSession(credentials));
    QObject::connect(client.get(), &matrix::Client::timelineEvent,
                     [this](const matrix::Event& event) { timeline.push_back(event); });
    client->startSync();
}

} // namespace zelvo::test
