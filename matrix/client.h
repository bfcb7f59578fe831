#pragma once

#include "matrix/client/crypto_hooks.h"
#include "matrix/client_error.h"
#include "matrix/device_identity.h"
#include "matrix/event.h"
#include "matrix/http/http_types.h"
#include "matrix/matrix_error.h"
#include "matrix/room.h"
#include "base/lifeline.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>

namespace matrix {

class Store;
class Verifier;

namespace detail {
class EventSender;
class KnownRooms;
class RoomOperations;
class Session;
class SyncLoop;
} // namespace detail

// A Matrix client for one account: session, sync loop, rooms, room operations. Knows nothing of
// any product; every request goes through the HttpClient it is given. Each concern is a part of its
// own (matrix/client/: Session, KnownRooms, RoomOperations, EventSender, SyncLoop); this class holds
// them, their one lifeline and the signals.
class Client : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString clientName;
        Store* store = nullptr;                 // owned by the caller, outlives the client
        std::unique_ptr<HttpClient> http;       // all homeserver traffic passes through it
        QStringList supportedLoginTypes;
        // Makes the encryption layer once the session is set up (matrix::crypto::cryptoFactory). Without
        // it the client encrypts nothing and keeps no other devices' keys.
        CryptoFactory encryption;
        // When not empty, only these users' trusted devices get the room keys of what this client sends
        // (never another member's, nor another device of this account); the other members see events
        // they cannot decrypt.
        QStringList readers;
    };
    struct Credentials {
        QUrl homeserver;
        QString accessToken;
        QString userId;
    };

    explicit Client(Options options);
    ~Client() override;

    void setHomeserver(const QUrl& homeserver);

    // Without credentials: the session stored in the store (no request). With credentials: asks
    // the homeserver who owns the token (whoami) and stores the new session. Then the encryption
    // layer is made; with encryption, the device's Olm account is loaded from the store or created
    // and its keys uploaded. On failure the store is cleared and the error thrown. The sync loop
    // waits for startSync.
    QCoro::Task<void> setUpSession(std::optional<Credentials> credentials);
    // Starts the sync loop in the background; call it once the signals are connected, so that the
    // first sync's events reach them. Further calls do nothing.
    void startSync();
    // Ends the sync loop (aborting a pending request) and closes what it holds; the session stays stored.
    QCoro::Task<void> dispose();

    QString userId() const;
    QString deviceId() const;
    // Whether end-to-end encryption is running for this session.
    bool encryptionEnabled() const;

    // Rooms the client knows, archived (left) ones included, in the order they became known.
    QList<const Room*> rooms() const;
    const Room* room(const QString& roomId) const;

    // The m.direct account data: user ID → list of room IDs.
    nlohmann::json directChats() const;
    // The direct chat with `userId`: among the rooms m.direct lists for the user that are known and
    // joined, the one with the latest last event (no last event counts as earliest; on equal times the
    // one listed first); else the first invited room whose member event for us was sent by `userId`
    // with "is_direct" true; else none.
    std::optional<QString> directChatWith(const QString& userId) const;
    // For an invited room whose member event for us has "is_direct" true, its sender; else the first
    // user under whose m.direct entry the room is listed; else none.
    std::optional<QString> directChatPartner(const QString& roomId) const;

    // createRoom with preset trusted_private_chat, is_direct, the user invited and, when `encrypted`,
    // m.room.encryption (m.megolm.v1.aes-sha2) in initial_state; then adds the room to m.direct under
    // the user (unless listed). Does not wait for sync. Returns the new room ID.
    QCoro::Task<QString> createDirectChat(const QString& userId, bool encrypted);
    // Joins; an invitation marked as direct is first added to m.direct under its inviter.
    QCoro::Task<void> joinRoom(const QString& roomId);
    QCoro::Task<void> leaveRoom(const QString& roomId);
    // Deletes the room from the store, tells the homeserver, drops it from the archived rooms.
    QCoro::Task<void> forgetRoom(const QString& roomId);
    QCoro::Task<void> inviteUser(const QString& roomId, const QString& userId);
    QCoro::Task<void> setRoomName(const QString& roomId, const QString& name);
    // Takes the room out of every user's m.direct list, drops users left empty, stores the map.
    QCoro::Task<void> removeFromDirectChats(const QString& roomId);
    QCoro::Task<void> setTyping(const QString& roomId, bool typing, std::chrono::milliseconds timeout = {});
    QCoro::Task<void> setDisplayName(const QString& displayName);
    // Joined and invited members: from the held state when the member list is complete, else fetched.
    QCoro::Task<QStringList> joinedAndInvitedMembers(const QString& roomId);
    // Refreshes the device keys of `userIds` from the homeserver (keys/query) and tracks them; without
    // an encryption layer it does nothing, and knownDevices is empty.
    QCoro::Task<void> updateUserDeviceKeys(const QStringList& userIds);
    // The trusted devices known for these users (own devices included when listed).
    QList<DeviceIdentity> knownDevices(const QStringList& userIds) const;
    // While `userId`'s cross-signing identity is no longer the one first seen, its pinned and served
    // master keys: none of that user's devices gets or gives room keys until acceptNewIdentity.
    std::optional<IdentityChange> identityChange(const QString& userId) const;
    bool identityChanged(const QString& userId) const { return identityChange(userId).has_value(); }
    // Trusts `masterKey`, the served key the user confirmed, in place of the pinned one; false, and
    // nothing trusted, when the server serves another key by now or none.
    bool acceptNewIdentity(const QString& userId, const QString& masterKey);
    // Interactive verification (SAS) with one partner user, while encryption runs (matrix/verifier.h);
    // null before the session is set up and without encryption. Owned by the client.
    Verifier* verifier() const;
    // Marks a timeline event as handled for good: true the first time only, also across restarts and
    // whatever ID or time stamp the homeserver serves it under again. Only events this client decrypted
    // from a trusted device's session (Event::decryptedFrom) can be marked; for any other it is false.
    bool markHandled(const Event& event);
    // Whether a timeline event came without its key and waits for it: it is delivered through
    // timelineEvent once the key arrives, or through undecryptableEvent once the wait is given up.
    bool awaitingKey(const QString& eventId) const;

    enum class TextFormat { markdown, plain };
    // The most an event's content may take: homeservers refuse events above 65 536 bytes as a whole,
    // and the envelope (ids, time stamps, hashes, signatures, prev and auth events) needs the rest.
    static constexpr std::size_t maxContentBytes = 60 * 1024;

    // Sends `text` as one m.text message: "body" unchanged; with `markdown`, "format"/"formatted_body"
    // when the Markdown rendering differs from the text; "m.mentions" for user IDs (other than our own)
    // and "@room". Never interprets a leading "/". Fails for an encrypted room while encryption is not
    // running (ClientError), and with ContentTooLargeError (a MatrixError 413 M_TOO_LARGE), before
    // sending, when the content (encrypted where the room is) exceeds maxContentBytes. Returns the event ID.
    // `transactionId`, when given, must be unique for this device; the homeserver makes every send
    // under it one event, and this device sees it again in that event's unsigned "transaction_id".
    QCoro::Task<QString> sendText(const QString& roomId, const QString& text,
                                  TextFormat format = TextFormat::markdown, QString transactionId = {});
    // Sends one room event of `type` with `content` as sendText sends its message: encrypted where the
    // room is, retried under one transaction ID, refused when too large. Returns the event ID.
    QCoro::Task<QString> sendEvent(const QString& roomId, const QString& type, const nlohmann::json& content,
                                   QString transactionId = {});

