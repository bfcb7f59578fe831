#pragma once

#include "encrypted_device.h"
#include "matrix_client_test.h"

namespace matrix::test {

using Device = zelvo::test::EncryptedDevice;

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

    std::vector<std::unique_ptr<Device>> devices_;
};

} // namespace matrix::test
