#include "matrix/client.h"

#include "matrix/client/client_private.h"
#include "matrix/client/direct_chats.h"
#include "matrix/client/json_access.h"
#include "matrix/store/store.h"

#include <QRandomGenerator>

namespace matrix {
namespace {

// The users whose devices get a room's keys: its joined and invited members, only the readers among
// them when there are readers. The room ID lives in this frame: the member listing keeps a reference
// to it across its waits.
QCoro::Task<QStringList> keyRecipientsOf(Client* client, QString roomId, QStringList readers)
{
    QStringList members = co_await client->joinedAndInvitedMembers(roomId);
    if (!readers.isEmpty())
        members.removeIf([&](const QString& member) { return !readers.contains(member); });
    co_return members;
}

// Transaction IDs only need to differ from those of earlier runs of the same device.
QString randomPrefix()
{
    const quint64 value = QRandomGenerator::system()->generate64();
    return QString::number(value, 36);
}

} // namespace

Client::Private::Private(Client* owner, Options options)
    : q(owner), store(options.store), http(std::move(options.http)), api(*http),
      cryptoFactory(std::move(options.encryption)), readers(std::move(options.readers)), txnPrefix(randomPrefix())
{
}

void Client::Private::loadFromStore()
{
    rooms.clear();
    for (Room& room : store->rooms()) {
        Room& kept = rooms.obtain(room.id);
        kept = std::move(room);
    }
    accountData = store->accountData();
}

void Client::Private::halt()
{
    disposed = true;
    http->abortAll();
    sleeper.wake();
}

Client::Client(Options options) : d_(std::make_unique<Private>(this, std::move(options))) {}

Client::~Client() { d_->halt(); }

void Client::setHomeserver(const QUrl& homeserver) { d_->api.setHomeserver(homeserver); }

QCoro::Task<void> Client::setUpSession(std::optional<Credentials> credentials)
{
    Store::Session session;
    try {
        if (credentials) {
            session.homeserver = credentials->homeserver.isEmpty() ? d_->api.homeserver() : credentials->homeserver;
            session.accessToken = credentials->accessToken;
            d_->api.setHomeserver(session.homeserver);
            d_->api.setAccessToken(session.accessToken);
            const nlohmann::json whoami = co_await d_->api.call("GET", "/account/whoami");
            const std::optional<QString> userId = detail::stringAt(whoami, "user_id");
            if (!userId)
                throw ClientError(ClientError::Kind::badWhoamiAnswer);
            session.userId = *userId;
            session.deviceId = detail::stringAt(whoami, "device_id").value_or(QString());
            // What is stored for another account or device is of no use to this session.
            std::optional<Store::Session> stored;
            try {
                stored = d_->store->session();
            } catch (const StoreKeyError&) {
            }
            if (stored && stored->userId == session.userId && stored->deviceId == session.deviceId)
                session.nextBatch = stored->nextBatch;
            else
                d_->store->clear();
            d_->store->saveSession(session);
        } else {
            const std::optional<Store::Session> stored = d_->store->session();
            if (!stored)
                throw ClientError(ClientError::Kind::noStoredSession);
            session = *stored;
            if (!session.homeserver.isEmpty())
                d_->api.setHomeserver(session.homeserver);
            d_->api.setAccessToken(session.accessToken);
        }
        d_->userId = session.userId;
        d_->deviceId = session.deviceId;
        d_->nextBatch = session.nextBatch;
        d_->loadFromStore();
    } catch (...) {
        // A half-set-up session must not be taken up by the next start.
        try {
            d_->store->clear();
        } catch (const StoreError&) {
        }
        throw;
    }
    // The session is sound from here on. A failed encryption set-up keeps what it made (the device's
    // account above all: its keys may have reached the server); the next start completes it.
    if (d_->cryptoFactory) {
        auto members = [this](QString roomId) { return keyRecipientsOf(this, std::move(roomId), d_->readers); };
        auto holders = [this](const QString& roomId, const QList<DeviceIdentity>& devices) {
            Q_EMIT roomKeyShared(roomId, devices);
        };
        // Called outside the co_await: GCC 12 destroys a braced temporary inside one twice.
        QCoro::Task<std::unique_ptr<detail::CryptoHooks>> made = d_->cryptoFactory(
            {d_->api, *d_->store, session.userId, session.deviceId, std::move(members), std::move(holders)});
        d_->crypto = co_await std::move(made);
    }
}

void Client::startSync()
{
    if (d_->syncStarted || d_->disposed)
        return;
    d_->syncStarted = true;
    d_->loop = d_->syncLoop();
}

QCoro::Task<void> Client::dispose()
{
    d_->halt();
    QCoro::Task<void> loop = std::move(d_->loop);
    if (!loop.isReady())
        co_await loop;
}

QString Client::userId() const { return d_->userId; }

QString Client::deviceId() const { return d_->deviceId; }

bool Client::encryptionEnabled() const { return d_->crypto->enabled(); }

QList<const Room*> Client::rooms() const { return d_->rooms.all(); }

const Room* Client::room(const QString& roomId) const { return d_->rooms.find(roomId); }

nlohmann::json Client::directChats() const { return d_->direct(); }

std::optional<QString> Client::directChatWith(const QString& userId) const
{
    return detail::directChatWith(d_->direct(), d_->rooms, d_->userId, userId);
}

std::optional<QString> Client::directChatPartner(const QString& roomId) const
{
    return detail::directChatPartner(d_->direct(), d_->rooms.find(roomId), d_->userId);
}

} // namespace matrix
