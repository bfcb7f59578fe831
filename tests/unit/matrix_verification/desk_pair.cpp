/*
 * Connects two verification desks in memory so that tests can run a whole verification without a
 * server. A request is handed straight to the other desk; what the desks then send waits in them
 * until pump() carries it across, past the test's hook and into the log. Notices are collected per
 * side along the way. Both directions share one clock value and one event counter.
 */
#include "desk_pair.h"

namespace matrix::crypto::test {

VerifyingDevice DeskPair::ourDevice()
{
    return {QStringLiteral("@ai:example.org"), QStringLiteral("AIDEV"), "AiDeviceKey", "AiMasterKey", true};
}

VerifyingDevice DeskPair::partnerDevice(const QString& userId)
{
    return {userId, QStringLiteral("OWNERDEV"), "OwnerDeviceKey", "OwnerMasterKey", false};
}

bool DeskPair::Side::has(VerificationNotice::Kind kind) const { return last(kind) != nullptr; }

// Searches from the back, so the newest notice of the kind is found. The pointer leads into
// `notices` and may dangle once pump() adds more; null means there was none.
const VerificationNotice* DeskPair::Side::last(VerificationNotice::Kind kind) const
{
    for (auto it = notices.rbegin(); it != notices.rend(); ++it)
        if (it->kind == kind)
            return &*it;
    return nullptr;
}

// The lookups capture `this` and read the views at each call, so a test can change a view midway.
// For the same reason the object must not be copied or moved. The views are declared after both
// sides and are not yet constructed while the desks are, so no lookup may run that early.
DeskPair::DeskPair(const QString& partnerUser)
    : us{ourDevice(), VerificationDesk([] { return ourDevice(); },
                                       [this](const QString& id) {
                                           // A view with another device ID counts as an unknown
                                           // device, just like an empty view.
                                           return ourViewOfPartner && ourViewOfPartner->deviceId == id
                                               ? ourViewOfPartner : std::nullopt;
                                       }),
         {}},
      partner{partnerDevice(partnerUser), VerificationDesk([partnerUser] { return partnerDevice(partnerUser); },
                                                [this](const QString& id) {
                                                    return partnerViewOfUs && partnerViewOfUs->deviceId == id
                                                        ? partnerViewOfUs : std::nullopt;
                                                }),
              {}}
{
    us.desk.setPartner(partner.self.userId);
    partner.desk.setPartner(us.self.userId);
}

void DeskPair::deliver(bool toUs, const OutboundVerification& message)
{
    Side& to = toUs ? us : partner;
    const Side& from = toUs ? partner : us;
    // A to-device message reaches the devices it names, or all through "*". One addressed to
    // "OTHER" alone is dropped here; a message in the room has no such filter.
    if (message.transport == VerificationTransport::toDevice && !message.devices.contains(to.self.deviceId)
        && !message.devices.contains(QStringLiteral("*")))
        return;
    InboundVerification inbound;
    inbound.transport = message.transport;
    // Taken from the sending side and not from the message, as a server would state it.
    inbound.sender = from.self.userId;
    inbound.type = message.type;
    inbound.content = message.content;
    if (message.transport == VerificationTransport::inRoom) {
        inbound.roomId = message.roomId;
        // The counter is shared with requestInRoom(), so the numbers do not repeat: "$request1"
        // may be followed by "$event2".
        inbound.eventId = QStringLiteral("$event%1").arg(++events_);
        inbound.sentAt = now;
    }
    to.desk.receive(inbound, now);
}

// Bypasses `onTheWay` and `log`, so a request sent this way cannot be dropped by the hook or found
// by anySent().
void DeskPair::requestInRoom(bool fromUs)
{
    Side& from = fromUs ? us : partner;
    const QString eventId = QStringLiteral("$request%1").arg(++events_);
    InboundVerification inbound;
    inbound.transport = VerificationTransport::inRoom;
    inbound.sender = from.self.userId;
    inbound.type = verification::request;
    inbound.content = from.desk.roomRequest(QStringLiteral("verify me"));
    inbound.roomId = roomId;
    inbound.eventId = eventId;
    inbound.sentAt = now;
    // The sender learns the event ID before the other desk sees the request, since later messages
    // of the flow refer to it.
    from.desk.requestSentInRoom(roomId, eventId, now);
    (fromUs ? partner : us).desk.receive(inbound, now);
}

void DeskPair::requestToDevice(bool fromUs, const QStringList& devices, const QString& flowId)
{
    Side& from = fromUs ? us : partner;
    const nlohmann::json content = from.desk.toDeviceRequest(flowId, now);
    from.desk.requestSentToDevice(devices, flowId, now);
    // Goes through the device filter but not through the hook or the log. With `devices` naming
    // others, the receiving desk hears nothing.
    deliver(!fromUs, {VerificationTransport::toDevice, {}, devices, verification::request, content});
}

void DeskPair::pump()
{
    // An answer to our message is sent in the partner's turn of the same round, and our reply to
    // that in the next. The loop ends after a round in which neither side sent anything.
    for (bool quiet = false; !quiet;) {
        quiet = true;
        for (const bool fromUs : {true, false}) {
            Side& from = fromUs ? us : partner;
            for (VerificationNotice& notice : from.desk.takeNotices())
                from.notices.push_back(std::move(notice));
            for (OutboundVerification& message : from.desk.takeOutbound()) {
                // Set even if the hook drops the message, which costs at most one more round.
                quiet = false;
                Sent sent{fromUs, std::move(message)};
                if (onTheWay && !onTheWay(sent))
                    continue;
                // Holds the message as the hook left it, and is written before delivery. Dropped
                // messages do not appear.
                log.push_back(sent);
                deliver(!fromUs, sent.message);
            }
            for (VerificationNotice& notice : from.desk.takeNotices())
                from.notices.push_back(std::move(notice));
        }
    }
}

std::vector<std::string> DeskPair::cancelsSentBy(bool fromUs) const
{
    std::vector<std::string> codes;
    // A cancellation without a code gives an empty string, so the number of entries still equals
    // the number of cancellations delivered.
    for (const Sent& sent : log)
        if (sent.fromUs == fromUs && sent.message.type == verification::cancel)
            codes.push_back(sent.message.content.value("code", ""));
    return codes;
}

bool DeskPair::anySent(bool fromUs, const char* type) const
{
    return std::any_of(log.begin(), log.end(),
                       [&](const Sent& sent) { return sent.fromUs == fromUs && sent.message.type == type; });
}

} // namespace matrix::crypto::test
