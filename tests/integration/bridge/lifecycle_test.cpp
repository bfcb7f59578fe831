/*
 * Drives a bridge service through start, stop, failure and restart against a homeserver that the
 * tests can make fail, delay or drop requests. The fixture holds the shared state: the settings
 * record passed to each start, the keychain, the scripted backend and the list of reported
 * statuses. A test arranges these, runs the start or stop task, then compares the statuses in
 * order with what the homeserver logged and what the store kept. Settings, faults and the request
 * log outlive a single start, so tests that start more than once reset what the next check depends
 * on.
 */
#include "bridge_fixture.h"

#include <QCoreApplication>
#include <QFile>

using namespace zelvo;
using namespace zelvo::test;
using nlohmann::json;
using Lines = std::vector<std::string>;

namespace {

// Statuses are compared as state, detail and time, split by bars. The word "time" only says that a
// time is set, so no expectation depends on the clock.
const std::string starting = "starting|<none>|-";
const std::string runningPlain = "running|⚠️ unverschlüsselt|time";
const std::string runningEncrypted = "running|Ende-zu-Ende verschlüsselt|time";
const std::string stopped = "stopped|<none>|-";
// Counted in the request log to tell how a session came about: one hit means the token was checked
// with the homeserver, none means the stored session was taken over.
const QString whoami = QStringLiteral("GET /_matrix/client/v3/account/whoami");

TEST_F(BridgeTest, WithoutAnAiAccountOnlyNotSignedInIsReportedAndNothingIsTouched)
{
    struct Case {
        const char* name;
        std::function<void(BridgeSettings&)> unprovision;
    };
    // A reset token and a token that is present but empty are different values of the optional,
    // and both must count as not signed in.
    const Case cases[] = {
        {"no token", [](BridgeSettings& s) { s.aiAccessToken.reset(); }},
        {"empty token", [](BridgeSettings& s) { s.aiAccessToken = QString(); }},
        {"no AI user", [](BridgeSettings& s) { s.aiUserId.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings record is shared by the cases, so the values are kept here and put back at
        // the end of the pass. Otherwise the second case would still lack what the first removed.
        const std::optional<QString> token = settings.aiAccessToken;
        const std::optional<QString> userId = settings.aiUserId;
        c.unprovision(settings);
        statuses.clear();

        // The start runs up to its first wait before it hands back the task, so the state can be
        // checked here before any listener has been called.
        auto task = service->start(settings);
        // current is set by the emitting step; listeners hear of it only afterwards.
        EXPECT_EQ(describe(service->current()), "error|Nicht angemeldet|-");
        EXPECT_TRUE(statuses.isEmpty());
        runTask(std::move(task));
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(describe(statuses), Lines{"error|Nicht angemeldet|-"});

        EXPECT_FALSE(QFile::exists(storeFile()));
        EXPECT_TRUE(keychain.operations.isEmpty());
        EXPECT_TRUE(script->builtFor.isEmpty());
        settings.aiAccessToken = token;
        settings.aiUserId = userId;
    }
    // The log is not cleared between the cases, so this one check covers all three.
    EXPECT_TRUE(requests(QString()).isEmpty());
}

TEST_F(BridgeTest, StartRunsUnencryptedUntilEncryptionLandsAndStopAlwaysReportsStopped)
{
    encryption = false;
    start();
    EXPECT_EQ(describe(statuses), (Lines{starting, runningPlain}));
    EXPECT_EQ(service->current(), statuses.last());
    EXPECT_TRUE(QFile::exists(storeFile()));
    // The keychain holds text, so the 32 key bytes are stored as Base64, 44 characters long, and
    // must be decoded before they are measured.
    EXPECT_EQ(QByteArray::fromBase64(keychain.items.value("zelvo_bridge_store_key").toLatin1()).size(), 32);
    EXPECT_EQ(script->builtFor, QList<BackendKind>{BackendKind::ollama});

    stop();
    // A stop with nothing running still reports, hence the two stopped entries in the list below.
    stop();
    EXPECT_EQ(describe(statuses), (Lines{starting, runningPlain, stopped, stopped}));
}

TEST_F(BridgeTest, SecondStartWhileTheFirstWaitsDoesNothing)
{
    // The delay keeps the first start waiting for its answer, so the second call surely falls into
    // that wait.
    fault({{"path", "/_matrix/client/v3/account/whoami"}, {"delay_ms", 1500}});
    auto first = service->start(settings);
    // This task ends while the first is still held up. Had it waited for the first or begun a
    // start of its own, more than one status would be in the list.
    runTask(service->start(settings));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(describe(statuses), Lines{starting});

    runTask(std::move(first));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(describe(statuses), (Lines{starting, runningEncrypted}));
    EXPECT_EQ(lines(aiRequests()).count(whoami), 1);
    EXPECT_EQ(script->builtFor.size(), 1);
}

TEST_F(BridgeTest, DisplayNameFollowsTheBackendKindAtEachStart)
{
    const std::pair<BackendKind, const char*> table[] = {
        {BackendKind::ollama, "OL"}, {BackendKind::anthropicApi, "CL"}, {BackendKind::codexCli, "CG"},
        {BackendKind::gemini, "GE"}};
    for (const auto& [kind, code] : table) {
        SCOPED_TRACE(code);
        // Without an empty log, the PUT requests of the earlier backends would be counted again
        // and the comparison with exactly one body would fail.
        server().control("DELETE", "/requests");
        settings.backend = kind;
        start();
        EXPECT_EQ(user(ai.userId)["displayname"], code);
        EXPECT_EQ(script->builtFor.last(), kind);
        QList<json> bodies;
        for (const Request& request : aiRequests())
            if (request.method == "PUT" && request.path == "/_matrix/client/v3/profile/" + ai.userId + "/displayname")
                bodies << request.body;
        EXPECT_EQ(bodies, (QList<json>{json{{"displayname", code}}}));
        stop();
    }
}

TEST_F(BridgeTest, StoredSessionOfTheSameTokenIsReusedWithoutAskingTheHomeserver)
{
    start();
    stop();
    // Read after the stop and kept as a copy, so that the device id of the later session can be
    // compared with it.
    const std::optional<matrix::Store::Session> first = storedSession();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->userId, ai.userId);
    EXPECT_EQ(first->accessToken, ai.token);

    server().control("DELETE", "/requests");
    start();
    EXPECT_EQ(describe(service->current()), runningEncrypted);
    EXPECT_EQ(lines(aiRequests()).count(whoami), 0);
    stop();
    EXPECT_EQ(storedSession()->deviceId, first->deviceId);

    // Not even an unreachable homeserver keeps the bridge from running on its stored session.
    fault({{"path_regex", "^/_matrix/"}, {"drop", true}, {"count", 100000}});
    // The fault count is far beyond what one start can use up, so no retry gets through by
    // outlasting the fault.
    start();
    EXPECT_EQ(describe(service->current()), runningEncrypted);
    stop();
}

TEST_F(BridgeTest, NewTokenClearsTheStoreAndStartsANewSession)
{
    start();
    stop();
    const QString oldDevice = storedSession()->deviceId;

    const Account again = server().provisionAi(owner);
    // The account must be the same one with a new token. With a different user, the cleared store
    // would prove nothing about the token.
    ASSERT_EQ(again.userId, ai.userId);
    settings.aiAccessToken = again.token;
    start();
    EXPECT_EQ(describe(service->current()), runningEncrypted);
    EXPECT_EQ(lines(requests(again.token)).count(whoami), 1);
    stop();

    const std::optional<matrix::Store::Session> session = storedSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accessToken, again.token);
    EXPECT_NE(session->deviceId, oldDevice);
}

TEST_F(BridgeTest, StoreSealedWithAKeyNoLongerAtHandIsClearedAndRebuilt)
{
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // The second key has the right length and is valid Base64, so it can only be found wrong by
    // trying to open the store with it.
    const Case cases[] = {
        {"key missing", [&] { keychain.items.remove("zelvo_bridge_store_key"); }},
        {"other key", [&] { keychain.items["zelvo_bridge_store_key"] = QString::fromLatin1(QByteArray(32, 'x').toBase64()); }},
    };
    // With encryption the lost key takes the device's keys along, which only a new sign-in mends.
    encryption = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        stop();
        // Spoiled between two runs, so it is the next start that meets a store it cannot open. The
        // second case then spoils the store that the first one had rebuilt.
        c.spoil();
        server().control("DELETE", "/requests");
        statuses.clear();

        start();
        EXPECT_EQ(describe(statuses), (Lines{starting, runningPlain}));
        // The token has not changed, and with a readable store this count would be 0, as in the
        // test of the reused session. The one request shows that the stored session was given up.
        EXPECT_EQ(lines(aiRequests()).count(whoami), 1);
        stop();
        const std::optional<matrix::Store::Session> session = storedSession();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->accessToken, ai.token);
    }
}

