/*
 * Converts room events between the client-server JSON format and Event, and membership values to
 * and from their wire names. Both readers go through readCommon, which checks the shared members
 * and throws std::invalid_argument on the first bad one; fromJson then demands a usable ID and a
 * positive time, while fromStrippedJson demands a state key instead. toJson goes the other way and
 * leaves out members that are unset.
 */
#include "matrix/event.h"

#include "base/bounded_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace matrix {
namespace {

QString text(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        throw std::invalid_argument(std::string("event member missing or not a string: ") + key);
    return QString::fromStdString(it->get<std::string>());
}

// Members every event form shares; stripped events lack the id and the time stamp.
Event readCommon(const nlohmann::json& json, const QString& roomId)
{
    if (!json.is_object())
        throw std::invalid_argument("event is not an object");
    Event event;
    event.roomId = roomId;
    event.type = text(json, "type");
    event.sender = text(json, "sender");
    const auto content = json.find("content");
    if (content == json.end() || !content->is_object())
        throw std::invalid_argument("event content missing or not an object");
    // Checked before the copy below, so an event whose content was cut short by the nesting limit
    // is refused as a whole and not kept with holes in it.
    if (base::containsDiscarded(*content))
        throw std::invalid_argument("event content nested too deep");
    event.content = *content;
    // Presence decides, not the value: an empty state key still marks a state event, and a
    // state_key that is not a string makes text() throw.
    if (json.contains("state_key"))
        event.stateKey = text(json, "state_key");
    const auto unsignedData = json.find("unsigned");
    // Unlike content, unsigned data is optional: when malformed or too deep it is dropped and the
    // event keeps its empty object.
    if (unsignedData != json.end() && unsignedData->is_object() && !base::containsDiscarded(*unsignedData))
        event.unsignedData = *unsignedData;
    return event;
}

// JSON reads 0 and other non-negative numbers as unsigned: one above the signed range is no time either.
qint64 positiveTime(const nlohmann::json& number)
{
    constexpr auto largest = std::uint64_t(std::numeric_limits<qint64>::max());
    // The range is tested on the unsigned value, since converting first would wrap:
    // 9223372036854775808 is one above the largest qint64 and would turn negative.
    const bool positive = number.is_number_unsigned()
        ? number.get<std::uint64_t>() >= 1 && number.get<std::uint64_t>() <= largest
        : number.get<qint64>() > 0;
    if (!positive)
        throw std::invalid_argument("event origin_server_ts not positive");
    return number.get<qint64>();
}

// Indexed by the value of Membership, so the order must match the enum: leave is 2 and gives
// "leave".
const char* const membershipNames[] = {"join", "invite", "leave", "ban"};

} // namespace

bool usableEventId(const QString& id)
{
    // 255 bytes: the limit Matrix sets on identifiers.
    if (!id.startsWith(QLatin1Char('$')) || id.toUtf8().size() > 255)
        return false;
    return std::none_of(id.begin(), id.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

QString loggedEventId(const QString& id) { return usableEventId(id) ? id : QStringLiteral("?"); }

QString membershipName(Membership membership) { return QString::fromLatin1(membershipNames[int(membership)]); }

std::optional<Membership> membershipFromName(const QString& name)
{
    // The bound is the length of membershipNames and must grow with it. The comparison is
    // case-sensitive, so "Join" gives nullopt.
    for (int i = 0; i < 4; ++i)
        if (name == QLatin1String(membershipNames[i]))
            return Membership(i);
    return std::nullopt;
}

nlohmann::json Event::toJson() const
{
    nlohmann::json json{{"room_id", roomId.toStdString()},
                        {"sender", sender.toStdString()},
                        {"type", type.toStdString()},
                        {"content", content}};
    if (!eventId.isEmpty())
        json["event_id"] = eventId.toStdString();
    if (originServerTs != 0)
        json["origin_server_ts"] = originServerTs;
    // Tests whether a key is set, not whether it is empty, so a state event with an empty key
    // survives a round trip through fromJson.
    if (stateKey)
        json["state_key"] = stateKey->toStdString();
    if (!unsignedData.empty())
        json["unsigned"] = unsignedData;
    return json;
}

Event Event::fromJson(const nlohmann::json& json, const QString& roomId)
{
    Event event = readCommon(json, roomId);
    event.eventId = text(json, "event_id");
    if (!usableEventId(event.eventId))
        throw std::invalid_argument("event_id not usable");
    const auto ts = json.find("origin_server_ts");
    // True for signed and unsigned integers alike; a fraction or a float such as 1.0 is refused.
    if (ts == json.end() || !ts->is_number_integer())
        throw std::invalid_argument("event origin_server_ts missing or not an integer");
    event.originServerTs = positiveTime(*ts);
    return event;
}

Event Event::fromStrippedJson(const nlohmann::json& json, const QString& roomId)
{
    Event event = readCommon(json, roomId);
    if (!event.stateKey)
        throw std::invalid_argument("stripped state event without state_key");
    // An ID of another type is ignored here, not refused.
    if (const auto id = json.find("event_id"); id != json.end() && id->is_string())
        event.eventId = QString::fromStdString(id->get<std::string>());
    if (const auto ts = json.find("origin_server_ts"); ts != json.end() && ts->is_number_integer())
        event.originServerTs = ts->get<qint64>();
    return event;
}

} // namespace matrix
