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
using zelvo::test::runTask;
using zelvo::test::TestHomeserver;
using zelvo::test::waitUntil;

struct Account {
    QString userId;
    QString token;
    QString deviceId;
};

// One encryption-enabled client on a store of its own, and what its timeline delivered.
struct Device {
    Account account;
    QTemporaryDir dir;
    QByteArray key = Store::generateKey();
    std::unique_ptr<Store> store;
    std::unique_ptr<Client> client;
    std::vector<Event> timeline;

    QString storePath() const { return dir.filePath("matrix.db"); }
    // Bodies of the m.room.message events from `sender` in `roomId`, in arrival order.
    QStringList messagesFrom(const QString& sender, const QString& roomId) const;
};

// One test homeserver per suite; every test makes its own users.
class EncryptedChatTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static TestHomeserver& server() { return *server_; }

protected:
    void TearDown() override;

    static Account newUser(const QString& prefix);
    // A further log-in of the same user: a new device.
    static Account logInAgain(const Account& account);
    // A client for the account, its session set up from the token (or, with `fromStore`, from the
    // device's store), its signals connected before the sync loop starts.
    Device& start(const Account& account);
    void restart(Device& device);
    // A direct chat `from` creates, encrypted, that `to` has joined and `from` has seen joined.
    QString encryptedChat(Device& from, Device& to);
    bool waitForMessage(const Device& device, const QString& sender, const QString& roomId, const QString& body);

    static std::vector<json> requests(const QString& part, const QString& method = QString());
    static void clearRequests() { server().control("DELETE", "/requests"); }

    std::vector<std::unique_ptr<Device>> devices_;

private:
    void run_(Device& device, std::optional<Client::Credentials> credentials);

    static TestHomeserver* server_;
};

} // namespace matrix::test
