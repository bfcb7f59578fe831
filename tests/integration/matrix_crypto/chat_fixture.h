#pragma once

#include "matrix_client_test.h"

namespace matrix::test {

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

class EncryptedChatTest : public MatrixClientTest {
public:
    static void SetUpTestSuite();

protected:
    void TearDown() override;

    // A client for the account, its session set up from the token (or, with `fromStore`, from the
    // device's store), its signals connected before the sync loop starts.
    Device& start(const Account& account);
    void restart(Device& device);
    // A direct chat `from` creates, encrypted, that `to` has joined and `from` has seen joined.
    QString encryptedChat(Device& from, Device& to);
    bool waitForMessage(const Device& device, const QString& sender, const QString& roomId, const QString& body);

    // A client for the device on its store, set up with `credentials` (or from the store), then syncing.
    void run_(Device& device, std::optional<Client::Credentials> credentials);

    std::vector<std::unique_ptr<Device>> devices_;
};

} // namespace matrix::test
