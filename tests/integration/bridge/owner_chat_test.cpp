/*
 * Runs the bridge service against the test homeserver and checks how it keeps its direct chat with
 * the owner: which invitations it takes, and when it creates, picks, renames, refills or replaces
 * a chat. Tests arrange rooms through plain client API calls, several of them made as the AI
 * account itself, so the request log is cleared between arranging and acting wherever the log is
 * to show the bridge's work alone. The bridge acts on syncs in its own time, so results are mostly
 * polled with a timeout before the log is read. Expectations combine what the server holds
 * (membership, name, m.direct) with what was requested.
 */
#include "bridge_fixture.h"

#include <QThread>

using namespace zelvo;
using namespace zelvo::test;
using nlohmann::json;

namespace {

// The creation request the bridge must send, compared as a whole: an extra or missing key fails
// the test. It carries no room name, since the name is set by a separate state event.
json encryptedDirectChat(const QString& ownerId)
{
    // nlohmann::json turns a brace list into an object only if every element is a pair starting
    // with a string. The outer braces after "initial_state" therefore give an array with one event
    // object, and the single ID after "invite" gives an array of one string.
    return {{"preset", "trusted_private_chat"},
            {"is_direct", true},
            {"invite", {ownerId.toStdString()}},
            {"initial_state",
             {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
}

class OwnerChatTest : public BridgeTest {
protected:
    // A direct chat the AI account made earlier, named `name`, listed in its m.direct, joined by the owner.
    QString earlierChat(const QString& name)
    {
        const QString roomId = createRoom(ai, {{"preset", "trusted_private_chat"},
                                               {"is_direct", true},
                                               {"invite", {owner.userId.toStdString()}},
                                               {"name", name.toStdString()}});
        // Writing account data replaces the whole content, so the current map is read first and
        // extended. A second call for the same owner thus lists two rooms, in the order they were
        // made. For an owner without an entry, operator[] adds null, which push_back turns into an
        // array.
        json direct = directChats(ai.userId);
        direct[owner.userId.toStdString()].push_back(roomId.toStdString());
        call("PUT", "/_matrix/client/v3/user/" + ai.userId + "/account_data/m.direct", direct, ai.token);
        join(owner, roomId);
        return roomId;
    }

    // Asks the server anew on each call, so it can be polled. No entry for the owner gives an
    // empty list.
    QStringList ownerChatsInDirect() const
    {
        QStringList list;
        for (const json& id : directChats(ai.userId).value(owner.userId.toStdString(), json::array()))
            list << QString::fromStdString(id.get<std::string>());
        return list;
    }

    QList<json> createRoomBodies() const
    {
        QList<json> bodies;
        for (const Request& request : aiRequests())
            if (request.method == "POST" && request.path == "/_matrix/client/v3/createRoom")
                bodies << request.body;
        return bodies;
    }

    // Requests that change rooms; a pass over a chat that is in order sends none.
    QStringList roomChanges() const
    {
        // Joins, leaves and forgets are not counted here, so a test that cares about them has to
        // check membership or the log itself.
        QStringList changes;
        for (const QString& line : lines(aiRequests()))
            if (line.startsWith("POST /_matrix/client/v3/createRoom") || line.contains("/state/")
                || line.endsWith("/invite") || line.contains("/account_data/"))
                changes << line;
        return changes;
    }
};

TEST_F(OwnerChatTest, InvitationsOfTheOwnerAreJoinedAllOthersRejected)
{
    start();
    const Account stranger = newPerson(QStringLiteral("fremd"));
    const QString fromStranger = createRoom(stranger, {{"invite", {ai.userId.toStdString()}}});
    const QString strangerDirect =
        createRoom(stranger, {{"is_direct", true}, {"invite", {ai.userId.toStdString()}}});
    const QString ownerDirect = createRoom(owner, {{"preset", "trusted_private_chat"},
                                                   {"is_direct", true},
                                                   {"invite", {ai.userId.toStdString()}}});
    const QString ownerPlain = createRoom(owner, {{"invite", {ai.userId.toStdString()}}});

    // The four rooms cross sender with is_direct: the sender alone decides between join and leave,
    // while the flag decides whether a joined room is listed in m.direct.
    const std::pair<QString, const char*> expected[] = {
        {fromStranger, "leave"}, {strangerDirect, "leave"}, {ownerDirect, "join"}, {ownerPlain, "join"}};
    // The binding named membership hides the fixture's method, hence the qualified call inside the
    // lambda.
    for (const auto& [roomId, membership] : expected)
        EXPECT_TRUE(waitUntil([&] { return BridgeTest::membership(roomId, ai.userId) == membership; },
                              std::chrono::seconds(30)))
            << membership;

    // The direct invitation went into m.direct under the owner before it was joined.
    EXPECT_TRUE(ownerChatsInDirect().contains(ownerDirect));
    EXPECT_FALSE(ownerChatsInDirect().contains(ownerPlain));
    const QStringList log = lines(aiRequests());
    const qsizetype listed = log.indexOf("PUT /_matrix/client/v3/user/" + ai.userId + "/account_data/m.direct");
    qsizetype joined = -1;
    for (qsizetype i = 0; i < log.size() && joined < 0; ++i)
        if (log[i].startsWith("POST ") && log[i].contains(ownerDirect) && log[i].contains("join"))
            joined = i;
    // indexOf gives -1 for a missing write, which would pass as earlier than any join found, so
    // its presence is checked separately. If no join is found, joined stays -1 and the comparison
    // fails.
    EXPECT_GE(listed, 0);
    EXPECT_LT(listed, joined);
}

TEST_F(OwnerChatTest, WithoutAChatExactlyOneEncryptedChatIsCreatedEvenWhenPassesOverlap)
{
    // While the creation waits, the owner's invitations bring several syncs and passes.
    fault({{"path", "/_matrix/client/v3/createRoom"}, {"delay_ms", 2000}});
    start();
    const QString shared = createRoom(owner, {{"invite", {ai.userId.toStdString()}}});
    createRoom(owner, {{"invite", {ai.userId.toStdString()}}});
    ASSERT_TRUE(waitUntil([&] { return !ownerChatsInDirect().isEmpty(); }, std::chrono::seconds(30)));
    const QString chat = ownerChatsInDirect().first();
    ASSERT_TRUE(waitUntil([&] { return membership(chat, owner.userId) == "invite"; }));

    // Comparing the whole list checks number and content together: a second creation from an
    // overlapping pass would make it longer.
    EXPECT_EQ(createRoomBodies(), QList<json>{encryptedDirectChat(owner.userId)});
    EXPECT_EQ(ownerChatsInDirect(), QStringList{chat});

    // The name follows at once when the client already knew the room, else at the next start.
    stop();
    start();
    nudgeSync(shared);
    EXPECT_TRUE(waitUntil([&] { return roomName(chat) == "OL"; }, std::chrono::seconds(30)));
    // The log was not cleared before the restart, so one creation in total means the second run
    // reused the chat.
    EXPECT_EQ(createRoomBodies().size(), 1);
}

TEST_F(OwnerChatTest, ExistingChatIsRenamedOnlyWhenItsNameDiffers)
{
    const QString chat = earlierChat(QStringLiteral("CL"));
    server().control("DELETE", "/requests");
    start();
    ASSERT_TRUE(waitUntil([&] { return roomName(chat) == "OL"; }, std::chrono::seconds(30)));
    // Exactly one change is allowed. The path ends in a slash because the name event has an empty
    // state key.
    EXPECT_EQ(roomChanges(), QStringList{"PUT /_matrix/client/v3/rooms/" + chat + "/state/m.room.name/"});
    stop();

    server().control("DELETE", "/requests");
    start();
    // The first sync since the stored position waits for news; the next sync request after the
    // nudge shows that the pass after it is done.
    nudgeSync(chat);
    ASSERT_TRUE(waitForSyncs(2));
    EXPECT_EQ(roomChanges(), QStringList());
}

TEST_F(OwnerChatTest, OfTwoChatsTheOneWithTheNewerLastEventIsUsed)
{
    // The name the bridge will set is the account's already, so its start adds no member events
    // that would become the chats' last events.
    call("PUT", "/_matrix/client/v3/profile/" + ai.userId + "/displayname", {{"displayname", "OL"}}, ai.token);
    // Both chats get the same wrong name, so the rename reveals which one was chosen. The one
    // expected to win is listed second, so simply taking the first entry would fail.
    const QString older = earlierChat(QStringLiteral("XX"));
    const QString newer = earlierChat(QStringLiteral("XX"));
    sendPlain(owner, older, {{"msgtype", "m.text"}, {"body", "schon lange her"}});
    QThread::msleep(20); // distinct timestamps: on equal ones the chat listed first would win
    sendPlain(owner, newer, {{"msgtype", "m.text"}, {"body", "eben erst"}});
    server().control("DELETE", "/requests");
    start();
    // The first sync may have been handled before the bridge listened; this brings the next one.
    nudgeSync(older);
    ASSERT_TRUE(waitUntil([&] { return roomName(newer) == "OL"; }, std::chrono::seconds(30)));
    EXPECT_EQ(roomName(older), "XX");
    EXPECT_TRUE(createRoomBodies().isEmpty());
}

TEST_F(OwnerChatTest, OwnerWhoLeftIsInvitedBackIntoTheSameChat)
{
    // The name is already the wanted one, which leaves the owner's absence as the thing to put
    // right.
    const QString chat = earlierChat(QStringLiteral("OL"));
    call("POST", "/_matrix/client/v3/rooms/" + chat + "/leave", json::object(), owner.token);
    server().control("DELETE", "/requests");
    start();
    ASSERT_TRUE(waitUntil([&] { return membership(chat, owner.userId) == "invite"; }, std::chrono::seconds(30)));
    EXPECT_TRUE(createRoomBodies().isEmpty());
    EXPECT_EQ(ownerChatsInDirect(), QStringList{chat});
}

TEST_F(OwnerChatTest, ResetReplacesEveryOldChatWithOneNewEncryptedChat)
{
    const QString first = earlierChat(QStringLiteral("OL"));
    const QString second = earlierChat(QStringLiteral("OL"));
    start();
    ASSERT_TRUE(waitForSyncs(2)); // the client knows the old chats
    server().control("DELETE", "/requests");

    // The checks below do not poll, so leaving, forgetting, creating and listing must all be done
    // when the task ends.
    runTask(service->resetOwnerChat());
    const QStringList log = lines(aiRequests());
    for (const QString& old : {first, second}) {
        EXPECT_EQ(membership(old, ai.userId), "leave");
        // Matrix lets an account forget a room only after leaving it, so both steps are checked
        // for each old chat.
        EXPECT_TRUE(log.contains("POST /_matrix/client/v3/rooms/" + old + "/forget")) << old.toStdString();
    }
    EXPECT_EQ(createRoomBodies(), QList<json>{encryptedDirectChat(owner.userId)});
    const QStringList listed = ownerChatsInDirect();
    // Stops the test here on an empty list, on which first() below would be invalid.
    ASSERT_EQ(listed.size(), 1);
    EXPECT_FALSE(listed.contains(first) || listed.contains(second));
    EXPECT_EQ(membership(listed.first(), owner.userId), "invite");
}

TEST_F(OwnerChatTest, ResetWithoutARunningBridgeFailsAndChangesNothing)
{
    // The order matters, as all three situations act on the same fixture: the second starts and
    // stops the bridge, and the third removes the owner while it is stopped and then starts it
    // again. In that last case the bridge is running, yet the reset must fail with the same
    // message.
    const std::pair<const char*, std::function<void()>> situations[] = {
        {"never started", [] {}},
        {"stopped after a run", [&] { start(); stop(); }},
        {"no owner", [&] {
             stop();
             settings.parentUserId.reset();
             start();
         }},
    };
    for (const auto& [name, arrange] : situations) {
        SCOPED_TRACE(name);
        arrange();
        // Cleared after arranging, so that requests made while starting do not count as changes by
        // the reset.
        server().control("DELETE", "/requests");
        try {
            runTask(service->resetOwnerChat());
            ADD_FAILURE() << "reset succeeded";
        } catch (const StateError& error) {
            EXPECT_EQ(error.textForm(), "Bad state: Brücke läuft nicht / nicht angemeldet.");
        }
        EXPECT_EQ(roomChanges(), QStringList());
    }
}

} // namespace
