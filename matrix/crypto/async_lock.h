#pragma once

#include <coroutine>
#include <deque>
#include <utility>

namespace matrix::crypto {

// Lets one coroutine at a time through, the others in arrival order. Everything runs on one thread;
// the lock only spans the waits of an operation that must not interleave with another of its kind.
class AsyncLock {
public:
    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (lock_)
                lock_->release_();
        }

    private:
        AsyncLock* lock_;
    };

    struct Acquire {
        AsyncLock& lock;
        bool await_ready()
        {
            if (lock.held_)
                return false;
            lock.held_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { lock.waiters_.push_back(waiter); }
        Guard await_resume() { return Guard(&lock); }
    };

    Acquire acquire() { return Acquire{*this}; }

private:
    // The lock passes straight to the next waiter, so nobody can slip in between.
    void release_()
    {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        const std::coroutine_handle<> next = waiters_.front();
        waiters_.pop_front();
        next.resume();
    }

    bool held_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

} // namespace matrix::crypto
