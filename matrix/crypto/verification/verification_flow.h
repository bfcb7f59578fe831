#pragma once

#include "matrix/crypto/verification/sas_exchange.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace matrix::crypto {

// The codes a verification is cancelled with.
enum class CancelCode {
    user,
    timeout,
    unknownTransaction,
    unknownMethod,
    unexpectedMessage,
    keyMismatch,
    userMismatch,
    invalidMessage,
    accepted,
    mismatchedCommitment,
    mismatchedSas,
};
const char* cancelCodeName(CancelCode code);
// The content of a cancellation with `code` (and a reason in English), before the transport's members.
nlohmann::json cancelContent(CancelCode code);
// Whether a request or a ready lists m.sas.v1 among its methods.
bool offersSas(const nlohmann::json& content);

enum class VerificationTransport { toDevice, inRoom };

// The event types of the verification framework. In a room the request is an m.room.message with this
// msgtype; everything else has its own type both ways.
namespace verification {
inline constexpr char request[] = "m.key.verification.request";
inline constexpr char ready[] = "m.key.verification.ready";
inline constexpr char start[] = "m.key.verification.start";
inline constexpr char accept[] = "m.key.verification.accept";
inline constexpr char key[] = "m.key.verification.key";
inline constexpr char mac[] = "m.key.verification.mac";
inline constexpr char done[] = "m.key.verification.done";
inline constexpr char cancel[] = "m.key.verification.cancel";
} // namespace verification

// One message of a verification, either way, with the members of its transport (transaction_id or
// m.relates_to) in its content.
struct VerificationMessage {
    std::string type;
    nlohmann::json content;
};

// A device and the keys it vouches for in a verification: its ed25519 key and its user's master key
// (unpadded base64), fixed when the device becomes known, so nothing the server serves meanwhile counts.
struct VerifyingDevice {
    QString userId;
    QString deviceId;
    std::string deviceKey;
    std::optional<std::string> masterKey;
    // Whether the device signed that master key: then the device's MAC alone vouches for the master key.
    bool masterSignedByDevice = false;
};

// The keys of a device of the partner, as the store knows them now; absent for an unknown device.
using DeviceLookup = std::function<std::optional<VerifyingDevice>(const QString& deviceId)>;

// One SAS verification between this device and a device of the partner, as a state machine without
// input or output of its own: messages and the user's answers go in, messages to send come out
// (takeOutgoing), and the owner reads the state after each step. Whoever is ready first sends the start
// (only m.sas.v1 is spoken, so there is nothing to choose); two starts that cross are settled as the
// framework says, the start of the smaller user ID (then device ID) counts.
class VerificationFlow {
public:
    enum class State {
        requested,   // their request waits for the user's answer
        requestSent, // ours waits for their ready
        started,     // our start waits for their accept
        accepted,    // our accept waits for their key
        keySent,     // our key (after their accept) waits for theirs
        comparing,   // the short code is shown; the user's answer is due
        confirmed,   // our MAC went out; theirs is due
        done,
        cancelled,
    };
    static constexpr qint64 answerLimitMs = 2 * 60 * 1000;
    static constexpr qint64 lifetimeMs = 10 * 60 * 1000;

    struct Context {
        VerifyingDevice us; // this device, our master key when our cross-signing keys are published
        QString partner;
        VerificationTransport transport = VerificationTransport::toDevice;
        QString flowId;     // the transaction ID, or the event ID of the request in a room
        DeviceLookup lookup;
    };

    // A request of the partner's device `device` (its keys fixed now), sent at `sentAt` (their time
    // stamp; absent for a start sent without a request, which `start` then holds).
    VerificationFlow(Context context, VerifyingDevice device, std::optional<qint64> sentAt,
                     std::optional<nlohmann::json> start, qint64 now);
    // Our request, sent already; the partner's device is fixed by its ready.
    VerificationFlow(Context context, qint64 now);
    VerificationFlow(VerificationFlow&&) noexcept;
    ~VerificationFlow();

    // A message of this flow. `senderDevice` is known when it came encrypted (the device whose session
    // it was read with).
    void receive(const VerificationMessage& message, const QString& sender,
                 const std::optional<QString>& senderDevice, qint64 now);
    // The user's answers.
    void accept(qint64 now);
    void confirm(qint64 now);
    void reportMismatch();
    void cancel(CancelCode code);
    // Cancels with m.timeout once the deadline passed.
    void tick(qint64 now);

    State state() const { return state_; }
    bool finished() const { return state_ == State::done || state_ == State::cancelled; }
    const QString& flowId() const { return context_.flowId; }
    VerificationTransport transport() const { return context_.transport; }
    // The partner's device, once fixed.
    const std::optional<VerifyingDevice>& device() const { return device_; }
    // When the flow times out if nothing ends it first.
    qint64 deadline() const;
    // While comparing or later: the string to compare, and whether both sides know emoji.
    std::optional<ShortCode> shortCode() const;
    bool emojiAgreed() const;
    // Once done: the partner's master key the verification vouched for.
    const std::optional<std::string>& verifiedMasterKey() const { return verifiedMasterKey_; }
    // Once cancelled: the code (theirs as they sent it, when it is a plain code) and who cancelled.
    const QString& cancelCode() const { return cancelCode_; }
    bool cancelledByPartner() const { return cancelledByPartner_; }

    // The messages to send since the last call, in order: to the partner's device (to-device) or into
    // the room.
    std::vector<VerificationMessage> takeOutgoing();

private:
    void send_(const char* type, nlohmann::json content);
    void fail_(CancelCode code);
    void sendStart_();
    void acceptStart_(const nlohmann::json& start);
    // The key exchange once an accept settled the choices; `starter`: our start was accepted.
    void beginExchange_(bool starter, const SasChoice& choice);
    bool fixDevice_(const QString& deviceId);
    void onReady_(const nlohmann::json& content);
    void onStart_(const nlohmann::json& content);
    void onAccept_(const nlohmann::json& content);
    void onKey_(const nlohmann::json& content);
    void onMac_(const nlohmann::json& content);
    void checkTheirMac_();

    Context context_;
    State state_;
    qint64 createdAt_;
    qint64 answerBy_; // while requested
    std::optional<VerifyingDevice> device_;
    std::optional<nlohmann::json> pendingStart_; // a start that came instead of a request
    nlohmann::json ourStart_;
    std::string commitment_;
    std::unique_ptr<SasExchange> exchange_;
    std::optional<nlohmann::json> theirMac_;
    std::optional<std::string> verifiedMasterKey_;
    QString cancelCode_;
    bool cancelledByPartner_ = false;
    std::vector<VerificationMessage> outgoing_;
};

} // namespace matrix::crypto
