#include "matrix/crypto/async_lock.h"

#include <QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace matrix::test {
namespace {

using crypto::AsyncLock;

// A wait that the test ends by hand, standing in for a request under way.
struct Gate {
    std::coroutine_handle<> waiting;

    struct Awaiter {
        Gate& gate;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> handle) { gate.waiting = handle; }
        void await_resume() const {}
    };
    Awaiter operator co_await() { return {*this}; }

    void open() { std::exchange(waiting, nullptr).resume(); }
};

QCoro::Task<void> holdWhile(AsyncLock& lock, Gate& gate, std::vector<int>& order, int id)
{
    const AsyncLock::Guard guard = co_await lock.acquire();
    order.push_back(id);
    co_await gate;
}

TEST(AsyncLock, OneHolderAtATimeInArrivalOrder)
{
    AsyncLock lock;
    Gate first, second, third;
    std::vector<int> order;
    QCoro::Task<void> a = holdWhile(lock, first, order, 1);
    QCoro::Task<void> b = holdWhile(lock, second, order, 2);
    QCoro::Task<void> c = holdWhile(lock, third, order, 3);
    EXPECT_EQ(order, std::vector<int>({1}));
    first.open();
    EXPECT_TRUE(a.isReady());
    EXPECT_EQ(order, std::vector<int>({1, 2}));
    second.open();
    third.open();
    EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
    EXPECT_TRUE(c.isReady());

    // Free again: the next one goes straight through.
    QCoro::Task<void> d = holdWhile(lock, first, order, 4);
    EXPECT_EQ(order, std::vector<int>({1, 2, 3, 4}));
    first.open();
}

// An operation may end after the object that owns the lock is gone (a request aborted at shutdown
// resumes later); its release must touch nothing that was freed (AddressSanitizer checks it).
TEST(AsyncLock, AHolderMayFinishAfterTheLockIsGone)
{
    auto lock = std::make_unique<AsyncLock>();
    Gate gate;
    std::vector<int> order;
    QCoro::Task<void> holder = holdWhile(*lock, gate, order, 1);
    lock.reset();
    gate.open();
    EXPECT_TRUE(holder.isReady());
    EXPECT_EQ(order, std::vector<int>({1}));
}

} // namespace
} // namespace matrix::test
