#pragma once

#include "gateway_http_client.h"
#include "run_task.h"
#include "test_homeserver.h"

#include "matrix/client.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace matrix::test {

using nlohmann::json;
using zelvo::test::GatewayHttpClient;
using zelvo::test::runTask;
using zelvo::test::TestHomeserver;
using zelvo::test::waitUntil;

struct Account {
    QString userId;
    QString token;
    QString deviceId;
};

// What a client emitted.
struct Signals {
    std::vector<Event> timeline;
    int synced = 0;
    QStringList syncErrors;

    void connect(Client& client)
    {
        QObject::connect(&client, &Client::timelineEvent, [this](const Event& event) { timeline.push_back(event); });
        QObject::connect(&client, &Client::synced, [this] { ++synced; });
        QObject::connect(&client, &Client::syncError, [this](const QString& text) { syncErrors.append(text); });
    }
    // Bodies of the m.room.message events from `sender`, in arrival order.
    QStringList messagesFrom(const QString& sender) const;
};

// One test homeserver per suite; every test makes its own users, so tests do not see each other.
class ClientTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { server_ = new TestHomeserver(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static TestHomeserver& server() { return *server_; }
    static Account newUser(const QString& prefix);

    // What `account` answers with raw HTTP to `path` under /_matrix/client/v3.
    static TestHomeserver::Answer as(const Account& account, const QByteArray& method, const QString& path,
                                     const json& body = nullptr);
    static QString createRoomAs(const Account& account, json body);
    static QString sendTextAs(const Account& account, const QString& roomId, const QString& text);
    // Every event of the room, oldest first, as the homeserver holds it.
    static json roomEventsOf(const QString& roomId);
    // The event with that ID as the homeserver holds it; null when it has none.
    static json eventById(const QString& roomId, const QString& eventId);
    // Logged requests whose path contains `part` (and, when given, with that method).
    static std::vector<json> requests(const QString& part, const QString& method = QString());
    // Logged requests other than syncs and log-ins: what the operations under test sent.
    static std::vector<json> operations();
    static void clearRequests() { server().control("DELETE", "/requests"); }
    static void addFault(const json& fault) { server().control("POST", "/faults", fault); }

protected:
    void TearDown() override;
    std::unique_ptr<Client> makeClient();
    // A client of a new AI account, set up from its token, its sync loop running.
    Client& startAi();
    // Disposes of the running client and starts a new one on the same store, from the stored session.
    Client& restartFromStore();
    // The client's view: waits (bounded) until the room is known with that membership.
    bool waitForRoom(const QString& roomId, Membership membership);
    // A room `owner` created (with `createBody` added) and the running client joined.
    QString sharedRoom(const Account& owner, json createBody = json::object());
    // Waits until the client has a long-poll (a sync with a position) open at the homeserver.
    bool waitForLongPoll();

    QTemporaryDir dir_;
    QByteArray key_ = Store::generateKey();
    std::unique_ptr<Store> store_ = std::make_unique<Store>(dir_.filePath("matrix.db"), "test", key_);
    Account ai_;
    std::unique_ptr<Client> client_;
    Signals signals_;

private:
    static TestHomeserver* server_;
};

} // namespace matrix::test
