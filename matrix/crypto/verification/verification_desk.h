#pragma once

#include "matrix/crypto/verification/verification_flow.h"

#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace matrix::crypto {

// A verification message as it arrived: a to-device message, or a room event (the request being an
// m.room.message, which is passed with the request's type).
struct InboundVerification {
    VerificationTransport transport = VerificationTransport::toDevice;
    QString sender;
    // The device whose Olm or Megolm session it was read with; absent when it came in the clear.
    std::optional<QString> senderDevice;
    std::string type;
    nlohmann::json content;
    QString roomId;       // in a room
    QString eventId;      // in a room
    qint64 sentAt = 0;    // in a room: its origin_server_ts
};

// A message to send: into `roomId`, or to these devices of the partner ("*": all of them).
struct OutboundVerification {
    VerificationTransport transport = VerificationTransport::toDevice;
    QString roomId;
    QStringList devices;
    std::string type;
    nlohmann::json content;
};

// What the user of the desk is told, in order.
struct VerificationNotice {
    enum class Kind { requestArrived, shortCode, verified, cancelled } kind = Kind::cancelled;
    VerifyingDevice device;           // requestArrived, verified: the partner's device
    ShortCode code;                   // shortCode
    bool emoji = false;               // shortCode: whether the emoji may be shown
    std::string masterKey;            // verified: the partner's master key the verification vouched for
    QString cancelCode;               // cancelled
    bool byPartner = false;           // cancelled
};

// Where the verifications of this device with one partner user meet their transports: which message
// belongs to which verification, which is taken at all, and what goes out where. Without input or
// output of its own, like the flows it holds (one at a time).
//
// Taken are only the partner's messages: a request (or, over to-device, a start without one) from a
// device whose keys are known, sent less than ten minutes ago and not more than five minutes ahead
// (every in-room message is held to that window); then the messages of the running verification, as
// the flow judges them. Dropped without an answer: our own messages, other users' requests, requests
// for other users, anything of a verification that ended, repeated requests. A second request while
// one runs cancels the new one, and the running one too when it came from the same device. An
// unknown transaction over to-device is answered with m.unknown_transaction.
class VerificationDesk {
public:
    static constexpr qint64 maxAgeMs = 10 * 60 * 1000;
    static constexpr qint64 maxAheadMs = 5 * 60 * 1000;

    // `us` gives this device and its keys when a verification begins; `lookup` the partner's devices.
    VerificationDesk(std::function<VerifyingDevice()> us, DeviceLookup lookup);

    void setPartner(const QString& userId) { partner_ = userId; }
    const QString& partner() const { return partner_; }

    void receive(const InboundVerification& message, qint64 now);
    // The user's answers for the running verification.
    void accept(qint64 now);
    void confirm(qint64 now);
    void reportMismatch();
    void cancel();
    void tick(qint64 now);
    // When the running verification times out; absent when none runs.
    std::optional<qint64> deadline() const;
    bool busy() const { return flow_.has_value(); }

    // The content of our request over to-device messages (under the transaction ID `flowId`) or in a
    // room; once it went out, `requestSent…` starts its verification, cancelling a running one.
    nlohmann::json toDeviceRequest(const QString& flowId, qint64 now) const;
    nlohmann::json roomRequest(const QString& fallbackBody) const;
    void requestSentToDevice(const QStringList& devices, const QString& flowId, qint64 now);
    void requestSentInRoom(const QString& roomId, const QString& eventId, qint64 now);

    std::vector<OutboundVerification> takeOutbound();
    std::vector<VerificationNotice> takeNotices();

private:
    // The flow ID a message names: its transaction ID, or the request it relates to (the request's own
    // event ID for the request); empty when it names none that could be one.
    QString flowIdOf_(const InboundVerification& message) const;
    bool inWindow_(qint64 sentAt, qint64 now) const;
    void takeRequest_(const InboundVerification& message, const QString& flowId, qint64 now);
    void begin_(VerificationFlow flow, QString roomId, QStringList requestedDevices);
    // One step of the running flow, if any, then afterStep_.
    void step_(const std::function<void(VerificationFlow&)>& step);
    // Sends what the flow queued and tells what its step changed; retires it once it ended.
    void afterStep_(VerificationFlow::State before);
    void refuse_(const InboundVerification& message, const QString& flowId, CancelCode code);
    VerificationFlow::Context context_(VerificationTransport transport, const QString& flowId) const;

    std::function<VerifyingDevice()> us_;
    QString ourUser_;
    DeviceLookup lookup_;
    QString partner_;
    std::optional<VerificationFlow> flow_;
    QString flowRoom_;
    // To-device requests go to several devices; the others hear m.accepted once one answered.
    QStringList requestedDevices_;
    std::deque<QString> ended_; // the latest verifications that ended: their messages are dropped
    std::vector<OutboundVerification> outbound_;
    std::vector<VerificationNotice> notices_;
};

} // namespace matrix::crypto
