/*
 * Feeds hand-made sync responses to the applier and checks four outcomes: the events handed on,
 * the rooms and account data in memory, what a second opening of the database finds, and what the
 * encryption layer was given. Small builders make the JSON, apply() runs a fresh applier over the
 * fixture's state, and the fake encryption layer decrypts by simple rules on the ciphertext. Tests
 * that look at the stored position first save a session, as the position is read back from it.
 * Several tests apply a series of responses, where each builds on the state the one before left
 * behind.
 */
#include "matrix/client/sync_applier.h"

#include "log_capture.h"

#include "base/bounded_json.h"

#include "matrix/store/device_key_store.h"
#include "matrix/store/sqlite.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

namespace matrix::detail {
namespace {

using nlohmann::json;

const QString me = "@ai:localhost";

json message(const char* id, const char* body, qint64 ts = 1000, const char* sender = "@owner:localhost")
{
    return {{"event_id", id}, {"sender", sender}, {"type", "m.room.message"}, {"origin_server_ts", ts},
            {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The presence of state_key, even an empty one, is what makes this a state event; message() leaves
// it out.
json state(const char* id, const char* type, const char* key, json content, const char* sender = "@owner:localhost")
{
    return {{"event_id", id}, {"sender", sender}, {"type", type}, {"state_key", key}, {"origin_server_ts", 1},
            {"content", std::move(content)}};
}

// The member concerned is the state key and the sender is who made the change, so a user who
// leaves by choice needs both set to the same ID.
json member(const char* id, const char* user, const char* membership, const char* sender = "@owner:localhost")
{
    return state(id, "m.room.member", user, {{"membership", membership}}, sender);
}

// Initializer lists, not json: a json braced from one json is that json under clang but an array
// of it under GCC, so `{event}` would be no list at all in a clang build.
json joined(std::initializer_list<json> stateEvents, std::initializer_list<json> timeline, bool limited = false)
{
    return {{"state", {{"events", json::array_t(stateEvents)}}},
            {"timeline", {{"events", json::array_t(timeline)}, {"limited", limited}}}};
}

json response(const char* nextBatch, json rooms, json extra = json::object())
{
    json answer{{"next_batch", nextBatch}, {"rooms", std::move(rooms)}};
    answer.update(extra);
    return answer;
}

// Stands in for the encryption layer: learns a room key from a to-device event and decrypts with it.
class FakeCrypto : public CryptoHooks {
public:
    void processSyncExtras(const SyncExtras& extras) override
    {
        seen = extras;
        // Each room key replaces the one before, so a test has one usable key at a time, the
        // session_key text itself.
        for (const json& event : extras.toDeviceEvents)
            if (event.value("type", "") == "m.room_key")
                key = event["content"].value("session_key", "");
    }
    std::optional<Event> decrypt(const Event& event) override
    {
        // "verification:<type>" decrypts to that verification event, as a sharer's session would.
        const std::string ciphertext = event.content.value("ciphertext", "");
        if (ciphertext.starts_with("verification:")) {
            Event plain = event;
            // 13 is the length of "verification:", so the ciphertext verification:key gives the
            // type m.key.verification.key.
            plain.type = QString::fromStdString("m.key.verification." + ciphertext.substr(13));
            // The content is replaced, so the outer m.relates_to is lost here and must be put back
            // by the applier.
            plain.content = {{"key", "k"}};
            plain.decryptedFrom = MegolmOrigin{"K", "S", 0, "OWNERDEV"};
            return plain;
        }
        // "reaction" decrypts to a 👍 whose payload names a relation of its own.
        if (ciphertext == "reaction") {
            Event plain = event;
            plain.type = "m.reaction";
            // This relation must not reach the events handed on; $payload tells it apart from the
            // one in the clear.
            plain.content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$payload"}, {"key", "👍"}}}};
            plain.decryptedFrom = MegolmOrigin{"K", "S", 0, "OWNERDEV"};
            return plain;
        }
        // Without a learned key nothing decrypts from here on; the check for an empty key also
        // keeps an event without ciphertext, read as "", from matching it.
        if (key.empty() || ciphertext != key)
            return std::nullopt;
        // Starting from a copy keeps the event's ID, sender, room and time; only type and content
        // come from the decryption.
        Event plain = event;
        plain.type = "m.room.message";
        plain.content = {{"msgtype", "m.text"}, {"body", "entschlüsselt"}};
        return plain;
    }

    // Hands the queue out once and leaves it empty, so a second response does not deliver the same
    // events again.
    QList<Event> lateDecryptions() override { return std::exchange(late, {}); }
    void verificationEvent(const Event& event) override { verification.append(event); }

    SyncExtras seen;
    std::string key;
    QList<Event> late;
    QList<Event> verification;
};

using zelvo::test::LogCapture;

class SyncApplierTest : public ::testing::Test {
protected:
    QList<Event> apply(const json& answer)
    {
        // A new applier for each response: what must last between responses lives in the fixture's
        // members. The last field, left at its default here, tells whether a position came before;
        // one test sets it to false.
        return SyncApplier({rooms, accountData, *store, crypto, me, createdHere}).apply(answer);
    }
    // Opens the database file anew, so it shows what was committed and not what the fixture's own
    // store may hold in memory.
    std::vector<Room> storedRooms() const { return Store(dir.filePath("m.db"), "s", key).rooms(); }
    QString storedNextBatch() const
    {
        const auto session = Store(dir.filePath("m.db"), "s", key).session();
        return session ? session->nextBatch : QString();
    }
    static QStringList bodies(const QList<Event>& events)
    {
        QStringList result;
        // An event without a text body still takes its place as an empty string, so the result
        // also shows count and order.
        for (const Event& event : events)
            result.append(QString::fromStdString(event.content.value("body", "")));
        return result;
    }

    // Order matters: the store's initialiser needs the directory and key above it, and as members
    // are destroyed in reverse, the store closes before its directory is removed.
    QTemporaryDir dir;
    QByteArray key = Store::generateKey();
    std::unique_ptr<Store> store = std::make_unique<Store>(dir.filePath("m.db"), "s", key);
    RoomList rooms;
    QMap<QString, json> accountData;
    FakeCrypto crypto;
    QSet<QString> createdHere;
};

TEST_F(SyncApplierTest, JoinedRoomTakesStateTimelineAndLastEventAndPersistsThemWithThePosition)
{
    store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
    // The room is named Alt in the state section and Neu in the timeline, which is later and must
    // win.
    const QList<Event> timeline = apply(response(
        "s1", {{"join", {{"!r", joined({member("$m1", "@owner:localhost", "join"),
                                        state("$n1", "m.room.name", "", {{"name", "Alt"}})},
                                       {message("$a", "eins", 10), state("$n2", "m.room.name", "", {{"name", "Neu"}}),
                                        message("$b", "zwei", 20)})}}}}));

    // The empty entry is the name change: state events in the timeline are handed on, those in the
    // state section are not.
    EXPECT_EQ(bodies(timeline), QStringList({"eins", "", "zwei"}));
    const Room* room = rooms.find("!r");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->membership, Membership::join);
    EXPECT_EQ(room->name(), "Neu");
    EXPECT_EQ(room->lastEvent->eventId, "$b");
    EXPECT_FALSE(room->membersComplete);

    const std::vector<Room> stored = storedRooms();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name(), "Neu");
    EXPECT_EQ(stored[0].membershipOf("@owner:localhost"), "join");
    EXPECT_EQ(stored[0].lastEvent->eventId, "$b");
    EXPECT_EQ(storedNextBatch(), "s1");
}

TEST_F(SyncApplierTest, LimitedTimelineTakesTheGapFromTheStateSection)
{
    apply(response("s1", {{"join", {{"!r", joined({state("$n1", "m.room.name", "", {{"name", "A"}})}, {})}}}}));
    // Limited means that events were left out between the two responses. The rename and the
    // invitation are in the state section alone, so the name B can come from nowhere else.
    apply(response("s2", {{"join", {{"!r", joined({state("$n2", "m.room.name", "", {{"name", "B"}}),
                                                   member("$m", "@eve:localhost", "invite")},
                                                  {message("$x", "nach der Lücke")}, true)}}}}));
    const Room* room = rooms.find("!r");
    EXPECT_EQ(room->name(), "B");
    EXPECT_EQ(room->joinedAndInvitedMembers(), QList<QString>({"@eve:localhost"}));
    EXPECT_EQ(storedRooms()[0].name(), "B");
}

TEST_F(SyncApplierTest, InvitationReplacesStateAndIsNotTimeline)
{
    // Leaves a known room with a name behind, so that the invitation has older state to replace.
    apply(response("s1", {{"leave", {{"!r", joined({}, {state("$n", "m.room.name", "", {{"name", "Alt"}})})}}}}));
    // Invitation state comes stripped: the name event has neither ID nor time and must still be
    // taken, unlike such an event in a timeline.
    const json inviteState{{"events",
                            {{{"type", "m.room.name"}, {"state_key", ""}, {"sender", "@o:l"}, {"content", {{"name", "X"}}}},
                             member("$inv", "@ai:localhost", "invite")}}};
    const QList<Event> timeline = apply(response("s2", {{"invite", {{"!r", {{"invite_state", inviteState}}}}}}));

    EXPECT_TRUE(timeline.isEmpty());
    const Room* room = rooms.find("!r");
    EXPECT_EQ(room->membership, Membership::invite);
    EXPECT_EQ(room->state.size(), 2);
    EXPECT_EQ(room->name(), "X");
    EXPECT_EQ(storedRooms()[0].state.size(), 2);
    EXPECT_EQ(storedRooms()[0].membership, Membership::invite);
}

TEST_F(SyncApplierTest, LeftRoomsAreArchivedWithoutTimelineAndBansAreTold)
{
    // Both rooms come in the leave section; our own member event in the timeline is what tells a
    // ban from a plain leave.
    const QList<Event> timeline = apply(response(
        "s1", {{"leave", {{"!left", joined({}, {message("$a", "alt"), member("$l", "@ai:localhost", "leave", "@ai:localhost")})},
                          {"!banned", joined({}, {member("$b", "@ai:localhost", "ban")})}}}}));
    EXPECT_TRUE(timeline.isEmpty());
    EXPECT_EQ(rooms.find("!left")->membership, Membership::leave);
    EXPECT_EQ(rooms.find("!banned")->membership, Membership::ban);
}

TEST_F(SyncApplierTest, MalformedPartsAreSkippedAndTheRestApplied)
{
    store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
    json noId = message("$x", "ohne id");
    noId.erase("event_id");
    json badContent = message("$y", "");
    badContent["content"] = "text";
    json badStateKey = member("$z", "@x:l", "join");
    badStateKey["state_key"] = 5;
    // A state event without a state key is malformed in a state section (and would index the room's
    // state by a key it lacks); in a timeline it is an ordinary event. No content reaches the log.
    json noStateKey = state("$w", "m.room.name", "", {{"name", "geheim"}});
    noStateKey.erase("state_key");
    json noMemberKey = member("$v", "@x:l", "leave");
    noMemberKey.erase("state_key");
    const LogCapture log;
    // Bad pieces stand at each level: entries that are no objects, events with missing or wrongly
    // typed fields, sections of the wrong type and a room that is plain text.
    const QList<Event> timeline = apply(response(
        "s1", {{"join", {{"!r", joined({badStateKey, 17, noStateKey, noMemberKey},
                                        {noId, badContent, "kaputt", message("$ok", "gut")})},
                         {"!notanobject", "text"},
                         {"!badsections", {{"timeline", "x"}, {"state", {{"events", 3}}}}}}},
               {"invite", {{"!i", {{"invite_state", {{"events", {{{"type", "m.room.name"}}}}}}}}}},
               {"leave", {{"!l", joined({noMemberKey}, {noStateKey})}}}}));
    EXPECT_EQ(bodies(timeline), QStringList({"gut"}));
    EXPECT_TRUE(rooms.find("!r")->state.isEmpty());
    EXPECT_TRUE(rooms.find("!l")->state.isEmpty());
    // $w lacks its state key in both rooms, but for !l it is in the timeline, where it counts as
    // an ordinary event and no line is written.
    EXPECT_EQ(log.count("$w"), 1) << log.lines.join('\n').toStdString();
    // Once for the state section of !r and once for that of !l; with the line for $w this makes
    // the three below.
    EXPECT_EQ(log.count("$v"), 2);
    // Each line says why, in the text of the exception that was already gone when the line was written.
    EXPECT_EQ(log.count("state event without state_key"), 3);
    EXPECT_EQ(log.count("geheim"), 0);
    // A room whose value is no object is not entered in the list; one whose sections are unusable
    // still is.
    EXPECT_EQ(rooms.find("!notanobject"), nullptr);
    ASSERT_NE(rooms.find("!badsections"), nullptr);
    EXPECT_TRUE(rooms.find("!i")->state.isEmpty());
    EXPECT_EQ(storedNextBatch(), "s1");
}

// One event nested far too deep (cut off when the answer was parsed) is skipped; the response's
// other events and its position are taken, so the same response is not fetched forever.
TEST_F(SyncApplierTest, AnEventNestedTooDeepIsSkippedAndThePositionAdvances)
{
    store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
    // The depth is put in as text after dump(), as dump() is recursive and would have to walk a
    // hundred thousand levels itself.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    json answer = response("s2", {{"join", {{"!r", joined({}, {message("$a", "vorher"), "DEEP", message("$c", "nachher")})}}}},
                           {{"account_data", {{"events", {{{"type", "m.direct"}, {"content", {{"x", "DEEP"}}}}}}}}});
    std::string text = answer.dump();
    const std::string hostile = R"({"event_id":"$b","sender":"@owner:localhost","type":"m.room.message",)"
                                R"("origin_server_ts":1,"content":{"msgtype":"m.text","body":"b","x":)" + deep + "}}";
    // Members are dumped in key order: account_data's placeholder comes first.
    text.replace(text.find("\"DEEP\""), 6, deep);
    // Replaces the six characters of the quoted word. The first placeholder is gone by now, so
    // this finds the one in the timeline.
    text.replace(text.find("\"DEEP\""), 6, hostile);
    // Prune mode cuts off what is too deep and keeps the rest, so the parse succeeds and the
    // applier is left to drop the cut pieces.
    const json parsed = base::parseJson(text, nullptr, base::DeepJson::prune);
    ASSERT_FALSE(parsed.is_discarded());

    const LogCapture log;
    const QList<Event> timeline = apply(parsed);
    EXPECT_EQ(bodies(timeline), QStringList({"vorher", "nachher"}));
    EXPECT_EQ(log.count("$b"), 1);
    // The account data entry had its content cut too, and an incomplete m.direct must not be taken
    // for the real one.
    EXPECT_FALSE(accountData.contains("m.direct"));
    EXPECT_EQ(storedNextBatch(), "s2");
}

// An event without a usable ID or time could be kept (waiting for its room key) but never read back,
// nor named in a line: it is skipped with one line that names it no further, like any malformed one.
TEST_F(SyncApplierTest, EventsWithoutAUsableIdOrTimeAreSkipped)
{
    store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
    const auto withId = [](json event) {
        return [event](const json& id) mutable {
            event["event_id"] = id;
            return event;
        };
    };
    const auto withTime = [](json event) {
        return [event](const json& ts) mutable {
            // A null value stands for a missing field, since a table entry cannot leave its value
            // out.
            if (ts.is_null())
                event.erase("origin_server_ts");
            else
                event["origin_server_ts"] = ts;
            return event;
        };
    };
    struct Case {
        const char* name;
        json value;
        bool usable;
    };
    // The limit is 255 bytes with the $ included: $ and 254 letters pass, one more letter fails.
    // The control characters tried here fail, while a letter beyond ASCII passes. The NUL case
    // states its length of 4, as the text would otherwise end at the NUL.
    const Case ids[] = {
        {"empty", "", false},
        {"without '$'", "abc", false},
        {"256 bytes", "$" + std::string(255, 'a'), false},
        {"255 bytes", "$" + std::string(254, 'a'), true},
        {"a line break", "$a\nZELVO-HTTP gefälscht", false},
        {"a NUL", std::string("$a\0b", 4), false},
        {"DEL", "$a\x7f", false},
        {"a C1 control", "$a\u0085b", false},
        {"a letter beyond ASCII", "$ä", true},
    };
    // As the response's text is read: a number that is not negative reads as unsigned.
    const Case times[] = {
        {"missing", nullptr, false},
        {"a string", json::parse(R"("1000")"), false},
        {"a fraction", json::parse("1.5"), false},
        {"zero", json::parse("0"), false},
        {"negative", json::parse("-1"), false},
        {"above the signed range", json::parse("9223372036854775808"), false},
        {"one", json::parse("1"), true},
        {"the largest", json::parse("9223372036854775807"), true},
    };
    // Pairs each table with two builders, so a value is tried both in a timeline event and in a
    // state event. The times turn on the signed 64-bit range: 9223372036854775807 is its largest
    // value and passes, one more fails.
    const struct {
        const char* kind;
        const Case* cases;
        std::size_t count;
        std::function<json(const json&)> timeline, state;
    } members[] = {
        {"event_id", ids, std::size(ids), withId(message("", "geheim")), withId(member("", "@x:l", "join"))},
        {"origin_server_ts", times, std::size(times), withTime(message("$t", "geheim")),
         withTime(member("$s", "@x:l", "join"))},
    };
    for (const auto& member : members) {
        for (const Case* c = member.cases; c != member.cases + member.count; ++c) {
            SCOPED_TRACE(std::string(member.kind) + ": " + c->name);
            rooms.clear();
            store->clear();
            store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
            const LogCapture log;
            const QList<Event> timeline = apply(response(
                "s1", {{"join", {{"!r", joined({member.state(c->value)}, {member.timeline(c->value), message("$ok", "gut")})}}}}));
            EXPECT_EQ(bodies(timeline), c->usable ? QStringList({"geheim", "gut"}) : QStringList({"gut"}));
            EXPECT_EQ(rooms.find("!r")->state.size(), c->usable ? 1 : 0);
            // A bad value costs two lines, one for the state event and one for the timeline event.
            EXPECT_EQ(log.count("Malformed event skipped"), c->usable ? 0 : 2);
            // Neither a refused ID nor the content may show in a line: an ID with a line break
            // could otherwise start what looks like a log line of its own.
            for (const QString& line : log.lines)
                EXPECT_FALSE(line.contains("ZELVO-HTTP") || line.contains(QString(255, 'a')) || line.contains("geheim"))
                    << line.toStdString();
            EXPECT_EQ(storedNextBatch(), "s1");
        }
    }
}

TEST_F(SyncApplierTest, ResponseWithoutPositionIsRefusedWhole)
{
    json answer = response("s1", {{"join", {{"!r", joined({}, {message("$a", "a")})}}}});
    answer.erase("next_batch");
    // Nothing may be stored without a position, as the rooms would then be ahead of the point the
    // next sync starts from.
    EXPECT_THROW(apply(answer), std::runtime_error);
    EXPECT_TRUE(storedRooms().empty());
}

TEST_F(SyncApplierTest, StoreFailureKeepsThePositionAndARetryAppliesOnce)
{
    store->saveSession({QUrl("https://hs"), "t", me, "D", "s0"});
    // Makes the database itself refuse room state rows, through a second connection to the same
    // file, so the applier meets the error while it writes.
    sqlite::Database(dir.filePath("m.db"))
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON room_state BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const json answer = response("s1", {{"join", {{"!r", joined({member("$m", "@owner:localhost", "join")},
                                                                {message("$a", "a")})}}}});
    EXPECT_THROW(apply(answer), StoreError);
    EXPECT_TRUE(storedRooms().empty());
    // Rooms and position are stored together or not at all, so the failed response can be fetched
    // again from s0.
    EXPECT_EQ(storedNextBatch(), "s0");

    sqlite::Database(dir.filePath("m.db")).exec("DROP TRIGGER refuse");
    // The failed try may have left changes in memory; the same response again must still give one
    // room with one state entry.
    EXPECT_EQ(bodies(apply(answer)), QStringList({"a"}));
    EXPECT_EQ(rooms.all().size(), 1);
    EXPECT_EQ(rooms.find("!r")->state.size(), 1);
    EXPECT_EQ(storedNextBatch(), "s1");
}

TEST_F(SyncApplierTest, RoomsCreatedHereHaveCompleteMemberLists)
{
    createdHere.insert("!mine");
    apply(response("s1", {{"join", {{"!mine", joined({}, {})}, {"!theirs", joined({}, {})}}}}));
    EXPECT_TRUE(rooms.find("!mine")->membersComplete);
    EXPECT_FALSE(rooms.find("!theirs")->membersComplete);
}

// A long-poll woken only by something passing (typing, receipts, key counts) must not cost a commit to
// the disk; anything the store keeps must still reach it with its position.
TEST_F(SyncApplierTest, ThePositionIsStoredOnlyWithSomethingToKeep)
{
    json typing = json::object();
    typing["ephemeral"]["events"] = json::array({{{"type", "m.typing"}, {"content", {{"user_ids", {"@ai:localhost"}}}}}});
    const json counts{{"device_one_time_keys_count", {{"signed_curve25519", 50}}}};
    struct Case {
        const char* name;
        json rooms;
        json extra;
        bool stored;
    };
    // The stored flag says whether s2 must reach the database. Typing in !r, known from s1, leaves
    // nothing to keep, but the same typing in !new does, as the room itself is new. An invitation
    // with no events or a left room counts as well, because the membership changes.
    const Case cases[] = {
        {"typing notice", {{"join", {{"!r", typing}}}}, json::object(), false},
        {"key counts only", json::object(), counts, false},
        {"nothing at all", json::object(), json::object(), false},
        {"a message", {{"join", {{"!r", joined({}, {message("$x", "neu")})}}}}, json::object(), true},
        {"a state event", {{"join", {{"!r", joined({member("$j", "@b:localhost", "join")}, {})}}}}, json::object(),
         true},
        {"room account data", {{"join", {{"!r", {{"account_data", {{"events", {{{"type", "t"}, {"content", json::object()}}}}}}}}}}},
         json::object(), true},
        {"a new room, typing only", {{"join", {{"!new", typing}}}}, json::object(), true},
        {"an invitation", {{"invite", {{"!i", {{"invite_state", {{"events", json::array()}}}}}}}}, json::object(), true},
        {"a left room", {{"leave", {{"!r", joined({}, {})}}}}, json::object(), true},
        {"a to-device message", json::object(),
         {{"to_device", {{"events", {{{"type", "m.dummy"}, {"sender", "@b:localhost"}, {"content", json::object()}}}}}}},
         true},
        {"a device list change", json::object(), {{"device_lists", {{"changed", {"@b:localhost"}}}}}, true},
        {"account data", json::object(),
         {{"account_data", {{"events", {{{"type", "m.direct"}, {"content", json::object()}}}}}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rooms.clear();
        store->clear();
        store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
        // Gives the case a known room !r and s1 in the database, the position that stays if s2 is
        // not stored.
        apply(response("s1", {{"join", {{"!r", joined({member("$m", "@ai:localhost", "join")}, {message("$a", "eins")})}}}}));
        apply(response("s2", c.rooms, c.extra));
        EXPECT_EQ(storedNextBatch(), c.stored ? "s2" : "s1");
        // The first response of a client is stored whatever it holds: there is no position before it.
        store->saveSession({QUrl("https://hs"), "t", me, "D", ""});
        // With false as the last field there is no earlier position, so s2 is stored even for the
        // case with nothing in it.
        SyncApplier({rooms, accountData, *store, crypto, me, createdHere, false}).apply(response("s2", c.rooms, c.extra));
        EXPECT_EQ(storedNextBatch(), "s2");
        // What arrived later than a position left unstored is still kept, with its own position.
        apply(response("s3", {{"join", {{"!r", joined({}, {message("$c", "drei")})}}}}));
        EXPECT_EQ(storedNextBatch(), "s3");
    }
}

TEST_F(SyncApplierTest, AccountDataAndDeviceListsAreKept)
{
    DeviceKeyStore deviceKeyStore(*store);
    // Both users end this setup as current, so an outdated user found later owes it to the
    // response.
    deviceKeyStore.trackUsers({"@owner:localhost", "@gone:localhost"});
    deviceKeyStore.markUserCurrent("@owner:localhost");
    deviceKeyStore.saveDeviceKeys("@gone:localhost", {{"@gone:localhost", "G", json::object()}});
    deviceKeyStore.markUserCurrent("@gone:localhost");
    // The owner's devices changed, the untracked user's did too, and the third user left. The
    // entry of type broken has no content and is skipped.
    apply(response("s1", json::object(),
                   {{"account_data", {{"events", {{{"type", "m.direct"}, {"content", {{"@owner:localhost", {"!r"}}}}},
                                                  {{"type", "broken"}}}}}},
                    {"device_lists", {{"changed", {"@owner:localhost", "@untracked:localhost"}},
                                      {"left", {"@gone:localhost"}}}}}));
    EXPECT_EQ(accountData.value("m.direct"), json({{"@owner:localhost", {"!r"}}}));
    EXPECT_FALSE(accountData.contains("broken"));
    EXPECT_EQ(store->accountData().value("m.direct"), json({{"@owner:localhost", {"!r"}}}));
    // A change for a user who is not tracked adds nobody; a user who left loses the stored device
    // keys.
    EXPECT_EQ(deviceKeyStore.outdatedUsers(), QStringList({"@owner:localhost"}));
    EXPECT_TRUE(deviceKeyStore.deviceKeys({"@gone:localhost"}).isEmpty());
}

TEST_F(SyncApplierTest, EncryptionHooksSeeTheExtrasBeforeTheTimeline)
{
    const json encrypted{{"event_id", "$e"}, {"sender", "@owner:localhost"}, {"type", "m.room.encrypted"},
                         {"origin_server_ts", 5}, {"content", {{"ciphertext", "K1"}}}};
    const json undecryptable{{"event_id", "$u"}, {"sender", "@owner:localhost"}, {"type", "m.room.encrypted"},
                             {"origin_server_ts", 6}, {"content", {{"ciphertext", "other"}}}};
    // The key K1 comes in the same response as the event it opens, so that event decrypts only if
    // the to-device part is processed first. The second event fits no key.
    const QList<Event> timeline = apply(response(
        "s1", {{"join", {{"!r", joined({}, {encrypted, undecryptable})}}}},
        {{"to_device", {{"events", {{{"type", "m.room_key"}, {"sender", "@owner:localhost"},
                                     {"content", {{"session_key", "K1"}}}}}}}},
         {"device_lists", {{"changed", {"@owner:localhost"}}, {"left", json::array()}}},
         {"device_one_time_keys_count", {{"signed_curve25519", 3}}}}));

    ASSERT_EQ(timeline.size(), 2);
    EXPECT_EQ(timeline[0].type, "m.room.message");
    EXPECT_EQ(timeline[0].content["body"], "entschlüsselt");
    // What cannot be decrypted is handed on as it came, not dropped.
    EXPECT_EQ(timeline[1].type, "m.room.encrypted");
    EXPECT_EQ(crypto.seen.deviceListsChanged, QStringList({"@owner:localhost"}));
    EXPECT_EQ(crypto.seen.oneTimeKeyCounts, json({{"signed_curve25519", 3}}));
}

// Once encrypted, a room stays so for this client whatever its state says later, and plain text in it
// is never handed on: anyone with the server, or a member's token, can post that.
TEST_F(SyncApplierTest, ARoomOnceEncryptedStaysEncryptedAndItsPlainTextIsNotHandedOn)
{
    const json megolm = state("$e1", "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    const json encrypted{{"event_id", "$c"}, {"sender", "@owner:localhost"}, {"type", "m.room.encrypted"},
                         {"origin_server_ts", 5}, {"content", {{"ciphertext", "x"}}}};
    LogCapture log;
    // The state section turns encryption on before the timeline is read, so the plain text $p is
    // dropped with one line. The member event stays, being state, and so does $c, which is
    // encrypted though no key fits.
    const QList<Event> first = apply(response(
        "s1", {{"join", {{"!r", joined({megolm}, {message("$p", "gefälscht"), member("$m", "@eve:localhost", "join"),
                                                  encrypted})}}}}));
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].eventId, "$m");
    EXPECT_EQ(first[1].eventId, "$c");
    EXPECT_EQ(log.count("$p"), 1);

    const json downgrades[] = {state("$e2", "m.room.encryption", "", json::object()),
                               state("$e3", "m.room.encryption", "", {{"algorithm", "m.plaintext"}})};
    for (const json& downgrade : downgrades) {
        const QList<Event> later = apply(response(
            "s2", {{"join", {{"!r", joined({}, {downgrade, message("$q", "nach dem Wechsel")})}}}}));
        EXPECT_EQ(later.size(), 1) << downgrade.dump(); // the state event itself, not the plain text
        EXPECT_EQ(rooms.find("!r")->encryptionAlgorithm(), "m.megolm.v1.aes-sha2");
        EXPECT_EQ(storedRooms()[0].encryptionAlgorithm(), "m.megolm.v1.aes-sha2");
    }

    // An invitation replaces what is known of a room, but not that it was encrypted.
    const json inviteState{{"events", {member("$inv", "@ai:localhost", "invite")}}};
    // The invitation's state says nothing of encryption, so the algorithm can only have been
    // carried over from before.
    apply(response("s3", {{"invite", {{"!r", {{"invite_state", inviteState}}}}}}));
    EXPECT_EQ(rooms.find("!r")->encryptionAlgorithm(), "m.megolm.v1.aes-sha2");
    EXPECT_EQ(storedRooms()[0].encryptionAlgorithm(), "m.megolm.v1.aes-sha2");
}

// The relation of a decrypted event is the one in the clear, which the homeserver aggregates by: one
// inside the payload never counts, whether it differs from it or stands alone.
TEST_F(SyncApplierTest, ADecryptedEventsRelationIsTheOneInTheClear)
{
    const json megolm = state("$e1", "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    const json cleartext{{"rel_type", "m.annotation"}, {"event_id", "$progress"}, {"key", "🛑"}};
    const struct {
        const char* name;
        json content;
        json expected;
    } cases[] = {
        {"in the clear", {{"ciphertext", "reaction"}, {"m.relates_to", cleartext}}, cleartext},
        {"in the payload alone", {{"ciphertext", "reaction"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The IDs differ because both cases go into the same room of one fixture.
        const json reaction{{"event_id", c.expected.is_null() ? "$r2" : "$r1"}, {"sender", "@owner:localhost"}, {"type", "m.room.encrypted"},
                            {"origin_server_ts", 9}, {"content", c.content}};
        const QList<Event> timeline = apply(response("s1", {{"join", {{"!r", joined({megolm}, {reaction})}}}}));
        ASSERT_EQ(timeline.size(), 1);
        EXPECT_EQ(timeline[0].type, "m.reaction");
        if (c.expected.is_null())
            EXPECT_FALSE(timeline[0].content.contains("m.relates_to"));
        else
            EXPECT_EQ(timeline[0].content["m.relates_to"], c.expected);
    }
}

// Verification events go to the encryption layer alone, whether they came in the clear (as clients send
// them even into encrypted rooms), encrypted, or late; nothing else in the clear gets through with them.
TEST_F(SyncApplierTest, VerificationEventsGoToTheEncryptionLayerAlone)
{
    const json megolm = state("$e1", "m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}});
    const json relation{{"rel_type", "m.reference"}, {"event_id", "$request"}};
    json request = message("$request", "verify me");
    // A request is an ordinary m.room.message by type; only its msgtype marks it as verification.
    request["content"] = {{"msgtype", "m.key.verification.request"}, {"body", "verify me"}, {"to", me.toStdString()}};
    const json start{{"event_id", "$start"}, {"sender", "@owner:localhost"}, {"type", "m.key.verification.start"},
                     {"origin_server_ts", 7}, {"content", {{"method", "m.sas.v1"}, {"m.relates_to", relation}}}};
    const json encryptedKey{{"event_id", "$key"}, {"sender", "@owner:localhost"}, {"type", "m.room.encrypted"},
                            {"origin_server_ts", 8},
                            {"content", {{"ciphertext", "verification:key"}, {"m.relates_to", relation}}}};
    // A state key makes this a state event in spite of its type, so it stays in the timeline and
    // is not diverted.
    const json stateDressedUp = state("$s", "m.key.verification.start", "", {{"method", "m.sas.v1"}});
    Event late;
    late.roomId = "!r";
    late.eventId = "$mac";
    late.sender = "@owner:localhost";
    late.type = "m.key.verification.mac";
    crypto.late = {late};

    const QList<Event> timeline = apply(response(
        "s1", {{"join", {{"!r", joined({megolm}, {request, start, encryptedKey, message("$p", "im Klartext"),
                                                  stateDressedUp})}}}}));
    QStringList diverted;
    for (const Event& event : crypto.verification)
        diverted << event.eventId;
    // The late event comes first, ahead of those in the timeline, which follow in their own order.
    EXPECT_EQ(diverted, QStringList({"$mac", "$request", "$start", "$key"}));
    ASSERT_EQ(crypto.verification.size(), 4);
    // The relation, outside the encryption, comes with the decrypted content.
    EXPECT_EQ(crypto.verification[3].content["m.relates_to"], relation);
    EXPECT_EQ(crypto.verification[3].content["key"], "k");
    QStringList handedOn;
    for (const Event& event : timeline)
        handedOn << event.eventId;
    EXPECT_EQ(handedOn, QStringList{"$s"}) << "the state event only; the plain text is dropped as before";
}

} // namespace
} // namespace matrix::detail
