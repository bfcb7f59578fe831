#pragma once

#include "gateway_http_client.h"
#include "homeserver_test.h"
#include "run_task.h"

#include "matrix/client.h"
#include "matrix/store/store.h"

#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace matrix::test {

using nlohmann::json;
using zelvo::test::GatewayHttpClient;
using zelvo::test::runTask;
using zelvo::test::TestHomeserver;
using zelvo::test::waitUntil;

using Account = TestHomeserver::Account;

// Tests of the Matrix client against the test homeserver, with users that all share one password.
class MatrixClientTest : public zelvo::test::HomeserverTest {
public:
    static inline const QString password = QStringLiteral("secret");

    static Account newUser(const QString& prefix);
    // A further log-in of the same user: a new device.
    static Account logInAgain(const Account& account);
    // Logged requests whose path contains `part` (and, when given, with that method).
    static std::vector<json> requests(const QString& part, const QString& method = QString())
    {
        return server().loggedRequests(part, method.toUtf8());
    }
    static void clearRequests() { server().control("DELETE", "/requests"); }
};

} // namespace matrix::test
