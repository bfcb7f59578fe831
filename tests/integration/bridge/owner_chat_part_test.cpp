#include "bridge_fixture.h"

#include "core/bridge/owner_chat.h"

using namespace zelvo;
using namespace zelvo::test;

namespace {

// OwnerChat on a run of its own, without the service around it.
class OwnerChatPartTest : public BridgeTest {
protected:
    // An invitation of the AI account into a direct chat by `from`, once the run's client has seen it.
    QString invitation(const std::shared_ptr<detail::Run>& run, const Account& from)
    {
        const QString roomId = createRoom(
            from, {{"preset", "trusted_private_chat"}, {"is_direct", true}, {"invite", {ai.userId.toStdString()}}});
        EXPECT_TRUE(waitUntil([&] {
            const matrix::Room* room = run->client->room(roomId);
            return room && room->membership == matrix::Membership::invite;
        })) << roomId.toStdString();
        return roomId;
    }

    // What the AI account's requests did to rooms since the log was cleared.
    QStringList roomRequests() const
    {
        QStringList found;
        for (const QString& line : lines(aiRequests()))
            if (line.contains("/createRoom") || line.endsWith("/join") || line.endsWith("/leave")
                || line.contains("/state/"))
                found << line;
        return found;
    }
};

TEST_F(OwnerChatPartTest, WithoutAnOwnerEveryInvitationIsDeclinedAndNoChatIsKept)
{
    const std::shared_ptr<detail::Run> run = makeRun();
    detail::OwnerChat chat(detail::RunHandle(run), std::nullopt, QStringLiteral("Ollama"));
    run->client->startSync();
    const QString fromOwner = invitation(run, owner);

    runTask(chat.acceptInvites());
    EXPECT_EQ(membership(fromOwner, ai.userId), "leave");
    server().control("DELETE", "/requests");
    runTask(chat.ensure());
    EXPECT_THROW(runTask(chat.reset()), StateError);
    EXPECT_EQ(roomRequests(), QStringList());
}

// Once the bridge has let go of the run, nothing more is done in it: no invitation answered, no chat
// made, and a reset fails.
TEST_F(OwnerChatPartTest, AnEndedRunIsLeftAsItIs)
{
    const std::shared_ptr<detail::Run> run = makeRun();
    detail::OwnerChat chat(detail::RunHandle(run), owner.userId, QStringLiteral("Ollama"));
    run->client->startSync();
    const QString fromOwner = invitation(run, owner);

    run->lifeline.end();
    server().control("DELETE", "/requests");
    runTask(chat.acceptInvites());
    runTask(chat.ensure());
    EXPECT_THROW(runTask(chat.reset()), StateError);
    EXPECT_EQ(roomRequests(), QStringList());
    EXPECT_EQ(membership(fromOwner, ai.userId), "invite");
}

} // namespace
