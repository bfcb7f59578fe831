#pragma once

#include "test_homeserver.h"

#include "matrix/client.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace zelvo::test {

// One encryption-enabled Matrix client of the test homeserver on a store of its own, and what its
// timeline delivered. The encryption library must be initialised first.
struct EncryptedDevice {
    TestHomeserver::Account account;
    QTemporaryDir dir;
    QByteArray key = matrix::Store::generateKey();
    std::unique_ptr<matrix::Store> store;
    std::unique_ptr<matrix::Client> client;
    std::vector<matrix::Event> timeline;

    EncryptedDevice() = default;
    EncryptedDevice(const EncryptedDevice&) = delete;
    EncryptedDevice& operator=(const EncryptedDevice&) = delete;
    ~EncryptedDevice();

    // A client for `account`, its session set up from the token on a new store, its timeline
    // connected before the sync loop starts.
    void start(const TestHomeserver& server, const TestHomeserver::Account& account);
    // The same device again, from its store.
    void restart(const TestHomeserver& server);
    // Ends the client; the store stays.
    void stop();

    QString storePath() const { return dir.filePath("matrix.db"); }
    // Bodies of the m.room.message events from `sender` in `roomId`, in arrival order.
    QStringList messagesFrom(const QString& sender, const QString& roomId) const;

private:
    void run_(const TestHomeserver& server, std::optional<matrix::Client::Credentials> credentials);
};

} // namespace zelvo::test
