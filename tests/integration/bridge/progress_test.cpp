#include "bridge_fixture.h"

#include "matrix/client.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace zelvo;
using namespace zelvo::test;
using nlohmann::json;

namespace {

std::string text(const QString& value) { return value.toStdString(); }
QString qtext(const json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

bool isEdit(const matrix::Event& event) { return event.content.contains("m.relates_to"); }
QString shownText(const matrix::Event& event)
{
    return qtext(isEdit(event) ? event.content["m.new_content"].value("body", json()) : event.content.value("body", json()));
}

// Long runs with a short pace: posted after 300 ms, edited at most every 100 ms, five edits at most.
class ProgressTest : public BridgeTest {
protected:
    static constexpr int maxEdits = 5;

    void SetUp() override
    {
        BridgeTest::SetUp();
        pace = {std::chrono::milliseconds(300), std::chrono::milliseconds(100), maxEdits};
        service = makeService();
        QObject::connect(service.get(), &BridgeService::answerRunningChanged,
                         [this](bool running) { runningChanges << running; });
        start();
        chat = ownerChat();
        QObject::connect(&BridgeServiceProbe::client(*service), &matrix::Client::timelineEvent,
                         [this](const matrix::Event& event) {
                             if (event.type == "m.reaction")
                                 reactions.push_back(event);
                         });
    }

    std::vector<matrix::Event> posts()
    {
        std::vector<matrix::Event> found;
        for (const matrix::Event& event : progressEvents(chat))
            if (!isEdit(event))
                found.push_back(event);
        return found;
    }
    std::vector<matrix::Event> edits()
    {
        std::vector<matrix::Event> found;
        for (const matrix::Event& event : progressEvents(chat))
            if (isEdit(event))
                found.push_back(event);
        return found;
    }
    // Once the progress message of the run under way is posted: its ID.
    QString waitForPost(std::size_t count = 1)
    {
        EXPECT_TRUE(waitUntil([&] { return posts().size() >= count; })) << "no progress message";
        return posts().size() >= count ? posts()[count - 1].eventId : QString();
    }
    // The text the progress message shows at last, once it starts with `prefix`.
    QString waitForLastText(const QString& prefix)
    {
        waitUntil([&] { return !edits().empty() && shownText(edits().back()).startsWith(prefix); });
        return edits().empty() ? QString() : shownText(edits().back());
    }
    json reaction(const QString& target, const QString& key)
    {
        return {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", text(target)}, {"key", text(key)}}}};
    }
    // The owner's next message reaches the bridge after everything sent before it: while the run is on,
    // it is told to wait.
    void waitUntilPassed()
    {
        const qsizetype before = replies(chat).size();
        say(chat, QStringLiteral("noch da?"));
        EXPECT_EQ(waitForReplies(chat, before + 1).value(before), QStringLiteral("⏳ Agent arbeitet noch — bitte warten."));
    }

    QString chat;
    QList<bool> runningChanges;
    std::vector<matrix::Event> reactions;
};

TEST_F(ProgressTest, ALongRunIsFollowedInOneMessageThatEndsWithItsOutcome)
{
    // A short run posts nothing besides its answer.
    ASSERT_EQ(exchange(chat, QStringLiteral("kurz")), "Antwort: kurz");

    for (int n = 1; n <= 9; ++n)
        script->steps << QStringLiteral("bearbeitet src/datei%1.cpp").arg(n);
    script->hold = true;
    say(chat, QStringLiteral("lang"));
    const QString progressId = waitForPost();
    // Every edit but the last is spent while the run goes on; the run goes on well beyond them.
    ASSERT_TRUE(waitUntil([&] { return edits().size() >= maxEdits - 1; }));
    waitUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_TRUE(service->answerRunning());
    script->hold = false;
    EXPECT_EQ(waitForReplies(chat, 2), (QStringList{"Antwort: kurz", "Antwort: lang"}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^✅ Fertig nach \\d+ s, 9 Schritte$"))
                    .match(waitForLastText(QStringLiteral("✅")))
                    .hasMatch())
        << text(shownText(edits().back()));

    ASSERT_EQ(posts().size(), 1u);
    const matrix::Event post = posts()[0];
    EXPECT_TRUE(post.decryptedFrom) << "posted encrypted, like every answer";
    EXPECT_TRUE(shownText(post).startsWith(QStringLiteral("⏳ Arbeitet seit "))) << text(shownText(post));
    const std::vector<matrix::Event> made = edits();
    EXPECT_EQ(made.size(), std::size_t(maxEdits)) << "the bound, the last edit included";
    const QRegularExpression working(QStringLiteral("^⏳ Arbeitet seit \\d+ s — Schritt \\d: bearbeitet src/datei\\d\\.cpp$"));
    for (std::size_t i = 0; i < made.size(); ++i) {
        const matrix::Event& edit = made[i];
        EXPECT_EQ(edit.content["m.relates_to"],
                  json({{"rel_type", "m.replace"}, {"event_id", text(progressId)}}));
        EXPECT_EQ(edit.content["m.new_content"]["msgtype"], "m.notice");
        EXPECT_EQ(qtext(edit.content["body"]), "* " + shownText(edit));
        if (i + 1 < made.size())
            EXPECT_TRUE(working.match(shownText(edit)).hasMatch()) << text(shownText(edit));
    }
    // The answer is a message of its own, before the progress message's last word.
    const auto& timeline = ownerDevice().timeline;
    const auto at = [&](const QString& eventId) {
        return std::find_if(timeline.begin(), timeline.end(), [&](const matrix::Event& e) { return e.eventId == eventId; });
    };
    const auto answer = std::find_if(timeline.begin(), timeline.end(), [&](const matrix::Event& e) {
        return e.sender == ai.userId && e.content.value("body", "") == "Antwort: lang";
    });
    EXPECT_LT(answer, at(made.back().eventId));
    // For the homeserver the relation is readable, the new content is not.
    int relatedInTheClear = 0;
    const json served = room(chat)["events"];
    for (const json& event : served)
        if (event["sender"] == text(ai.userId) && event["type"] == "m.room.encrypted"
            && event["content"].contains("m.relates_to")) {
            ++relatedInTheClear;
            EXPECT_FALSE(event["content"].contains("m.new_content"));
            EXPECT_EQ(event["content"]["m.relates_to"]["event_id"], text(progressId));
        }
    EXPECT_EQ(relatedInTheClear, maxEdits);

    // None of it is a turn of the chat.
    ASSERT_EQ(exchange(chat, QStringLiteral("weiter")), "Antwort: weiter");
    ASSERT_EQ(script->calls.size(), 3);
    EXPECT_EQ(script->calls[2].history,
              (QList<ChatTurn>{{"user", "kurz"}, {"assistant", "Antwort: kurz"}, {"user", "lang"},
                               {"assistant", "Antwort: lang"}}));
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_FALSE(service->answerRunning());
    EXPECT_EQ(runningChanges, (QList<bool>{true, false, true, false, true, false}));
}

// The owner's 🛑 on the progress message, with or without its variation selector, ends the run: no
// answer, no error, nothing in the history, and the next message is answered as usual.
TEST_F(ProgressTest, TheOwnersStopOnTheProgressMessageEndsTheRun)
{
    const QString keys[] = {QStringLiteral("🛑"), QStringLiteral("🛑\uFE0F")};
    std::size_t round = 0;
    for (const QString& key : keys) {
        ++round;
        script->hold = true;
        script->steps = {QStringLiteral("führt aus: make")};
        say(chat, QStringLiteral("stopp mich"));
        const QString progressId = waitForPost(round);
        send(owner, chat, reaction(progressId, key), QStringLiteral("m.reaction"));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^⏹️ Abgebrochen nach \\d+ s$"))
                        .match(waitForLastText(QStringLiteral("⏹️")))
                        .hasMatch());
        EXPECT_TRUE(waitUntil([&] { return !service->answerRunning(); }));
        EXPECT_EQ(script->returned, script->calls.size()) << "the run ended, not the hold";
        script->hold = false;
        const qsizetype before = replies(chat).size();
        EXPECT_EQ(exchange(chat, QStringLiteral("danach")), "Antwort: danach");
        EXPECT_EQ(replies(chat).size(), before + 1) << "no answer and no error for the stopped run";
    }
    ASSERT_EQ(script->calls.size(), 4);
    const QList<ChatTurn> firstAnswered{{"user", "danach"}, {"assistant", "Antwort: danach"}};
    EXPECT_TRUE(script->calls[1].history.isEmpty());
    EXPECT_EQ(script->calls[2].history, firstAnswered);
    EXPECT_EQ(script->calls[3].history, firstAnswered);
}

// Only the owner's encrypted 🛑 on the progress message of the run under way stops it: not one from
// anyone else, in the clear with the owner's token, as a state event, on another message, with another
// key, nor the owner's earlier 🛑 served again, even pointed at the new run's message.
TEST_F(ProgressTest, NoOtherReactionStopsTheRun)
{
    const Account third = newPerson(QStringLiteral("dritte"));
    call("POST", "/_matrix/client/v3/rooms/" + chat + "/invite", {{"user_id", text(third.userId)}}, owner.token);
    join(third, chat);

    script->hold = true;
    const QString question = say(chat, QStringLiteral("erster Lauf"));
    const QString firstProgress = waitForPost();
    send(owner, chat, reaction(firstProgress, QStringLiteral("🛑")), QStringLiteral("m.reaction"));
    waitForLastText(QStringLiteral("⏹️"));
    ASSERT_EQ(reactions.size(), 1u);
    const matrix::Event firstStop = reactions[0];

    say(chat, QStringLiteral("zweiter Lauf"));
    const QString progressId = waitForPost(2);
    sendPlain(third, chat, reaction(progressId, QStringLiteral("🛑")), QStringLiteral("m.reaction"));
    sendPlain(owner, chat, reaction(progressId, QStringLiteral("🛑")), QStringLiteral("m.reaction"));
    call("PUT", "/_matrix/client/v3/rooms/" + chat + "/state/m.reaction/x", reaction(progressId, QStringLiteral("🛑")),
         owner.token);
    send(owner, chat, reaction(question, QStringLiteral("🛑")), QStringLiteral("m.reaction"));
    send(owner, chat, reaction(progressId, QStringLiteral("👍")), QStringLiteral("m.reaction"));
    send(owner, chat, reaction(progressId, QStringLiteral("🛑 ")), QStringLiteral("m.reaction"));
    send(owner, chat, reaction(firstProgress, QStringLiteral("🛑")), QStringLiteral("m.reaction"));
    matrix::Event replayed = firstStop;
    replayed.content = reaction(progressId, QStringLiteral("🛑"));
    replayed.originServerTs = QDateTime::currentMSecsSinceEpoch();
    BridgeServiceProbe::deliver(*service, replayed);
    waitUntilPassed();

    EXPECT_TRUE(service->answerRunning());
    EXPECT_EQ(script->returned, 1) << "only the first run ended";
    for (const matrix::Event& edit : edits())
        if (edit.content["m.relates_to"]["event_id"] == text(progressId))
            EXPECT_FALSE(shownText(edit).startsWith(QStringLiteral("⏹️"))) << text(shownText(edit));
    script->hold = false;
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^✅ Fertig nach \\d+ s$"))
                    .match(waitForLastText(QStringLiteral("✅")))
                    .hasMatch());
    EXPECT_EQ(replies(chat).value(replies(chat).size() - 1), "Antwort: zweiter Lauf");
}

// „Antwort abbrechen“ stops a run before its progress message is posted: then nothing is posted at all.
TEST_F(ProgressTest, AStopBeforeTheProgressMessagePostsNothing)
{
    stop();
    pace.threshold = std::chrono::minutes(1);
    service = makeService();
    start();
    script->hold = true;
    say(chat, QStringLiteral("gleich abbrechen"));
    ASSERT_TRUE(waitUntil([&] { return service->answerRunning(); }));
    service->stopAnswer();
    ASSERT_TRUE(waitUntil([&] { return !service->answerRunning(); }));
    script->hold = false;
    EXPECT_EQ(exchange(chat, QStringLiteral("neu")), "Antwort: neu");
    EXPECT_TRUE(progressEvents(chat).empty());
    EXPECT_EQ(replies(chat), QStringList{"Antwort: neu"});
    EXPECT_TRUE(script->calls.back().history.isEmpty());
}

} // namespace