Q_SIGNALS:
    // Each timeline event of a room as it arrives through sync, after decryption.
    void timelineEvent(const matrix::Event& event);
    // An encrypted timeline event whose key did not come within the wait; it will never be delivered.
    void undecryptableEvent(const matrix::Event& event);
    // A known device sent a room key that was refused because the device is not trusted (not
    // cross-signed by its user, above all): its messages will not decrypt. After the sync that brought it.
    void untrustedSharerRefused(const matrix::DeviceIdentity& device);
    // Before an encrypted event goes into `roomId`: the devices other than this one that hold the room
    // key it is encrypted with, each of them a reader's trusted device (see Options::readers).
    void roomKeyShared(const QString& roomId, const QList<matrix::DeviceIdentity>& devices);
    // After each processed sync response, and after each local update processed like one (local echo).
    void synced();
    void timelineError(const QString& text);
    // A sync request or the processing of its answer failed (a matrix::Error, mostly); the loop
    // tries again after a back-off.
    void syncError(std::exception_ptr failure);

private:
    // Ends the lifeline, every request and the sync loop: no signal is emitted after this.
    void halt_();

    // The parts' coroutines ask it after each await; halt_ ends it before any part goes.
    base::Lifeline lifeline_;
    QStringList readers_;
    std::unique_ptr<detail::Session> session_;
    std::unique_ptr<detail::KnownRooms> rooms_;
    std::unique_ptr<detail::RoomOperations> operations_;
    std::unique_ptr<detail::EventSender> sender_;
    std::unique_ptr<detail::SyncLoop> sync_;
};

} // namespace matrix
