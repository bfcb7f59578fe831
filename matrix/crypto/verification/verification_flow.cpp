/*
 * Runs one verification as a state machine: the partner's messages enter through receive, the
 * user's answers through accept, confirm and reportMismatch, time through tick, and replies queue
 * in outgoing_ until takeOutgoing. A partner's request goes from requested to started, or to
 * accepted if it was a bare start; our own goes from requestSent to started on a ready. An accept
 * leads from started to keySent, and both roles meet in comparing once the partner's key is in.
 * The user's confirmation leads to confirmed, and the check of the partner's MACs to done.
 * Messages out of turn end the flow through fail_.
 */
#include "matrix/crypto/verification/verification_flow.h"

#include "matrix/crypto/crypto_error.h"
#include "matrix/crypto/crypto_log.h"

#include <QRegularExpression>

#include <algorithm>

namespace matrix::crypto {
namespace {

// Missing and wrongly typed members look alike to the callers, which answer with m.invalid_message
// where they need the value.
std::optional<std::string> stringAt(const nlohmann::json& content, const char* member)
{
    const auto found = content.find(member);
    return found != content.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

// Their code as they sent it when it is a plain code; whatever else ends up in a log line or on a
// screen is not theirs to choose.
QString receivedCode(const nlohmann::json& content)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._]{1,64}$"));
    // A missing code becomes the empty string, which the pattern refuses, so it ends up as "?"
    // too.
    const QString code = QString::fromStdString(stringAt(content, "code").value_or(std::string()));
    return plain.match(code).hasMatch() ? code : QStringLiteral("?");
}

// Text for people; the partner's client goes by the code. A new CancelCode needs a case here and
// in cancelCodeName, or it goes out with an empty string.
const char* reasonOf(CancelCode code)
{
    switch (code) {
    case CancelCode::user: return "The user cancelled the verification";
    case CancelCode::timeout: return "The verification timed out";
    case CancelCode::unknownTransaction: return "Unknown transaction";
    case CancelCode::unknownMethod: return "No method in common";
    case CancelCode::unexpectedMessage: return "Unexpected message";
    case CancelCode::keyMismatch: return "The keys could not be verified";
    case CancelCode::userMismatch: return "Message from another user";
    case CancelCode::invalidMessage: return "Invalid message";
    case CancelCode::accepted: return "Accepted by another device";
    case CancelCode::mismatchedCommitment: return "The commitment did not match";
    case CancelCode::mismatchedSas: return "The short authentication strings did not match";
    }
    return "";
}

// Device ABC gives "ed25519:ABC"; for a master key the public key itself takes the place of the
// device ID. MACs are looked up under these IDs, so our side and theirs have to build them alike.
std::string keyId(const std::string& key) { return "ed25519:" + key; }

} // namespace

// A missing or non-array `methods` counts as no offer, and entries that are no strings simply
// compare unequal.
bool offersSas(const nlohmann::json& content)
{
    const auto methods = content.find("methods");
    return methods != content.end() && methods->is_array()
        && std::find(methods->begin(), methods->end(), sas::method) != methods->end();
}

// Holds no transaction or relation member: send_ adds it for a flow, and the desk where it refuses
// without one.
nlohmann::json cancelContent(CancelCode code) { return {{"code", cancelCodeName(code)}, {"reason", reasonOf(code)}}; }

// These names go over the wire and into the log, so they have to stay exactly as the protocol
// spells them.
const char* cancelCodeName(CancelCode code)
{
    switch (code) {
    case CancelCode::user: return "m.user";
    case CancelCode::timeout: return "m.timeout";
    case CancelCode::unknownTransaction: return "m.unknown_transaction";
    case CancelCode::unknownMethod: return "m.unknown_method";
    case CancelCode::unexpectedMessage: return "m.unexpected_message";
    case CancelCode::keyMismatch: return "m.key_mismatch";
    case CancelCode::userMismatch: return "m.user_mismatch";
    case CancelCode::invalidMessage: return "m.invalid_message";
    case CancelCode::accepted: return "m.accepted";
    case CancelCode::mismatchedCommitment: return "m.mismatched_commitment";
    case CancelCode::mismatchedSas: return "m.mismatched_sas";
    }
    return "";
}

