/*
 * Hands a room key from one device to another over Olm and makes batches of encrypted room
 * messages as benchmark input. A batch takes the sender's current session, gives its key to the
 * recipient first, then encrypts until the session reaches its message limit, so that the
 * following batch starts on a new one.
 */
#include "bench_device.h"

#include <QDateTime>

namespace matrix::bench {

nlohmann::json sampleMessage()
{
    return {{"msgtype", "m.text"},
            {"body", "Kannst du mir die Zusammenfassung des Berichts von gestern schicken? Bitte mit den drei "
                     "offenen Punkten — Budget, Zeitplan und „Risiken“ — und einer kurzen Einschätzung. 🙏"}};
}

void shareRoomKey(BenchDevice& from, BenchDevice& to, crypto::OutboundSessions::Current& current)
{
    to.knows(from);
    const std::optional<crypto::OlmPayload> key =
        to.olm.receive(from.sendTo(to, "m.room_key", from.outbound.roomKey(current)));
    if (!key || !to.roomKeys.addRoomKey(key->payload["content"], from.published()))
        throw std::logic_error("room key did not arrive");
    crypto::OutboundSessions::markSharedWith(current, to.device.userId(), to.device.deviceId());
    from.outbound.save(current);
}

std::vector<Event> IncomingMessages::nextSession()
{
    const crypto::RotationPolicy policy;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    crypto::OutboundSessions::Current current = from_.outbound.current(benchRoom, policy, now);
    shareRoomKey(from_, to_, current);
    std::vector<Event> events;
    // The sender's writes are not what is measured: one commit for all of them keeps the set-up short.
    Store::Transaction transaction(*from_.store);
    // encrypt raises the count in `current`, which ends the loop: from 0 with a limit of 100 it
    // gives 100 events.
    while (current.record.messageCount < policy.periodMessages) {
        Event event;
        event.roomId = benchRoom;
        // Numbering runs on across sessions: after $m1 to $m100 the next batch begins at $m101, so
        // no event id repeats.
        event.eventId = QStringLiteral("$m%1").arg(++sent_);
        event.sender = from_.device.userId();
        event.type = QStringLiteral("m.room.encrypted");
        event.originServerTs = now;
        event.content = from_.outbound.encrypt(current, QStringLiteral("m.room.message"), sampleMessage());
        events.push_back(std::move(event));
    }
    transaction.commit();
    return events;
}

} // namespace matrix::bench