TEST_F(BridgeTest, TokenOfAnotherUserIsRefused)
{
    const Account stranger = newPerson(QStringLiteral("fremd"));
    settings.aiAccessToken = stranger.token;
    start();
    EXPECT_EQ(describe(statuses), (Lines{starting, "error|Token ungültig — bitte neu anmelden|-"}));
    stop();
    EXPECT_EQ(describe(statuses.last()), stopped);

    // The foreign session left in the store is cleared by the next start with the right token.
    settings.aiAccessToken = ai.token;
    server().control("DELETE", "/requests");
    start();
    EXPECT_EQ(describe(service->current()), runningEncrypted);
    // One request again: the right token does not match the stored session, so it is checked anew.
    EXPECT_EQ(lines(aiRequests()).count(whoami), 1);
}

TEST_F(BridgeTest, FailuresOfStartEndAsErrorWithTheirTextForm)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString detail; // empty: any text will do, the library words it
    };
    // The order matters: a revoked token stays revoked, so that case comes last. The other two are
    // undone at the top of each pass.
    const Case cases[] = {
        {"gateway key not configured",
         [&] { service = makeService([]() -> QString { throw GeneralError(QStringLiteral("Kein Gateway-Schlüssel.")); }); },
         QStringLiteral("Exception: Kein Gateway-Schlüssel.")},
        {"keychain unreadable", [&] { keychain.failingReads.insert("zelvo_bridge_store_key"); },
         QStringLiteral("Exception: Lesen fehlgeschlagen: zelvo_bridge_store_key")},
        {"token refused", [&] { server().control("POST", "/tokens/revoke", {{"access_token", ai.token.toStdString()}}); },
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service drops the throwing key source of the first case. It has to come before
        // arrange, which may put in a service of its own.
        service = makeService();
        keychain.failingReads.clear();
        c.arrange();
        statuses.clear();
        start();
        // Fatal on purpose, since first and last below need a filled list. The check of the detail
        // before it is dereferenced is fatal for the same reason.
        ASSERT_EQ(statuses.size(), 2);
        EXPECT_EQ(describe(statuses.first()), starting);
        EXPECT_EQ(statuses.last().state, BridgeState::error);
        ASSERT_TRUE(statuses.last().detail);
        if (c.detail.isEmpty())
            EXPECT_FALSE(statuses.last().detail->isEmpty());
        else
            EXPECT_EQ(*statuses.last().detail, c.detail);
        EXPECT_FALSE(statuses.last().time);
    }
    // The refused token left no session behind.
    EXPECT_FALSE(storedSession());
}

