/*
 * Joins the parts of a Matrix client and passes each public call to the one responsible. The
 * session is the base the other parts are built on: account and encryption calls go to it, room
 * calls to the known rooms or the room operations, messages to the event sender. A caller first
 * awaits setUpSession, then calls startSync; from then on events travel from the sync loop through
 * the signals connected in the constructor. Destruction and dispose share one way of stopping,
 * which ends the lifeline the parts were given.
 */
#include "matrix/client.h"

#include "matrix/client/event_sender.h"
#include "matrix/client/known_rooms.h"
#include "matrix/client/message_content.h"
#include "matrix/client/room_operations.h"
#include "matrix/client/session.h"
#include "matrix/client/sync_loop.h"
#include "matrix/store/store.h"

namespace matrix {
namespace {

// The users whose devices get a room's keys: its joined and invited members, only the readers among
// them when there are readers.
QCoro::Task<QStringList> keyRecipientsOf(detail::RoomOperations& operations, QString roomId, QStringList readers)
{
    QStringList members = co_await operations.joinedAndInvitedMembers(roomId);
    // An empty reader list means no restriction, not nobody. With members A, B, C and readers B, D
    // the result is B: a reader outside the room is not added. Without readers it is A, B, C.
    if (!readers.isEmpty())
        members.removeIf([&](const QString& member) { return !readers.contains(member); });
    co_return members;
}

} // namespace

// The members are built in the order the header declares them, and each part is handed earlier
// ones, so keep that order when adding a part. Destruction runs in reverse: the sync loop goes
// first, the lifeline last. options.store must not be null, as it is dereferenced here.
Client::Client(Options options)
    : readers_(std::move(options.readers)),
      session_(std::make_unique<detail::Session>(std::move(options.http), *options.store,
                                                 std::move(options.encryption), lifeline_)),
      rooms_(std::make_unique<detail::KnownRooms>(*session_)),
      operations_(std::make_unique<detail::RoomOperations>(*session_, *rooms_, lifeline_)),
      sender_(std::make_unique<detail::EventSender>(*session_, *rooms_, lifeline_)),
      sync_(std::make_unique<detail::SyncLoop>(*session_, *rooms_, lifeline_))
{
    // Connected here, before startSync can be called, so nothing the loop emits is missed on the
    // way out. roomKeyShared is not among these: it is emitted by a callback made in setUpSession.
    connect(sync_.get(), &detail::SyncLoop::timelineEvent, this, &Client::timelineEvent);
    connect(sync_.get(), &detail::SyncLoop::undecryptableEvent, this, &Client::undecryptableEvent);
    connect(sync_.get(), &detail::SyncLoop::untrustedSharerRefused, this, &Client::untrustedSharerRefused);
    connect(sync_.get(), &detail::SyncLoop::synced, this, &Client::synced);
    connect(sync_.get(), &detail::SyncLoop::syncError, this, &Client::syncError);
}

// Runs while all parts still exist; their destruction begins only after this body.
Client::~Client() { halt_(); }

void Client::halt_()
{
    // The lifeline goes first: a coroutine resumed by the aborted requests or by the wake then
    // already finds it ended and emits nothing.
    lifeline_.end();
    session_->abortRequests();
    // Aborting requests does not cut short a pause between two of them, so the loop is woken as
    // well.
    sync_->wake();
}

void Client::setHomeserver(const QUrl& homeserver) { session_->setHomeserver(homeserver); }

QCoro::Task<void> Client::setUpSession(std::optional<Credentials> credentials)
{
    // The caller's store outlives the client, so a set-up cut short by its end still clears it.
    Store& store = session_->store();
    try {
        QString position;
        if (credentials)
            position = co_await session_->openWithToken(credentials->homeserver, credentials->accessToken);
        else
            position = session_->openStored();
        rooms_->load();
        // Sets where the first sync continues; no sync request goes out until startSync.
        sync_->resumeFrom(position);
    } catch (...) {
        // A half-set-up session must not be taken up by the next start.
        try {
            // A StoreError from clearing is dropped, so that the throw below passes on the failure
            // that made the set-up stop.
            store.clear();
        } catch (const StoreError&) {
        }
        throw;
    }
    // The session is sound from here on. A failed encryption set-up keeps what it made (the device's
    // account above all: its keys may have reached the server); the next start completes it.
    auto members = [this](QString roomId) { return keyRecipientsOf(*operations_, std::move(roomId), readers_); };
    // Both callbacks capture this client and go to the session it owns, so they must not be called
    // once the client is gone.
    auto holders = [this](const QString& roomId, const QList<DeviceIdentity>& devices) {
        Q_EMIT roomKeyShared(roomId, devices);
    };
    co_await session_->startEncryption(std::move(members), std::move(holders));
}

void Client::startSync() { sync_->start(); }

QCoro::Task<void> Client::dispose()
{
    // Halting only tells the loop to stop; the wait after it lets the caller continue once the
    // loop has really ended. The destructor halts too but cannot wait, so await this first where
    // that matters.
    halt_();
    co_await sync_->finished();
}

QString Client::userId() const { return session_->userId(); }

QString Client::deviceId() const { return session_->deviceId(); }

bool Client::encryptionEnabled() const { return session_->crypto().enabled(); }

QList<const Room*> Client::rooms() const { return rooms_->all(); }

const Room* Client::room(const QString& roomId) const { return rooms_->find(roomId); }

nlohmann::json Client::directChats() const { return rooms_->direct(); }

std::optional<QString> Client::directChatWith(const QString& userId) const { return rooms_->directChatWith(userId); }

std::optional<QString> Client::directChatPartner(const QString& roomId) const
{
    return rooms_->directChatPartner(roomId);
}

// This and the room calls below are plain functions that hand on the part's task; a failure inside
// it surfaces where the caller awaits it.
QCoro::Task<QString> Client::createDirectChat(const QString& userId, bool encrypted)
{
    return operations_->createDirectChat(userId, encrypted);
}

QCoro::Task<void> Client::joinRoom(const QString& roomId) { return operations_->joinRoom(roomId); }

QCoro::Task<void> Client::leaveRoom(const QString& roomId) { return operations_->leaveRoom(roomId); }

QCoro::Task<void> Client::forgetRoom(const QString& roomId) { return operations_->forgetRoom(roomId); }

QCoro::Task<void> Client::inviteUser(const QString& roomId, const QString& userId)
{
    return operations_->inviteUser(roomId, userId);
}

QCoro::Task<void> Client::setRoomName(const QString& roomId, const QString& name)
{
    return operations_->setRoomName(roomId, name);
}

QCoro::Task<void> Client::removeFromDirectChats(const QString& roomId)
{
    return operations_->removeFromDirectChats(roomId);
}

QCoro::Task<void> Client::setTyping(const QString& roomId, bool typing, std::chrono::milliseconds timeout)
{
    return operations_->setTyping(roomId, typing, timeout);
}

QCoro::Task<void> Client::setDisplayName(const QString& displayName) { return session_->setDisplayName(displayName); }

QCoro::Task<QStringList> Client::joinedAndInvitedMembers(const QString& roomId)
{
    return operations_->joinedAndInvitedMembers(roomId);
}

QCoro::Task<void> Client::updateUserDeviceKeys(const QStringList& userIds)
{
    return session_->crypto().updateDeviceKeys(userIds);
}

QList<DeviceIdentity> Client::knownDevices(const QStringList& userIds) const
{
    return session_->crypto().trustedDevices(userIds);
}

std::optional<IdentityChange> Client::identityChange(const QString& userId) const
{
    return session_->crypto().identityChange(userId);
}

bool Client::acceptNewIdentity(const QString& userId, const QString& masterKey)
{
    return session_->crypto().acceptNewIdentity(userId, masterKey);
}

bool Client::markHandled(const Event& event) { return session_->crypto().markHandled(event); }

Verifier* Client::verifier() const { return session_->crypto().verifier(); }

bool Client::awaitingKey(const QString& eventId) const { return session_->crypto().awaitsKey(eventId); }

QCoro::Task<QString> Client::sendText(const QString& roomId, const QString& text, TextFormat format,
                                      QString transactionId)
{
    // Our own ID is passed so that the mentions can leave it out, which is why the session must be
    // set up before sending.
    const nlohmann::json message = detail::textMessageContent(text, userId(), format == TextFormat::markdown);
    // Named, not temporaries: GCC 12 destroys a temporary inside a co_await twice.
    const QString type = QStringLiteral("m.room.message");
    // Awaited here instead of returned as a task: sendEvent takes the type and the content by
    // reference, and both live in this coroutine's frame until the send is done.
    co_return co_await sendEvent(roomId, type, message, transactionId);
}

QCoro::Task<QString> Client::sendEvent(const QString& roomId, const QString& type, const nlohmann::json& content,
                                       QString transactionId)
{
    // Taken before the await, because the client may be destroyed while the send is under way.
    // After it no member may be touched until this local witness has been asked.
    const base::Lifeline::Witness alive = lifeline_.witness();
    const QString eventId = co_await sender_->send(roomId, type, content, std::move(transactionId));
    // The local echo is processed like a sync.
    if (alive)
        Q_EMIT synced();
    co_return eventId;
}

} // namespace matrix
