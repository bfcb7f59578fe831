#pragma once

#include "base/lifeline.h"
#include "matrix/crypto/async_lock.h"
#include "matrix/crypto/device_directory.h"
#include "matrix/crypto/late_keys.h"
#include "matrix/crypto/olm_channel.h"
#include "matrix/crypto/olm_repair.h"
#include "matrix/crypto/outbound_sessions.h"
#include "matrix/crypto/own_device.h"
#include "matrix/crypto/room_keys.h"
#include "matrix/crypto/verification/sas_verifier.h"
#include "matrix/store/crypto_store.h"

#include <memory>
#include <optional>
#include <vector>

namespace matrix::crypto {

// End-to-end encryption of one session: this device's identity, the Olm channel to other devices,
// the Megolm sessions for reading and sending, and the traffic with the homeserver they need.
class Machine : public DeviceDirectory {
public:
    // The device's account from the store; when there is none, a new one (kept at once) whose device
    // keys, one-time keys and fallback key are uploaded first. Until the server confirmed them, every
    // set-up uploads them again; throws when that upload fails, leaving the account for the next
    // set-up, so a failure or a kill at any moment never costs the device its identity. Then, until the
    // server has them, the account's cross-signing keys and this device's signature by them; a server
    // that refuses them leaves the device unsigned until the next set-up, and fails nothing.
    static QCoro::Task<std::unique_ptr<Machine>> setUp(Api& api, Store& store, QString userId,
                                                       QString deviceId, MemberLister members);

    bool enabled() const override { return true; }
    // Fetches the device keys of users whose device list changed and of senders of Olm messages that
    // are not known, so identities, room keys and events are checked against them while the response
    // is applied.
    QCoro::Task<void> beforeSync(const nlohmann::json& response) override;
    void processSyncExtras(const SyncExtras& extras) override;
    // An event whose session has not come is kept and delivered by lateDecryptions once it has.
    std::optional<Event> decrypt(const Event& event) override;
    QList<Event> lateDecryptions() override;
    QList<Event> takeUndecryptable() override;
    bool awaitsKey(const QString& eventId) const override;
    std::optional<std::chrono::milliseconds> nextDue() const override;
    void memberLeft(const QString& roomId, const QString& userId) override;
    // Tops up one-time keys and asks for the sessions of events that have waited a while.
    QCoro::Task<void> afterSync() override;
    // Shares the room's session with every member device that lacks it, then encrypts with it.
    // A session that went to a device no longer entitled to it (gone, left, distrusted) is replaced first.
    // Then tells the room-key listener which devices hold the key.
    QCoro::Task<nlohmann::json> encrypt(const Room& room, QString type, nlohmann::json content) override;
    void onRoomKeyShared(RoomKeyListener listener) { roomKeyShared_ = std::move(listener); }
    bool markHandled(const Event& event) override;
    QList<DeviceIdentity> takeRefusedSharers() override;
    std::optional<IdentityChange> identityChange(const QString& userId) const override;
    bool acceptNewIdentity(const QString& userId, const QString& masterKey) override;
    Verifier* verifier() override { return verifier_.get(); }
    void verificationEvent(const Event& event) override { verifier_->takeRoomEvent(event); }

private:
    Machine(Api& api, Store& store, OwnDevice device, MemberLister members);

    QCoro::Task<void> publishKeys_(bool withDeviceKeys);
    QCoro::Task<void> publishDeviceKeys_();
    QCoro::Task<void> publishCrossSigning_();
    QCoro::Task<void> requestLateKeys_();
    QCoro::Task<void> share_(OutboundSessions::Current& current, QList<StoredDevice> devices);
    // New Olm sessions with the devices, from one-time keys claimed and verified.
    QCoro::Task<std::vector<std::pair<StoredDevice, Session>>> claimSessions_(QList<StoredDevice> devices);
    // Sends (type, content) to each device over its session; the advanced sessions are saved first.
    QCoro::Task<void> sendOverOlm_(std::vector<std::pair<StoredDevice, Session>>& sessions, std::string type,
                                   nlohmann::json content);
    // A new session, opened with an m.dummy, with each device whose session with this one is wedged.
    QCoro::Task<void> repairWedgedSessions_();
    // Throws once the machine is gone; checked after every wait.
    static void requireAlive_(const base::Lifeline::Witness& alive);

    CryptoStore cryptoStore_;
    OwnDevice device_;
    OlmChannel olm_;
    OlmRepair olmRepair_;
    RoomKeys roomKeys_;
    LateKeys lateKeys_;
    OutboundSessions outbound_;
    MemberLister members_;
    RoomKeyListener roomKeyShared_;
    // One-time keys on the server, as the last sync said; absent before the first.
    std::optional<int> uploadedKeys_;
    bool fallbackKeyNeeded_ = false;
    AsyncLock shareLock_;
    std::unique_ptr<SasVerifier> verifier_;
    // Last, so that it ends before any other member goes.
    base::Lifeline lifeline_;
};

} // namespace matrix::crypto
