#pragma once

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace matrix::bench {

// The value of a task that must finish without waiting for anything (no request, no timer): when it
// suspends, it needed the network, which the measured path must not.
template <typename T>
T finishNow(QCoro::Task<T> task)
{
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    auto drive = [](QCoro::Task<T> inner, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            T value = co_await std::move(inner);
            s->value = std::move(value);
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    };
    auto driver = drive(std::move(task), state);
    if (!state->done)
        throw std::logic_error("the task waits for something");
    if (state->error)
        std::rethrow_exception(state->error);
    return std::move(*state->value);
}

} // namespace matrix::bench
