// Megolm through the session wrappers alone: the floor under every room message.
#include "bench_device.h"

#include "matrix/crypto/group_session.h"

#include <benchmark/benchmark.h>

namespace matrix::bench {
namespace {

const std::string plaintext = nlohmann::json{{"type", "m.room.message"},
                                             {"content", sampleMessage()},
                                             {"room_id", benchRoom.toStdString()}}
                                  .dump();

void BM_MegolmEncrypt(benchmark::State& state)
{
    crypto::OutboundGroupSession session = crypto::OutboundGroupSession::create();
    for (auto _ : state)
        benchmark::DoNotOptimize(session.encrypt(plaintext));
}
BENCHMARK(BM_MegolmEncrypt);

// The inbound session stays at the index it was shared at, so a message `index` steps later first
// advances the ratchet that far; with the default rotation the index stays below 100.
void BM_MegolmDecrypt(benchmark::State& state)
{
    crypto::OutboundGroupSession outbound = crypto::OutboundGroupSession::create();
    const crypto::InboundGroupSession inbound = crypto::InboundGroupSession::fromSessionKey(outbound.sessionKey());
    for (int i = 0; i < state.range(0); ++i)
        outbound.encrypt(plaintext);
    const std::string ciphertext = outbound.encrypt(plaintext);
    for (auto _ : state) {
        std::optional<crypto::InboundGroupSession::Decrypted> decrypted = inbound.decrypt(ciphertext);
        if (!decrypted || decrypted->messageIndex != std::uint32_t(state.range(0)))
            state.SkipWithError("message did not decrypt");
        benchmark::DoNotOptimize(decrypted);
    }
}
BENCHMARK(BM_MegolmDecrypt)->ArgName("index")->Arg(0)->Arg(50)->Arg(99);

// Every decryption in the client starts from the stored session, so the unpickling belongs to it.
void BM_MegolmInboundFromPickle(benchmark::State& state)
{
    const crypto::OutboundGroupSession outbound = crypto::OutboundGroupSession::create();
    const std::string pickle = crypto::InboundGroupSession::fromSessionKey(outbound.sessionKey()).pickle();
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::InboundGroupSession::fromPickle(pickle));
}
BENCHMARK(BM_MegolmInboundFromPickle);

} // namespace
} // namespace matrix::bench
