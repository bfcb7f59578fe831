#pragma once

#include <QTimer>

#include <chrono>
#include <coroutine>
#include <utility>

namespace matrix::detail {

// A pause that ends when its time is up or, earlier, when wake() is called (on disposal). wake()
// resumes the sleeper directly, so it has finished its turn when wake() returns.
class Sleeper {
public:
    Sleeper()
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] { wake(); });
    }

    class Awaiter {
    public:
        Awaiter(Sleeper& sleeper, std::chrono::milliseconds delay) : sleeper_(sleeper), delay_(delay) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting)
        {
            sleeper_.waiting_ = waiting;
            sleeper_.timer_.start(delay_);
        }
        void await_resume() const noexcept {}

    private:
        Sleeper& sleeper_;
        std::chrono::milliseconds delay_;
    };

    Awaiter sleep(std::chrono::milliseconds delay) { return Awaiter(*this, delay); }

    void wake()
    {
        timer_.stop();
        if (std::coroutine_handle<> waiting = std::exchange(waiting_, nullptr))
            waiting.resume();
    }

private:
    QTimer timer_;
    std::coroutine_handle<> waiting_;
};

} // namespace matrix::detail
