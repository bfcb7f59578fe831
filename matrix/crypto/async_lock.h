#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

namespace matrix::crypto {

// Lets one coroutine at a time through, the others in arrival order. Everything runs on one thread;
// the lock only spans the waits of an operation that must not interleave with another of its kind.
class AsyncLock {
    struct State;

public:
    // Holds the lock until destroyed. It keeps the lock's state alive, so an operation that ends after
    // its owner was destroyed (a request aborted at shutdown resumes later) releases nothing freed.
    class Guard {
    public:
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Guard(Guard&& other) noexcept = default;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (state_)
                state_->release();
        }

    private:
        std::shared_ptr<State> state_;
    };

    struct Acquire {
        std::shared_ptr<State> state;
        bool await_ready()
        {
            if (state->held)
                return false;
            state->held = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        Guard await_resume() { return Guard(state); }
    };

    Acquire acquire() { return Acquire{state_}; }

private:
    struct State {
        // The lock passes straight to the next waiter, so nobody can slip in between.
        void release()
        {
            if (waiters.empty()) {
                held = false;
                return;
            }
            const std::coroutine_handle<> next = waiters.front();
            waiters.pop_front();
            next.resume();
        }

        bool held = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace matrix::crypto
