/*
 * Sorts inbound verification messages by their flow ID, hands those of the one running flow to it,
 * and turns a partner's request into a new flow or a refusal. Whatever acts on the running flow
 * goes through step_, which notes the state before, so that afterStep_ can compare it with the
 * state after, collect messages, make notices and retire a finished flow. Nothing leaves from
 * here: results queue in outbound_ and notices_, and the caller has to fetch them with
 * takeOutbound and takeNotices after each call that may have filled them. The clock is an argument
 * as well, in milliseconds.
 */
#include "matrix/crypto/verification/verification_desk.h"

#include "matrix/crypto/crypto_log.h"

namespace matrix::crypto {
namespace {

// The latest ended verifications whose messages are still dropped quietly.
constexpr std::size_t endedRemembered = 64;
// Longer IDs are no transaction or event ID of any client.
constexpr std::size_t maxFlowIdBytes = 255;

// An absent member and one of another type give the same nullopt, so a "from_device" of 5 counts
// as missing instead of throwing.
std::optional<std::string> stringAt(const nlohmann::json& content, const char* member)
{
    const auto found = content.find(member);
    return found != content.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

// The limit counts UTF-8 bytes, before the conversion: 255 pass, 256 give the empty string, which
// receive takes for "no flow ID".
QString usableFlowId(const std::optional<std::string>& id)
{
    return id && !id->empty() && id->size() <= maxFlowIdBytes ? QString::fromStdString(*id) : QString();
}

} // namespace

// `us` has to be callable during construction already. Only the user ID is kept from that call;
// keys are asked for again by context_.
VerificationDesk::VerificationDesk(std::function<VerifyingDevice()> us, DeviceLookup lookup)
    : us_(std::move(us)), lookup_(std::move(lookup))
{
    const VerifyingDevice self = us_();
    ourUser_ = self.userId;
}

// Asks us_ anew for each flow, so a new flow starts with the keys us_ gives at that moment.
VerificationFlow::Context VerificationDesk::context_(VerificationTransport transport, const QString& flowId) const
{
    return {us_(), partner_, transport, flowId, lookup_};
}

QString VerificationDesk::flowIdOf_(const InboundVerification& message) const
{
    if (message.transport == VerificationTransport::toDevice)
        return usableFlowId(stringAt(message.content, "transaction_id"));
    // A request has nothing to relate to yet: its own event ID is what the later messages of the
    // flow refer to.
    if (message.type == verification::request)
        return message.eventId;
    const auto relation = message.content.find("m.relates_to");
    if (relation == message.content.end() || !relation->is_object()
        || stringAt(*relation, "rel_type") != "m.reference")
        return {};
    return usableFlowId(stringAt(*relation, "event_id"));
}

// Both ends are inclusive: with now at 1,000,000, times from 400,000 to 1,300,000 pass.
bool VerificationDesk::inWindow_(qint64 sentAt, qint64 now) const
{
    return sentAt >= now - maxAgeMs && sentAt <= now + maxAheadMs;
}

// The order of the tests matters: silent drops come first, then the running flow, then new
// requests, and only what is left may be answered with a refusal.
void VerificationDesk::receive(const InboundVerification& message, qint64 now)
{
    if (partner_.isEmpty() || message.sender == ourUser_)
        return;
    const QString flowId = flowIdOf_(message);
    if (flowId.isEmpty())
        return;
    const bool inRoom = message.transport == VerificationTransport::inRoom;
    // To-device messages carry no sentAt (it stays 0) and would all fail this test; their requests
    // are judged by the timestamp in their content, in takeRequest_.
    if (inRoom && !inWindow_(message.sentAt, now)) {
        qCInfo(cryptoLog) << "Verification message outside its time window dropped:" << message.type.c_str();
        return;
    }
    // Has to come before the refusal at the end. The partner's done, for example, often arrives
    // after our flow has ended, and would otherwise be answered with m.unknown_transaction.
    if (std::find(ended_.begin(), ended_.end(), flowId) != ended_.end())
        return;
    // The ID alone is not enough: the same ID over the other transport or from another room does
    // not belong to this flow.
    if (flow_ && flow_->flowId() == flowId && flow_->transport() == message.transport
        && (!inRoom || message.roomId == flowRoom_)) {
        if (message.type == verification::request)
            return; // the request served again
        step_([&](VerificationFlow& flow) {
            flow.receive({message.type, message.content}, message.sender, message.senderDevice, now);
        });
        return;
    }
    if (message.sender != partner_) {
        qCInfo(cryptoLog) << "Verification message of another user dropped:" << message.type.c_str();
        return;
    }
    // In a room a start needs a request before it, so one for an unknown request falls through and
    // is dropped without an answer.
    if (message.type == verification::request || (!inRoom && message.type == verification::start)) {
        takeRequest_(message, flowId, now);
        return;
    }
    // A cancellation is never answered; in a room, what relates to an unknown request is history.
    if (message.type != verification::cancel && !inRoom)
        refuse_(message, flowId, CancelCode::unknownTransaction);
}

// Opens a flow only after every check has passed. The device lookup comes before the test for a
// running flow, so a request from a device with unknown keys cannot disturb that flow.
void VerificationDesk::takeRequest_(const InboundVerification& message, const QString& flowId, qint64 now)
{
    const nlohmann::json& content = message.content;
    const std::optional<std::string> fromDevice = stringAt(content, "from_device");
    if (!fromDevice)
        return;
    const bool inRoom = message.transport == VerificationTransport::inRoom;
    // Stays empty for a bare start, which has no time of its own here; the flow then counts its
    // limits from now.
    std::optional<qint64> sentAt;
    if (message.type == verification::request) {
        // A request without our method may be for another client of ours; there is none, it is dropped.
        if (!offersSas(content))
            return;
        if (inRoom) {
            // Everyone in the room sees the request, so `to` decides whom it is for. Its sentAt
            // has already passed the window in receive.
            if (stringAt(content, "to") != ourUser_.toStdString())
                return;
            sentAt = message.sentAt;
        } else {
            // The type is tested before get, which would throw on a string.
            const auto timestamp = content.find("timestamp");
            if (timestamp == content.end() || !timestamp->is_number_integer()
                || !inWindow_(timestamp->get<qint64>(), now)) {
                qCInfo(cryptoLog) << "Verification request outside its time window dropped";
                return;
            }
            sentAt = timestamp->get<qint64>();
        }
    } else if (stringAt(content, "method") != sas::method) {
        refuse_(message, flowId, CancelCode::unknownMethod);
        return;
    }
    const QString deviceId = QString::fromStdString(*fromDevice);
    std::optional<VerifyingDevice> device = lookup_(deviceId);
    if (!device) {
        qCWarning(cryptoLog) << "Verification request of a device whose keys are not known dropped";
        return;
    }
    // A flow that began with our own request has no device until a ready arrives, hence the test
    // of device() before its use.
    if (flow_) {
        // One at a time; the same device asking again ends both.
        if (flow_->device() && flow_->device()->deviceId == deviceId)
            step_([](VerificationFlow& flow) { flow.cancel(CancelCode::unexpectedMessage); });
        // Reached as well after the step above has retired the running flow: the new request is
        // refused even though flow_ is empty by then.
        refuse_(message, flowId, CancelCode::unexpectedMessage);
        return;
    }
    const bool bareStart = message.type == verification::start;
    VerificationFlow flow(context_(message.transport, flowId), *device, sentAt,
                          bareStart ? std::optional(content) : std::nullopt, now);
    begin_(std::move(flow), message.roomId, {});
    // Told here and not in afterStep_, because constructing a flow is no step.
    VerificationNotice notice;
    notice.kind = VerificationNotice::Kind::requestArrived;
    notice.device = *device;
    notices_.push_back(std::move(notice));
}

// Answers without a flow, so it adds the transport's members itself, as VerificationFlow::send_
// does for a flow's messages.
void VerificationDesk::refuse_(const InboundVerification& message, const QString& flowId, CancelCode code)
{
    qCInfo(cryptoLog) << "Verification message refused:" << cancelCodeName(code);
    OutboundVerification out;
    out.transport = message.transport;
    out.type = verification::cancel;
    out.content = cancelContent(code);
    if (message.transport == VerificationTransport::toDevice) {
        // Not every message names its device: a key message, for example, has no from_device, and
        // its refusal goes to all devices of the partner.
        const std::optional<std::string> fromDevice = stringAt(message.content, "from_device");
        out.devices = {fromDevice ? QString::fromStdString(*fromDevice) : QStringLiteral("*")};
        out.content["transaction_id"] = flowId.toStdString();
    } else {
        out.roomId = message.roomId;
        out.content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", flowId.toStdString()}};
    }
    outbound_.push_back(std::move(out));
}

// An existing flow would be replaced without a cancel message or a notice, so callers make sure
// beforehand that none runs.
void VerificationDesk::begin_(VerificationFlow flow, QString roomId, QStringList requestedDevices)
{
    flow_.emplace(std::move(flow));
    flowRoom_ = std::move(roomId);
    requestedDevices_ = std::move(requestedDevices);
}

void VerificationDesk::afterStep_(VerificationFlow::State before)
{
    // The device is a reference into the flow, good only until flow_.reset() at the end.
    const VerificationTransport transport = flow_->transport();
    const std::optional<VerifyingDevice>& device = flow_->device();
    for (VerificationMessage& message : flow_->takeOutgoing()) {
        OutboundVerification out{transport, flowRoom_, {}, std::move(message.type), std::move(message.content)};
        // Before a device has answered our request, a message such as a cancel goes to all the
        // devices that were asked.
        if (transport == VerificationTransport::toDevice)
            out.devices = device ? QStringList{device->deviceId} : requestedDevices_;
        outbound_.push_back(std::move(out));
    }
    // True once, for the step in which a device answered. With A, B and C asked and A ready, B and
    // C get m.accepted and requestedDevices_ shrinks to A.
    if (before == VerificationFlow::State::requestSent && device && transport == VerificationTransport::toDevice) {
        QStringList others = requestedDevices_;
        others.removeAll(device->deviceId);
        if (!others.isEmpty()) {
            nlohmann::json content = cancelContent(CancelCode::accepted);
            content["transaction_id"] = flow_->flowId().toStdString();
            outbound_.push_back({transport, {}, others, verification::cancel, std::move(content)});
        }
        requestedDevices_ = {device->deviceId};
    }
    const VerificationFlow::State after = flow_->state();
    VerificationNotice notice;
    // The comparison with `before` keeps the code from being told twice: the flow stays in
    // comparing when the partner's MAC arrives early.
    if (after == VerificationFlow::State::comparing && before != after) {
        notice.kind = VerificationNotice::Kind::shortCode;
        notice.code = *flow_->shortCode();
        notice.emoji = flow_->emojiAgreed();
        notices_.push_back(notice);
    } else if (after == VerificationFlow::State::done) {
        // Both values are set by then: a flow reaches done only in checkTheirMac_, which needs the
        // device and stores the master key first.
        notice.kind = VerificationNotice::Kind::verified;
        notice.device = *device;
        notice.masterKey = *flow_->verifiedMasterKey();
        notices_.push_back(notice);
    } else if (after == VerificationFlow::State::cancelled) {
        notice.kind = VerificationNotice::Kind::cancelled;
        notice.cancelCode = flow_->cancelCode();
        notice.byPartner = flow_->cancelledByPartner();
        notices_.push_back(notice);
    }
    if (flow_->finished()) {
        // First in, first out: the 65th ended flow pushes out the oldest ID.
        ended_.push_back(flow_->flowId());
        if (ended_.size() > endedRemembered)
            ended_.pop_front();
        flow_.reset();
    }
}

// Without a running flow this does nothing, so a late answer of the user or a late tick has no
// effect.
void VerificationDesk::step_(const std::function<void(VerificationFlow&)>& step)
{
    if (!flow_)
        return;
    const VerificationFlow::State before = flow_->state();
    step(*flow_);
    afterStep_(before);
}

void VerificationDesk::accept(qint64 now)
{
    step_([now](VerificationFlow& flow) { flow.accept(now); });
}

void VerificationDesk::confirm(qint64 now)
{
    step_([now](VerificationFlow& flow) { flow.confirm(now); });
}

void VerificationDesk::reportMismatch()
{
    step_([](VerificationFlow& flow) { flow.reportMismatch(); });
}

void VerificationDesk::cancel()
{
    step_([](VerificationFlow& flow) { flow.cancel(CancelCode::user); });
}

void VerificationDesk::tick(qint64 now)
{
    step_([now](VerificationFlow& flow) { flow.tick(now); });
}

// Moves when the user accepts a request, so a timer set from it has to be set again after a step.
std::optional<qint64> VerificationDesk::deadline() const
{
    return flow_ ? std::optional(flow_->deadline()) : std::nullopt;
}

nlohmann::json VerificationDesk::toDeviceRequest(const QString& flowId, qint64 now) const
{
    // The inner braces make a JSON array of one string, the form offersSas looks for.
    return {{"from_device", us_().deviceId.toStdString()},
            {"methods", {sas::method}},
            {"timestamp", now},
            {"transaction_id", flowId.toStdString()}};
}

void VerificationDesk::requestSentToDevice(const QStringList& devices, const QString& flowId, qint64 now)
{
    // Comes before begin_: the old flow's cancel still needs its own room and device list, which
    // begin_ overwrites.
    cancel();
    begin_(VerificationFlow(context_(VerificationTransport::toDevice, flowId), now), {}, devices);
}

// Carries neither timestamp nor transaction ID: in a room the event's server time and its event ID
// take their place.
nlohmann::json VerificationDesk::roomRequest(const QString& fallbackBody) const
{
    return {{"msgtype", verification::request},
            {"body", fallbackBody.toStdString()},
            {"from_device", us_().deviceId.toStdString()},
            {"methods", {sas::method}},
            {"to", partner_.toStdString()}};
}

// Can only follow the sending, since the event ID that names the flow exists only once the event
// does.
void VerificationDesk::requestSentInRoom(const QString& roomId, const QString& eventId, qint64 now)
{
    cancel();
    begin_(VerificationFlow(context_(VerificationTransport::inRoom, eventId), now), roomId, {});
}

// Leaves the queue empty, so each message is handed out once, in the order it was queued.
std::vector<OutboundVerification> VerificationDesk::takeOutbound() { return std::exchange(outbound_, {}); }

std::vector<VerificationNotice> VerificationDesk::takeNotices() { return std::exchange(notices_, {}); }

} // namespace matrix::crypto