// The partner began this flow. The user's time to answer ends at the earlier of two limits: an old
// request leaves only the rest of its lifetime, while one stamped ahead of our clock still gets no
// more than answerLimitMs from now.
VerificationFlow::VerificationFlow(Context context, VerifyingDevice device, std::optional<qint64> sentAt,
                                   std::optional<nlohmann::json> start, qint64 now)
    : context_(std::move(context)), state_(State::requested), createdAt_(now),
      answerBy_(std::min(now + answerLimitMs, sentAt.value_or(now) + lifetimeMs)), device_(std::move(device)),
      pendingStart_(std::move(start))
{
}

// We began this flow, so no device is known until a ready names one. The value of answerBy_ does
// not matter here, as deadline reads it only in requested, a state this flow never enters.
VerificationFlow::VerificationFlow(Context context, qint64 now)
    : context_(std::move(context)), state_(State::requestSent), createdAt_(now), answerBy_(now)
{
}

VerificationFlow::VerificationFlow(VerificationFlow&&) noexcept = default;
VerificationFlow::~VerificationFlow() = default;

// While the user has not answered, the answer limit counts. Afterwards it is the lifetime,
// measured from the user's acceptance of a partner's request, or from the start of our own flow.
qint64 VerificationFlow::deadline() const
{
    return state_ == State::requested ? answerBy_ : createdAt_ + lifetimeMs;
}

std::optional<ShortCode> VerificationFlow::shortCode() const
{
    // There is no exchange before a choice of algorithms, and no code before their key is set. In
    // comparing both are there, which the desk relies on when it dereferences the result.
    if (!exchange_ || !exchange_->hasTheirKey())
        return std::nullopt;
    return exchange_->shortCode();
}

bool VerificationFlow::emojiAgreed() const { return exchange_ && exchange_->choice().emoji; }

std::vector<VerificationMessage> VerificationFlow::takeOutgoing() { return std::exchange(outgoing_, {}); }

// The one place that ties a message to its flow, so callers pass only the members of the message
// type. It only queues; the desk collects.
void VerificationFlow::send_(const char* type, nlohmann::json content)
{
    if (context_.transport == VerificationTransport::toDevice)
        content["transaction_id"] = context_.flowId.toStdString();
    else
        content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", context_.flowId.toStdString()}};
    outgoing_.push_back({type, std::move(content)});
}

// The first end wins: on a finished flow this neither sends again nor changes the code. It does
// not stop the caller, which has to return by itself.
void VerificationFlow::fail_(CancelCode code)
{
    if (finished())
        return;
    qCInfo(cryptoLog) << "Verification cancelled:" << cancelCodeName(code);
    send_(verification::cancel, cancelContent(code));
    state_ = State::cancelled;
    cancelCode_ = QString::fromLatin1(cancelCodeName(code));
}

void VerificationFlow::cancel(CancelCode code) { fail_(code); }

void VerificationFlow::tick(qint64 now)
{
    // The deadline itself already counts as too late.
    if (!finished() && now >= deadline())
        fail_(CancelCode::timeout);
}

// A second call finds another state and does nothing.
void VerificationFlow::accept(qint64 now)
{
    if (state_ != State::requested)
        return;
    // The lifetime starts anew, so the time the user took to answer is not taken from the
    // exchange.
    createdAt_ = now;
    // The partner skipped the request and sent a start at once: that start is answered directly,
    // without a ready.
    if (pendingStart_) {
        acceptStart_(*std::exchange(pendingStart_, std::nullopt));
        return;
    }
    // Our start follows the ready without waiting for the partner, which may send one at the same
    // time; onStart_ settles that case.
    send_(verification::ready, {{"from_device", context_.us.deviceId.toStdString()}, {"methods", {sas::method}}});
    sendStart_();
}

