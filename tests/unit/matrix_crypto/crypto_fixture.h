#pragma once

#include "crypto_peer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace matrix::test {

using nlohmann::json;

using Peer = testkit::CryptoPeer;

// Alice and Bob, each with the other's device keys fetched.
class CryptoTest : public ::testing::Test {
protected:
    CryptoTest()
    {
        alice_.knows(bob_);
        bob_.knows(alice_);
    }

    QTemporaryDir dir_;
    Peer alice_{dir_.path(), "@alice:localhost", "ALICEDEV"};
    Peer bob_{dir_.path(), "@bob:localhost", "BOBDEV"};
};

} // namespace matrix::test
