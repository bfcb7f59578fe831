#include "bridge_fixture.h"

#include "core/bridge/open_exchanges.h"

#include <QCoreApplication>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// ReplyPipeline on a run of its own, fed by the run's client, with the bridge's status stood in for.
class ReplyPipelinePartTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        run = makeRun();
        run->replies = std::make_unique<detail::ReplyPipeline>(
            detail::RunHandle(run), *run->store, owner.userId, std::make_shared<ScriptedBackend>(script),
            detail::ReplyPipeline::StatusHooks{[this] { return ownerTrusted; }, [this] { ++answered; },
                                               [this](const QString& text) { toldRefused << text; }});
        QObject::connect(run->client.get(), &matrix::Client::timelineEvent, [this](const matrix::Event& event) {
            run->replies->accept(event);
            if (event.sender == owner.userId && event.decryptedFrom)
                arrived << event.eventId;
        });
        run->client->startSync();
        chat = encryptedChat();
    }

    void TearDown() override
    {
        BridgeTest::TearDown(); // ends the run
        run.reset();
        QCoreApplication::sendPostedEvents();
    }

    // The owner's encrypted direct chat, joined by the run's client and known to the owner's device.
    QString encryptedChat()
    {
        EncryptedDevice& device = ownerDevice();
        const QString roomId = createRoom(
            owner, {{"preset", "trusted_private_chat"},
                    {"is_direct", true},
                    {"invite", {ai.userId.toStdString()}},
                    {"initial_state",
                     {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
        EXPECT_TRUE(waitUntil([&] { return run->client->room(roomId) != nullptr; }));
        runTask(run->client->joinRoom(roomId));
        EXPECT_TRUE(waitUntil([&] {
            const matrix::Room* room = device.client->room(roomId);
            return room && room->membershipOf(ai.userId) == QLatin1String("join");
        }));
        return roomId;
    }

    std::shared_ptr<detail::Run> run;
    QString chat;
    bool ownerTrusted = false;
    int answered = 0;
    QStringList toldRefused;
    QStringList arrived; // the owner's messages, decrypted
};

// While the bridge does not trust the owner's identity, the owner's messages run nowhere and nothing
// is owed for them; once it does, they are answered and the status hears of it.
TEST_F(ReplyPipelinePartTest, MessagesOfAnOwnerNotTrustedRunNowhere)
{
    const QString untrusted = say(chat, QStringLiteral("eins"));
    ASSERT_TRUE(waitUntil([&] { return arrived.contains(untrusted); }));
    EXPECT_TRUE(detail::OpenExchanges(*run->store).all().isEmpty());

    ownerTrusted = true;
    EXPECT_EQ(exchange(chat, QStringLiteral("zwei")), "Antwort: zwei");
    EXPECT_EQ(script->prompts(), QStringList{"zwei"});
    EXPECT_TRUE(waitUntil([&] { return answered == 1; }));
    EXPECT_EQ(replies(chat), QStringList{"Antwort: zwei"});
}

// Each refused session of the owner is told of once, in the owner's chat and to the status; other
// users' sessions, and any while the owner is not trusted, never.
TEST_F(ReplyPipelinePartTest, EachRefusedSessionOfTheOwnerIsToldOnce)
{
    const matrix::DeviceIdentity laptop{owner.userId, QStringLiteral("LAPTOP"), QStringLiteral("Laptop")};
    const matrix::DeviceIdentity phone{owner.userId, QStringLiteral("PHONE"), QString()};
    const matrix::DeviceIdentity stranger{QStringLiteral("@fremd:localhost"), QStringLiteral("FREMD"), QString()};
    const struct {
        const char* name;
        bool trusted;
        matrix::DeviceIdentity device;
    } refusals[] = {
        {"the laptop while the owner is not trusted", false, laptop},
        {"a stranger's session", true, stranger},
        {"the laptop", true, laptop},
        {"the laptop again", true, laptop},
        {"the phone", true, phone},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        ownerTrusted = r.trusted;
        run->replies->sharerRefused(r.device);
    }
    const QStringList told{BridgeService::refusedSessionText(laptop), BridgeService::refusedSessionText(phone)};
    EXPECT_EQ(toldRefused, told);
    // Both notices go out at once; they may arrive in either order.
    QStringList posted = waitForReplies(chat, 2);
    posted.sort();
    QStringList expected = told;
    expected.sort();
    EXPECT_EQ(posted, expected);
}

} // namespace