void VerificationFlow::confirm(qint64 now)
{
    if (state_ != State::comparing)
        return;
    // Our device key is always vouched for, the master key only if we have one.
    std::map<std::string, std::string> ourKeys{{keyId(context_.us.deviceId.toStdString()), context_.us.deviceKey}};
    if (context_.us.masterKey)
        ourKeys.emplace(keyId(*context_.us.masterKey), *context_.us.masterKey);
    send_(verification::mac, exchange_->macContent(ourKeys));
    // Set before the check, which moves the state on to done or cancelled; set afterwards, it
    // would overwrite that result.
    state_ = State::confirmed;
    // Their MAC may have come while the user was still comparing; onMac_ has kept it until now.
    if (theirMac_)
        checkTheirMac_();
}

void VerificationFlow::reportMismatch()
{
    if (state_ == State::comparing)
        fail_(CancelCode::mismatchedSas);
}

void VerificationFlow::receive(const VerificationMessage& message, const QString& sender,
                               const std::optional<QString>& senderDevice, qint64 now)
{
    if (finished())
        return;
    // A message may arrive after the deadline but before a timer has called tick; it must not
    // carry an expired flow further.
    tick(now);
    if (finished())
        return;
    const nlohmann::json& content = message.content;
    // Taken in every state that is not finished, and not answered, as the partner has already
    // ended its side.
    if (message.type == verification::cancel) {
        state_ = State::cancelled;
        cancelCode_ = receivedCode(content);
        cancelledByPartner_ = true;
        qCInfo(cryptoLog) << "Verification cancelled by the partner:" << cancelCode_;
        return;
    }
    if (sender != context_.partner) {
        fail_(CancelCode::userMismatch);
        return;
    }
    // Only the device being verified speaks in this flow, whatever it names itself.
    const std::optional<std::string> fromDevice = stringAt(content, "from_device");
    // While no device is fixed, nothing counts as another device: the ready that answers our
    // request has to get through to be able to fix one.
    const auto otherDevice = [&](const QString& deviceId) { return device_ && deviceId != device_->deviceId; };
    if ((senderDevice && otherDevice(*senderDevice)) || (fromDevice && otherDevice(QString::fromStdString(*fromDevice)))) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    try {
        if (message.type == verification::ready)
            onReady_(content);
        else if (message.type == verification::start)
            onStart_(content);
        else if (message.type == verification::accept)
            onAccept_(content);
        else if (message.type == verification::key)
            onKey_(content);
        else if (message.type == verification::mac)
            onMac_(content);
        else if (message.type == verification::done) {
            // In confirmed, their done changes nothing: only our own check of their MAC brings
            // this flow to done.
            if (state_ != State::confirmed)
                fail_(CancelCode::unexpectedMessage);
        } else if (message.type == verification::request)
            fail_(CancelCode::unexpectedMessage);
        // Types of other methods, or of later versions, are not ours to judge.
    } catch (const CryptoError&) {
        // A member that libolm or canonical JSON refuses: a key that is none, a number beyond 2^53.
        fail_(CancelCode::invalidMessage);
    }
}

// Settles which device this flow is with; from then on receive refuses messages naming another
// one. On false the flow has already failed, so the caller has nothing left to send.
bool VerificationFlow::fixDevice_(const QString& deviceId)
{
    device_ = context_.lookup ? context_.lookup(deviceId) : std::nullopt;
    if (!device_) {
        qCWarning(cryptoLog) << "Verification with a device whose keys are not known";
        fail_(CancelCode::invalidMessage);
        return false;
    }
    return true;
}

void VerificationFlow::onReady_(const nlohmann::json& content)
{
    if (state_ != State::requestSent) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    const std::optional<std::string> fromDevice = stringAt(content, "from_device");
    // A ready without `methods` is malformed, whereas one whose list lacks ours, even an empty
    // list, is well formed and gets m.unknown_method below.
    if (!fromDevice || !content.contains("methods")) {
        fail_(CancelCode::invalidMessage);
        return;
    }
    if (!offersSas(content)) {
        fail_(CancelCode::unknownMethod);
        return;
    }
    if (fixDevice_(QString::fromStdString(*fromDevice)))
        sendStart_();
}

