#pragma once

#include "matrix/device_identity.h"
#include "matrix/event.h"
#include "matrix/room.h"

#include <QCoroTask>
#include <QList>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace matrix {

class Api;
class Store;
class Verifier;

// What a sync response carries for end-to-end encryption.
struct SyncExtras {
    nlohmann::json toDeviceEvents = nlohmann::json::array();
    QStringList deviceListsChanged;
    QStringList deviceListsLeft;
    nlohmann::json oneTimeKeyCounts = nlohmann::json::object();
    // Absent when the response does not say.
    std::optional<QStringList> unusedFallbackKeyTypes;
};

// The seam where the encryption layer plugs into the client. This base is the client without
// encryption: nothing to decrypt, sending into an encrypted room is refused, no device keys are kept.
class CryptoHooks {
public:
    virtual ~CryptoHooks() = default;

    // Whether encryption runs for this session.
    virtual bool enabled() const { return false; }
    // Before a sync response is applied: what its to-device messages need fetched first. Throws to have
    // the same response fetched again later.
    virtual QCoro::Task<void> beforeSync(const nlohmann::json& response);
    // Called inside the transaction that persists the sync response, before its room events.
    virtual void processSyncExtras(const SyncExtras& extras) {}
    // A timeline event of type m.room.encrypted: its decryption, or absent to hand it on as it is.
    virtual std::optional<Event> decrypt(const Event& event) { return std::nullopt; }
    // Called inside the sync transaction after processSyncExtras: earlier timeline events that could
    // be decrypted only now that their keys arrived, oldest first.
    virtual QList<Event> lateDecryptions() { return {}; }
    // Called inside the sync transaction when a member who was joined or invited leaves or is banned.
    virtual void memberLeft(const QString& roomId, const QString& userId) {}
    // Upkeep that needs the homeserver, after each processed sync response, on the sync loop.
    virtual QCoro::Task<void> afterSync();
    // Encrypted timeline events whose keys never came, given up after afterSync; each is reported once.
    virtual QList<Event> takeUndecryptable() { return {}; }
    // Whether an encrypted timeline event is kept until its key arrives or its wait is given up.
    virtual bool awaitsKey(const QString& eventId) const { return false; }
    // How long the next sync may wait for news before the hooks have work due; absent: no limit.
    virtual std::optional<std::chrono::milliseconds> nextDue() const { return std::nullopt; }
    // The m.room.encrypted content that carries (type, content) into `room`. Throws when it cannot.
    virtual QCoro::Task<nlohmann::json> encrypt(const Room& room, QString type, nlohmann::json content);
    // The pinned and the served master key of `userId` while its cross-signing identity is not the one
    // first seen; absent while it is.
    virtual std::optional<IdentityChange> identityChange(const QString& userId) const { return std::nullopt; }
    // Trusts `masterKey` as `userId`'s identity in place of the one first seen, when it is the master key
    // served now; false, trusting nothing new, otherwise.
    virtual bool acceptNewIdentity(const QString& userId, const QString& masterKey) { return false; }
    // Refreshes the device keys of `userIds` from the homeserver (keys/query) and tracks them.
    virtual QCoro::Task<void> updateDeviceKeys(QStringList userIds);
    // The trusted devices known for these users.
    virtual QList<DeviceIdentity> trustedDevices(const QStringList& userIds) const { return {}; }
    // Marks a decrypted event's message index as handled: true the first time only, across restarts.
    // Always false for an event that did not come out of this layer's decryption.
    virtual bool markHandled(const Event& event) { return false; }
    // Known devices whose room keys were refused since the last call because they are not trusted
    // (a session of a cross-signing user that is not cross-signed, above all); each device once.
    virtual QList<DeviceIdentity> takeRefusedSharers() { return {}; }
    // Interactive verification of users (SAS); none without encryption.
    virtual Verifier* verifier() { return nullptr; }
    // Called inside the sync transaction for each room event of the key verification framework (a request,
    // an m.room.message of its msgtype, or an m.key.verification.* event), decrypted or as it came: it goes
    // to the verification alone, never on to the timeline.
    virtual void verificationEvent(const Event& event) {}
};

// The joined and invited members of a room, as the client knows or fetches them.
using MemberLister = std::function<QCoro::Task<QStringList>(QString roomId)>;

// Told, before each encrypted send into a room, which devices other than this one hold the room key.
using RoomKeyListener = std::function<void(const QString& roomId, const QList<DeviceIdentity>& devices)>;

// What the encryption layer gets of a client whose session is set up. The references outlive the hooks.
// `members` lists the users whose devices get room keys for a room: its joined and invited members, or
// only the client's readers among them when it has any.
struct CryptoSession {
    Api& api;
    Store& store;
    QString userId;
    QString deviceId;
    MemberLister members;
    RoomKeyListener roomKeyShared;
};

// Makes the hooks for a session; the client calls it once per set-up, after the session is stored.
using CryptoFactory = std::function<QCoro::Task<std::unique_ptr<CryptoHooks>>(CryptoSession session)>;

} // namespace matrix
