#pragma once

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>

namespace zelvo::test {

// Lets a fake's coroutine wait until the test releases it.
struct Gate {
    bool closed = false;
    int held = 0; // coroutines waiting at it now
    QCoro::Task<void> pass()
    {
        ++held;
        while (closed)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        --held;
    }
};

} // namespace zelvo::test
