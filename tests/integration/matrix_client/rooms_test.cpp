/*
 * Checks the client's room operations from several sides: the requests logged by the homeserver,
 * the state the homeserver holds, and the client's own view in memory and in its store. The usual
 * pattern is to bring rooms into a known state, clear the request log, run one operation and
 * compare what was sent. Operations return when their requests are done, but changes made by other
 * accounts arrive by sync, so those are awaited before the client's view is read.
 */
#include "client_fixture.h"

#include <QDateTime>

namespace matrix::test {
namespace {

// The log keeps each body as text, so it is parsed again here. Comparing JSON values makes the
// order of the keys irrelevant.
json bodyOf(const json& entry) { return json::parse(std::string(entry["body"])); }

std::vector<std::string> methodsAndPaths(const std::vector<json>& entries)
{
    std::vector<std::string> lines;
    for (const json& entry : entries)
        lines.push_back(std::string(entry["method"]) + " " + std::string(entry["path"]));
    return lines;
}

// IDs appear percent-encoded in logged paths: "@a:b" becomes "%40a%3Ab". Expected paths must be
// built the same way to match.
std::string enc(const QString& id) { return QUrl::toPercentEncoding(id).toStdString(); }

TEST_F(ClientTest, DirectChatLookUpFollowsLastEventsThenInvitations)
{
    startAi();
    const Account owner = newUser("owner");
    const QString a = runTask(client_->createDirectChat(owner.userId, false));
    const QString b = runTask(client_->createDirectChat(owner.userId, false));
    // The owner is merely invited so far and has to join before sending messages.
    for (const QString& roomId : {a, b})
        ASSERT_EQ(as(owner, "POST", "/rooms/" + QUrl::toPercentEncoding(roomId) + "/join", json::object()).status, 200);

    // directChatWith() is answered from the client's own view. Without waiting for the sync that
    // delivers the event, the check would race against it.
    const auto latestIs = [&](const QString& roomId, const QString& eventId) {
        return waitUntil([&] {
            const Room* room = client_->room(roomId);
            return room && room->lastEvent && room->lastEvent->eventId == eventId;
        });
    };
    // "Later" is by the homeserver's millisecond: two messages within one are a tie.
    const auto nextMillisecondAfterLastIn = [&](const QString& roomId) {
        // Reads lastEvent unchecked, so call this only after latestIs() has succeeded for the
        // room. With a last event at 1000 ms it returns once the clock shows 1001, which assumes
        // that homeserver and test share a clock.
        const qint64 thenMs = client_->room(roomId)->lastEvent->originServerTs;
        return waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > thenMs; });
    };
    ASSERT_TRUE(latestIs(a, sendTextAs(owner, a, "früher")));
    ASSERT_TRUE(nextMillisecondAfterLastIn(a));
    ASSERT_TRUE(latestIs(b, sendTextAs(owner, b, "später")));
    EXPECT_EQ(client_->directChatWith(owner.userId), b);
    ASSERT_TRUE(nextMillisecondAfterLastIn(b));
    ASSERT_TRUE(latestIs(a, sendTextAs(owner, a, "noch später")));
    // The answer moves back to the room created first, so the latest event decides and not the
    // order of creation.
    EXPECT_EQ(client_->directChatWith(owner.userId), a);

    const Account inviter = newUser("inviter");
    const QString invited = createRoomAs(inviter, {{"is_direct", true}, {"invite", {ai_.userId.toStdString()}}});
    ASSERT_TRUE(waitForRoom(invited, Membership::invite));
    // There is no joined room with the inviter, so the open invitation is the answer.
    EXPECT_EQ(client_->directChatWith(inviter.userId), invited);
    EXPECT_EQ(client_->directChatPartner(invited), inviter.userId);
    EXPECT_EQ(client_->directChatPartner(a), owner.userId);

    // Without any shared room the look-up reports nothing; it does not create a chat.
    EXPECT_EQ(client_->directChatWith(newUser("stranger").userId), std::nullopt);
}

