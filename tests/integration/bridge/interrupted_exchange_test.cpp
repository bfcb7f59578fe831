#include "bridge_fixture.h"

#include "matrix/store/sqlite.h"

#include <QFile>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const QString notice = QStringLiteral(
    "⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. Bitte sende sie noch einmal.");
const QString busyReply = QStringLiteral("⏳ Agent arbeitet noch — bitte warten.");

enum class Cut { stop, destroy };

class InterruptedExchangeTest : public BridgeTest {
protected:
    // The owner asks in `roomId`, and the bridge is cut off while the backend works on the answer;
    // the backend then finishes into the void. Returns the message's event ID.
    QString askAndCut(const QString& roomId, const QString& text, Cut cut)
    {
        script->hold = true;
        const QString eventId = say(roomId, text);
        EXPECT_TRUE(waitUntil([&] { return script->prompts().contains(text); }));
        seenWhileWorking = storeBytes();
        if (cut == Cut::stop) {
            stop();
        } else {
            service.reset(); // what a crash leaves: no stop ever ran
            service = makeService();
        }
        script->hold = false;
        EXPECT_TRUE(waitUntil([&] { return script->returned == script->calls.size(); }));
        return eventId;
    }

    QByteArray storeBytes() const
    {
        QByteArray bytes;
        for (const QString suffix : {"", "-wal"}) {
            QFile file(storeFile() + suffix);
            if (file.open(QIODevice::ReadOnly))
                bytes += file.readAll();
        }
        return bytes;
    }

    // Starts again and has a new question answered: a notice due at the start has been sent by then,
    // as it goes out after the run's first sync and the answer only after a sync and the backend's run.
    void restartAndAsk(const QString& roomId, const QString& text)
    {
        start();
        EXPECT_EQ(exchange(roomId, text), "Antwort: " + text);
    }

    // The next start tells the owner once; the start after it answers a new question as usual.
    void expectNoticeThenAnswer(const QString& roomId)
    {
        start();
        EXPECT_EQ(waitForReplies(roomId, 1), QStringList{notice});
        stop();
        restartAndAsk(roomId, QStringLiteral("danach"));
        EXPECT_EQ(replies(roomId), (QStringList{notice, "Antwort: danach"}));
    }

    QByteArray seenWhileWorking;
};

TEST_F(InterruptedExchangeTest, InterruptedExchangeIsReportedOnceAndNeverAnswered)
{
    const struct {
        const char* name;
        Cut cut;
    } cases[] = {{"gestoppt", Cut::stop}, {"abgestürzt", Cut::destroy}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const QString roomId = ownerChat();
        const QString question = QStringLiteral("Meine PIN ist 4711, %1").arg(QString::fromUtf8(c.name));
        const qsizetype before = script->calls.size();
        const QString eventId = askAndCut(roomId, question, c.cut);
        // Marked before the backend ran; the text itself never reaches the disk.
        EXPECT_TRUE(seenWhileWorking.contains(eventId.toUtf8()));
        EXPECT_FALSE(seenWhileWorking.contains(question.toUtf8()));

        expectNoticeThenAnswer(roomId);
        EXPECT_EQ(script->prompts().mid(before), (QStringList{question, "danach"}));
        EXPECT_FALSE(storeBytes().contains(question.toUtf8()));
        stop();
    }
}

TEST_F(InterruptedExchangeTest, ExchangesThatEndedLeaveNothingToReport)
{
    script->answer = [](const QString& prompt) -> QString {
        if (prompt == "kaputt")
            throw BackendError(QStringLiteral("Agent-Timeout."));
        return QStringLiteral("Antwort: ") + prompt;
    };
    start();
    const QString roomId = ownerChat();
    ASSERT_EQ(exchange(roomId, QStringLiteral("eins")), "Antwort: eins");
    ASSERT_EQ(exchange(roomId, QStringLiteral("kaputt")), "❌ Fehler: Agent-Timeout.");
    script->hold = true;
    say(roomId, QStringLiteral("lang"));
    ASSERT_TRUE(waitUntil([&] { return script->calls.size() == 3; }));
    ASSERT_EQ(exchange(roomId, QStringLiteral("dazwischen")), busyReply);
    script->hold = false;
    ASSERT_EQ(waitForReplies(roomId, 4).last(), "Antwort: lang");
    stop();

    restartAndAsk(roomId, QStringLiteral("danach"));
    EXPECT_EQ(replies(roomId),
              (QStringList{"Antwort: eins", "❌ Fehler: Agent-Timeout.", busyReply, "Antwort: lang", "Antwort: danach"}));
}

