/*
 * Holds events that cannot be decrypted yet because their room key is missing or starts too late.
 * decrypt files them in the store, dueRequests asks their senders for the key after a while, retry
 * decrypts them once a session has arrived, and takeExpired gives up on the rest. Times are passed
 * in as milliseconds, and nextDue tells the caller when to come back. Requests are grouped by an
 * id derived from room, sender key and session.
 */
#include "matrix/crypto/late_keys.h"

#include "matrix/crypto/crypto_log.h"
#include "matrix/crypto/own_device.h"

#include <QCryptographicHash>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>
#include <utility>

namespace matrix::crypto {
namespace {

// Event content comes from other people, so a missing or mistyped member gives a null string
// instead of an exception.
QString stringAt(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only these two failures can be cured by a key that comes later; others are final.
bool waitsForSession(DecryptFailure failure)
{
    return failure == DecryptFailure::noSession || failure == DecryptFailure::unknownIndex;
}

// One request per session, the same after a restart, so a cancellation names what was asked.
QString requestId(const QString& roomId, const QString& senderKey, const QString& sessionId)
{
    // The NUL separators keep the parts apart: without them "ab" + "c" and "a" + "bc" would give
    // the same id.
    const QByteArray seed = (roomId + QChar(0) + senderKey + QChar(0) + sessionId).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(32));
}

QString requestIdOf(const Event& event)
{
    return requestId(event.roomId, stringAt(event.content, "sender_key"), stringAt(event.content, "session_id"));
}

} // namespace

// An empty result means either a final failure or an event that now waits; keeps tells the two
// apart.
std::optional<Event> LateKeys::decrypt(const Event& event, qint64 now)
{
    Decryption decryption = roomKeys_.decrypt(event);
    if (decryption.event || !waitsForSession(decryption.failure))
        return std::move(decryption.event);
    // Tested before the limit, so a repeated event neither overflows nor loses its first arrival
    // time and request mark.
    if (undecryptedEventStore_.hasUndecryptedEvent(event.eventId))
        return std::nullopt; // the same event again (a response fetched twice) still waits as it was
    // The limit counts per sender, so one sender's undecryptable events cannot use up the room of
    // others.
    if (undecryptedEventStore_.undecryptedEventCountFrom(event.sender) >= maxKept) {
        qCWarning(cryptoLog).noquote() << "Too many events of this sender wait for their key; given up:"
                                       << event.eventId;
        // Never requested or retried: it is held only until the next takeExpired hands it out.
        overflow_.append(event);
        return std::nullopt;
    }
    // The final 0 is keyRequestedAt and means that the key was not asked for yet.
    undecryptedEventStore_.saveUndecryptedEvent(
        {event, QString::fromUtf8(decryptFailureText(decryption.failure)), now, 0});
    return std::nullopt;
}

bool LateKeys::keeps(const QString& eventId) const
{
    return undecryptedEventStore_.hasUndecryptedEvent(eventId)
        || std::any_of(overflow_.begin(), overflow_.end(), [&](const Event& event) { return event.eventId == eventId; });
}

// Rebuilds the request id from the forwarded key and looks for a kept event that was really asked
// for. A key nobody requested, or one whose events have all left the store, gives false.
bool LateKeys::asked(const nlohmann::json& forwardedContent) const
{
    const QString id = requestId(stringAt(forwardedContent, "room_id"), stringAt(forwardedContent, "sender_key"),
                                 stringAt(forwardedContent, "session_id"));
    const QList<UndecryptedEvent> kept = undecryptedEventStore_.undecryptedEvents();
    return std::any_of(kept.begin(), kept.end(), [&](const UndecryptedEvent& undecrypted) {
        return undecrypted.keyRequestedAt != 0 && requestIdOf(undecrypted.event) == id;
    });
}

QList<Event> LateKeys::retry()
{
    QList<Event> decrypted;
    if (!sessionArrived_)
        return decrypted;
    sessionArrived_ = false;
    QSet<QString> cancelled;
    for (const UndecryptedEvent& kept : undecryptedEventStore_.undecryptedEvents()) {
        const Event& event = kept.event;
        // Spares a decryption attempt for events whose session is still absent.
        if (!cryptoStore_.inboundGroupSession(event.roomId, stringAt(event.content, "sender_key"),
                                              stringAt(event.content, "session_id")))
            continue;
        Decryption decryption = roomKeys_.decrypt(event);
        if (!decryption.event && waitsForSession(decryption.failure))
            continue; // the session we hold starts later; an earlier copy may still come
        // From here the outcome is final, so the event stops waiting whether it decrypted or not.
        undecryptedEventStore_.deleteUndecryptedEvent(event.eventId);
        // One request covered all events of the session, so three of them freed together cause one
        // cancellation, and none if nothing was asked.
        if (kept.keyRequestedAt != 0 && !cancelled.contains(requestIdOf(event))) {
            cancelled.insert(requestIdOf(event));
            cancellations_.append(request_(kept, "request_cancellation"));
        }
        if (decryption.event) {
            qCInfo(cryptoLog).noquote() << "Event" << event.eventId << "decrypted once its key arrived";
            decrypted.append(std::move(*decryption.event));
        }
    }
    return decrypted;
}

LateKeys::KeyRequest LateKeys::request_(const UndecryptedEvent& kept, const char* action) const
{
    const Event& event = kept.event;
    nlohmann::json content{{"action", action},
                           {"request_id", requestIdOf(event).toStdString()},
                           {"requesting_device_id", ownDeviceId_.toStdString()}};
    // A cancellation is recognised by its request_id alone; only a request describes the session.
    // eventIds stays empty here and is filled by dueRequests.
    if (std::string(action) == "request")
        content["body"] = {{"algorithm", OwnDevice::megolmAlgorithm},
                           {"room_id", event.roomId.toStdString()},
                           {"sender_key", stringAt(event.content, "sender_key").toStdString()},
                           {"session_id", stringAt(event.content, "session_id").toStdString()}};
    return {event.sender, std::move(content)};
}

// Cancellations are handed out once, but requests come back at each call until markAsked records
// them, so a request that could not be sent is offered again.
QList<LateKeys::KeyRequest> LateKeys::dueRequests(qint64 now)
{
    QList<KeyRequest> due = std::exchange(cancellations_, {});
    if (undecryptedEventStore_.undecryptedEventCount() == 0)
        return due;
    const QList<UndecryptedEvent> kept = undecryptedEventStore_.undecryptedEvents();
    // A session is asked for once its oldest event has waited; its later events ride along.
    QSet<QString> dueSessions;
    // If one event has waited the full requestAfter and another of its session came a moment ago,
    // both go into the same request.
    for (const UndecryptedEvent& undecrypted : kept)
        if (undecrypted.keyRequestedAt == 0 && now - undecrypted.receivedAt >= requestAfter.count())
            dueSessions.insert(requestIdOf(undecrypted.event));
    QHash<QString, qsizetype> bySession;
    for (const UndecryptedEvent& undecrypted : kept) {
        const QString id = requestIdOf(undecrypted.event);
        if (undecrypted.keyRequestedAt != 0 || !dueSessions.contains(id))
            continue;
        if (!bySession.contains(id)) {
            // Stores a position because append may move the elements. It counts the cancellations
            // already in the list: after two of them the first request sits at 2.
            bySession.insert(id, due.size());
            due.append(request_(undecrypted, "request"));
        }
        due[bySession.value(id)].eventIds.append(undecrypted.event.eventId);
    }
    return due;
}

// To be called once the request was sent. A cancellation carries no event ids, so passing one
// changes nothing.
void LateKeys::markAsked(const KeyRequest& request, qint64 now)
{
    for (const QString& eventId : request.eventIds) {
        qCInfo(cryptoLog).noquote() << "Key for event" << eventId << "requested from" << request.userId;
        undecryptedEventStore_.markKeyRequested(eventId, now);
    }
}

QList<Event> LateKeys::takeExpired(qint64 now)
{
    QList<Event> expired = std::exchange(overflow_, {});
    if (undecryptedEventStore_.undecryptedEventCount() == 0)
        return expired;
    for (const UndecryptedEvent& kept : undecryptedEventStore_.undecryptedEvents()) {
        // Age counts from the arrival of the event, not from the request, so asking for a key does
        // not extend the wait.
        if (now - kept.receivedAt < giveUpAfter.count())
            continue;
        qCWarning(cryptoLog).noquote() << "Key for event" << kept.event.eventId
                                       << QStringLiteral("did not come; given up (%1)").arg(kept.reason);
        undecryptedEventStore_.deleteUndecryptedEvent(kept.event.eventId);
        expired.append(kept.event);
    }
    return expired;
}

std::optional<std::chrono::milliseconds> LateKeys::nextDue(qint64 now) const
{
    // Both lists are ready to be collected, so the caller should come back at once.
    if (!overflow_.isEmpty() || !cancellations_.isEmpty())
        return std::chrono::milliseconds{0};
    if (undecryptedEventStore_.undecryptedEventCount() == 0)
        return std::nullopt;
    qint64 next = std::numeric_limits<qint64>::max();
    for (const UndecryptedEvent& kept : undecryptedEventStore_.undecryptedEvents()) {
        // An event not yet asked for has two deadlines and one already asked for only the last.
        // The earliest over all events wins.
        if (kept.keyRequestedAt == 0)
            next = std::min(next, kept.receivedAt + requestAfter.count());
        next = std::min(next, kept.receivedAt + giveUpAfter.count());
    }
    // A deadline already past gives 0 rather than a negative delay.
    return std::chrono::milliseconds{std::max<qint64>(0, next - now)};
}

} // namespace matrix::crypto