// Makes us the starter. The queued message is copied back into ourStart_ at once, because send_
// has added a member to it and onKey_ later needs exactly what the partner received.
void VerificationFlow::sendStart_()
{
    nlohmann::json start = sasOffer();
    start["from_device"] = context_.us.deviceId.toStdString();
    send_(verification::start, std::move(start));
    // The commitment covers the start as it went out, transport members included.
    ourStart_ = outgoing_.back().content;
    state_ = State::started;
}

void VerificationFlow::onStart_(const nlohmann::json& content)
{
    // A start comes after a ready, or instead of a request (then the flow began with it): here it can
    // only be one that crossed ours.
    if (state_ != State::started) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    if (stringAt(content, "method") != sas::method) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    // Both sent a start: the one of the smaller user ID (then device ID) counts.
    const auto rank = [](const VerifyingDevice& side) {
        // Pairs compare the user ID first and the device ID only on a tie. Both sides compute the
        // same order, so they agree without another message.
        return std::make_pair(side.userId.toStdString(), side.deviceId.toStdString());
    };
    // If the partner is @alice:x and we are @bob:x, their start wins and we answer it as if we had
    // sent none. The other way round theirs is ignored, and we go on waiting for their accept.
    if (rank(*device_) < rank(context_.us))
        acceptStart_(content);
}

// Serves both a bare start the user accepted and a crossed start that won. The partner is the
// starter then, whatever we sent before.
void VerificationFlow::acceptStart_(const nlohmann::json& start)
{
    const std::optional<std::string> method = stringAt(start, "method");
    if (!method || !stringAt(start, "from_device")) {
        fail_(CancelCode::invalidMessage);
        return;
    }
    if (*method != sas::method) {
        fail_(CancelCode::unknownMethod);
        return;
    }
    // Begins as invalid; chooseFromOffer can set it to tell a malformed offer from one with
    // nothing in common, and the two get different cancel codes.
    SasRefusal refusal = SasRefusal::invalid;
    const std::optional<SasChoice> choice = chooseFromOffer(start, refusal);
    if (!choice) {
        fail_(refusal == SasRefusal::invalid ? CancelCode::invalidMessage : CancelCode::unknownMethod);
        return;
    }
    beginExchange_(false, *choice);
    nlohmann::json accept = acceptChoice(*choice);
    try {
        // Binds us to our public key before we have seen theirs. It has to be computed over the
        // start as received, since the partner checks it against the start it sent.
        accept["commitment"] = exchange_->commitment(start);
    } catch (const CryptoError&) {
        // A start without a canonical form (a float, a number beyond 2^53): nothing can commit to it.
        fail_(CancelCode::invalidMessage);
        return;
    }
    send_(verification::accept, std::move(accept));
    state_ = State::accepted;
}

// Needs device_ to be set, by the constructor or by fixDevice_. The role has to be the opposite of
// the partner's, so acceptStart_ passes false and onAccept_ true.
void VerificationFlow::beginExchange_(bool starter, const SasChoice& choice)
{
    const auto side = [](const VerifyingDevice& device) {
        return SasExchange::Side{device.userId.toStdString(), device.deviceId.toStdString()};
    };
    exchange_ = std::make_unique<SasExchange>(context_.flowId.toStdString(), side(context_.us), side(*device_), starter,
                                              choice);
}

void VerificationFlow::onAccept_(const nlohmann::json& content)
{
    if (state_ != State::started) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    SasRefusal refusal = SasRefusal::invalid;
    const std::optional<SasChoice> choice = choiceOfAccept(content, refusal);
    if (!choice) {
        fail_(refusal == SasRefusal::invalid ? CancelCode::invalidMessage : CancelCode::unknownMethod);
        return;
    }
    commitment_ = *stringAt(content, "commitment");
    beginExchange_(true, *choice);
    // As the starter we reveal our key only now that their commitment is stored: they can no
    // longer choose a key to suit ours.
    send_(verification::key, {{"key", exchange_->publicKey()}});
    state_ = State::keySent;
}

