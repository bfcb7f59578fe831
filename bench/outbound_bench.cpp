// An outgoing room message into a room whose session the recipients already hold.
#include "bench_device.h"
#include "finish_now.h"

#include "matrix/client/api.h"
#include "matrix/crypto/machine.h"
#include "matrix/http/http_types.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/device_key_store.h"

#include <QDateTime>

#include <benchmark/benchmark.h>

namespace matrix::bench {
namespace {

// Counts what would go to the homeserver and refuses it.
class OfflineHttp : public HttpClient {
public:
    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request) override
    {
        ++requests;
        throw HttpTransportError(HttpTransportError::Kind::connection, QStringLiteral("offline"));
        co_return std::unique_ptr<HttpResponse>();
    }
    void abortAll() override {}

    int requests = 0;
};

// No rotation while measuring: a rotation shares a new session over Olm, measured on its own.
Room benchRoomState()
{
    Room room;
    room.id = benchRoom;
    Event encryption;
    encryption.roomId = benchRoom;
    encryption.type = QStringLiteral("m.room.encryption");
    encryption.stateKey = QString();
    encryption.content = {{"algorithm", crypto::OwnDevice::megolmAlgorithm}, {"rotation_period_msgs", 1 << 30}};
    room.state.insert(qMakePair(encryption.type, QString()), encryption);
    return room;
}

// The local part of a send: the stored session, one Megolm step, the advanced session saved (one commit).
void BM_OutboundSessionsEncrypt(benchmark::State& state)
{
    const BenchDir dir;
    BenchDevice alice(dir.path(), "@alice:localhost", "ALICEDEV");
    const crypto::RotationPolicy policy = crypto::RotationPolicy::of(benchRoomState());
    for (auto _ : state) {
        crypto::OutboundSessions::Current current =
            alice.outbound.current(benchRoom, policy, QDateTime::currentMSecsSinceEpoch());
        benchmark::DoNotOptimize(alice.outbound.encrypt(current, QStringLiteral("m.room.message"), sampleMessage()));
    }
}
BENCHMARK(BM_OutboundSessionsEncrypt)->Unit(benchmark::kMicrosecond);

// The whole send as the client runs it — members, device list, session, sharing check, encryption —
// for `devices` devices of the owner that already hold the session. Any request fails the run.
void BM_MachineEncryptShared(benchmark::State& state)
{
    const BenchDir dir;
    BenchDevice alice(dir.path(), "@alice:localhost", "ALICEDEV");
    const QString owner = QStringLiteral("@owner:localhost");
    const Room room = benchRoomState();

    QList<StoredDevice> ownerDevices;
    for (int i = 0; i < state.range(0); ++i) {
        const crypto::OwnDevice device(crypto::Account::create(), owner, QStringLiteral("OWNER%1").arg(i));
        ownerDevices.append({device.userId(), device.deviceId(), device.deviceKeys()});
    }
    DeviceKeyStore deviceKeyStore(*alice.store);
    deviceKeyStore.saveDeviceKeys(owner, ownerDevices);
    deviceKeyStore.trackUsers({alice.device.userId(), owner});
    deviceKeyStore.markUserCurrent(alice.device.userId());
    deviceKeyStore.markUserCurrent(owner);
    crypto::OutboundSessions::Current current =
        alice.outbound.current(benchRoom, crypto::RotationPolicy::of(room), QDateTime::currentMSecsSinceEpoch());
    for (const StoredDevice& device : ownerDevices)
        crypto::OutboundSessions::markSharedWith(current, device.userId, device.deviceId);
    alice.outbound.save(current);
    CryptoStore cryptoStore(*alice.store);
    alice.device.save(cryptoStore);

    OfflineHttp http;
    Api api(http);
    const QStringList members{alice.device.userId(), owner};
    const MemberLister lister = [members](QString) -> QCoro::Task<QStringList> {
        co_return members;
    };
    const std::unique_ptr<crypto::Machine> machine =
        finishNow(crypto::Machine::setUp(api, *alice.store, alice.device.userId(), alice.device.deviceId(), lister));
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(
                finishNow(machine->encrypt(room, QStringLiteral("m.room.message"), sampleMessage())));
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    state.counters["requests"] = http.requests;
}
BENCHMARK(BM_MachineEncryptShared)->ArgName("devices")->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace matrix::bench
