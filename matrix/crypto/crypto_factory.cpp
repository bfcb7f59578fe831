#include "matrix/crypto/crypto_factory.h"

#include "matrix/crypto/device_directory.h"
#include "matrix/crypto/machine.h"
#include "matrix/crypto/olm_library.h"

namespace matrix::crypto {
namespace {

// A coroutine of its own, not a lambda's: the factory object need not outlive the set-up.
QCoro::Task<std::unique_ptr<CryptoHooks>> setUpLayer(bool encrypt, CryptoSession session)
{
    if (!encrypt || !libraryReady())
        co_return std::make_unique<DeviceDirectory>(session.api, session.store);
    std::unique_ptr<Machine> machine = co_await Machine::setUp(session.api, session.store, std::move(session.userId),
                                                               std::move(session.deviceId), std::move(session.members));
    machine->onRoomKeyShared(std::move(session.roomKeyShared));
    co_return machine;
}

} // namespace

CryptoFactory cryptoFactory(bool encrypt)
{
    return [encrypt](CryptoSession session) { return setUpLayer(encrypt, std::move(session)); };
}

} // namespace matrix::crypto
