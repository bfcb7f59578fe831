#include "bridge_fixture.h"
#include "log_capture.h"

#include "matrix/client.h"

#include <QCoreApplication>

#include <algorithm>

using namespace zelvo;
using namespace zelvo::test;
using nlohmann::json;

namespace {

// A backend that answers each case's prompt with that case's answer.
template <typename Cases>
std::function<QString(const QString&)> answersByPrompt(const Cases& cases)
{
    return [&cases](const QString& prompt) {
        for (const auto& c : cases)
            if (prompt == QString::fromUtf8(c.prompt))
                return c.answer;
        return QString();
    };
}

ChatTurn asked(const QString& text) { return {QStringLiteral("user"), text}; }
ChatTurn answered(const QString& text) { return {QStringLiteral("assistant"), text}; }

const QString busyReply = QStringLiteral("⏳ Agent arbeitet noch — bitte warten.");

TEST_F(BridgeTest, OnlyTheOwnersNewTextMessagesAreAnswered)
{
    start();
    const QString roomId = ownerChat();
    stop();
    const QString whileStopped = say(roomId, QStringLiteral("geschrieben, während die Brücke stand"));
    start();

    const Account third = newPerson(QStringLiteral("dritte"));
    call("POST", "/_matrix/client/v3/rooms/" + roomId + "/invite", {{"user_id", third.userId.toStdString()}},
         owner.token);
    join(third, roomId);

    // None of these reaches the backend.
    const std::pair<const char*, json> ignored[] = {
        {"m.room.message", {{"msgtype", "m.notice"}, {"body", "Hinweis"}}},
        {"m.room.message", {{"msgtype", "m.emote"}, {"body", "winkt"}}},
        {"m.room.message", {{"msgtype", "m.image"}, {"body", "bild.png"}, {"url", "mxc://localhost/bild"}}},
        {"m.room.message", {{"body", "ohne msgtype"}}},
        {"m.room.message", {{"msgtype", "m.text"}, {"body", " \n\t  \n "}}},
        {"m.room.message", {{"msgtype", "m.text"}}},
        {"m.room.message", {{"msgtype", "m.text"}, {"body", 42}}},
        {"m.reaction",
         {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", whileStopped.toStdString()}, {"key", "👍"}}}}},
    };
    for (const auto& [type, content] : ignored)
        send(owner, roomId, content, QString::fromLatin1(type));
    send(third, roomId, {{"msgtype", "m.text"}, {"body", "Ich bin nicht der Owner."}});

    // What was written while the bridge stood is only told of, once, after the first sync.
    const QString missed = BridgeService::missedWhileStoppedText(1);
    EXPECT_EQ(waitForReplies(roomId, 1), QStringList{missed});
    const QString hello = say(roomId, QStringLiteral("  Hallo Bot \n"));
    EXPECT_EQ(waitForReplies(roomId, 2), (QStringList{missed, "Antwort: Hallo Bot"}));
    // An edit arrives as a new text message and is answered like one.
    send(owner, roomId,
         {{"msgtype", "m.text"},
          {"body", "* Hallo Bot!"},
          {"m.new_content", {{"msgtype", "m.text"}, {"body", "Hallo Bot!"}}},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", hello.toStdString()}}}});
    EXPECT_EQ(waitForReplies(roomId, 3), (QStringList{missed, "Antwort: Hallo Bot", "Antwort: * Hallo Bot!"}));
    // By now the first answer's own echo has passed the filter too, unanswered.
    EXPECT_EQ(script->prompts(), (QStringList{"Hallo Bot", "* Hallo Bot!"}));
}

// An owner message is run once for good: delivered again in the same run, or served again after a
// restart with a new time stamp, as a homeserver can, it never reaches the backend a second time.
TEST_F(BridgeTest, AnOwnerMessageServedAgainIsNeverRunAgain)
{
    start();
    std::optional<matrix::Event> delivered;
    QObject::connect(&BridgeServiceProbe::client(*service), &matrix::Client::timelineEvent,
                     [&](const matrix::Event& event) {
                         if (event.sender == owner.userId && event.decryptedFrom)
                             delivered = event;
                     });
    const QString roomId = ownerChat();
    ASSERT_EQ(exchange(roomId, QStringLiteral("einmal")), "Antwort: einmal");
    ASSERT_TRUE(delivered);

    matrix::Event again = *delivered;
    BridgeServiceProbe::deliver(*service, again);
    stop();
    start();
    again.originServerTs = QDateTime::currentMSecsSinceEpoch() + 1000;
    BridgeServiceProbe::deliver(*service, again);
    EXPECT_EQ(exchange(roomId, QStringLiteral("zweimal")), "Antwort: zweimal");
    EXPECT_EQ(script->prompts(), (QStringList{"einmal", "zweimal"}));
}

// What the homeserver or a holder of the owner's token can post without the owner's keys never reaches
// the backend: a state event dressed as a message, plain text in the encrypted chat, an encrypted-looking
// event marked as decrypted by nobody. The owner's own messages still do.
TEST_F(BridgeTest, OnlyTextEncryptedByTheOwnersTrustedDeviceReachesTheBackend)
{
    start();
    const QString roomId = ownerChat();
    call("PUT", "/_matrix/client/v3/rooms/" + roomId + "/state/m.room.message/x",
         {{"msgtype", "m.text"}, {"body", "als Zustand"}}, owner.token);
    sendPlain(owner, roomId, {{"msgtype", "m.text"}, {"body", "im Klartext"}});
    matrix::Event forged;
    forged.roomId = roomId;
    forged.eventId = QStringLiteral("$gefälscht");
    forged.sender = owner.userId;
    forged.type = QStringLiteral("m.room.message");
    forged.content = {{"msgtype", "m.text"}, {"body", "ohne Schlüssel"}};
    forged.originServerTs = QDateTime::currentMSecsSinceEpoch() + 1000;
    BridgeServiceProbe::deliver(*service, forged);
    // Marked as decrypted, but from a session this device never read: the store has no such message.
    forged.decryptedFrom = matrix::MegolmOrigin{QStringLiteral("K"), QStringLiteral("S"), 0, owner.deviceId};
    BridgeServiceProbe::deliver(*service, forged);

    EXPECT_EQ(exchange(roomId, QStringLiteral("echt")), "Antwort: echt");
    EXPECT_EQ(script->prompts(), QStringList{"echt"});
}

// A room without encryption, which the owner's token alone can make: the owner hears once per room and
// run that only the encrypted chat is answered, in the clear, and nothing reaches the backend.
TEST_F(BridgeTest, InAnUnencryptedRoomTheOwnerIsToldOnceAndNothingIsHandedOn)
{
    start();
    const QString plain = ownerChat(/*encrypted=*/false);
    sendPlain(owner, plain, {{"msgtype", "m.text"}, {"body", "eins"}});
    sendPlain(owner, plain, {{"msgtype", "m.text"}, {"body", "zwei"}});
    EXPECT_EQ(waitForReplies(plain, 1), QStringList{BridgeService::onlyEncryptedText});

    const QString chat = ownerChat();
    EXPECT_EQ(exchange(chat, QStringLiteral("danach")), "Antwort: danach");
    EXPECT_EQ(replies(plain), QStringList{BridgeService::onlyEncryptedText});
    EXPECT_EQ(script->prompts(), QStringList{"danach"});

    stop();
    start();
    sendPlain(owner, plain, {{"msgtype", "m.text"}, {"body", "drei"}});
    EXPECT_EQ(waitForReplies(plain, 2), (QStringList{BridgeService::onlyEncryptedText, BridgeService::onlyEncryptedText}));
}

// Another member of the owner's chat, let in by the owner's token or the homeserver, sees that the AI
// answers, but gets no key to read it; the owner reads it as always.
TEST_F(BridgeTest, AnswersAreReadableByTheOwnersDevicesAlone)
{
    start();
    const QString roomId = ownerChat();
    const Account third = newPerson(QStringLiteral("dritte"));
    call("POST", "/_matrix/client/v3/rooms/" + roomId + "/invite", {{"user_id", third.userId.toStdString()}},
         owner.token);
    join(third, roomId);
    EncryptedDevice reader;
    reader.start(server(), third);
    ASSERT_TRUE(waitUntil([&] { return reader.client->room(roomId) != nullptr; }, std::chrono::seconds(30)));

    EXPECT_EQ(exchange(roomId, QStringLiteral("nur für mich")), "Antwort: nur für mich");
    const auto encryptedFromAi = [&] {
        return std::count_if(reader.timeline.begin(), reader.timeline.end(), [&](const matrix::Event& event) {
            return event.sender == ai.userId && event.type == QStringLiteral("m.room.encrypted");
        });
    };
    ASSERT_TRUE(waitUntil([&] { return encryptedFromAi() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(reader.messagesFrom(ai.userId, roomId).isEmpty());
    const QStringList shared = diagnostics.linesStartingWith("ZELVO-E2EE Raum " + roomId);
    ASSERT_FALSE(shared.isEmpty());
    EXPECT_EQ(shared.last(), "ZELVO-E2EE Raum " + roomId + ": teile Schlüssel mit 1 Geräten (" + owner.userId + '/'
                                 + owner.deviceId + ')');
}

// Every reply first asks the homeserver for the owner's devices, so one signed in a moment ago gets the
// key; when asking fails, the reply still goes out and the diagnostics say why.
TEST_F(BridgeTest, EachReplyAsksForTheOwnersDevicesAndGoesOutWhenAskingFails)
{
    start();
    const QString roomId = ownerChat();
    ASSERT_EQ(exchange(roomId, QStringLiteral("erste")), "Antwort: erste");

    const auto ownerKeyQueries = [&] {
        qsizetype count = 0;
        for (const Request& request : aiRequests())
            if (request.method == "POST" && request.path == "/_matrix/client/v3/keys/query"
                && request.body.value("device_keys", json::object()).contains(owner.userId.toStdString()))
                ++count;
        return count;
    };
    for (const char* text : {"zweite", "dritte"}) {
        server().control("DELETE", "/requests");
        EXPECT_EQ(exchange(roomId, QString::fromUtf8(text)), "Antwort: " + QString::fromUtf8(text));
        EXPECT_EQ(ownerKeyQueries(), 1) << text;
    }

    fault({{"path", "/_matrix/client/v3/keys/query"}, {"status", 500},
           {"body", {{"errcode", "M_UNKNOWN"}, {"error", "kaputt"}}}, {"count", 1000}});
    EXPECT_EQ(exchange(roomId, QStringLiteral("trotzdem")), "Antwort: trotzdem");
    server().control("DELETE", "/faults");
    const QStringList failed = diagnostics.linesStartingWith("ZELVO-E2EE updateUserDeviceKeys fehlgeschlagen: ");
    ASSERT_EQ(failed.size(), 1);
    EXPECT_GT(failed.first().size(), QStringLiteral("ZELVO-E2EE updateUserDeviceKeys fehlgeschlagen: ").size());
}

// Once the owner has cross-signing, a session of theirs that is not cross-signed is refused — and the
// owner hears of it, once per session and run, in the chat and on the dashboard.
TEST_F(BridgeTest, AMessageFromAnOwnerSessionThatIsNotCrossSignedIsRefusedAndTheOwnerTold)
{
    start();
    const QString roomId = ownerChat();
    ASSERT_EQ(exchange(roomId, QStringLiteral("vom ersten Gerät")), "Antwort: vom ersten Gerät");

    // The second session's own cross-signing upload is refused, so nothing signs it.
    fault({{"path", "/_matrix/client/v3/keys/device_signing/upload"}, {"status", 401},
           {"body", {{"errcode", "M_UNAUTHORIZED"}, {"error", "UIA"}}}});
    EncryptedDevice second;
    second.start(server(), server().logIn(owner.userId.mid(1).section(':', 0, 0), QStringLiteral("geheim")));
    server().control("DELETE", "/faults");
    ASSERT_TRUE(waitUntil(
        [&] {
            const matrix::Room* room = second.client->room(roomId);
            return room && room->membershipOf(ai.userId) == QLatin1String("join");
        },
        std::chrono::seconds(30)));
    for (const char* text : {"ungeprüft", "noch einmal"})
        runTask(second.client->sendText(roomId, QString::fromUtf8(text)));

    const QString notice = BridgeService::refusedSessionText({owner.userId, second.account.deviceId, QString()});
    EXPECT_EQ(waitForReplies(roomId, 2), (QStringList{"Antwort: vom ersten Gerät", notice}));
    EXPECT_TRUE(waitUntil([&] { return describe(statuses.last()) == describe({BridgeState::running, notice, QDateTime()}); }));
    EXPECT_EQ(exchange(roomId, QStringLiteral("wieder vom ersten")), "Antwort: wieder vom ersten");
    EXPECT_EQ(replies(roomId), (QStringList{"Antwort: vom ersten Gerät", notice, "Antwort: wieder vom ersten"}));
    EXPECT_EQ(script->prompts(), (QStringList{"vom ersten Gerät", "wieder vom ersten"}));
}

TEST_F(BridgeTest, SecondMessageWhileTheFirstIsAnsweredGetsTheBusyReplyAndIsDropped)
{
    start();
    const QString first = ownerChat();
    const QString second = ownerChat();
    script->hold = true;
    say(first, QStringLiteral("eins"));
    ASSERT_TRUE(waitUntil([&] { return script->calls.size() == 1; }));
    say(first, QStringLiteral("zwei"));
    EXPECT_EQ(waitForReplies(first, 1), QStringList{busyReply});
    // Another room is not held up by the busy one.
    say(second, QStringLiteral("drei"));
    ASSERT_TRUE(waitUntil([&] { return script->calls.size() == 2; }));

    script->hold = false;
    EXPECT_EQ(waitForReplies(first, 2), (QStringList{busyReply, "Antwort: eins"}));
    EXPECT_EQ(waitForReplies(second, 1), QStringList{"Antwort: drei"});
    EXPECT_EQ(exchange(first, QStringLiteral("vier")), "Antwort: vier");

    ASSERT_EQ(script->prompts(), (QStringList{"eins", "drei", "vier"}));
    EXPECT_TRUE(script->calls[0].history.isEmpty());
    EXPECT_TRUE(script->calls[1].history.isEmpty());
    EXPECT_EQ(script->calls[2].history, (QList<ChatTurn>{asked("eins"), answered("Antwort: eins")}));
}

TEST_F(BridgeTest, HistoryKeepsTheLastTwentyTurns)
{
    start();
    const QString roomId = ownerChat();
    for (int i = 1; i <= 12; ++i) {
        const QString prompt = QStringLiteral("m%1").arg(i);
        ASSERT_EQ(exchange(roomId, prompt), "Antwort: " + prompt);
    }
    ASSERT_EQ(script->calls.size(), 12);
    EXPECT_EQ(script->calls[1].history, (QList<ChatTurn>{asked("m1"), answered("Antwort: m1")}));
    QList<ChatTurn> expected;
    for (int i = 2; i <= 11; ++i)
        expected << asked(QStringLiteral("m%1").arg(i)) << answered(QStringLiteral("Antwort: m%1").arg(i));
    EXPECT_EQ(script->calls[11].history, expected);
}

TEST_F(BridgeTest, FailedExchangeIsReportedAndLeavesTheHistoryAsItWas)
{
    script->answer = [](const QString& prompt) -> QString {
        if (prompt == "zeit")
            throw BackendError(QStringLiteral("Agent-Timeout."));
        if (prompt == "dienst")
            throw GeneralError(QStringLiteral("Dienst weg"));
        if (prompt == "fremd")
            throw std::runtime_error("fremder Fehler");
        return QStringLiteral("Antwort: ") + prompt;
    };
    start();
    const QString roomId = ownerChat();
    ASSERT_EQ(exchange(roomId, QStringLiteral("eins")), "Antwort: eins");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 3; }));

    const std::pair<const char*, const char*> failures[] = {
        {"zeit", "❌ Fehler: Agent-Timeout."},
        {"dienst", "❌ Fehler: Exception: Dienst weg"},
        {"fremd", "❌ Fehler: fremder Fehler"},
    };
    for (const auto& [prompt, reply] : failures)
        EXPECT_EQ(exchange(roomId, QString::fromUtf8(prompt)), QString::fromUtf8(reply));
    ASSERT_EQ(exchange(roomId, QStringLiteral("zwei")), "Antwort: zwei");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 4; }));

    const QList<ChatTurn> afterOne{asked("eins"), answered("Antwort: eins")};
    ASSERT_EQ(script->calls.size(), 5);
    for (qsizetype i = 1; i < 5; ++i)
        EXPECT_EQ(script->calls[i].history, afterOne) << script->calls[i].prompt.toStdString();
    // Only answered messages report running; failures change no status.
    EXPECT_EQ(describe(statuses), (std::vector<std::string>{"starting|<none>|-", "running|Ende-zu-Ende verschlüsselt|time",
                                                             "running|<none>|time", "running|<none>|time"}));
}

TEST_F(BridgeTest, RepliesAreSentAsTextCutToTheLengthOfOneEvent)
{
    const QString note = QStringLiteral("\n\n[... gekürzt — Output war zu lang für eine Matrix-Nachricht]");
    const QString face = QStringLiteral("😀");
    struct Case {
        const char* prompt;
        QString answer;
        QString sent;
    };
    const Case cases[] = {
        {"genau", QString(30720, 'a'), QString(30720, 'a')},
        {"zu lang", QString(30721, 'b'), QString(30720, 'b') + note},
        {"paar am schnitt", QString(30719, 'c') + face + 'z', QString(30719, 'c') + note},
        {"befehl", QStringLiteral("/leave"), QStringLiteral("/leave")},
    };
    script->answer = answersByPrompt(cases);
    start();
    const QString roomId = ownerChat();
    for (const Case& c : cases) {
        const QString sent = exchange(roomId, QString::fromUtf8(c.prompt));
        EXPECT_EQ(sent.size(), c.sent.size()) << c.prompt;
        EXPECT_TRUE(sent == c.sent) << c.prompt;
    }
    // "/leave" was a text like any other: the AI account is still in the room.
    EXPECT_EQ(membership(roomId, ai.userId), "join");
}

// The cut keeps an answer under 30 720 units, but not its event under the homeserver's limit: its HTML
// copy can double it, and characters take up to four bytes. Such replies were refused (413) and the
// owner heard nothing.
TEST_F(BridgeTest, AReplyTooLargeForOneEventLosesItsFormattingThenLength)
{
    const QString note = QStringLiteral("\n\n[... gekürzt — Output war zu lang für eine Matrix-Nachricht]");
    struct Case {
        const char* prompt;
        QString answer;
        bool cutFurther; // plain text alone is still too large
    };
    QString markdown;
    while (markdown.size() < 40000)
        markdown += QStringLiteral("- **Punkt** mit `Code` und *Betonung*\n");
    const Case cases[] = {
        {"markdown", markdown, false},
        {"euro", QString(40000, QChar(0x20AC)), true},
    };
    script->answer = answersByPrompt(cases);
    start();
    const QString roomId = ownerChat();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        const QString sent = exchange(roomId, QString::fromUtf8(c.prompt));
        ASSERT_TRUE(sent.endsWith(note));
        EXPECT_TRUE(c.answer.startsWith(sent.chopped(note.size())));
        EXPECT_EQ(sent.size() < 30720, c.cutFurther);
        json content;
        const json events = room(roomId)["events"];
        for (const json& event : events)
            if (event["sender"] == ai.userId.toStdString() && event["type"] == "m.room.message")
                content = event["content"];
        EXPECT_FALSE(content.contains("formatted_body"));
        EXPECT_LE(content.dump().size(), matrix::Client::maxContentBytes);
    }
    EXPECT_TRUE(diagnostics.linesStartingWith("ZELVO-SEND fehlgeschlagen: ").isEmpty());
}

TEST_F(BridgeTest, TypingIsOnWhileTheBackendWorksAndOffAfterTheReply)
{
    start();
    const QString roomId = ownerChat();
    server().control("DELETE", "/requests");
    ASSERT_EQ(exchange(roomId, QStringLiteral("tippst du?")), "Antwort: tippst du?");
    const QString typingPath = "/_matrix/client/v3/rooms/" + roomId + "/typing/" + ai.userId;
    const auto exchangeRequests = [&] {
        QStringList seen;
        for (const Request& request : aiRequests()) {
            if (request.method == "PUT" && request.path == typingPath)
                seen << QString::fromStdString(request.body.dump());
            else if (request.method == "PUT" && request.path.startsWith("/_matrix/client/v3/rooms/" + roomId + "/send/"))
                seen << QStringLiteral("send");
        }
        return seen;
    };
    ASSERT_TRUE(waitUntil([&] { return exchangeRequests().size() == 3; }));
    EXPECT_EQ(exchangeRequests(),
              (QStringList{R"({"timeout":30000,"typing":true})", "send", R"({"typing":false})"}));
}

// Plain text in an encrypted room may come from anyone holding the server or the owner's token: it is
// never answered, with encryption running or not, and nothing ever goes into the room unencrypted.
TEST_F(BridgeTest, PlainTextInAnEncryptedRoomIsNeverAnswered)
{
    zelvo::test::LogCapture log;
    start();
    const QString roomId = ownerChat();
    sendPlain(owner, roomId, {{"msgtype", "m.text"}, {"body", "geheim?"}});
    // The owner's own device drops it just the same.
    ASSERT_TRUE(waitUntil([&] { return log.count("Unencrypted event in an encrypted room") >= 1; }));

    EXPECT_TRUE(script->calls.isEmpty());
    EXPECT_TRUE(diagnostics.linesStartingWith("ZELVO-SEND fehlgeschlagen: ").isEmpty());
    const json events = room(roomId)["events"];
    for (const json& event : events)
        EXPECT_FALSE(event["sender"] == ai.userId.toStdString() && !event.contains("state_key")) << event.dump();
    EXPECT_EQ(statuses.last().state, BridgeState::running);
}

TEST_F(BridgeTest, ExchangeFinishingAfterStopIsDropped)
{
    start();
    const QString roomId = ownerChat();
    script->hold = true;
    say(roomId, QStringLiteral("spät"));
    ASSERT_TRUE(waitUntil([&] { return script->calls.size() == 1; }));
    stop();
    const qsizetype stoppedAt = statuses.size();
    script->hold = false;
    ASSERT_TRUE(waitUntil([&] { return script->returned == 1; }));

    start();
    // The late answer reported nothing: no running status came between the stop and the new start.
    ASSERT_EQ(describe(statuses.mid(stoppedAt - 1)),
              (std::vector<std::string>{"stopped|<none>|-", "starting|<none>|-", "running|Ende-zu-Ende verschlüsselt|time"}));
    // The new run's first sync shows that the answer never reached the room.
    ASSERT_EQ(waitForReplies(roomId, 1).size(), 1);
    EXPECT_EQ(exchange(roomId, QStringLiteral("neu")), "Antwort: neu");
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == stoppedAt + 3; }));

    // The late answer never came; the new start said so instead.
    EXPECT_EQ(replies(roomId), (QStringList{QStringLiteral("⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde "
                                                          "nicht beantwortet. Bitte sende sie noch einmal."),
                                            "Antwort: neu"}));
    // Histories end with the run; the late answer was not recorded into the new one either.
    EXPECT_TRUE(script->calls[1].history.isEmpty());
    EXPECT_TRUE(diagnostics.linesStartingWith("ZELVO-SEND").isEmpty());
    EXPECT_EQ(describe(statuses.mid(stoppedAt - 1)),
              (std::vector<std::string>{"stopped|<none>|-", "starting|<none>|-", "running|Ende-zu-Ende verschlüsselt|time",
                                        "running|<none>|time"}));
}

