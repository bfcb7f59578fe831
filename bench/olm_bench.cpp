// One to-device Olm message, the per-device cost of handing out a room key.
#include "bench_device.h"

#include "matrix/crypto/olm_account.h"

#include <benchmark/benchmark.h>

namespace matrix::bench {
namespace {

// A Megolm room key as the payload, the message Olm carries between our devices.
std::string roomKeyPayload()
{
    const crypto::OutboundGroupSession session = crypto::OutboundGroupSession::create();
    return nlohmann::json{{"type", "m.room_key"},
                          {"content",
                           {{"algorithm", crypto::OwnDevice::megolmAlgorithm},
                            {"room_id", benchRoom.toStdString()},
                            {"session_id", session.id()},
                            {"session_key", session.sessionKey()}}}}
        .dump();
}

// Both ends of an established session: the sender encrypts, the recipient decrypts.
void BM_OlmEncryptDecrypt(benchmark::State& state)
{
    crypto::Account alice = crypto::Account::create();
    crypto::Account bob = crypto::Account::create();
    bob.generateOneTimeKeys(1);
    const std::string bobOneTimeKey = bob.oneTimeKeys().begin().value();
    const std::string aliceCurve = alice.identityKeys().curve25519;
    crypto::Session sending = alice.outboundSession(bob.identityKeys().curve25519, bobOneTimeKey);
    const crypto::OlmMessage first = sending.encrypt("hello");
    crypto::Session receiving = bob.inboundSession(aliceCurve, first.body);
    receiving.decrypt(first);
    // A reply moves the sender from pre-key to normal messages.
    sending.decrypt(receiving.encrypt("hello"));

    const std::string payload = roomKeyPayload();
    for (auto _ : state) {
        const crypto::OlmMessage message = sending.encrypt(payload);
        const std::optional<std::string> plaintext = receiving.decrypt(message);
        if (!plaintext)
            state.SkipWithError("message did not decrypt");
        benchmark::DoNotOptimize(plaintext);
    }
}
BENCHMARK(BM_OlmEncryptDecrypt)->Unit(benchmark::kMicrosecond);

// A device seen for the first time: a session from its claimed key, the first message, and on its
// side the session made from that pre-key message. The recipient's fallback key stands in for a
// fresh one-time key each round; the key agreement is the same.
void BM_OlmNewSession(benchmark::State& state)
{
    const crypto::Account alice = crypto::Account::create();
    crypto::Account bob = crypto::Account::create();
    bob.generateFallbackKey();
    const std::string bobFallbackKey = bob.unpublishedFallbackKey().begin().value();
    const std::string bobCurve = bob.identityKeys().curve25519;
    const std::string aliceCurve = alice.identityKeys().curve25519;

    const std::string payload = roomKeyPayload();
    for (auto _ : state) {
        crypto::Session sending = alice.outboundSession(bobCurve, bobFallbackKey);
        const crypto::OlmMessage message = sending.encrypt(payload);
        crypto::Session receiving = bob.inboundSession(aliceCurve, message.body);
        const std::optional<std::string> plaintext = receiving.decrypt(message);
        if (!plaintext)
            state.SkipWithError("message did not decrypt");
        benchmark::DoNotOptimize(plaintext);
    }
}
BENCHMARK(BM_OlmNewSession)->Unit(benchmark::kMicrosecond);

// A room key to a device with an established session, through the stores on both ends: the sender
// loads, advances and saves its session; the recipient finds, decrypts, checks and saves its own.
// Each side commits once (one fsync each).
void BM_OlmChannelRoomKey(benchmark::State& state)
{
    const BenchDir dir;
    BenchDevice alice(dir.path(), "@alice:localhost", "ALICEDEV");
    BenchDevice bob(dir.path(), "@bob:localhost", "BOBDEV");
    const crypto::OutboundSessions::Current current = alice.outbound.current(benchRoom, {}, 0);
    const nlohmann::json roomKey = alice.outbound.roomKey(current);
    if (!bob.olm.receive(alice.sendTo(bob, "m.room_key", roomKey)))
        state.SkipWithError("first message did not decrypt");
    const StoredDevice bobDevice = bob.published();
    const std::string bobCurve = bob.device.keys().curve25519;
    for (auto _ : state) {
        std::optional<crypto::Session> session = alice.olm.sessionWith(bobCurve);
        const nlohmann::json event{{"type", "m.room.encrypted"},
                                   {"sender", alice.device.userId().toStdString()},
                                   {"content", alice.olm.encryptFor(*session, bobDevice, "m.room_key", roomKey)}};
        const std::optional<crypto::OlmPayload> received = bob.olm.receive(event);
        if (!received)
            state.SkipWithError("message did not decrypt");
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_OlmChannelRoomKey)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace matrix::bench
