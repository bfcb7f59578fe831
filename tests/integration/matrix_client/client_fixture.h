#pragma once

#include "matrix_client_test.h"

namespace matrix::test {

// What a client emitted.
struct Signals {
    std::vector<Event> timeline;
    int synced = 0;
    QStringList syncErrors;

    void connect(Client& client)
    {
        QObject::connect(&client, &Client::timelineEvent, [this](const Event& event) { timeline.push_back(event); });
        QObject::connect(&client, &Client::synced, [this] { ++synced; });
        QObject::connect(&client, &Client::syncError, [this](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                syncErrors.append(QString::fromUtf8(error.what()));
            }
        });
    }
    // Bodies of the m.room.message events from `sender`, in arrival order.
    QStringList messagesFrom(const QString& sender) const;
};

class ClientTest : public MatrixClientTest {
public:
    // What `account` answers with raw HTTP to `path` under /_matrix/client/v3.
    static TestHomeserver::Answer as(const Account& account, const QByteArray& method, const QString& path,
                                     const json& body = nullptr);
    static QString createRoomAs(const Account& account, json body);
    static QString sendTextAs(const Account& account, const QString& roomId, const QString& text);
    // Every event of the room, oldest first, as the homeserver holds it.
    static json roomEventsOf(const QString& roomId);
    // The event with that ID as the homeserver holds it; null when it has none.
    static json eventById(const QString& roomId, const QString& eventId);
    // Logged requests other than syncs and log-ins: what the operations under test sent.
    static std::vector<json> operations();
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
};

} // namespace matrix::test
