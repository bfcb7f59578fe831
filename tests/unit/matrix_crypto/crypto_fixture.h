#pragma once

#include "crypto_peer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace matrix::test {

using nlohmann::json;

using Peer = testkit::CryptoPeer;

class CryptoTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    Peer alice_{dir_.path(), "@alice:localhost", "ALICEDEV"};
    Peer bob_{dir_.path(), "@bob:localhost", "BOBDEV"};
};

} // namespace matrix::test
