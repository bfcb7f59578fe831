#include "matrix/client/sync_applier.h"

#include "matrix/client/json_access.h"
#include "matrix/client/sync_log.h"
#include "matrix/client_error.h"
#include "base/bounded_json.h"
#include "matrix/store/device_key_store.h"
#include "matrix/store/store.h"

#include <stdexcept>
#include <string>

namespace matrix::detail {
namespace {

const QString encryptionType = QStringLiteral("m.room.encryption");

// Reads one event from outside; whatever can be wrong with it skips that event alone, with one line
// that names it by ids. Store failures are not among these: they fail the whole response.
template <typename Read>
void skipMalformed(const QString& roomId, const nlohmann::json& json, Read read)
{
    // A copy: the exception, and the text its what() points into, are gone once the handler ends.
    std::string reason;
    try {
        read();
        return;
    } catch (const std::invalid_argument& error) {
        reason = error.what(); // our own texts, which name members, never values
    } catch (const nlohmann::json::exception&) {
        reason = "member of a wrong type";
    }
    qCWarning(syncLog).noquote() << "Malformed event skipped: room" << roomId << "event"
                                 << loggedEventId(stringAt(json, "event_id").value_or(QString())) << "—"
                                 << reason.c_str();
}

SyncExtras extrasOf(const nlohmann::json& response)
{
    SyncExtras extras;
    extras.toDeviceEvents = arrayAt(objectAt(response, "to_device"), "events");
    extras.deviceListsChanged = stringsAt(objectAt(response, "device_lists"), "changed");
    extras.deviceListsLeft = stringsAt(objectAt(response, "device_lists"), "left");
    extras.oneTimeKeyCounts = objectAt(response, "device_one_time_keys_count");
    if (const auto unused = response.find("device_unused_fallback_key_types");
        unused != response.end() && unused->is_array())
        extras.unusedFallbackKeyTypes = stringsAt(response, "device_unused_fallback_key_types");
    return extras;
}

// A room event of the key verification framework: a request (an m.room.message of its msgtype) or one
// of its own types. Never a state event.
bool isVerificationEvent(const Event& event)
{
    if (event.stateKey)
        return false;
    if (event.type.startsWith(QLatin1String("m.key.verification.")))
        return true;
    return event.type == QLatin1String("m.room.message")
        && stringAt(event.content, "msgtype") == QLatin1String("m.key.verification.request");
}

bool hasEvents(const nlohmann::json& section, const char* part) { return !arrayAt(objectAt(section, part), "events").empty(); }

template <typename Handle>
void forEachRoom(const nlohmann::json& rooms, const char* kind, Handle handle)
{
    const nlohmann::json& sections = objectAt(rooms, kind);
    for (auto it = sections.begin(); it != sections.end(); ++it)
        if (it->is_object())
            handle(QString::fromStdString(it.key()), *it);
}

} // namespace

bool holdsAnythingToKeep(const nlohmann::json& response, const RoomList& rooms, const QSet<QString>& createdHere)
{
    if (hasEvents(response, "to_device") || hasEvents(response, "account_data"))
        return true;
    const nlohmann::json& deviceLists = objectAt(response, "device_lists");
    if (!arrayAt(deviceLists, "changed").empty() || !arrayAt(deviceLists, "left").empty())
        return true;
    const nlohmann::json& sections = objectAt(response, "rooms");
    for (const char* kind : {"invite", "leave", "knock"})
        if (!objectAt(sections, kind).empty())
            return true;
    const nlohmann::json& joined = objectAt(sections, "join");
    for (auto it = joined.begin(); it != joined.end(); ++it) {
        const QString roomId = QString::fromStdString(it.key());
        const Room* room = rooms.find(roomId);
        if (!room || room->membership != Membership::join || (createdHere.contains(roomId) && !room->membersComplete)
            || hasEvents(*it, "state") || hasEvents(*it, "timeline") || hasEvents(*it, "account_data"))
            return true;
    }
    return false;
}

QList<Event> SyncApplier::apply(const nlohmann::json& response)
{
    const std::optional<QString> nextBatch = stringAt(response, "next_batch");
    if (!nextBatch)
        throw ClientError(ClientError::Kind::syncWithoutNextBatch);

    QList<Event> timeline;
    const bool keep = !t_.positioned || holdsAnythingToKeep(response, t_.rooms, t_.createdHere);
    Store::Transaction transaction(t_.store);
    const SyncExtras extras = extrasOf(response);
    // Keys that arrive by to-device message must be in place before the room events they unlock.
    t_.crypto.processSyncExtras(extras);
    for (Event& event : t_.crypto.lateDecryptions())
        if (!diverted_(event))
            timeline.append(std::move(event));
    applyDeviceLists_(extras);
    applyAccountData_(response);
    const nlohmann::json& rooms = objectAt(response, "rooms");
    forEachRoom(rooms, "join", [&](const QString& id, const nlohmann::json& section) {
        Room& room = t_.rooms.obtain(id);
        room.membership = Membership::join;
        if (t_.createdHere.contains(id))
            room.membersComplete = true;
        timeline += applyEvents_(room, section);
        if (keep)
            t_.store.saveRoom(room);
    });
    forEachRoom(rooms, "invite", [&](const QString& id, const nlohmann::json& section) { invited_(id, section); });
    forEachRoom(rooms, "leave", [&](const QString& id, const nlohmann::json& section) { left_(id, section); });
    if (keep)
        t_.store.saveNextBatch(*nextBatch);
    transaction.commit();
    return timeline;
}

void SyncApplier::invited_(const QString& roomId, const nlohmann::json& section)
{
    Room& room = t_.rooms.obtain(roomId);
    room.membership = Membership::invite;
    // The invite state is the whole picture of an invitation; whatever was known before is outdated.
    // …except that it was encrypted: that is never forgotten.
    const Event* encryption = room.stateEvent(encryptionType);
    std::optional<Event> kept = encryption ? std::optional(*encryption) : std::nullopt;
    room.state.clear();
    room.membersComplete = false;
    t_.store.clearRoomState(roomId);
    if (kept)
        setState_(room, std::move(*kept));
    for (const nlohmann::json& json : arrayAt(objectAt(section, "invite_state"), "events"))
        skipMalformed(roomId, json, [&] { setState_(room, Event::fromStrippedJson(json, roomId)); });
    t_.store.saveRoom(room);
}

void SyncApplier::left_(const QString& roomId, const nlohmann::json& section)
{
    Room& room = t_.rooms.obtain(roomId);
    applyEvents_(room, section);
    room.membership = room.membershipOf(t_.ownUserId) == QLatin1String("ban") ? Membership::ban : Membership::leave;
    t_.store.saveRoom(room);
}

QList<Event> SyncApplier::applyEvents_(Room& room, const nlohmann::json& section)
{
    // "state" holds the state before the timeline's first event, which covers the gap a limited
    // timeline leaves; the timeline's own state events come after it.
    for (const nlohmann::json& json : arrayAt(objectAt(section, "state"), "events"))
        skipMalformed(room.id, json, [&] { setState_(room, Event::fromJson(json, room.id)); });
    QList<Event> timeline;
    for (const nlohmann::json& json : arrayAt(objectAt(section, "timeline"), "events")) {
        skipMalformed(room.id, json, [&] {
            Event event = Event::fromJson(json, room.id);
            if (event.stateKey)
                setState_(room, event);
            const bool cameEncrypted = event.type == QLatin1String("m.room.encrypted");
            if (cameEncrypted) {
                // A relation stays outside the encryption, where the homeserver reads it too; one inside
                // the payload could say otherwise and does not count.
                const nlohmann::json relation = objectAt(event.content, "m.relates_to");
                event = t_.crypto.decrypt(event).value_or(event);
                if (event.type != QLatin1String("m.room.encrypted") && event.content.is_object()) {
                    if (relation.empty())
                        event.content.erase("m.relates_to");
                    else
                        event.content["m.relates_to"] = relation;
                }
            }
            if (diverted_(event))
                return;
            if (!cameEncrypted && !event.stateKey && room.encryptionAlgorithm()) {
                // Anyone with the server or a member's token can post plain text into the room;
                // only what was encrypted can be told apart from that.
                qCWarning(syncLog).noquote() << "Unencrypted event in an encrypted room not passed on: room"
                                             << room.id << "event" << event.eventId;
                return;
            }
            room.lastEvent = event;
            timeline.append(std::move(event));
        });
    }
    return timeline;
}

bool SyncApplier::diverted_(const Event& event)
{
    if (!isVerificationEvent(event))
        return false;
    t_.crypto.verificationEvent(event);
    return true;
}

void SyncApplier::setState_(Room& room, Event event)
{
    if (!event.stateKey)
        throw std::invalid_argument("state event without state_key");
    if (event.type == encryptionType && room.encryptionAlgorithm()
        && stringAt(event.content, "algorithm") != room.encryptionAlgorithm()) {
        // A room once encrypted stays so: replacing, emptying or redacting the setting must not turn
        // the next reply into plain text.
        qCWarning(syncLog).noquote() << "Change of encryption ignored: room" << room.id << "event"
                                     << (event.eventId.isEmpty() ? QStringLiteral("?") : event.eventId);
        return;
    }
    if (event.type == QLatin1String("m.room.member")) {
        const std::optional<QString> before = room.membershipOf(*event.stateKey);
        const std::optional<QString> after = stringAt(event.content, "membership");
        const auto present = [](const std::optional<QString>& membership) {
            return membership == QLatin1String("join") || membership == QLatin1String("invite");
        };
        if (present(before) && !present(after))
            t_.crypto.memberLeft(room.id, *event.stateKey);
    }
    t_.store.saveStateEvent(event);
    room.state.insert(qMakePair(event.type, *event.stateKey), std::move(event));
}

void SyncApplier::applyAccountData_(const nlohmann::json& response)
{
    for (const nlohmann::json& json : arrayAt(objectAt(response, "account_data"), "events")) {
        const std::optional<QString> type = stringAt(json, "type");
        const auto content = json.find("content");
        if (!type || content == json.end() || !content->is_object() || base::containsDiscarded(*content))
            continue;
        t_.accountData.insert(*type, *content);
        t_.store.saveAccountData(*type, *content);
    }
}

void SyncApplier::applyDeviceLists_(const SyncExtras& extras)
{
    DeviceKeyStore deviceKeyStore(t_.store);
    deviceKeyStore.markUsersOutdated(extras.deviceListsChanged);
    deviceKeyStore.untrackUsers(extras.deviceListsLeft);
}

} // namespace matrix::detail
