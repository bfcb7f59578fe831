/*
 * Checks how the direct chat with a user is found, how the partner of a room is named, and how the
 * map from user to room IDs is changed. Rooms are described by short specs, which roomsOf turns
 * into a RoomList; the map is the JSON content of m.direct. The lookup runs as a table of cases,
 * each giving a map, rooms and the expected room ID, while partner and map changes have tests of
 * their own. The functions under test get their data as arguments, so the cases share no state.
 */
#include "matrix/client/direct_chats.h"

#include <gtest/gtest.h>

#include <ostream>

namespace matrix::detail {
namespace {

const QString me = "@ai:localhost";
const QString owner = "@owner:localhost";

struct RoomSpec {
    QString id;
    Membership membership = Membership::join;
    std::optional<qint64> lastEventTs;
    QString inviter;         // for invitations: the sender of our member event
    bool isDirect = false;   // its is_direct
};

RoomList roomsOf(const std::vector<RoomSpec>& specs)
{
    RoomList rooms;
    for (const RoomSpec& spec : specs) {
        Room& room = rooms.obtain(spec.id);
        room.membership = spec.membership;
        // Without a time the room keeps no last event at all, which differs from an event at time
        // 0: the lookup ranks a room without one behind a room at 0.
        if (spec.lastEventTs) {
            Event last;
            last.roomId = spec.id;
            last.originServerTs = *spec.lastEventTs;
            room.lastEvent = last;
        }
        if (!spec.inviter.isEmpty()) {
            Event invite;
            invite.roomId = spec.id;
            invite.type = "m.room.member";
            invite.stateKey = me;
            // The inviter is the sender of the member event whose state key is our own user, so
            // the two IDs must not be swapped.
            invite.sender = spec.inviter;
            invite.content = {{"membership", "invite"}};
            if (spec.isDirect)
                invite.content["is_direct"] = true;
            room.state.insert(qMakePair(invite.type, me), invite);
        }
    }
    return rooms;
}

struct LookupCase {
    const char* name;
    nlohmann::json direct;
    std::vector<RoomSpec> rooms;
    std::optional<QString> expected;
};

// Lets a failing case show its name; GoogleTest finds this function by the argument's type.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class DirectChatWith : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DirectChatWith, FollowsTheLookupRules)
{
    const LookupCase& c = GetParam();
    EXPECT_EQ(directChatWith(c.direct, roomsOf(c.rooms), me, owner), c.expected);
}

// In the first case both rooms are joined and 200 is later than 100, so !b wins though !a is
// listed first. At equal times the listing order decides, not the room ID. In the malformed case
// the user maps to a string where a list belongs, and no room is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectChatWith,
    ::testing::Values(
        LookupCase{"two_joined_the_newer_last_event_wins",
                   {{"@owner:localhost", {"!a", "!b"}}},
                   {{"!a", Membership::join, 100}, {"!b", Membership::join, 200}},
                   "!b"},
        LookupCase{"no_last_event_counts_as_earliest",
                   {{"@owner:localhost", {"!a", "!b"}}},
                   {{"!a", Membership::join, std::nullopt}, {"!b", Membership::join, 0}},
                   "!b"},
        LookupCase{"equal_times_the_first_listed_wins",
                   {{"@owner:localhost", {"!b", "!a"}}},
                   {{"!a", Membership::join, 5}, {"!b", Membership::join, 5}},
                   "!b"},
        LookupCase{"listed_but_unknown_or_not_joined_rooms_do_not_count",
                   {{"@owner:localhost", {"!gone", "!left", "!a"}}},
                   {{"!left", Membership::leave, 999}, {"!a", Membership::join, 1}},
                   "!a"},
        LookupCase{"joined_chat_beats_a_direct_invitation",
                   {{"@owner:localhost", {"!a"}}},
                   {{"!inv", Membership::invite, std::nullopt, "@owner:localhost", true}, {"!a", Membership::join}},
                   "!a"},
        LookupCase{"direct_invitation_from_the_user",
                   nlohmann::json::object(),
                   {{"!plain", Membership::invite, std::nullopt, "@owner:localhost", false},
                    {"!other", Membership::invite, std::nullopt, "@eve:localhost", true},
                    {"!inv", Membership::invite, std::nullopt, "@owner:localhost", true},
                    {"!inv2", Membership::invite, std::nullopt, "@owner:localhost", true}},
                   "!inv"},
        LookupCase{"listed_room_that_is_only_an_invitation_without_is_direct",
                   {{"@owner:localhost", {"!inv"}}},
                   {{"!inv", Membership::invite, std::nullopt, "@owner:localhost", false}},
                   std::nullopt},
        LookupCase{"malformed_m_direct_is_ignored",
                   {{"@owner:localhost", "!a"}},
                   {{"!a", Membership::join, 1}},
                   std::nullopt},
        LookupCase{"nothing", nlohmann::json::object(), {}, std::nullopt}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(DirectChatPartner, InviterThenFirstListingUserThenNone)
{
    const RoomList rooms = roomsOf({{"!inv", Membership::invite, std::nullopt, "@eve:localhost", true},
                                    {"!joined", Membership::join},
                                    {"!lonely", Membership::join}});
    // JSON object keys are kept sorted, so @bob comes before @owner and is the partner found for
    // !joined, which both list.
    const nlohmann::json direct{{"@bob:localhost", {"!joined"}}, {"@owner:localhost", {"!inv", "!joined"}}};
    EXPECT_EQ(directChatPartner(direct, rooms.find("!inv"), me), "@eve:localhost");
    EXPECT_EQ(directChatPartner(direct, rooms.find("!joined"), me), "@bob:localhost");
    EXPECT_EQ(directChatPartner(direct, rooms.find("!lonely"), me), std::nullopt);
    EXPECT_EQ(directChatPartner(direct, nullptr, me), std::nullopt);
}

TEST(DirectMap, AddingAppendsOnceAndRemovingDropsEmptiedUsers)
{
    const nlohmann::json direct{{"@owner:localhost", {"!a"}}, {"@bob:localhost", {"!a", "!b"}}};

    // No value means the room is already listed, so there is no changed map to send.
    EXPECT_EQ(withDirectRoom(direct, owner, "!a"), std::nullopt);
    EXPECT_EQ(withDirectRoom(direct, owner, "!c"),
              nlohmann::json({{"@owner:localhost", {"!a", "!c"}}, {"@bob:localhost", {"!a", "!b"}}}));
    EXPECT_EQ(withDirectRoom(nlohmann::json(), "@new:localhost", "!n"), nlohmann::json({{"@new:localhost", {"!n"}}}));

    // The owner's only room goes and the key with it; the other user keeps !b.
    EXPECT_EQ(withoutDirectRoom(direct, "!a"), nlohmann::json({{"@bob:localhost", {"!b"}}}));
    EXPECT_EQ(withoutDirectRoom(direct, "!zzz"), direct);
}

} // namespace
} // namespace matrix::detail
