#pragma once

#include "test_homeserver.h"

#include <gtest/gtest.h>

namespace zelvo::test {

// One test homeserver per suite; every test makes its own users, so tests do not see each other.
class HomeserverTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { server_ = new TestHomeserver(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static TestHomeserver& server() { return *server_; }

private:
    static inline TestHomeserver* server_ = nullptr;
};

} // namespace zelvo::test