TEST_F(ClientTest, CreateDirectChatAsksForAPrivateRoomAndListsItInMDirect)
{
    startAi();
    const Account owner = newUser("owner");
    clearRequests();
    const QString encrypted = runTask(client_->createDirectChat(owner.userId, true));
    const QString plain = runTask(client_->createDirectChat(owner.userId, false));

    const std::vector<json> creations = requests("/createRoom", "POST");
    ASSERT_EQ(creations.size(), 2u);
    // The two requests differ only in initial_state. Its extra pair of braces makes it an array
    // holding one event object, because a braced list becomes a JSON object only when all its
    // elements are pairs that start with a string.
    EXPECT_EQ(bodyOf(creations[0]),
              json({{"preset", "trusted_private_chat"},
                    {"is_direct", true},
                    {"invite", {owner.userId.toStdString()}},
                    {"initial_state",
                     {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}}));
    EXPECT_EQ(bodyOf(creations[1]),
              json({{"preset", "trusted_private_chat"}, {"is_direct", true}, {"invite", {owner.userId.toStdString()}}}));

    const std::vector<json> directs = requests("/account_data/m.direct", "PUT");
    ASSERT_EQ(directs.size(), 2u);
    EXPECT_EQ(directs[0]["path"], "/_matrix/client/v3/user/" + enc(ai_.userId) + "/account_data/m.direct");
    // The inner braces hold two plain strings and so become an array, giving one user with two
    // room IDs in the order of creation.
    const json both{{owner.userId.toStdString(), {encrypted.toStdString(), plain.toStdString()}}};
    // Writing account data replaces the whole value, so the second request has to repeat the first
    // room. Sending just the new one would drop the encrypted chat from the list.
    EXPECT_EQ(bodyOf(directs[1]), both);
    EXPECT_EQ(client_->directChats(), both);
    // The homeserver's copy must match both what was sent and what the client holds.
    EXPECT_EQ(server().control("GET", "/users/" + QUrl::toPercentEncoding(ai_.userId))["account_data"]["m.direct"], both);

    ASSERT_TRUE(waitForRoom(encrypted, Membership::join));
    EXPECT_EQ(client_->room(encrypted)->encryptionAlgorithm(), "m.megolm.v1.aes-sha2");
}

// The encryption of a chat this client creates is known from its own request, before any sync and
// whatever the homeserver's state of the room says later, and it is kept across a restart.
TEST_F(ClientTest, AChatCreatedEncryptedIsEncryptedFromTheAnswerOn)
{
    ai_ = newUser("ai");
    client_ = makeClient();
    runTask(client_->setUpSession(Client::Credentials{QUrl(server().url()), ai_.token, ai_.userId}));
    // No sync loop yet: nothing but the answer to createRoom can tell the client about the room.
    const QString roomId = runTask(client_->createDirectChat(newUser("owner").userId, true));
    const Room* created = client_->room(roomId);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->encryptionAlgorithm(), "m.megolm.v1.aes-sha2");

    // `created` came from the client that is destroyed here, so the room is looked up again by its
    // ID below.
    restartFromStore();
    ASSERT_NE(client_->room(roomId), nullptr);
    EXPECT_EQ(client_->room(roomId)->encryptionAlgorithm(), "m.megolm.v1.aes-sha2");
}

TEST_F(ClientTest, JoiningADirectInvitationListsItUnderTheInviterFirst)
{
    startAi();
    const Account owner = newUser("owner");
    const QString direct = createRoomAs(owner, {{"is_direct", true}, {"invite", {ai_.userId.toStdString()}}});
    const QString group = createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}});
    ASSERT_TRUE(waitForRoom(direct, Membership::invite));
    ASSERT_TRUE(waitForRoom(group, Membership::invite));
    // Taken while both invitations are open and checked at the end: an invitation alone must not
    // add anything to the list.
    const json before = client_->directChats();

    clearRequests();
    runTask(client_->joinRoom(direct));
    // The vectors are compared in order, so this also proves that the m.direct update goes out
    // before the join.
    EXPECT_EQ(methodsAndPaths(operations()),
              (std::vector<std::string>{"PUT /_matrix/client/v3/user/" + enc(ai_.userId) + "/account_data/m.direct",
                                        "POST /_matrix/client/v3/rooms/" + enc(direct) + "/join"}));
    EXPECT_EQ(client_->directChats(), json({{owner.userId.toStdString(), {direct.toStdString()}}}));

    clearRequests();
    runTask(client_->joinRoom(group));
    // The invitation to the group was not marked as direct, so the join is the only request and
    // the list stays as it is.
    EXPECT_EQ(methodsAndPaths(operations()),
              (std::vector<std::string>{"POST /_matrix/client/v3/rooms/" + enc(group) + "/join"}));
    EXPECT_TRUE(before.empty());
}

TEST_F(ClientTest, ForgottenRoomIsGoneFromClientStoreAndHomeserver)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = sharedRoom(owner);
    runTask(client_->leaveRoom(roomId));
    // A room has to be left before it can be forgotten, and the client's own view must show that
    // first.
    ASSERT_TRUE(waitForRoom(roomId, Membership::leave));

    clearRequests();
    runTask(client_->forgetRoom(roomId));
    EXPECT_EQ(methodsAndPaths(operations()),
              (std::vector<std::string>{"POST /_matrix/client/v3/rooms/" + enc(roomId) + "/forget"}));
    EXPECT_EQ(client_->room(roomId), nullptr);
    // The store is checked separately, since a room left there would come back with the next
    // start.
    for (const Room& stored : store_->rooms())
        EXPECT_NE(stored.id, roomId);

    // The first check after this sees what the new client loaded from the store.
    restartFromStore();
    EXPECT_EQ(client_->room(roomId), nullptr);
    // Later syncs do not bring it back either.
    const QString next = createRoomAs(owner, {{"invite", {ai_.userId.toStdString()}}});
    // The new invitation proves that a sync has arrived since the restart. Without it the next
    // check could pass simply because nothing had been synced yet.
    ASSERT_TRUE(waitForRoom(next, Membership::invite));
    EXPECT_EQ(client_->room(roomId), nullptr);
    // What remains is the new invitation alone.
    EXPECT_EQ(client_->rooms().size(), 1);
}