TEST_F(BridgeTest, HomeserverFaultsDuringSyncLoseAndRepeatNothing)
{
    start();
    const QString roomId = ownerChat();
    const json faults[] = {
        {{"status", 500}, {"body", {{"errcode", "M_UNKNOWN"}, {"error", "Fehler"}}}},
        {{"status", 502}, {"body", "bad gateway"}},
        {{"drop", true}},
        {{"delay_ms", 1500}},
    };
    QStringList expected;
    for (qsizetype i = 0; i < qsizetype(std::size(faults)); ++i) {
        json rule = faults[i];
        rule["path"] = "/_matrix/client/v3/sync";
        rule["count"] = 2;
        fault(rule);
        // The notice ends the pending poll, so the owner's question meets the failing ones.
        send(owner, roomId, {{"msgtype", "m.notice"}, {"body", "weiter"}});
        const QString prompt = QStringLiteral("frage %1").arg(i);
        expected << "Antwort: " + prompt;
        EXPECT_EQ(exchange(roomId, prompt), expected.last());
    }
    server().control("DELETE", "/faults");
    EXPECT_EQ(exchange(roomId, QStringLiteral("zum schluss")), "Antwort: zum schluss");
    expected << QStringLiteral("Antwort: zum schluss");
    EXPECT_EQ(replies(roomId), expected);
    EXPECT_EQ(script->calls.size(), expected.size());
}

} // namespace
