// An incoming room message as the sync delivers it: session from the store, decryption, replay check.
#include "bench_device.h"

#include <benchmark/benchmark.h>

namespace matrix::bench {
namespace {

const benchmark::Counter::Flags perMessage =
    benchmark::Counter::Flags(benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);

// New messages, `per_sync` of them in one store transaction as the sync applies them; the commit
// (one fsync) is shared by all events of a sync, encrypted or not.
void BM_RoomKeysDecryptNew(benchmark::State& state)
{
    const BenchDir dir;
    BenchDevice alice(dir.path(), "@alice:localhost", "ALICEDEV");
    BenchDevice bob(dir.path(), "@bob:localhost", "BOBDEV");
    IncomingMessages incoming(alice, bob);
    const std::size_t perSync = std::size_t(state.range(0));
    std::vector<Event> events = incoming.nextSession();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == events.size()) {
            state.PauseTiming();
            events = incoming.nextSession();
            next = 0;
            state.ResumeTiming();
        }
        Store::Transaction transaction(*bob.store);
        for (std::size_t i = 0; i < perSync; ++i) {
            const std::optional<Event> plain = bob.roomKeys.decrypt(events[next++]).event;
            if (!plain)
                state.SkipWithError("message did not decrypt");
            benchmark::DoNotOptimize(plain);
        }
        transaction.commit();
    }
    state.counters["per_message"] = benchmark::Counter(double(perSync), perMessage);
}
BENCHMARK(BM_RoomKeysDecryptNew)->ArgName("per_sync")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// A message read again (a repeated sync, a restart): its index is known under the same event, no write.
void BM_RoomKeysDecryptSeen(benchmark::State& state)
{
    const BenchDir dir;
    BenchDevice alice(dir.path(), "@alice:localhost", "ALICEDEV");
    BenchDevice bob(dir.path(), "@bob:localhost", "BOBDEV");
    const Event event = IncomingMessages(alice, bob).nextSession().at(50);
    if (!bob.roomKeys.decrypt(event).event)
        state.SkipWithError("message did not decrypt");
    for (auto _ : state) {
        const std::optional<Event> plain = bob.roomKeys.decrypt(event).event;
        if (!plain)
            state.SkipWithError("message did not decrypt");
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(BM_RoomKeysDecryptSeen)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace matrix::bench