TEST_F(ClientTest, RemovingFromDirectChatsDropsEmptiedUsers)
{
    startAi();
    const Account owner = newUser("owner");
    const Account other = newUser("other");
    const QString a = runTask(client_->createDirectChat(owner.userId, false));
    const QString b = runTask(client_->createDirectChat(owner.userId, false));
    const QString c = runTask(client_->createDirectChat(other.userId, false));

    // c is the only chat with `other`, so the user's key has to disappear instead of keeping an
    // empty array. Removing a then leaves the owner with b.
    runTask(client_->removeFromDirectChats(c));
    runTask(client_->removeFromDirectChats(a));
    const json expected{{owner.userId.toStdString(), {b.toStdString()}}};
    EXPECT_EQ(client_->directChats(), expected);
    // The log also holds the writes made while creating the chats, so only the last one is
    // compared.
    EXPECT_EQ(bodyOf(requests("/account_data/m.direct", "PUT").back()), expected);
}

TEST_F(ClientTest, RoomOperationsSendWhatTheHomeserverExpects)
{
    startAi();
    const Account owner = newUser("owner");
    const QString roomId = runTask(client_->createDirectChat(owner.userId, false));
    const std::string room = "/_matrix/client/v3/rooms/" + enc(roomId);
    const std::string me = enc(ai_.userId);

    clearRequests();
    runTask(client_->setRoomName(roomId, "OL"));
    runTask(client_->setTyping(roomId, true, std::chrono::milliseconds(30000)));
    runTask(client_->setTyping(roomId, false));
    runTask(client_->setDisplayName("CL"));
    const Account guest = newUser("guest");
    runTask(client_->inviteUser(roomId, guest.userId));

    std::vector<std::pair<std::string, json>> got;
    // Method, path and body are kept together in sending order, so a swapped, missing or
    // additional request fails the comparison.
    for (const json& entry : operations())
        got.emplace_back(std::string(entry["method"]) + " " + std::string(entry["path"]), bodyOf(entry));
    // The name's path ends in a slash because its state key is empty. The timeout of 30000 ms is
    // sent when typing starts and left out when it stops.
    const std::vector<std::pair<std::string, json>> expected{
        {"PUT " + room + "/state/m.room.name/", {{"name", "OL"}}},
        {"PUT " + room + "/typing/" + me, {{"typing", true}, {"timeout", 30000}}},
        {"PUT " + room + "/typing/" + me, {{"typing", false}}},
        {"PUT /_matrix/client/v3/profile/" + me + "/displayname", {{"displayname", "CL"}}},
        {"POST " + room + "/invite", {{"user_id", guest.userId.toStdString()}}},
    };
    EXPECT_EQ(got, expected);
    const json members = server().control("GET", "/rooms/" + QUrl::toPercentEncoding(roomId))["members"];
    // Confirms that the homeserver acted on the invitation and did not merely receive the request.
    EXPECT_EQ(members[guest.userId.toStdString()], "invite");
}

TEST_F(ClientTest, MemberListIsFetchedOnceThenHeld)
{
    startAi();
    const Account owner = newUser("owner");
    const Account guest = newUser("guest");
    const QString roomId = createRoomAs(owner, {{"invite", {ai_.userId.toStdString(), guest.userId.toStdString()}}});
    ASSERT_TRUE(waitForRoom(roomId, Membership::invite));
    runTask(client_->joinRoom(roomId));
    ASSERT_TRUE(waitForRoom(roomId, Membership::join));

    clearRequests();
    // Contains the client's own account and the guest, who has not accepted the invitation. Both
    // sides are sorted because the order of members is not part of the check.
    QStringList expected{ai_.userId, owner.userId, guest.userId};
    expected.sort();
    QStringList first = runTask(client_->joinedAndInvitedMembers(roomId));
    first.sort();
    EXPECT_EQ(first, expected);
    QStringList second = runTask(client_->joinedAndInvitedMembers(roomId));
    second.sort();
    EXPECT_EQ(second, expected);
    // One request for two calls: the second answer came from the list already held.
    EXPECT_EQ(requests("/members").size(), 1u);
    EXPECT_TRUE(client_->room(roomId)->membersComplete);

    // A room created here is complete from the start.
    const QString created = runTask(client_->createDirectChat(owner.userId, false));
    ASSERT_TRUE(waitForRoom(created, Membership::join));
    clearRequests();
    // The two are the client's own account and the owner, who is invited but has not joined. The
    // log was cleared just before, so a fetch made for this call would show up below.
    EXPECT_EQ(runTask(client_->joinedAndInvitedMembers(created)).size(), 2);
    EXPECT_TRUE(requests("/members").empty());
}

} // namespace
} // namespace matrix::test
