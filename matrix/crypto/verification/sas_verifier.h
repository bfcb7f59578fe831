#pragma once

#include "matrix/crypto/olm_channel.h"
#include "matrix/crypto/verification/verification_desk.h"
#include "matrix/event.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/device_key_store.h"
#include "matrix/verifier.h"

#include "base/lifeline.h"

#include <QTimer>

#include <deque>
#include <functional>

namespace matrix {
class Api;
class Store;
} // namespace matrix

namespace matrix::crypto {

class OwnDevice;

// The Verifier of an encrypting client: the verification desk on the homeserver. Verification
// messages reach it from the encryption layer inside the sync's transaction — to-device ones in the
// clear or over Olm, room events in the clear or decrypted — and are handled after it, one at a time,
// with the partner's device keys fetched first when a message names a device the store does not know.
// What goes out goes in order: to-device messages in the clear (the peers' clients read them so), room
// events in the clear as well, as matrix-js-sdk's Rust crypto sends them, so a device not trusted yet
// can read them; they carry public keys, commitments and MACs only. A match records the partner's
// master key as verified and signs it with our user-signing key (keys/signatures/upload).
class SasVerifier : public Verifier {
    Q_OBJECT
public:
    SasVerifier(Api& api, Store& store, const OwnDevice& device);
    ~SasVerifier() override;

    // A to-device event of the verification framework in the clear: taken (true) or not one.
    bool takeToDevice(const nlohmann::json& event);
    // One that came over Olm, from the device of that curve25519 key.
    void takeToDevice(const OlmPayload& received);
    // A room event of the framework, decrypted where it was encrypted.
    void takeRoomEvent(const Event& event);

    void setPartner(const QString& userId) override;
    IdentityTrust identityTrust(const QString& userId) const override;
    void accept() override;
    void confirmMatch() override;
    void reportMismatch() override;
    void cancel() override;
    QCoro::Task<void> requestInRoom(QString roomId, QString fallbackBody) override;
    QCoro::Task<void> requestToDevice() override;

private:
    VerifyingDevice us_() const;
    std::optional<VerifyingDevice> partnerDevice_(const QString& deviceId) const;
    void take_(InboundVerification message);
    QCoro::Task<void> work_();
    // After each step of the desk: what it sends goes into the outbox, what it tells is told.
    void afterDesk_();
    // A step of the desk the verifier takes on its own (a message, a time-out), then afterDesk_; a
    // failure is logged, not thrown into the event loop.
    void stepSafely_(const std::function<void()>& step);
    void tell_(const VerificationNotice& notice);
    void verified_(const VerificationNotice& notice);
    QCoro::Task<void> drainOutbox_();
    QCoro::Task<void> send_(OutboundVerification message);
    QCoro::Task<void> signMasterKey_(nlohmann::json masterKey, std::string masterKeyId);
    void rearm_();

    Api& api_;
    Store& store_;
    DeviceKeyStore deviceKeyStore_;
    CryptoStore cryptoStore_;
    QString userId_;
    QString deviceId_;
    std::string deviceKey_;
    VerificationDesk desk_;
    std::deque<InboundVerification> inbox_;
    std::deque<OutboundVerification> outbox_;
    bool working_ = false;
    bool sending_ = false;
    QTimer deadline_;
    base::Lifeline lifeline_;
};

} // namespace matrix::crypto
