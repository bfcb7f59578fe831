#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zelvo::test {

// Runs a coroutine to its end on a local event loop and returns its value or rethrows its error.
// QCoro::waitFor hangs when the task throws; this does not. Exceeding `limit` throws.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    struct State {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
        bool done = false;
        QEventLoop loop;
    };
    auto state = std::make_shared<State>();
    auto drive = [](QCoro::Task<T> inner, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                s->value = true;
            } else {
                s->value = co_await std::move(inner);
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        s->loop.quit();
    };
    auto driver = drive(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(limit, &state->loop, [s = state.get()] { s->loop.quit(); });
        state->loop.exec();
    }
    if (!state->done)
        throw std::runtime_error("task did not finish within the time limit");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// Lets the event loop run until `condition` holds or `limit` passes; returns whether it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (condition())
        return true;
    poll.start(10);
    loop.exec();
    return condition();
}

} // namespace zelvo::test
