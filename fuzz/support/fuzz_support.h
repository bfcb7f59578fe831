#pragma once

// What every fuzz target shares: the input as text, a scratch folder, quiet logs, coroutines that
// must finish without an event loop, the committed crypto fixture, and how a broken rule is reported.

#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zelvo::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process, on /dev/shm where there is one (SQLite's syncs cost nothing there);
// removed at exit.
QString scratchDir();

// Log lines of the code under test are formatted but not written: thousands of runs a second would
// otherwise spend their time on stderr. ZELVO_FUZZ_LOG=1 keeps them.
void quietLogs();

// The devices, sessions and room of fuzz/fixtures/crypto_fixture.json (made by fuzz_seed_maker),
// so that the committed seeds' ciphertexts decrypt in every run.
const nlohmann::json& cryptoFixture();

// A rule of the code under test did not hold: print it and abort, which the fuzzer reports as a crash.
[[noreturn]] void broken(const char* rule, std::string_view detail = {});

// The value of a task whose awaits all complete at once (an in-memory store, a device already in
// the store). A task that would wait for an event loop is a broken assumption of the target.
template <typename T>
T completeNow(QCoro::Task<T> task)
{
    using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Slot> value;
    std::exception_ptr error;
    bool done = false;
    auto drive = [](QCoro::Task<T> inner, std::optional<Slot>& out, std::exception_ptr& failure,
                    bool& finished) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out = true;
            } else {
                out = co_await std::move(inner);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    };
    auto driver = drive(std::move(task), value, error, done);
    if (!done)
        broken("a task of the target waited for the event loop");
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace zelvo::fuzz