// A stop while the bridge starts is what the user asked for: the start gives up, and no run is left
// behind that would answer.
TEST_F(BridgeTest, StopDuringStartEndsTheStart)
{
    fault({{"path", "/_matrix/client/v3/account/whoami"}, {"delay_ms", 1500}});
    // The task is now waiting for the delayed answer, and the stop below comes in the middle of
    // it.
    auto pending = service->start(settings);
    stop();
    // The abandoned task must still be run to its end. Only then is it certain that it adds
    // neither a running nor an error status after the stop.
    runTask(std::move(pending));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(describe(statuses), (Lines{starting, stopped}));
    EXPECT_EQ(service->runSettings(), nullptr);
    // The given-up client never synced: it had ended before it could.
    for (const QString& line : lines(aiRequests()))
        EXPECT_FALSE(line.contains("/sync")) << line.toStdString();

    // The next start is a whole one.
    start();
    const QString roomId = ownerChat();
    EXPECT_EQ(exchange(roomId, QStringLiteral("bist du da?")), "Antwort: bist du da?");
    stop();
    EXPECT_EQ(describe(statuses.last()), stopped);
}

// The run keeps the settings it started with: a later edit of the record waits for the next start.
TEST_F(BridgeTest, TheRunKeepsTheSettingsItStartedWith)
{
    settings.backend = BackendKind::ollama;
    start();
    settings.backend = BackendKind::codexCli;
    // The owner is still answered below, which shows that this edit has not reached the run.
    settings.parentUserId = QStringLiteral("@jemand-anderes:localhost");
    ASSERT_NE(service->runSettings(), nullptr);
    EXPECT_EQ(service->runSettings()->backend, BackendKind::ollama);
    const QString roomId = ownerChat();
    EXPECT_EQ(exchange(roomId, QStringLiteral("noch ich?")), "Antwort: noch ich?");
    EXPECT_EQ(script->builtFor, QList<BackendKind>{BackendKind::ollama});
    stop();
    EXPECT_EQ(service->runSettings(), nullptr);
}