TEST_F(InterruptedExchangeTest, NoticeThatCouldNotBeSentIsSentAtTheFollowingStart)
{
    start();
    const QString roomId = ownerChat();
    askAndCut(roomId, QStringLiteral("frage"), Cut::stop);
    fault({{"method", "PUT"},
           {"path", ("/_matrix/client/v3/rooms/" + roomId + "/send/").toStdString()},
           {"status", 403},
           {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "nein"}}}});
    start();
    ASSERT_TRUE(waitUntil([&] { return !diagnostics.linesStartingWith("ZELVO-SEND fehlgeschlagen: ").isEmpty(); }));
    stop();
    EXPECT_TRUE(replies(roomId).isEmpty());

    expectNoticeThenAnswer(roomId);
    EXPECT_EQ(script->prompts(), (QStringList{"frage", "danach"}));
}

// Up to its schema version 7 the Matrix store kept the table of open exchanges itself, and a file kept
// no versions of the bridge's own tables. What a bridge left owed in such a file is told of after the
// upgrade like any interrupted exchange.
TEST_F(InterruptedExchangeTest, AnExchangeLeftOwedInAFileOfTheEarlierLayoutIsReportedAfterTheUpgrade)
{
    start();
    const QString roomId = ownerChat();
    const QString eventId = askAndCut(roomId, QStringLiteral("frage"), Cut::stop);
    {
        matrix::sqlite::Database db(storeFile());
        db.exec("DROP TABLE attached_versions");
        matrix::sqlite::Statement owed(db, "SELECT count(*) FROM open_exchanges WHERE event_id = ?1");
        owed.bindAll(eventId);
        ASSERT_TRUE(owed.step());
        ASSERT_EQ(owed.integer(0), 1);
    }
    expectNoticeThenAnswer(roomId);
    EXPECT_EQ(script->prompts(), (QStringList{"frage", "danach"}));
}

// The bridge's own table is emptied with the rest of the store at a sign-out.
TEST_F(InterruptedExchangeTest, SigningOutRemovesWhatARunLeftOwed)
{
    start();
    const QString roomId = ownerChat();
    askAndCut(roomId, QStringLiteral("frage"), Cut::stop);
    const auto owedRows = [&] {
        matrix::sqlite::Database db(storeFile());
        matrix::sqlite::Statement owed(db, "SELECT count(*) FROM open_exchanges");
        return owed.step() ? owed.integer(0) : -1;
    };
    ASSERT_EQ(owedRows(), 1);
    runTask(service->signOut(settings));
    EXPECT_EQ(owedRows(), 0);
}

} // namespace

// Written while the bridge was stopped: never run later (an agent's command from hours ago must not
// start by surprise), but the owner hears once how many of theirs went unanswered.
TEST_F(InterruptedExchangeTest, MessagesWrittenWhileStoppedAreToldOnceAndNeverAnswered)
{
    start();
    const QString roomId = ownerChat();
    EXPECT_EQ(exchange(roomId, QStringLiteral("vorher")), "Antwort: vorher");
    stop();
    for (const int count : {1, 3}) {
        SCOPED_TRACE(count);
        const qsizetype before = replies(roomId).size();
        QStringList missed;
        for (int i = 1; i <= count; ++i)
            missed << say(roomId, QStringLiteral("verpasst %1/%2").arg(i).arg(count));
        // What a holder of the owner's token or the homeserver posts in the clear counts for nothing.
        sendPlain(owner, roomId, {{"msgtype", "m.text"}, {"body", "im Klartext, während die Brücke stand"}});

        start();
        const QStringList told = waitForReplies(roomId, before + 1);
        ASSERT_EQ(told.size(), before + 1);
        EXPECT_EQ(told.last(), BridgeService::missedWhileStoppedText(count));
        EXPECT_EQ(exchange(roomId, QStringLiteral("danach")), "Antwort: danach");
        stop();
        // A later start counts nothing again: neither the missed ones nor what was answered, not even
        // when the homeserver serves a missed one again, under its old time or under a new one.
        start();
        for (const std::optional<qint64> time : {std::optional<qint64>(1), std::optional<qint64>()}) {
            nlohmann::json replay{{"user_id", ai.userId.toStdString()}, {"event_id", missed.first().toStdString()}};
            if (time)
                replay["origin_server_ts"] = *time;
            server().control("POST", "/rooms/" + roomId + "/replay", replay);
        }
        EXPECT_EQ(exchange(roomId, QStringLiteral("noch einmal")), "Antwort: noch einmal");
        stop();
        EXPECT_EQ(replies(roomId).mid(before),
                  (QStringList{BridgeService::missedWhileStoppedText(count), "Antwort: danach", "Antwort: noch einmal"}));
    }
    for (const QString& prompt : script->prompts())
        EXPECT_FALSE(prompt.startsWith("verpasst")) << prompt.toStdString();
    EXPECT_EQ(BridgeService::missedWhileStoppedText(3),
              "⏸️ 3 Nachrichten kamen an, während die Brücke gestoppt war — sie werden nicht beantwortet. Schick "
              "bitte noch einmal, was du davon noch brauchst.");
}
