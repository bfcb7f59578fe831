/*
 * Runs a real bridge service against a test homeserver, with a scripted backend in place of a
 * language model. SetUp creates the accounts and the service, tests drive them through the
 * helpers, and TearDown releases held runs before it destroys anything. The script object is
 * shared by the fixture and every backend built, so a test can change answers or hold runs while
 * the service works. Room state is read from the homeserver, while encrypted messages are read
 * from the timeline of the owner's own device.
 */
#include "bridge_fixture.h"

#include "gateway_http_client.h"

#include "matrix/crypto/crypto_factory.h"
#include "matrix/crypto/olm_library.h"

#include "core/backends/run_control.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QUrl>

namespace zelvo::test {

using nlohmann::json;

namespace {

std::string text(const QString& value) { return value.toStdString(); }
// Anything but a string, a missing field's null included, becomes a null QString instead of
// throwing.
QString qtext(const json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

const char* stateName(BridgeState state)
{
    switch (state) {
    case BridgeState::stopped:
        return "stopped";
    case BridgeState::starting:
        return "starting";
    case BridgeState::running:
        return "running";
    case BridgeState::error:
        return "error";
    }
    return "?";
}

} // namespace

QStringList BackendScript::prompts() const
{
    QStringList list;
    for (const Call& c : calls)
        list << c.prompt;
    return list;
}

QCoro::Task<void> ScriptedBackend::verify() { co_return; }

QCoro::Task<QString> ScriptedBackend::runFollowed(QString prompt, QList<ChatTurn> history, RunControl& control)
{
    // The coroutine keeps its own share of the script, because the service and this backend may be
    // destroyed while it is suspended below.
    const std::shared_ptr<BackendScript> script = script_;
    // Recorded before any waiting, so a test can see the prompt while the run is still held.
    script->calls.append({prompt, history});
    qsizetype reported = 0;
    while (script->hold) {
        // The stopped run is counted before the throw, as TearDown waits until as many runs have
        // returned as were called. With honoursStop off, a stop request is passed over and the run
        // waits for hold to clear.
        if (control.stopAsked() && script->honoursStop) {
            ++script->returned;
            throw RunStopped();
        }
        // One step per round of the loop: three steps take three rounds, and later rounds only
        // wait. A run that is not held reports none.
        if (reported < script->steps.size())
            control.reportStep(script->steps[reported++]);
        // Hands control back to the event loop, without which neither the test nor the service
        // could go on to clear hold or ask for a stop.
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    // Counted before the answer is made, since the answer function may throw to fail the run.
    ++script->returned;
    co_return script->answer(prompt);
}

QCoro::Task<QString> ScriptedBackend::run(QString prompt, QList<ChatTurn> history)
{
    // Lives in this coroutine's frame until the awaited run ends. Nothing else refers to it, so no
    // stop is ever asked through it.
    RunControl unfollowed;
    co_return co_await runFollowed(std::move(prompt), std::move(history), unfollowed);
}

std::string describe(const BridgeStatus& status)
{
    return std::string(stateName(status.state)) + '|' + (status.detail ? text(*status.detail) : "<none>") + '|'
         + (status.time ? "time" : "-");
}

std::vector<std::string> describe(const QList<BridgeStatus>& statuses)
{
    std::vector<std::string> list;
    for (const BridgeStatus& status : statuses)
        list.push_back(describe(status));
    return list;
}

json BridgeTest::call(const QByteArray& method, const QString& path, const json& body, const QString& token)
{
    const TestHomeserver::Answer answer = server().request(method, path, body, token);
    // A non-fatal check: the test is marked failed, but the caller still gets the body and carries
    // on with it.
    EXPECT_EQ(answer.status, 200) << method.toStdString() << ' ' << text(path) << ": " << answer.body.dump();
    return answer.body;
}

void BridgeTest::SetUpTestSuite()
{
    matrix::crypto::initialiseLibrary();
    HomeserverTest::SetUpTestSuite();
}

void BridgeTest::SetUp()
{
    ASSERT_TRUE(storeDir.isValid());
    // The homeserver is shared by the suite, so faults left by another test are removed before the
    // accounts are made.
    server().control("DELETE", "/faults");
    owner = newPerson();
    ai = server().provisionAi(owner);
    settings.parentUserId = owner.userId;
    settings.aiUserId = ai.userId;
    settings.aiAccessToken = ai.token;
    settings.backend = BackendKind::ollama;
    service = makeService();
    // Cleared last, so the requests counted in a test do not include those of the setup.
    server().control("DELETE", "/requests");
}

void BridgeTest::TearDown()
{
    // Faults go first so that they cannot hit the requests made while stopping, and hold is lifted
    // so that waiting runs can finish.
    server().control("DELETE", "/faults");
    script->hold = false;
    if (service)
        runTask(service->stop());
    for (const std::shared_ptr<detail::Run>& run : std::exchange(runs_, {})) {
        run->lifeline.end();
        runTask(run->client->dispose());
    }
    // Runs cut off from a destroyed service still finish on the event loop. Waiting for them keeps
    // them from reaching into the next test.
    waitUntil([&] { return script->returned == script->calls.size(); });
    service.reset();
    ownerDevice_.reset();
    // Delivers events posted during the teardown while the fixture's members still exist.
    QCoreApplication::sendPostedEvents();
}

Account BridgeTest::newPerson(const QString& prefix) { return server().newPerson(uniqueName(prefix)); }

std::unique_ptr<BridgeService> BridgeTest::makeService(std::function<QString()> gatewayKey)
{
    if (!gatewayKey)
        gatewayKey = [key = server().gatewayKey()] { return key; };
    // The backend factory captures the script by value, so backends share it whatever becomes of
    // the fixture. The encryption flag is read through the fixture at each call, so a test can
    // change it between starts.
    auto made = std::make_unique<BridgeService>(BridgeService::Environment{
        storeDir.path(), gatewayKey, [script = script](const BridgeSettings& s) -> std::unique_ptr<Backend> {
            script->builtFor << s.backend;
            return std::make_unique<ScriptedBackend>(script);
        },
        [this] { return encryption; }, pace});
    // Every service made appends to the same list, so after a replacement the statuses of the
    // earlier one are still in front.
    QObject::connect(made.get(), &BridgeService::statusChanged,
                     [this](const BridgeStatus& status) { statuses << status; });
    return made;
}

std::shared_ptr<detail::Run> BridgeTest::makeRun()
{
    std::shared_ptr<detail::Run> run = detail::Run::make();
    // A separate file with a fresh key, so this run never touches the service's store.
    run->store = std::make_unique<matrix::Store>(QDir(storeDir.path()).filePath("run.db"), "run",
                                                 matrix::Store::generateKey());
    matrix::Client::Options options;
    options.clientName = "bridge-run-test";
    // The client gets a bare pointer. The run owns both, and its store has to live as long as the
    // client uses it.
    options.store = run->store.get();
    options.http = std::make_unique<GatewayHttpClient>(server().gatewayKey().toUtf8());
    options.encryption = matrix::crypto::cryptoFactory(true);
    options.readers = {owner.userId};
    run->client = std::make_unique<matrix::Client>(std::move(options));
    run->client->setHomeserver(QUrl(server().url()));
    runTask(run->client->setUpSession(matrix::Client::Credentials{QUrl(server().url()), ai.token, ai.userId}));
    // Remembered so that TearDown can end its lifeline and dispose of its client.
    runs_.push_back(run);
    return run;
}

void BridgeTest::start()
{
    runTask(service->start(settings));
    // Delivers what the start left queued, so the test sees its effects as soon as this returns.
    QCoreApplication::sendPostedEvents();
}

void BridgeTest::stop()
{
    runTask(service->stop());
    QCoreApplication::sendPostedEvents();
}

// Has to be the file name the service itself uses in this directory, as tests inspect and reopen
// its store through it.
QString BridgeTest::storeFile() const { return QDir(storeDir.path()).filePath("zelvo_bridge_sync.db"); }

bool BridgeTest::waitForState(BridgeState state)
{
    // Only the latest status counts. If "starting" has already been followed by "running", a wait
    // for starting runs into the 30 seconds and returns false.
    return waitUntil([&] { return !statuses.isEmpty() && statuses.last().state == state; },
                     std::chrono::seconds(30));
}

QString BridgeTest::createRoom(const Account& by, json body)
{
    return qtext(call("POST", "/_matrix/client/v3/createRoom", body, by.token)["room_id"]);
}

QString BridgeTest::ownerChat(bool encrypted)
{
    json body = {{"preset", "trusted_private_chat"}, {"is_direct", true}, {"invite", {text(ai.userId)}}};
    // Encryption is part of the room's initial state, so no message can precede it. json::array is
    // spelled out to keep the nested braces an array holding one event.
    if (encrypted)
        body["initial_state"] = json::array(
            {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
    // Started before the room exists, so the device follows the room from its creation.
    EncryptedDevice& device = ownerDevice();
    const QString roomId = createRoom(owner, body);
    // Two waits, because the homeserver knows of the join before the owner's device has synced it.
    // A message encrypted in between could leave the AI account without its key.
    EXPECT_TRUE(waitUntil([&] { return membership(roomId, ai.userId) == "join"; }, std::chrono::seconds(30)))
        << "the bridge did not join " << text(roomId);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Null until a sync has brought the room to the device.
            const matrix::Room* room = device.client->room(roomId);
            return room && room->membershipOf(ai.userId) == QLatin1String("join");
        },
        std::chrono::seconds(30)))
        << "the owner's device did not see the bridge join " << text(roomId);
    return roomId;
}

EncryptedDevice& BridgeTest::ownerDevice()
{
    if (!ownerDevice_) {
        ownerDevice_ = std::make_unique<EncryptedDevice>();
        ownerDevice_->start(server(), owner);
    }
    return *ownerDevice_;
}

QString BridgeTest::send(const Account& by, const QString& roomId, const json& content, const QString& type)
{
    if (by.userId != owner.userId)
        return sendPlain(by, roomId, content, type);
    return runTask(ownerDevice().client->sendEvent(roomId, type, content));
}

QString BridgeTest::sendPlain(const Account& by, const QString& roomId, const json& content, const QString& type)
{
    // Shared by all tests of the process. Matrix takes a repeated transaction ID with the same
    // token as a retry and returns the earlier event instead of sending a new one.
    static int transaction = 0;
    const QString path = QStringLiteral("/_matrix/client/v3/rooms/%1/send/%2/t%3")
                             .arg(roomId, type)
                             .arg(++transaction);
    return qtext(call("PUT", path, content, by.token)["event_id"]);
}

QString BridgeTest::say(const QString& roomId, const QString& message)
{
    return send(owner, roomId, {{"msgtype", "m.text"}, {"body", text(message)}});
}

json BridgeTest::room(const QString& roomId) { return server().control("GET", "/rooms/" + roomId); }

json BridgeTest::user(const QString& userId) { return server().control("GET", "/users/" + userId); }

QString BridgeTest::membership(const QString& roomId, const QString& userId)
{
    return qtext(room(roomId)["members"].value(text(userId), json()));
}

QStringList BridgeTest::replies(const QString& roomId)
{
    QStringList bodies;
    // Looks at the device only if a test has already started one; reading replies does not start
    // it.
    if (ownerDevice_) {
        const matrix::Room* known = ownerDevice_->client->room(roomId);
        if (known && known->encryptionAlgorithm()) {
            // The homeserver holds only ciphertext for this room, so the bodies come from what the
            // device decrypted. A message without a body adds an empty entry and still counts.
            for (const matrix::Event& event : ownerDevice_->timeline)
                if (event.sender == ai.userId && event.roomId == roomId && event.type == "m.room.message"
                    && event.content.value("msgtype", "") != "m.notice")
                    bodies << qtext(event.content.value("body", json()));
            return bodies;
        }
    }
    // Copied into a local, because a loop directly over the member would outlive the temporary
    // that holds it.
    const json events = room(roomId)["events"];
    for (const json& event : events)
        if (event["type"] == "m.room.message" && event["sender"] == text(ai.userId)
            && event["content"].value("msgtype", "") != "m.notice")
            bodies << qtext(event["content"].value("body", json()));
    return bodies;
}

std::vector<matrix::Event> BridgeTest::progressEvents(const QString& roomId)
{
    std::vector<matrix::Event> events;
    // Edits arrive as timeline events of their own, so a message and its two edits give three
    // entries.
    for (const matrix::Event& event : ownerDevice().timeline)
        if (event.sender == ai.userId && event.roomId == roomId && event.type == "m.room.message"
            && event.content.value("msgtype", "") == "m.notice")
            events.push_back(event);
    return events;
}

QStringList BridgeTest::waitForReplies(const QString& roomId, qsizetype count)
{
    // The result of the wait is dropped on purpose: after a timeout the shorter list is returned,
    // and the caller's comparison shows what is missing.
    waitUntil([&] { return replies(roomId).size() >= count; }, std::chrono::seconds(30));
    return replies(roomId);
}

QString BridgeTest::exchange(const QString& roomId, const QString& message)
{
    // With two replies present, this waits for a third and returns the last. Any new reply counts,
    // so an answer still due to an earlier question would be taken for this one. A timeout gives a
    // null string.
    const qsizetype before = replies(roomId).size();
    say(roomId, message);
    const QStringList after = waitForReplies(roomId, before + 1);
    return after.size() > before ? after.last() : QString();
}

QList<BridgeTest::Request> BridgeTest::requests(const QString& token)
{
    QList<Request> list;
    const json log = server().control("GET", "/requests")["requests"];
    for (const json& entry : log) {
        QString sender;
        // Each header is a name and value pair, and names match in any case. mid(7) cuts off
        // "Bearer ", so "Bearer abc" gives "abc"; without the header the sender stays empty.
        for (const json& header : entry["headers"])
            if (QString::fromStdString(header[0]).compare("authorization", Qt::CaseInsensitive) == 0)
                sender = qtext(header[1]).mid(7);
        if (!token.isEmpty() && sender != token)
            continue;
        // The query is cut before decoding, so an encoded question mark stays in the path:
        // "/a%3Fb?x=1" becomes "/a?b".
        const QString path = QUrl::fromPercentEncoding(qtext(entry["path"]).section('?', 0, 0).toUtf8());
        json body;
        // Parsing is told not to throw, so a malformed body becomes a discarded value. An empty or
        // non-text body stays null.
        if (entry["body_encoding"] == "text" && !qtext(entry["body"]).isEmpty())
            body = json::parse(std::string(entry["body"]), nullptr, false);
        list.append({qtext(entry["method"]), path, body, sender});
    }
    return list;
}

QStringList BridgeTest::lines(const QList<Request>& list)
{
    QStringList result;
    for (const Request& request : list)
        result << request.method + ' ' + request.path;
    return result;
}

// The rule stays on the shared homeserver until the faults are deleted, which SetUp and TearDown
// both do.
void BridgeTest::fault(const json& rule) { server().control("POST", "/faults", rule); }

std::optional<matrix::Store::Session> BridgeTest::storedSession() const
{
    // The keychain holds the key as Base64 text, while the store takes the raw bytes.
    const auto key = QByteArray::fromBase64(keychain.items.value("zelvo_bridge_store_key").toLatin1());
    return matrix::Store(storeFile(), "zelvo_bridge", key).session();
}

QString BridgeTest::roomName(const QString& roomId)
{
    QString name;
    const json events = room(roomId)["events"];
    // The loop does not stop at the first match, so after several renames the last one listed
    // wins.
    for (const json& event : events)
        if (event["type"] == "m.room.name" && event.value("state_key", json()) == "")
            name = qtext(event["content"].value("name", json()));
    return name;
}

json BridgeTest::directChats(const QString& userId)
{
    return user(userId)["account_data"].value("m.direct", json::object());
}

bool BridgeTest::waitForSyncs(qsizetype count) const
{
    // Counts by the AI account's token, so syncs of the owner's device do not add to it. The match
    // is exact, which works because requests() has removed the query.
    return waitUntil([&] { return lines(aiRequests()).count("GET /_matrix/client/v3/sync") >= count; },
                     std::chrono::seconds(30));
}

void BridgeTest::nudgeSync(const QString& roomId) const
{
    // Sent with the owner's token over plain HTTP, so it needs no device. The typing state lapses
    // by itself after 5000 milliseconds.
    call("PUT", "/_matrix/client/v3/rooms/" + roomId + "/typing/" + owner.userId, {{"typing", true}, {"timeout", 5000}},
         owner.token);
}

void BridgeTest::join(const Account& who, const QString& roomId)
{
    call("POST", "/_matrix/client/v3/rooms/" + roomId + "/join", json::object(), who.token);
}

} // namespace zelvo::test
