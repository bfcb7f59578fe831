/*
 * Makes uniquely named users and logs them in again.
 */
#include "matrix_client_test.h"

namespace matrix::test {

Account MatrixClientTest::newUser(const QString& prefix)
{
    return server().newPerson(zelvo::test::uniqueName(prefix), password);
}

Account MatrixClientTest::logInAgain(const Account& account)
{
    // Cuts the user name out of the full id: @anna:host gives anna.
    return server().logIn(account.userId.mid(1).section(':', 0, 0), password);
}

} // namespace matrix::test
