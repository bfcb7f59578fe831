/*
 * Implements the fixture that runs a real Client against the test homeserver. Other accounts act
 * through raw HTTP, while the client under test learns of their actions through its sync loop, so
 * the wait functions bridge the gap between the two. A test usually calls startAi() first, since
 * the room helpers use the running client. The store belongs to the fixture and outlives each
 * client, which is what makes a restart from stored data possible.
 */
#include "client_fixture.h"

#include "matrix/crypto/crypto_factory.h"

#include <QUuid>

namespace matrix::test {

QStringList Signals::messagesFrom(const QString& sender) const
{
    QStringList bodies;
    // A message without a body still counts and yields an empty string, so the list has one entry
    // per message.
    for (const Event& event : timeline)
        if (event.sender == sender && event.type == "m.room.message")
            bodies.append(QString::fromStdString(event.content.value("body", "")));
    return bodies;
}

void ClientTest::TearDown()
{
    // Tests that never started a client have nothing to dispose of. Faults are removed from the
    // shared homeserver so that they cannot reach the next test.
    if (client_)
        runTask(client_->dispose(), std::chrono::seconds(10));
    server().control("DELETE", "/faults");
}

std::unique_ptr<Client> ClientTest::makeClient()
{
    Client::Options options;
    options.clientName = "matrix-test";
    // The client gets a plain pointer; the fixture keeps ownership. client_ is declared after
    // store_ and is therefore destroyed before it.
    options.store = store_.get();
    options.http = std::make_unique<GatewayHttpClient>(server().gatewayKey().toUtf8());
    options.supportedLoginTypes = {"m.login.password"};
    // No encryption, but other users' device keys, which the encryption layer keeps.
    options.encryption = crypto::cryptoFactory(false);
    auto client = std::make_unique<Client>(std::move(options));
    client->setHomeserver(QUrl(server().url()));
    return client;
}

Client& ClientTest::startAi()
{
    ai_ = newUser("ai");
    client_ = makeClient();
    // Connected before the session is set up and syncing starts, so that no early signal is
    // missed.
    signals_.connect(*client_);
    const Client::Credentials credentials{QUrl(server().url()), ai_.token, ai_.userId};
    runTask(client_->setUpSession(credentials));
    client_->startSync();
    return *client_;
}

// The old client is disposed of before the new one is created, so the two do not work on the store
// together. References obtained from startAi() are invalid afterwards.
Client& ClientTest::restartFromStore()
{
    runTask(client_->dispose(), std::chrono::seconds(10));
    client_ = makeClient();
    // Starts the record afresh, so counts and events seen later come from the new client alone.
    // The object keeps its address, which the connected lambdas rely on.
    signals_ = Signals();
    signals_.connect(*client_);
    runTask(client_->setUpSession(std::nullopt));
    client_->startSync();
    return *client_;
}

// The path is appended as it stands, so callers must percent-encode the IDs in it.
TestHomeserver::Answer ClientTest::as(const Account& account, const QByteArray& method, const QString& path,
                                      const json& body)
{
    return server().request(method, "/_matrix/client/v3" + path, body, account.token);
}

QString ClientTest::createRoomAs(const Account& account, json body)
{
    const TestHomeserver::Answer answer = as(account, "POST", "/createRoom", body);
    if (answer.status != 200)
        throw std::runtime_error("createRoom failed: " + answer.body.dump());
    return QString::fromStdString(answer.body["room_id"]);
}

QString ClientTest::sendTextAs(const Account& account, const QString& roomId, const QString& text)
{
    // The last path segment is the transaction ID. It must be new for each message, because a
    // homeserver takes a repeated one for a resend and answers with the earlier event.
    const QString path = "/rooms/" + QUrl::toPercentEncoding(roomId) + "/send/m.room.message/"
        + QUuid::createUuid().toString(QUuid::Id128);
    const TestHomeserver::Answer answer =
        as(account, "PUT", path, json{{"msgtype", "m.text"}, {"body", text.toStdString()}});
    if (answer.status != 200)
        throw std::runtime_error("send failed: " + answer.body.dump());
    return QString::fromStdString(answer.body["event_id"]);
}

json ClientTest::roomEventsOf(const QString& roomId)
{
    return server().control("GET", "/rooms/" + QUrl::toPercentEncoding(roomId))["events"];
}

json ClientTest::eventById(const QString& roomId, const QString& eventId)
{
    for (const json& event : roomEventsOf(roomId))
        if (event["event_id"] == eventId.toStdString())
            return event;
    return nullptr;
}

std::vector<json> ClientTest::operations()
{
    std::vector<json> found;
    for (const json& entry : requests("")) {
        const std::string path = entry["path"];
        if (path.find("/sync?") == std::string::npos && path.find("/login") == std::string::npos)
            found.push_back(entry);
    }
    return found;
}

bool ClientTest::waitForRoom(const QString& roomId, Membership membership)
{
    return waitUntil([&] {
        // Looked up anew in each round: the pointer is null until a sync has delivered the room.
        const Room* room = client_->room(roomId);
        return room && room->membership == membership;
    }, std::chrono::seconds(15));
}

} // namespace matrix::test

namespace matrix::test {

QString ClientTest::sharedRoom(const Account& owner, json createBody)
{
    // Replaces any invite list passed in createBody, so further guests have to be invited
    // separately.
    createBody["invite"] = json::array({client_->userId().toStdString()});
    const QString roomId = createRoomAs(owner, createBody);
    // The invitation has to reach the client before it joins, and the join counts only once a sync
    // has confirmed it. Callers can then rely on client_->room(roomId).
    if (!waitForRoom(roomId, Membership::invite))
        throw std::runtime_error("invitation did not arrive");
    runTask(client_->joinRoom(roomId));
    if (!waitForRoom(roomId, Membership::join))
        throw std::runtime_error("join did not arrive");
    return roomId;
}

bool ClientTest::waitForLongPoll()
{
    return waitUntil([] {
        // "since=" rules out the initial sync, and a null status means the request is logged but
        // not answered yet.
        for (const json& entry : requests("/sync?"))
            if (QString::fromStdString(entry["path"]).contains("since=") && entry["status"].is_null())
                return true;
        return false;
    });
}

} // namespace matrix::test