// Unencrypted: a second AI session is a device the owner's cross-signing-strict device never trusts.
// The owner's plain room, where each run answers once with its notice, shows which client is alive.
TEST_F(BridgeTest, StartAfterAStreamErrorReleasesTheEarlierClient)
{
    encryption = false;
    const QString notice = BridgeService::onlyEncryptedText;
    start();
    const QString roomId = ownerChat(/*encrypted=*/false);
    ASSERT_EQ(exchange(roomId, QStringLiteral("weck auf")), notice);
    // Three failed polls in a row bring the error state. Two are ridden out, as the test of
    // homeserver faults in messages_test.cpp shows.
    fault({{"path", "/_matrix/client/v3/sync"}, {"status", 500}, {"count", 3},
           {"body", {{"errcode", "M_UNKNOWN"}, {"error", "kaputt"}}}});
    // The notice ends the pending poll; the polls after it fail. No exchange is under way that
    // could report running again.
    send(owner, roomId, {{"msgtype", "m.notice"}, {"body", "wach"}});
    ASSERT_TRUE(waitForState(BridgeState::error));
    EXPECT_TRUE(statuses.last().detail->startsWith("Sync-Fehler: ")) << describe(statuses.last());
    server().control("DELETE", "/faults");

    // A second token tells the two clients' requests apart.
    const Account fresh = server().provisionAi(owner);
    settings.aiAccessToken = fresh.token;
    // There is no stop before this start: it begins from the error state and has to let go of the
    // earlier client itself.
    start();
    ASSERT_EQ(describe(service->current()), runningPlain);
    EXPECT_EQ(exchange(roomId, QStringLiteral("noch da?")), notice);
    // Wait until the new client has polled again after the answer; the old one would have done so too.
    const auto pollsAfterAnswer = [&] {
        // Finds the new client's last message in the log and counts its polls after that. With a
        // log of sync, send, sync, sent is 1 and the count is 1. While nothing has been sent, sent
        // stays -1 and the count is 0.
        const QList<Request> log = requests(QString());
        qsizetype sent = -1;
        for (qsizetype i = 0; i < log.size(); ++i)
            if (log[i].token == fresh.token && log[i].path.contains("/send/m.room.message/"))
                sent = i;
        qsizetype polls = 0;
        for (qsizetype i = sent + 1; sent >= 0 && i < log.size(); ++i)
            polls += log[i].token == fresh.token && log[i].path == "/_matrix/client/v3/sync";
        return polls;
    };
    ASSERT_TRUE(waitUntil([&] { return pollsAfterAnswer() >= 1; }, std::chrono::seconds(30)));

    const QList<Request> log = requests(QString());
    // The log is in order of arrival, so the new token's first request marks the restart. Requests
    // of the old token are expected before it, but none may follow.
    qsizetype firstOfNew = 0;
    while (firstOfNew < log.size() && log[firstOfNew].token != fresh.token)
        ++firstOfNew;
    QStringList oldAfterRestart;
    for (qsizetype i = firstOfNew; i < log.size(); ++i)
        if (log[i].token == ai.token)
            oldAfterRestart << log[i].method + ' ' + log[i].path;
    EXPECT_TRUE(oldAfterRestart.isEmpty()) << oldAfterRestart.join(", ").toStdString();
    // One notice for each run. A third would mean that both clients had answered the second
    // message.
    EXPECT_EQ(replies(roomId), (QStringList{notice, notice}));
}

} // namespace