// Both roles come through here: in keySent we started and hold a commitment to check, in accepted
// we gave one and still owe our key.
void VerificationFlow::onKey_(const nlohmann::json& content)
{
    if (state_ != State::accepted && state_ != State::keySent) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    const std::optional<std::string> key = stringAt(content, "key");
    if (!key) {
        fail_(CancelCode::invalidMessage);
        return;
    }
    // Only the side that accepted commits to a key, so in accepted there is nothing to check. This
    // comes before setTheirKey, so a key that does not match is never used.
    if (state_ == State::keySent && !SasExchange::keyMatchesCommitment(*key, ourStart_, commitment_)) {
        fail_(CancelCode::mismatchedCommitment);
        return;
    }
    exchange_->setTheirKey(*key);
    // Our key answers theirs, and not earlier: the partner can now hold it against the commitment
    // in our accept.
    if (state_ == State::accepted)
        send_(verification::key, {{"key", exchange_->publicKey()}});
    state_ = State::comparing;
}

void VerificationFlow::onMac_(const nlohmann::json& content)
{
    // Theirs may come before the user answered: it waits for the answer.
    if ((state_ != State::comparing && state_ != State::confirmed) || theirMac_) {
        fail_(CancelCode::unexpectedMessage);
        return;
    }
    // Kept even when it is checked at once, because checkTheirMac_ reads it from here and a second
    // MAC is recognised by it.
    theirMac_ = content;
    if (state_ == State::confirmed)
        checkTheirMac_();
}

// Runs once both the user's confirmation and the partner's MAC are there, called by whichever
// comes last.
void VerificationFlow::checkTheirMac_()
{
    const VerifyingDevice& them = *device_;
    // The keys we hold for them, not the ones the message names, are what the MACs are checked
    // against.
    std::map<std::string, std::string> theirKeys{{keyId(them.deviceId.toStdString()), them.deviceKey}};
    if (them.masterKey)
        theirKeys.emplace(keyId(*them.masterKey), *them.masterKey);
    const SasExchange::MacCheck check = exchange_->checkMac(*theirMac_, theirKeys);
    if (check.outcome == SasExchange::MacCheck::Outcome::invalid) {
        fail_(CancelCode::invalidMessage);
        return;
    }
    // Suppose only the device key's MAC was verified: that is enough if this device signed the
    // master key, and otherwise ends in m.key_mismatch.
    const auto vouched = [&](const std::string& id) {
        return std::find(check.verifiedKeyIds.begin(), check.verifiedKeyIds.end(), id) != check.verifiedKeyIds.end();
    };
    // What is verified here is the user: their master key, by its own MAC or by the MAC of a device that signed it.
    const bool masterVouched = them.masterKey
        && (vouched(keyId(*them.masterKey)) || (them.masterSignedByDevice && vouched(keyId(them.deviceId.toStdString()))));
    if (check.outcome != SasExchange::MacCheck::Outcome::matched) {
        fail_(CancelCode::keyMismatch);
        return;
    }
    if (!masterVouched) {
        // A device alone proves nothing of the user: a forged master key can sign any device's public key.
        qCWarning(cryptoLog) << "The partner's MACs checked, but vouch for no master key of theirs";
        fail_(CancelCode::keyMismatch);
        return;
    }
    // What is recorded has to be what the server serves now, not only what it served when this began.
    const std::optional<VerifyingDevice> served = context_.lookup ? context_.lookup(them.deviceId) : std::nullopt;
    // A device that is no longer known counts as a change as well, and so does a master key that
    // has disappeared.
    if (!served || served->masterKey != them.masterKey) {
        qCWarning(cryptoLog) << "The partner's master key changed during the verification";
        fail_(CancelCode::keyMismatch);
        return;
    }
    // Never empty here, since masterVouched requires a master key. The desk dereferences it as
    // soon as it sees done.
    verifiedMasterKey_ = them.masterKey;
    send_(verification::done, nlohmann::json::object());
    state_ = State::done;
}

} // namespace matrix::crypto
